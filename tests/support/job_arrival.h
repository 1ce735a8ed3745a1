// Test helper: the job arrival (34) a job queue daemon hears from another,
// written by hand: the job, then the files given, each as a file record,
// and the end flag. A file may be cut short, after which the connection is
// dropped. The two replies are kept (-1 while none came).
#ifndef VORAX_TESTS_SUPPORT_JOB_ARRIVAL_H
#define VORAX_TESTS_SUPPORT_JOB_ARRIVAL_H

#include <string>
#include <utility>
#include <vector>

#include "foundation/objects/element.h"
#include "foundation/wire/all_commands.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/trans/trans_action.h"
#include "records/job/job.h"

class JobArrivedOut : public OutboundTransAction {
public:
    // cutFile: the index of the file sent half (-1: none).
    JobArrivedOut(Job* j, std::vector<std::string> payloads, int cutFile = -1)
        : OutboundTransAction(CMD_JobArrived, KW_SOCK_STREAM), job(j), files(std::move(payloads)), cut(cutFile)
    {
    }
    void do_command() override
    {
        KwStream& s = *stream;
        Element* e = job;
        if (!status || !(status = s.route(static_cast<Element* const&>(e)) && s.endofrecord(TRUE))) return;
        s.decode();
        int r = -1;
        if (!(status = s.route(r) && s.skiprecord())) return;
        first = r;
        if (r != 1) return;
        s.encode();
        for (size_t i = 0; i < files.size(); i++) {
            string name("f");
            long long size = static_cast<long long>(files[i].size());
            s.route(name);
            kw_linux_xdr_int64_t(s.xdr(), &size);
            std::string part = static_cast<int>(i) == cut ? files[i].substr(0, files[i].size() / 2) : files[i];
            char* p = const_cast<char*>(part.data());
            unsigned int len = static_cast<unsigned int>(part.size());
            xdr_bytes(s.xdr(), &p, &len, 65536);
            if (static_cast<int>(i) == cut) {
                s.endofrecord(TRUE);
                status = 0;   // the client dies here
                return;
            }
            s.endofrecord(TRUE);
        }
        int flag = 0;
        s.route(flag);
        s.endofrecord(TRUE);
        s.decode();
        r = -1;
        if ((status = s.route(r) && s.skiprecord())) second = r;
    }
    _reinit_rc reInit(int) override { return REINIT_GIVE_UP; }
    Job* job;
    std::vector<std::string> files;
    int cut;
    int first = -1, second = -1;
};

#endif
