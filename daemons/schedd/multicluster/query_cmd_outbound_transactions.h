// The relays of queries from another cluster: the inbound job queue
// daemon sends the query's record to a daemon of this cluster (the
// central manager, or a job queue daemon), reads its answer, and answers
// the waiting command of the other cluster with one ReturnData of the
// query's kind through the origin job queue daemon.
//
// The frame (QueryRelayOutboundTransaction) is one attempt per
// connection: send the record, read the answer, answer the command. A
// failed attempt is sent again up to retryLimit times beyond the first;
// then the command gets the relay's giving-up answer with every failure
// text of its attempts (2539-858 last). A relay that has answered is
// finished: nothing after its answer sends it again.
#ifndef VORAX_DAEMONS_SCHEDD_MULTICLUSTER_QUERY_CMD_OUTBOUND_TRANSACTIONS_H
#define VORAX_DAEMONS_SCHEDD_MULTICLUSTER_QUERY_CMD_OUTBOUND_TRANSACTIONS_H

#include "foundation/containers/kw_string.h"
#include "kwapi/trans/trans_action.h"
#include "records/command/return_data.h"

class QueryParms;
class RemoteCmdParms;

class QueryRelayOutboundTransaction : public OutboundTransAction {
public:
    QueryRelayOutboundTransaction(int code, QueryParms* parms, int retryLimit);
    ~QueryRelayOutboundTransaction() override;
    void do_command() override;
    _reinit_rc reInit(int attempts) override;

    QueryParms* cmdParms;   // one reference held
    int retryCount;
    int retryLimit;
    int resultCode;
    string errorText;
    int answered;   // the command has its answer

    RemoteCmdParms* remote() const;
    // The header followed by ": ", in front of every catalogued message.
    string prefix() const;

protected:
    // The member's words for its target in the messages.
    virtual const char* targetWords() const { return "central manager"; }
    virtual const char* doCommandName() const = 0;
    virtual const char* reInitName() const = 0;
    virtual void logSending() = 0;
    // Reads the target's answer into a new reply (one reference held):
    // null when a read failed (the member recorded its failure).
    virtual ReturnData* readAnswer(KwStream& s) = 0;
    // The reply of a relay that gives up.
    virtual ReturnData* emptyReply() = 0;
    // The giving-up answer (after 2539-858 is in errorText): the member's
    // empty reply through sendReply.
    virtual void giveUp();
    // 1 when a result of 0 is answered as -9 on giving up.
    virtual int nineOnGiveUp() const { return 0; }
    // The objects of an answer up to its end marker, decoded under the
    // route word the target answers with, into r; null (r released) when
    // one could not be read: 2539-859 for item, or the jobs relay's line
    // when item is null.
    ReturnData* readList(KwStream& s, ReturnData* r, unsigned int word, const char* item);
    template <class T>
    static ReturnData* fresh()
    {
        ReturnData* r = new T();
        r->get_ref(kReplyLabel);
        return r;
    }
    static constexpr const char* kReplyLabel = "QueryRelayOutboundTransaction::sendReply";
    // A catalogued failure of set 56: logged, appended to errorText.
    void failure(const string& text, const char* fn);
    // 2539-859 for item from the given target words.
    void itemFailure(const char* item, const char* from);
    // Fills the reply (step D) and hands it to the answer road.
    void sendReply(ReturnData* r);
    // The answer road, through the origin job queue daemon.
    virtual void deliver(ReturnData* r);
    // 1 when the result word of a failed send or read is -5 (the jobs
    // relay) rather than left as it is.
    virtual int sendFailureIsRead() const { return 0; }
    virtual int appendsErrorText() const { return 1; }
    string header;
};

// Jobs (31): to the job queue daemon that targetSchedd names, else the
// central manager; the reply carries the query's origCmd.
class QueryRemoteJobOutboundTransaction : public QueryRelayOutboundTransaction {
public:
    explicit QueryRemoteJobOutboundTransaction(QueryParms* parms);

protected:
    const char* targetWords() const override { return "Schedd or CM"; }
    const char* doCommandName() const override { return "virtual void QueryRemoteJobOutboundTransaction::do_command()"; }
    const char* reInitName() const override
    {
        return "virtual OutboundTransAction::_reinit_rc QueryRemoteJobOutboundTransaction::reInit(int)";
    }
    void logSending() override;
    ReturnData* readAnswer(KwStream& s) override;
    ReturnData* emptyReply() override;
    int sendFailureIsRead() const override { return 1; }
    int appendsErrorText() const override { return 0; }
};

