// libsodium must be initialised once before its primitives pick their implementations.
#pragma once

#include <sodium.h>

#include <cstdlib>

namespace yarvo::crypto {

inline void ensure_sodium_ready() {
  static const bool ready = [] { return sodium_init() >= 0; }();
  if (!ready) std::abort();
}

}  // namespace yarvo::crypto
