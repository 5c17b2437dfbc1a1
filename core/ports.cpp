/*
 * Formats the display text of storage and channel port errors by putting a fixed prefix before
 * each error's detail.
 */
#include "core/ports.h"

#include <fmt/format.h>

namespace yarvo::core {

std::string StoreError::message() const { return fmt::format("storage port error: {}", detail); }

std::string ChannelError::message() const { return fmt::format("channel port error: {}", detail); }

}  // namespace yarvo::core
