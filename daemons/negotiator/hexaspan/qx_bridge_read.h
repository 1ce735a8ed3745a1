// Reads of one field through the bridge (rm_get_data_p) into the model's
// types. Texts are copied and the bridge's copy freed at once; a text the
// bridge does not give reads as empty. Each returns the bridge's result.
#ifndef VORAX_DAEMONS_NEGOTIATOR_HEXASPAN_QX_BRIDGE_READ_H
#define VORAX_DAEMONS_NEGOTIATOR_HEXASPAN_QX_BRIDGE_READ_H

#include <cstdlib>

#include "foundation/containers/kw_string.h"
#include "kwapi/qx/qx_manager.h"
#include "records/machine/qx_partition.h"

struct QxBridgeRead {
    static int text(rm_element_t* h, int field, string& out) {
        char* t = nullptr;
        int rc = rm_get_data_p(h, field, &t);
        out = rc == 0 && t != nullptr ? t : "";
        free(t);
        return rc;
    }
    static int number(rm_element_t* h, int field, int& out) {
        int v = 0;
        int rc = rm_get_data_p(h, field, &v);
        if (rc == 0) out = v;
        return rc;
    }
    static int byte(rm_element_t* h, int field, int& out) {
        char v = 0;
        int rc = rm_get_data_p(h, field, &v);
        if (rc == 0) out = v != 0;
        return rc;
    }
    static int size(rm_element_t* h, int field, Size3D& out) {
        qxb_size3d v = {0, 0, 0};
        int rc = rm_get_data_p(h, field, &v);
        if (rc == 0) out = Size3D(v.x, v.y, v.z);
        return rc;
    }
    template <class H>
    static int handle(rm_element_t* h, int field, H*& out) {
        out = nullptr;
        return rm_get_data_p(h, field, &out);
    }
};

#endif
