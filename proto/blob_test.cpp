// The sealed-blob manifest record: sizes, round trips, refusals at every cut, and a layout-only
// reader.
#include "proto/blob.h"

#include <gtest/gtest.h>

#include "proto/encoding.h"

namespace yarvo::proto {
namespace {

// Fixed lengths of 36, 16, 9 and 64 bytes for the texts and 3 for the content, which the offsets
// in the tests below are computed from.
BlobManifest example() {
  return BlobManifest{ItemId("01890a5d-ac96-774b-bcce-b302099a8057"),
                      PeerId("0123456789abcdef"),
                      ItemKind::Secret,
                      "notes.txt",
                      3,
                      std::string(64, 'e'),
                      3600,
                      true,
                      false,
                      {'a', 'b', 'c'}};
}

// A default manifest is five zero counts of 8 bytes each, kind index 0 (File) in 4 bytes, size in
// 8, ttl in 4 and two zero flag bytes.
TEST(BlobManifest, EmptyManifestIs58BytesAndRoundTrips) {
  BlobManifest m;
  auto bytes = m.serialize();
  EXPECT_EQ(bytes.size(), 58u);
  EXPECT_EQ(to_hex(bytes),
            "0000000000000000"
            "0000000000000000"
            "00000000"
            "0000000000000000"
            "0000000000000000"
            "0000000000000000"
            "00000000"
            "00"
            "00"
            "0000000000000000");
  EXPECT_EQ(BlobManifest::deserialize(bytes), m);
}

TEST(BlobManifest, ExampleSizeFieldOrderAndTrailingBytes) {
  BlobManifest m = example();
  auto bytes = m.serialize();
  EXPECT_EQ(bytes.size(), 186u);
  EXPECT_EQ(m.encoded_size(), 186u);
  EXPECT_EQ(bytes.capacity(), 186u);
  // kind sits after the two texts; the flags just before the content's count.
  EXPECT_EQ(bytes[8 + 36 + 8 + 16], 1);
  // Byte 173 is burn_after_read (true) and byte 174 is notify_on_open (false); behind them come
  // the content's 8-byte count and its 3 bytes.
  EXPECT_EQ(bytes[186 - 3 - 8 - 2], 1);
  EXPECT_EQ(bytes[186 - 3 - 8 - 1], 0);
  EXPECT_EQ(std::string(bytes.end() - 3, bytes.end()), "abc");
  // Three extra bytes after the content do not change the decoded manifest.
  bytes.insert(bytes.end(), {9, 9, 9});
  EXPECT_EQ(BlobManifest::deserialize(bytes), m);
}

TEST(BlobManifest, EveryCutFailsWithTheTextOfWhereItFalls) {
  BlobManifest m = example();
  auto bytes = m.serialize();
  // Byte ranges [begin, end) that hold the bytes of a text; a cut inside one of them is a text
  // whose count exceeds what is left.
  const size_t id_at = 8, origin_at = id_at + 36 + 8, name_at = origin_at + 16 + 4 + 8,
               hash_at = name_at + 9 + 8 + 8;
  const std::pair<size_t, size_t> texts[] = {{id_at, id_at + 36},
                                             {origin_at, origin_at + 16},
                                             {name_at, name_at + 9},
                                             {hash_at, hash_at + 64}};
  // A cut at a text's first byte still reads its count in full, so it is a text overrunning the
  // input; a cut at the text's end instead fails on the next field. A cut inside the content gives
  // the end-of-file message, because bytes() reports an overrun that way.
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    auto r = BlobManifest::deserialize(std::span(bytes).first(cut));
    ASSERT_FALSE(r) << cut;
    bool in_text = false;
    for (auto [b, e] : texts) in_text |= cut >= b && cut < e;
    EXPECT_EQ(r.error().message(), in_text ? "io error: " : "io error: unexpected end of file")
        << cut;
  }
}

TEST(BlobManifest, RefusesBadKindFlagAndText) {
  BlobManifest m;
  auto bytes = m.serialize();
  // Copies the empty manifest's bytes, overwrites one byte and returns the decoder's message, or
  // "decoded" if it succeeds.
  auto with = [&](size_t at, uint8_t v) {
    auto b = bytes;
    b[at] = v;
    auto r = BlobManifest::deserialize(b);
    return r ? std::string("decoded") : r.error().message();
  };
  // Offset 16 is the kind's first byte after two empty texts; index 3 equals the number of kinds,
  // so it is refused.
  EXPECT_EQ(with(16, 3), "invalid value: integer `3`, expected variant index 0 <= i < 3");
  // Offsets 48 and 49 are the two flag bytes of the empty manifest.
  EXPECT_EQ(with(16 + 4 + 8 + 8 + 8 + 4, 2),
            "invalid u8 while decoding bool, expected 0 or 1, found 2");
  EXPECT_EQ(with(16 + 4 + 8 + 8 + 8 + 4 + 1, 2),
            "invalid u8 while decoding bool, expected 0 or 1, found 2");

  BlobManifest bad_name = example();
  // The writer does not check UTF-8, so the bad byte reaches the reader, which names index 2 and a
  // 1-byte sequence.
  bad_name.name = "ok\xff";
  EXPECT_EQ(BlobManifest::deserialize(bad_name.serialize()).error().message(),
            "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 2");

  // A content count that claims nearly 2^64 bytes is refused without allocating it.
  auto huge = bytes;
  std::fill(huge.end() - 8, huge.end(), 0xFF);
  EXPECT_EQ(BlobManifest::deserialize(huge).error().message(), "io error: unexpected end of file");
}

// A size and a hash that do not match the content still decode, since only the layout is checked.
TEST(BlobManifest, ReaderChecksTheLayoutOnly) {
  BlobManifest m = example();
  m.size_bytes = 999;
  m.hash = "not a hash";
  EXPECT_EQ(BlobManifest::deserialize(m.serialize()), m);
}

}  // namespace
}  // namespace yarvo::proto
