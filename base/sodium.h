// libsodium must be initialised once before its primitives pick their implementations.
#pragma once

namespace yarvo::base {

// Initialises libsodium on the first call (thread-safe, idempotent); a library that cannot start
// stops the process, since no primitive of it can then be trusted.
void ensure_sodium_ready();

}  // namespace yarvo::base
