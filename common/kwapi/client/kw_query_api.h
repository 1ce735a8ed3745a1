// The query calls of the status commands over the query objects
// (kw_query.h): a query of a type, its selections, the objects the central
// manager answers, and the fields of one object.
#ifndef VORAX_KWAPI_CLIENT_KW_QUERY_API_H
#define VORAX_KWAPI_CLIENT_KW_QUERY_API_H

#include <string>
#include <vector>

class Element;
class KwError;
class KwQuery;

// Field of the cluster object that kw_get_data answers as a text: the
// name of the scheduler in use ("KW_DEFAULT", "BACKFILL", "API", "GANG").
enum { KW_CLUSTER_SCHEDULER_TYPE_NAME = 2809 };

// Query types. The class query (6) takes the selections QUERY_ALL (1) and
// QUERY_CLASS (32, with the class names); its objects are class objects
// (kw_class_info.h: the fields, and what each gives).
// The cluster information query (8) asks a job queue daemon (selector 1)
// for the multicluster as it sees it (KwQueryClusterInfo); its objects
// answer the fields below.
// The fair-share query (10) asks the central manager for its fair-share
// table: QUERY_ALL (1), or QUERY_USER (8) and QUERY_GROUP (16) with their
// names; its one object is a fair-share object (kw_fair_share_info.h).
enum KwQueryType {
    KW_QUERY_JOBS = 1, KW_QUERY_MACHINES = 2, KW_QUERY_CLUSTER = 3, KW_QUERY_CLASSES = 6, KW_QUERY_CLUSTER_INFO = 8,
    KW_QUERY_FAIR_SHARE = 10
};

// Fields of a cluster information object. Texts: the name, the host lists
// (blank-separated) and the SSL cipher list (when one is set); ints: the
// local flag (the answering daemon's own cluster) and the scale-across main
// flag. A field the object does not carry answers -1 (the ports, the
// security mode, the user, group and class filters and whether scale-
// across jobs are allowed are not part of what the daemon sends).
enum {
    KW_MCLUSTER_NAME = 3900, KW_MCLUSTER_INBOUND_SCHEDD_PORT = 3901, KW_MCLUSTER_LOCAL = 3902,
    KW_MCLUSTER_INBOUND_HOSTS = 3903, KW_MCLUSTER_OUTBOUND_HOSTS = 3904, KW_MCLUSTER_INCLUDE_USERS = 3905,
    KW_MCLUSTER_EXCLUDE_USERS = 3906, KW_MCLUSTER_INCLUDE_GROUPS = 3907, KW_MCLUSTER_EXCLUDE_GROUPS = 3908,
    KW_MCLUSTER_INCLUDE_CLASSES = 3909, KW_MCLUSTER_EXCLUDE_CLASSES = 3910, KW_MCLUSTER_SECURE_SCHEDD_PORT = 3911,
    KW_MCLUSTER_SECURITY = 3912, KW_MCLUSTER_SSL_CIPHER_LIST = 3913, KW_MCLUSTER_ALLOW_SCALE_ACROSS = 3914,
    KW_MCLUSTER_MAIN_SCALE_ACROSS = 3915
};

// A new query of the type, or null for a type not served.
KwQuery* kw_query(int type);
// Adds a selection (QueryParms flags) with its null-ended list; 0, or -1
// for a null query. The filter is kept for the daemon's choice of fields.
int kw_set_request(KwQuery* q, int flags, char** list, int filter);
// The first object (null with *err: -2 not reached, -6 nothing matched,
// -17 not authorised) and the count.
Element* kw_get_objs(KwQuery* q, int daemon, const char* host, int* count, int* err);
Element* kw_next_obj(KwQuery* q);
// One field of an object, by its KW_Specification number. A text field
// fills a char** (malloc'd, the caller frees it), a 32-bit number an int*,
// a 64-bit number a long long*, a real number a double*; a class object
// answers its fields as kw_class_info.h says (lists as a null-ended char**
// in a char***, objects in an Element**). 0 on success, -1 for no such
// field or no object.
int kw_get_data(Element* obj, int code, void* out);
// A list field's answer: a null-ended malloc'd copy of the names, each
// entry malloc'd; null when memory runs out.
char** dup_list(const std::vector<std::string>& v);
void kw_free_objs(KwQuery* q);
void kw_deallocate(KwQuery* q);
// Prints the messages of an error (nothing for a null one).
void kw_error(KwError* err, int level);

#endif
