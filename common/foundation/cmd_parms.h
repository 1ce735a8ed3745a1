// Parameters of user commands as they travel to the daemons: the base
// CmdParms (transaction code, user, encrypted data, remote parameters)
// and its kinds (cancel, hold, priority, modify, checkpoint). Query
// parameters are in query_parms.h.
#ifndef VORAX_CMD_PARMS_H
#define VORAX_CMD_PARMS_H

#include "context.h"
#include "kw_limit.h"
#include "simple_vector.h"
#include "records/job/job_codec_decl.h"

// The remote part of a command sent to another cluster: eleven members.
class RemoteCmdParms : public Context {
public:
    RemoteCmdParms() : socketPort(-1), origCmd(-1) {}
    KW_Type sub_type() const override { return KWT_REMOTE_CMD_PARMS; }
    const char* type_name() const override { return "RemoteCmdParms"; }
    JOBCODEC_DECLARE();
    static Context* createNew() { return new RemoteCmdParms(); }
    static RemoteCmdParms* make() { return new RemoteCmdParms(); }

    string origCluster;
    string remoteCluster;
    string text3;
    string origHostName;
    string text5;
    string origSchedd;
    string remoteSchedd;
    string text8;
    int socketPort;
    int origCmd;
    string targetSchedd;
};

class CmdParms : public Context {
public:
    typedef int CmdType;

    explicit CmdParms(CmdType t = 0);
    ~CmdParms() override;
    KW_Type sub_type() const override { return (KW_Type)300; }
    const char* type_name() const override { return "CmdParms"; }
    JOBCODEC_DECLARE();

    // Takes over the remote parameters (the old ones are given back).
    void remote(RemoteCmdParms* r);

    int commandType;
    int transactionCode;
    int userId;
    SimpleVector<int> encryptedData;
    string userName;
    RemoteCmdParms* remoteParms;   // owned (one reference)
};

class KwCancelParms : public CmdParms {
public:
    KwCancelParms() : userList(0, 5), hostList(0, 5), stepList(0, 5) {}
    KW_Type sub_type() const override { return KWT_CANCEL_PARMS; }
    const char* type_name() const override { return "KwCancelParms"; }
    void visit(jobcodec::FieldIO& io) override;
    static Context* createNew() { return new KwCancelParms(); }
    SimpleVector<string> userList;
    SimpleVector<string> hostList;
    SimpleVector<string> stepList;
};

class KwHoldParms : public CmdParms {
public:
    KwHoldParms() : value(0), holdType(0), number(0), time(0), userList(0, 5), hostList(0, 5) {
        for (int i = 0; i < 4; i++) lists[i] = SimpleVector<string>(0, 5);
    }
    KW_Type sub_type() const override { return KWT_HOLD_PARMS; }
    const char* type_name() const override { return "KwHoldParms"; }
    void visit(jobcodec::FieldIO& io) override;
    static Context* createNew() { return new KwHoldParms(); }
    int value;
    int holdType;
    int number;
    int time;
    SimpleVector<string> userList;
    SimpleVector<string> hostList;
    SimpleVector<string> lists[4];
};

class KwPrioParms : public CmdParms {
public:
    KwPrioParms() : value(0), stepList(0, 5) {}
    KW_Type sub_type() const override { return KWT_PRIO_PARMS; }
    const char* type_name() const override { return "KwPrioParms"; }
    void visit(jobcodec::FieldIO& io) override;
    static Context* createNew() { return new KwPrioParms(); }
    int value;
    SimpleVector<string> stepList;
};

// Modify requests: one kind word and one value text per change, paired by
// index; the daemon converts each value for its kind.
class KwModifyParms : public CmdParms {
public:
    KwModifyParms() : kinds(0, 5), values(0, 5), stepList(0, 5) {}
    KW_Type sub_type() const override { return KWT_MODIFY_PARMS; }
    const char* type_name() const override { return "KwModifyParms"; }
    void visit(jobcodec::FieldIO& io) override;
    int verify_content() override { return kinds.size() == values.size(); }
    static Context* createNew() { return new KwModifyParms(); }
    SimpleVector<int> kinds;
    SimpleVector<string> values;
    SimpleVector<string> stepList;
};

// Checkpoint orders.
class CkptParms : public CmdParms {
public:
    enum OrderType { CKPT_DEFAULT = 1, CKPT_AND_FLUSH = 5, CKPT_ABORT = 6 };
    CkptParms();
    KW_Type sub_type() const override { return KWT_CKPT_PARMS; }
    const char* type_name() const override { return "CkptParms"; }
    void visit(jobcodec::FieldIO& io) override;
    static Context* createNew() { return new CkptParms(); }
    static const char* typeName(int order);
    const char* typeName() const { return typeName(orderType); }

    string text1;
    string text2;
    KwLimit limits;          // resource 19
    string stepId;
    string requesterHost;
    int replyPort;           // -1
    int administrator;
    int orderType;           // 1 default
    int flag2;               // 1
    int remoteResult;
};

#endif
