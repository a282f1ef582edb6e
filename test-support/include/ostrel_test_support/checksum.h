#pragma once
// The CRC-64 with which the test file server checks written data: the reflected ECMA-182 polynomial,
// started and finished with all bits set (the check value of "123456789" is 0x995dc9bbdf1939fa). Computed
// here from its definition rather than with the client's routine, so that each checks the other.

#include <cstdint>
#include <string_view>

namespace ostrel_test_support {

std::uint64_t crc64(std::string_view bytes);

}  // namespace ostrel_test_support
