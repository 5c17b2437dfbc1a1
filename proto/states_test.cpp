// Transfer states and item kinds: text forms, strict parsing, debug names, binary index.
#include "proto/states.h"

#include <gtest/gtest.h>

namespace yarvo::proto {
namespace {

// Each state's place in kAllTransferStates must equal its enum value, and its text form, debug
// name and parse result must match the tables at that same index; for example index 4 is
// Delivered, "delivered" and "Delivered".
TEST(States, TextFormsAndDebugNamesInIndexOrder) {
  const char* texts[] = {"queued",    "offered", "accepted", "transferring",
                         "delivered", "opened",  "expired",  "failed"};
  const char* names[] = {"Queued",    "Offered", "Accepted", "Transferring",
                         "Delivered", "Opened",  "Expired",  "Failed"};
  for (size_t i = 0; i < kAllTransferStates.size(); ++i) {
    TransferState s = kAllTransferStates[i];
    EXPECT_EQ(static_cast<size_t>(s), i);
    EXPECT_EQ(to_text(s), texts[i]);
    EXPECT_EQ(debug_name(s), names[i]);
    EXPECT_EQ(parse_transfer_state(texts[i]), s);
  }
  const char* kinds[] = {"file", "secret", "message"};
  const char* kind_names[] = {"File", "Secret", "Message"};
  for (size_t i = 0; i < kAllItemKinds.size(); ++i) {
    ItemKind k = kAllItemKinds[i];
    EXPECT_EQ(item_kind_index(k), i);
    EXPECT_EQ(to_text(k), kinds[i]);
    EXPECT_EQ(debug_name(k), kind_names[i]);
    EXPECT_EQ(parse_item_kind(kinds[i]), k);
    EXPECT_EQ(item_kind_from_index(static_cast<uint32_t>(i)), k);
  }
}

TEST(States, ParsingIsExact) {
  for (const char* bad : {"Opened", "OPENED", " opened", "opened ", "", "open", "openedx"}) {
    EXPECT_FALSE(parse_transfer_state(bad)) << bad;
  }
  // Seven bytes, "opened" followed by a NUL: the parser must compare the whole length rather than
  // stop at the NUL, so this text is refused.
  EXPECT_FALSE(parse_transfer_state(std::string_view("opened\0", 7)));
  for (const char* bad : {"File", "Message", "files", " file", ""}) {
    EXPECT_FALSE(parse_item_kind(bad)) << bad;
  }
}

TEST(States, KindIndexOutOfRangeIsRefused) {
  EXPECT_EQ(item_kind_from_index(2), ItemKind::Message);
  EXPECT_FALSE(item_kind_from_index(3));
  // 4294967295 is the largest uint32_t; like 3, it lies past the last kind and gives nullopt
  // rather than a kind.
  EXPECT_FALSE(item_kind_from_index(4294967295u));
}

}  // namespace
}  // namespace yarvo::proto
