// Orders of the negotiator's machine monitor as the stand-in daemons serve
// them, one event line each:
//
//   machinedown <step> <name,name,...>   MachineFailure (2): the step id
//                                        element and the array of machine
//                                        names; answer 1
//   verifyjobs                           VerifyStartdCmd (50): nothing
//                                        follows the code, no answer
#ifndef VORAX_TESTS_INTEGRATION_NEGOTIATOR_MACHINE_FAILURE_STAND_IN_H
#define VORAX_TESTS_INTEGRATION_NEGOTIATOR_MACHINE_FAILURE_STAND_IN_H

#include <string>

#include "foundation/objects/element.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/trans/trans_action.h"
#include "stand_in_daemon.h"

class MachineFailureIn : public InboundTransAction {
public:
    MachineFailureIn(KwStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override
    {
        stream->decode();
        Element* id = nullptr;
        Element* names = nullptr;
        if (!Element::route_decode(*stream, id) || id == nullptr) {
            status = 0;
            return;
        }
        string step, list;
        id->to_string(step);
        id->deallocate();
        if (!Element::route_decode(*stream, names) || names == nullptr) {
            status = 0;
            return;
        }
        names->to_string(list);   // the names joined by blanks
        names->deallocate();
        stream->skiprecord();
        std::string joined = list.chars();
        for (char& c : joined)
            if (c == ' ') c = ',';
        StandInDaemon::instance->event("machinedown " + std::string(step.chars()) + " " + joined);
        int ack = 1;
        stream->encode();
        status = stream->route(ack) && stream->endofrecord(TRUE);
    }
};

class VerifyStartdIn : public InboundTransAction {
public:
    VerifyStartdIn(KwStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override
    {
        stream->decode();
        stream->skiprecord();
        StandInDaemon::instance->event("verifyjobs");
        status = 1;
    }
};

#endif
