// Steps of one test user, group and class that ask for a reservation,
// admitted and filed in the one daemon object, and given back at the end:
// out of every queue, the orphan path and the reservations' step indexes.
#ifndef VORAX_TESTS_DAEMONS_NEGOTIATOR_RESERVATIONS_RESERVATION_STEPS_H
#define VORAX_TESTS_DAEMONS_NEGOTIATOR_RESERVATIONS_RESERVATION_STEPS_H

#include <string>
#include <vector>

#include "cm/cm.h"
#include "model/class_rec.h"
#include "model/cm_step.h"
#include "model/group_rec.h"
#include "model/user_rec.h"
#include "records/job/step_vars.h"
#include "reservations/cm_reservation.h"

class ReservationSteps {
public:
    ReservationSteps(const char* userName, const std::string& prefix) : user(userName), prefix(prefix)
    {
        user.total_steps = group.total_steps = 100;
        uclass.ownerName = user.name;
    }
    ~ReservationSteps() { release(); }

    // A queued Idle step asking for `requested` with the binding method;
    // not counted before its filing when it arrives as a new job's step.
    cmStep* step(cm& d, const char* requested, int method = 0, bool arriving = false)
    {
        cmStep* s = new cmStep((prefix + std::to_string(steps.size()) + ".1.0").c_str());
        s->get_ref("test");
        s->step_sequence = ++cmStep::GlobalStepCnt;
        s->stepVars(new StepVars());
        s->user_rec = &user;
        s->group_rec = &group;
        s->class_rec = &cls;
        s->uclass_rec = &uclass;
        s->gclass_rec = group.get_gclass(&cls);
        s->requested_reservation_id = requested;
        s->reservation_binding_method = method;
        steps.push_back(s);
        if (arriving) {
            d.add_step_queue(s);
            return s;
        }
        d.add_to_user(s);
        d.enqueue_step(s);
        return s;
    }

    void release(const std::vector<cmReservation*>& reservations = {})
    {
        cm& d = *cm::thecm;
        for (cmStep* s : steps) {
            d.dequeue_step(s);
            d.orphanpath.dequeue(s);
            d.release_queued(s);
            for (cmReservation* r : reservations) {
                r->reswaitpath.dequeue(s);
                r->resrunningstepspath.dequeue(s);
            }
            s->user_rec = nullptr;
            s->group_rec = nullptr;
            s->class_rec = nullptr;
            s->uclass_rec = s->gclass_rec = nullptr;
            s->rel_ref("test");
        }
        steps.clear();
        for (auto& e : group.gclasses)
            delete e.second;
        group.gclasses.clear();
    }

    UserRec user;
    GroupRec group{"bg", GroupLimits()};
    ClassRec cls{"bc"};
    AuxClassRec uclass{&cls, step_uprio_compare};
    std::string prefix;
    std::vector<cmStep*> steps;
};

#endif
