// StartdMachine: the processor topology (CPUs, MCMs, cores) and the SMT
// state of this machine, read from the kernel files through the managers
// the daemon's configuration installed.
#include <string>

#include "core/startd_linux_cpu_manager.h"
#include "core/startd_linux_mcm_manager.h"
#include "core/startd_linux_pcore_manager.h"
#include "core/startd_machine.h"
#include "foundation/log/kw_debug.h"

namespace {

// The evaluation of one manager (of the daemon's class M): the member code
// is marked when it changed.
template <class M>
int evaluateManager(StartdMachine* machine, Context* manager, int code)
{
    M* m = dynamic_cast<M*>(manager);
    int changed = m != nullptr ? m->evaluate() : 0;
    if (changed)
        machine->setChangebit(code);
    return changed;
}

}  // namespace

int StartdMachine::evaluateCPU()
{
    createTopologyManagers();
    return evaluateManager<StartdLinuxCpuManager>(this, cpuMgr(), KWS_MACHINE_CPU_LIST);
}

int StartdMachine::evaluateMCM()
{
    createTopologyManagers();
    const int changed = evaluateManager<StartdLinuxMcmManager>(this, mcmMgr(), KWS_MACHINE_MCM_LIST);
    // Each switch adapter names the module its device hangs off, so that
    // the central manager gives every module its own adapters.
    if (assignAdapterMcms())
        setChangebit(KWS_MACHINE_ADAPTERS);
    return changed;
}

int StartdMachine::evaluatePCore()
{
    createTopologyManagers();
    return evaluateManager<StartdLinuxPCoreManager>(this, pcoreMgr(), KWS_MACHINE_PROCESSOR_CORES);
}

int StartdMachine::buildSmtOrigState(SmtStateType* state)
{
    createTopologyManagers();
    StartdLinuxPCoreManager* m = dynamic_cast<StartdLinuxPCoreManager*>(pcoreMgr());
    if (state != nullptr)
        *state = m != nullptr ? m->findSmtState() : SMT_NOT_SUPPORTED;
    return 0;
}

void StartdMachine::evaluateSMT()
{
    static const char* const fn = "void StartdMachine::evaluateSMT()";
    if (smt_state == SMT_NOT_SUPPORTED)
        return;
    SmtStateType now = SMT_NOT_SUPPORTED;
    buildSmtOrigState(&now);
    if (now == smt_state)
        return;
    dprintfx(0x20000, 0, "%s: SMT state changed to %s from %s outside of Vorlane!\n", fn, enum_to_string(now),
             enum_to_string(static_cast<SmtStateType>(smt_state)));
    smt_state = now;
    setChangebit(KWS_MACHINE_SMT_STATE);
}
