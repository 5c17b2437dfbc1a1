// Identifiers: distinct text types and their debug rendering.
#include "proto/ids.h"

#include <gtest/gtest.h>

#include <type_traits>
#include <unordered_set>

namespace yarvo::proto {
namespace {

// The explicit constructor and the distinct tags stop a plain string, or another id type, from
// converting implicitly.
static_assert(!std::is_convertible_v<std::string, ItemId>);
static_assert(!std::is_convertible_v<PeerId, ItemId>);
static_assert(!std::is_convertible_v<ItemId, RequestId>);

TEST(Ids, KeepTheirTextUnchecked) {
  EXPECT_EQ(ItemId("").text(), "");
  EXPECT_EQ(ItemId("not a uuid \xff").text(), "not a uuid \xff");
  EXPECT_EQ(PeerId("0123456789abcdef").text(), "0123456789abcdef");
  EXPECT_EQ(ItemId("a"), ItemId("a"));
  EXPECT_LT(ItemId("a"), ItemId("b"));
  // The std::hash specialization together with equality collapses the duplicate "x".
  std::unordered_set<PeerId> peers{PeerId("x"), PeerId("x"), PeerId("y")};
  EXPECT_EQ(peers.size(), 2u);
}

// The length 9 keeps the embedded zero byte. \xc2\x85 is U+0085, which is unprintable. The last
// case ends with a lone \xc3, which is escaped as a byte.
TEST(Ids, DebugRendering) {
  struct Case {
    std::string text;
    std::string rendered;
  } cases[] = {
      {"a1b2", R"(ItemId("a1b2"))"},
      {"", R"(ItemId(""))"},
      {"q\"b\\", R"(ItemId("q\"b\\"))"},
      {std::string("t\tr\rn\nz\0e", 9), R"(ItemId("t\tr\rn\nz\0e"))"},
      {"\x01\x7f", R"(ItemId("\u{1}\u{7f}"))"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "ItemId(\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\")"},
      {"\xc2\x85", R"(ItemId("\u{85}"))"},
      {"\xe2\x80\xa8", R"(ItemId("\u{2028}"))"},
      {"a\xff"
       "b\xc3",
       R"(ItemId("a\x{ff}b\x{c3}"))"},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_string(ItemId(c.text)), c.rendered) << c.text;
}

}  // namespace
}  // namespace yarvo::proto
