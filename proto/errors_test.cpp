// Error codes and the client-facing error record.
#include "proto/errors.h"

#include <gtest/gtest.h>

namespace yarvo::proto {
namespace {

// Casting each index from 0 to 10 to ErrorCode pairs the enumerators, in declaration order, with
// the expected texts, so a reordered table fails.
TEST(Errors, WireTextsInIndexOrder) {
  const char* texts[] = {"protocol_version_mismatch",
                         "peer_not_authorized",
                         "item_rejected_by_policy",
                         "illegal_state_transition",
                         "item_not_found",
                         "item_expired",
                         "hash_mismatch",
                         "frame_too_large",
                         "config_invalid",
                         "roster_invalid",
                         "internal"};
  for (size_t i = 0; i < std::size(texts); ++i) {
    EXPECT_EQ(wire_text(static_cast<ErrorCode>(i)), texts[i]);
  }
  EXPECT_EQ(wire_text(ErrorCode::Internal), "internal");
}

TEST(Errors, JsonIsCompactOrderedAndEscaped) {
  YarvoError e{ErrorCode::ItemNotFound, "no \"x\"\nhere"};
  EXPECT_EQ(e.to_json(), R"({"code":"item_not_found","message":"no \"x\"\nhere"})");
  // An empty message still writes its key.
  EXPECT_EQ((YarvoError{ErrorCode::Internal, ""}).to_json(), R"({"code":"internal","message":""})");
  YarvoError controls{ErrorCode::Internal, "\\ \b\t\f\r \x01\x1f\x7f / caf\xc3\xa9 \xe2\x80\x94"};
  EXPECT_EQ(controls.to_json(),
            "{\"code\":\"internal\",\"message\":\"\\\\ \\b\\t\\f\\r \\u0001\\u001f\x7f / "
            "caf\xc3\xa9 \xe2\x80\x94\"}");
}

}  // namespace
}  // namespace yarvo::proto
