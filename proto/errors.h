// The machine-readable error codes of IPC replies and the error record that IPC clients see.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace yarvo::proto {

enum class ErrorCode : uint8_t {
  ProtocolVersionMismatch,
  PeerNotAuthorized,
  ItemRejectedByPolicy,
  IllegalStateTransition,
  ItemNotFound,
  ItemExpired,
  HashMismatch,
  FrameTooLarge,
  ConfigInvalid,
  RosterInvalid,
  Internal,
};

// The code's wire text, also its JSON form: "protocol_version_mismatch" … "internal".
std::string_view wire_text(ErrorCode code);

struct YarvoError {
  ErrorCode code = ErrorCode::Internal;
  std::string message;

  // Compact JSON: {"code":"…","message":"…"}, both keys always present, in this order.
  std::string to_json() const;

  friend bool operator==(const YarvoError&, const YarvoError&) = default;
};

}  // namespace yarvo::proto
