// The records of the road between clusters survive the encodings that
// carry them: a job's multicluster record with the job under the route
// words of RemoteJobCmd (137), ForwardRemoteJobCmd (138),
// CopyOutputFilesCmd (58) and the user proxy's pipe (140); a remote
// request's parameters inside its command and query parameters; and the
// route line of a remote request.
#include <gtest/gtest.h>

#include <cstdlib>

#include "foundation/objects/element.h"
#include "foundation/wire/kw_stream.h"
#include "multicluster/query_debug_header.h"
#include "records/command/query_parms.h"
#include "records/job/job.h"
#include "records/job/remote_cmd_parms.h"
#include "records/machine/cluster_info.h"

namespace {

// Encodes the object under the given route word and decodes the bytes under the same word into a
// new object. The caller gets that copy with one "test" reference and must release it. The result
// is nullptr when encoding fails, when decoding fails, or when the decoded object is not a C.
template <class C>
C* round_trip(Context* in, unsigned int route)
{
    // Both streams share this buffer: the encoder fills it, the decoder reads it, and it is freed
    // here because it outlives them.
    datum d = {nullptr, 0};
    C* out = nullptr;
    {
        KwStream enc(&d, XDR_ENCODE);
        enc.setRouteFlag(route);
        // The pointer itself is const, so it cannot bind to a plain Element*& parameter; encoding
        // only reads it. The decoder below passes a non-const one, since it has to store the new
        // object there.
        Element* const e = in;
        if (!enc.route(e)) {
            free(d.dptr);
            return nullptr;
        }
    }
    {
        KwStream dec(&d, XDR_DECODE);
        dec.setRouteFlag(route);
        Element* e = nullptr;
        // A record that decodes into another type leaves out null, so callers see a wrong type as
        // a failed trip.
        if (dec.route(e)) out = dynamic_cast<C*>(e);
        if (out) out->get_ref("test");
    }
    free(d.dptr);
    return out;
}

// Fills each string with a different value, so that two fields swapped on the wire cannot compare
// equal. No reference is taken here; the caller hands the record to a job.
ClusterInfo* full_record()
{
    ClusterInfo* ci = new ClusterInfo();
    const char* texts[] = {"sched", "east", "east2", "north", "west", "cmdhost", "east1", "west1", "alice"};
    // Pairs with texts by position: index 6 puts "east1" into jobid_schedd. A new field needs an
    // entry in both arrays and a higher loop bound.
    string* fields[] = {&ci->scheduling_cluster, &ci->submitting_cluster, &ci->sending_cluster, &ci->requested_cluster,
                        &ci->cmd_cluster, &ci->cmd_host, &ci->jobid_schedd, &ci->schedd_host, &ci->submitting_user};
    for (int i = 0; i < 9; i++) *fields[i] = texts[i];
    ci->metric_request = 1;
    ci->transfer_request = 1;
    // The insertion order matters: the job test expects "north" at index 1.
    for (const char* c : {"west", "north"}) ci->requested_clusters.insert(string(c));
    ci->outbound_schedds.insert(string("east1"));
    for (const char* s : {"east1", "west1"}) ci->schedd_history.insert(string(s));
    ci->unused.insert(string("spare"));
    return ci;
}

TEST(MulticlusterRecords, TheJobsRecordSurvivesEveryRoadItTakes)
{
    // 100 is run besides the four codes named at the top, and the same fields must survive under
    // it.
    for (unsigned int code : {137u, 138u, 58u, 140u, 100u}) {
        SCOPED_TRACE(code);
        Job* j = new Job();
        j->get_ref("test");
        j->identifier = "east1.4";
        j->clusterInfo(full_record());
        j->noticeAddress = "east2:4000";
        Job* back = round_trip<Job>(j, code);
        ASSERT_NE(back, nullptr);
        ClusterInfo* b = back->clusterInfo();
        ASSERT_NE(b, nullptr);
        ClusterInfo* a = j->clusterInfo();
        EXPECT_STREQ(b->scheduling_cluster.chars(), a->scheduling_cluster.chars());
        EXPECT_STREQ(b->submitting_cluster.chars(), "east");
        EXPECT_STREQ(b->sending_cluster.chars(), "east2");
        EXPECT_STREQ(b->requested_cluster.chars(), "north");
        EXPECT_STREQ(b->cmd_cluster.chars(), "west");
        EXPECT_STREQ(b->cmd_host.chars(), "cmdhost");
        EXPECT_STREQ(b->jobid_schedd.chars(), "east1");
        EXPECT_STREQ(b->schedd_host.chars(), "west1");
        EXPECT_STREQ(b->submitting_user.chars(), "alice");
        EXPECT_EQ(b->metric_request, 1);
        EXPECT_EQ(b->transfer_request, 1);
        // Sizes are asserted, not just expected, because a short list must end the test before it
        // is indexed.
        ASSERT_EQ(b->requested_clusters.size(), 2);
        EXPECT_STREQ(b->requested_clusters[1].chars(), "north");
        ASSERT_EQ(b->outbound_schedds.size(), 1);
        ASSERT_EQ(b->schedd_history.size(), 2);
        EXPECT_STREQ(b->schedd_history[1].chars(), "west1");
        ASSERT_EQ(b->unused.size(), 1);
        EXPECT_STREQ(back->noticeAddress.chars(), "east2:4000");
        back->rel_ref("test");
        j->rel_ref("test");
    }
}

TEST(MulticlusterRecords, ARemoteRequestsParametersSurviveInsideItsQuery)
{
    QueryParms* q = new QueryParms(4);
    q->get_ref("test");
    q->queryFlags = QueryParms::QUERY_USER;
    q->list(QueryParms::USERS).insert(string("alice"));
    q->requester = "alice";
    RemoteCmdParms* r = new RemoteCmdParms();
    // Nine distinct values again, matched by position with fields here and with got after the
    // trip.
    const char* texts[] = {"east", "west", "t3", "east2", "t5", "east1", "west1", "t8", "west9"};
    string* fields[] = {&r->origCluster, &r->remoteCluster, &r->text3, &r->origHostName, &r->text5,
                        &r->origSchedd, &r->remoteSchedd, &r->text8, &r->targetSchedd};
    for (int i = 0; i < 9; i++) *fields[i] = texts[i];
    // Both numbers differ from the -1 a new record holds, so a field lost on the way cannot pass.
    r->socketPort = 4711;
    r->origCmd = 31;
    q->remote(r);
    QueryParms* back = round_trip<QueryParms>(q, 142);
    ASSERT_NE(back, nullptr);
    ASSERT_NE(back->remoteParms, nullptr);
    RemoteCmdParms* b = back->remoteParms;
    string* got[] = {&b->origCluster, &b->remoteCluster, &b->text3, &b->origHostName, &b->text5,
                     &b->origSchedd, &b->remoteSchedd, &b->text8, &b->targetSchedd};
    // The index is printed on failure, to tell which of the nine fields was lost or swapped.
    for (int i = 0; i < 9; i++) EXPECT_STREQ(got[i]->chars(), texts[i]) << i;
    EXPECT_EQ(b->socketPort, 4711);
    EXPECT_EQ(b->origCmd, 31);
    EXPECT_EQ(back->queryFlags, QueryParms::QUERY_USER);
    ASSERT_EQ(back->list(QueryParms::USERS).size(), 1);
    EXPECT_STREQ(back->requester.chars(), "alice");
    back->rel_ref("test");
    q->rel_ref("test");
}

TEST(MulticlusterRecords, TheRouteLineOfARemoteRequest)
{
    RemoteCmdParms* r = new RemoteCmdParms();
    r->get_ref("test");
    EXPECT_EQ(r->socketPort, -1);
    EXPECT_EQ(r->origCmd, -1);
    // Empty names keep their brackets and colons; only the target part is left out.
    EXPECT_STREQ(makeQueryDebugHeader(r).chars(), "[]->[:]->[:]");
    r->origHostName = "east2";
    r->origCluster = "east";
    r->origSchedd = "east1";
    r->remoteCluster = "west";
    r->remoteSchedd = "west1";
    EXPECT_STREQ(makeQueryDebugHeader(r).chars(), "[east2]->[east:east1]->[west:west1]");
    // Naming a target daemon appends a fourth bracket and leaves the first three as they were.
    r->targetSchedd = "west2";
    EXPECT_STREQ(makeQueryDebugHeader(r).chars(), "[east2]->[east:east1]->[west:west1]->[west2]");
    r->rel_ref("test");
}

}  // namespace
