#include "proto/errors.h"

#include <fmt/format.h>

#include <array>

namespace yarvo::proto {
namespace {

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

// A JSON string escaped only where JSON requires it; everything else is copied as raw UTF-8.
void append_json_string(std::string& out, std::string_view s) {
  out.push_back('"');
  for (char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

}  // namespace

std::string_view wire_text(ErrorCode code) { return kWireTexts[static_cast<size_t>(code)]; }

std::string YarvoError::to_json() const {
  std::string out = "{\"code\":";
  append_json_string(out, wire_text(code));
  out += ",\"message\":";
  append_json_string(out, message);
  out.push_back('}');
  return out;
}

}  // namespace yarvo::proto
