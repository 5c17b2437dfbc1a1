// UUID versions 7 and 4 (RFC 9562) in canonical text: 36 characters, lowercase hexadecimal in
// groups of 8-4-4-4-12. Version 7 leads with the Unix time in milliseconds, so identifiers made
// later sort later as text (to the millisecond); the rest of both versions comes from the
// operating system's random source.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace yarvo::proto::uuid {

// Version 7 from the current wall clock (a clock before the Unix epoch counts as 0).
std::string new_v7();
// Version 7 for the given Unix milliseconds (only the low 48 bits are representable).
std::string new_v7_at(uint64_t unix_millis);
// Version 4: 122 random bits.
std::string new_v4();

// Canonical text of 16 bytes.
std::string format(const std::array<uint8_t, 16>& bytes);

}  // namespace yarvo::proto::uuid
