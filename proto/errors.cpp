/*
 * Turns an error code into its wire text by indexing a table in enumeration order, and writes an
 * error as compact JSON made of the code's text and the message.
 */
#include "proto/errors.h"

#include <array>

#include "proto/json.h"

namespace yarvo::proto {
namespace {

// Entry i is the text of the enumerator whose value is i.
constexpr std::array<std::string_view, 11> kWireTexts = {
    "protocol_version_mismatch",
    "peer_not_authorized",
    "item_rejected_by_policy",
    "illegal_state_transition",
    "item_not_found",
    "item_expired",
    "hash_mismatch",
    "frame_too_large",
    "config_invalid",
    "roster_invalid",
    "internal",
};

}  // namespace

std::string_view wire_text(ErrorCode code) { return kWireTexts[static_cast<size_t>(code)]; }

std::string YarvoError::to_json() const {
  json::Writer w;
  w.begin_object().key("code").string(wire_text(code)).key("message").string(message).end_object();
  return std::move(w).take();
}

}  // namespace yarvo::proto
