// The command side of a request or query for another cluster: the
// parameter record gets its remote parameters (this cluster, the target
// cluster, this host and the port of a listener of this process, the
// query's command code, the job queue daemon named), goes as RemoteCmd
// (135) to this cluster's first outbound job queue daemon for the target
// cluster, which answers 0 (taken) or -1 (refused), and the process then
// waits, at most MULTICLUSTER_TIMEOUT seconds, for the one ReturnData the
// road brings back.
//
// The texts of the road (the answer's messages, or why no answer came)
// are kept for kw_error (kw_take_remote_messages).
#ifndef VORAX_KWAPI_CLIENT_KW_REMOTE_ROAD_H
#define VORAX_KWAPI_CLIENT_KW_REMOTE_ROAD_H

#include <string>
#include <vector>

class CmdParms;
class ReturnData;

struct KwRemoteAnswer {
    KwRemoteAnswer() = default;
    KwRemoteAnswer(const KwRemoteAnswer&) = delete;
    KwRemoteAnswer& operator=(const KwRemoteAnswer&) = delete;
    ~KwRemoteAnswer();
    // The outbound job queue daemon took the request (ack 0).
    int taken = 0;
    // The answer (one reference held), or null.
    ReturnData* data = nullptr;
};

// 1 when an answer came (out.data); 0 otherwise, the reason among the
// kept texts. The record's remote parameters are removed again before the
// call returns, so that it can serve another cluster.
int kw_remote_request(CmdParms* parms, const std::string& cluster, int origCmd, const std::string& targetSchedd,
                      KwRemoteAnswer& out);
// The cluster the first word of KW_CLUSTER_LIST names when it is another
// one than this (multicluster on); else empty.
std::string kw_remote_cluster_of_env();
// The texts of the remote requests since the last call, in order.
std::vector<std::string> kw_take_remote_messages();
void kw_add_remote_message(const std::string& text);

#endif
