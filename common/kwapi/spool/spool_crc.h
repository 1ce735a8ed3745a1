// CRC-32 (the IEEE 802.3 polynomial, reflected, as zlib computes it) used
// to recognise damaged spool and history records.
#ifndef VORAX_KWAPI_SPOOL_SPOOL_CRC_H
#define VORAX_KWAPI_SPOOL_SPOOL_CRC_H

#include <stddef.h>
#include <stdint.h>

// Continues crc over len bytes; start with 0.
uint32_t kw_crc32(uint32_t crc, const void* data, size_t len);

#endif
