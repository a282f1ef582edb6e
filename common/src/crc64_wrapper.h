#pragma once
// The one entry point into ISA-L's CRC-64 routines; the C file picks the routine for the platform.

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

uint64_t crc64_ecma_refl_wrapper(uint64_t init, const uint8_t* bytes, size_t length);

#ifdef __cplusplus
}
#endif
