/*
 * Computes a CRC-32 a byte at a time through a 256-entry table built on first use; the value is
 * inverted on entry and exit, so a returned CRC can be passed back in to continue.
 */
#include "kwapi/spool/spool_crc.h"

namespace {
struct CrcTable {
    uint32_t t[256];
    CrcTable() {
        for (uint32_t i = 0; i < 256; i++) {
            uint32_t c = i;
            for (int k = 0; k < 8; k++) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
    }
};
const CrcTable& table() {
    static const CrcTable tab;
    return tab;
}
}  // namespace

uint32_t kw_crc32(uint32_t crc, const void* data, size_t len) {
    const uint32_t* t = table().t;
    const unsigned char* p = (const unsigned char*)data;
    crc = ~crc;
    for (size_t i = 0; i < len; i++) crc = t[(crc ^ p[i]) & 0xff] ^ (crc >> 8);
    return ~crc;
}
