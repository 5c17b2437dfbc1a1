// The four-word verification phrase two users compare when pairing: a pure function of both
// machines' Ed25519 public signing keys that does not depend on which machine computes it.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace yarvo::crypto::phrase {

// Four lowercase PGP words joined by "-", from the first 32 bits of SHA-256 over the two keys
// in ascending byte order.
std::string verification_phrase(std::span<const uint8_t, 32> a, std::span<const uint8_t, 32> b);

}  // namespace yarvo::crypto::phrase
