#include "crc64_wrapper.h"

#include <isa-l/crc64.h>

// All three routines give the same results. The macOS build takes the portable table routine and the
// Linux aarch64 build the carry-less-multiply one; on x86_64 the library has no such routine and its
// dispatcher picks the best one for the processor.
#if defined(__APPLE__)
#define OSTREL_CRC64_ROUTINE crc64_ecma_refl_base
#elif defined(__aarch64__)
uint64_t crc64_ecma_refl_pmull(uint64_t init_crc, const unsigned char* buf, uint64_t len);
#define OSTREL_CRC64_ROUTINE crc64_ecma_refl_pmull
#else
#define OSTREL_CRC64_ROUTINE crc64_ecma_refl
#endif

uint64_t crc64_ecma_refl_wrapper(uint64_t init, const uint8_t* bytes, size_t length) {
  return OSTREL_CRC64_ROUTINE(init, bytes, (uint64_t)length);
}
