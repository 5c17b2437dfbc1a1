/*
 * Initialises libsodium once, through a function-local static, and aborts if that fails.
 */
#include "base/sodium.h"

#include <sodium.h>

#include <cstdlib>

namespace yarvo::base {

void ensure_sodium_ready() {
  static const bool ready = [] { return sodium_init() >= 0; }();
  if (!ready) std::abort();
}

}  // namespace yarvo::base
