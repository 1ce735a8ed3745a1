/*
 * Writes the log line for one routed field and returns the result unchanged; the success line
 * prints the given name, the failure line one looked up from the specification.
 */
#include "scaleacross/meta_route.h"

#include "foundation/log/kw_debug.h"
#include "foundation/objects/kw_specification.h"

namespace metaroute {

int logged(int ok, const char* name, KW_Specification spec, const char* fn)
{
    if (ok)
        dprintfx(D_XDR, 0, "%s: Routed %s (%ld) in %s\n", dprintf_command(), name, (long)spec, fn);
    else
        dprintfx(0x83, 0, "%1$s: Failed to route %2$s (%3$ld) in %4$s\n", 31, 2, dprintf_command(),
                 specification_name(spec), (long)spec, fn);
    return ok;
}

}  // namespace metaroute