// Machines (32) from the central manager.
class QueryMachinesCmdOutboundTransaction : public QueryRelayOutboundTransaction {
public:
    explicit QueryMachinesCmdOutboundTransaction(QueryParms* parms);

protected:
    const char* doCommandName() const override { return "virtual void QueryMachinesCmdOutboundTransaction::do_command()"; }
    const char* reInitName() const override
    {
        return "virtual OutboundTransAction::_reinit_rc QueryMachinesCmdOutboundTransaction::reInit(int)";
    }
    void logSending() override;
    ReturnData* readAnswer(KwStream& s) override;
    ReturnData* emptyReply() override;
    int nineOnGiveUp() const override { return 1; }
};

// Classes (119) from the central manager, with this cluster's class
// stanzas beside them.
class QueryClassesCmdOutboundTransaction : public QueryRelayOutboundTransaction {
public:
    explicit QueryClassesCmdOutboundTransaction(QueryParms* parms);

protected:
    const char* doCommandName() const override { return "virtual void QueryClassesCmdOutboundTransaction::do_command()"; }
    const char* reInitName() const override
    {
        return "virtual OutboundTransAction::_reinit_rc QueryClassesCmdOutboundTransaction::reInit(int)";
    }
    void logSending() override;
    ReturnData* readAnswer(KwStream& s) override;
    ReturnData* emptyReply() override;
    void giveUp() override;
};

// The parallel machine line (150) from the central manager: a count in a
// record of its own, then, when it is above 0, the machine.
class QueryQxCmdOutboundTransaction : public QueryRelayOutboundTransaction {
public:
    explicit QueryQxCmdOutboundTransaction(QueryParms* parms);

protected:
    const char* doCommandName() const override { return "virtual void QueryQxCmdOutboundTransaction::do_command()"; }
    const char* reInitName() const override
    {
        return "virtual OutboundTransAction::_reinit_rc QueryQxCmdOutboundTransaction::reInit(int)";
    }
    void logSending() override;
    ReturnData* readAnswer(KwStream& s) override;
    ReturnData* emptyReply() override;
    int nineOnGiveUp() const override { return 1; }
};

// The cluster record (18) from the central manager; each record carries
// the central manager this daemon knows.
class QueryClustersCmdOutboundTransaction : public QueryRelayOutboundTransaction {
public:
    explicit QueryClustersCmdOutboundTransaction(QueryParms* parms);

protected:
    const char* doCommandName() const override { return "virtual void QueryClustersCmdOutboundTransaction::do_command()"; }
    const char* reInitName() const override
    {
        return "virtual OutboundTransAction::_reinit_rc QueryClustersCmdOutboundTransaction::reInit(int)";
    }
    void logSending() override {}
    ReturnData* readAnswer(KwStream& s) override;
    ReturnData* emptyReply() override;
    int nineOnGiveUp() const override { return 1; }
};

// The multicluster view (141) of a job queue daemon of this cluster.
class QueryMClusterCmdOutboundTransaction : public QueryRelayOutboundTransaction {
public:
    explicit QueryMClusterCmdOutboundTransaction(QueryParms* parms);

protected:
    const char* targetWords() const override { return "Schedd"; }
    const char* doCommandName() const override { return "virtual void QueryMClusterCmdOutboundTransaction::do_command()"; }
    const char* reInitName() const override
    {
        return "virtual OutboundTransAction::_reinit_rc QueryMClusterCmdOutboundTransaction::reInit(int)";
    }
    void logSending() override;
    ReturnData* readAnswer(KwStream& s) override;
    ReturnData* emptyReply() override;
    int nineOnGiveUp() const override { return 1; }
};

// QueryMClusterCmd (141) at a job queue daemon: the count of clusters in
// a record, then this cluster's multicluster record and each listed
// cluster without KwMCluster::NOT_IN_QUERY_ANSWER, then (peers above
// version 131) the version line. The cluster records are walked under
// the configuration lock held shared.
class QueryMClusterCmdInboundTransaction : public InboundTransAction {
public:
    QueryMClusterCmdInboundTransaction(KwStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override;
};

// The version line of this build: release, service level, build date,
// operating system and protocol version.
string mclusterVersionLine();

#endif
