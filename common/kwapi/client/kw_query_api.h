// The query calls of the status commands over the query objects
// (kw_query.h): a query of a type, its selections, the objects the central
// manager answers, and the fields of one object.
#ifndef VORAX_KWAPI_CLIENT_KW_QUERY_API_H
#define VORAX_KWAPI_CLIENT_KW_QUERY_API_H

class Element;
class KwError;
class KwQuery;

// Field of the cluster object that kw_get_data answers as a text: the
// name of the scheduler in use ("KW_DEFAULT", "BACKFILL", "API", "GANG").
enum { KW_CLUSTER_SCHEDULER_TYPE_NAME = 2809 };

// Query types. The class query (6) takes the selections QUERY_ALL (1) and
// QUERY_CLASS (32, with the class names); its objects are class objects
// (kw_class_info.h: the fields, and what each gives).
enum KwQueryType { KW_QUERY_JOBS = 1, KW_QUERY_MACHINES = 2, KW_QUERY_CLUSTER = 3, KW_QUERY_CLASSES = 6 };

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
void kw_free_objs(KwQuery* q);
void kw_deallocate(KwQuery* q);
// Prints the messages of an error (nothing for a null one).
void kw_error(KwError* err, int level);

#endif
