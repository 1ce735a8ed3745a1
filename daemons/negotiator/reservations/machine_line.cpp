/*
 * Tells machine line steps by mode; a null step is none.
 */
#include "reservations/machine_line.h"

#include "hexaspan/cm_qx_manager.h"
#include "model/cm_step.h"

bool qx_step(const cmStep* s) { return s != nullptr && s->mode == Step::HEXASPAN; }

bool qx_system_active() { return cmQxManager::active(); }
