// Peer envelopes in the binary record layout: exact sizes and bytes, round trips, every refusal
// text, and the debug rendering.
#include "proto/envelope.h"

#include <gtest/gtest.h>

#include "proto/encoding.h"

namespace yarvo::proto {
namespace {

// Every hex text in these tests is well formed, so the decoded bytes are used without a check.
std::vector<uint8_t> hex(std::string_view h) { return *from_hex(h); }

// Turns a decode into the text that the refusal cases compare; a successful decode yields
// "decoded", so an input that should be refused fails the comparison instead of reading error()
// from a value.
std::string decode_error(std::span<const uint8_t> bytes) {
  auto e = Envelope::deserialize(bytes);
  if (e) return "decoded";
  return e.error().message();
}

// A 36-character id in UUID text form, so the size cases count a full-length id: its count and its
// text take 8 + 36 bytes.
const std::string kId36 = "01890a5d-ac96-774b-bcce-b302099a8057";

TEST(Envelope, WorkedExampleBytesRoundTripAndRendering) {
  Envelope e{2, Accept{ItemId("a1b2"), 32768}};
  auto bytes = e.serialize();
  // Version 2 as a u16, case index 1 for Accept, the id's count 4 and its bytes "a1b2", then
  // offset 32768 (0x8000) as a little-endian u64.
  EXPECT_EQ(to_hex(bytes),
            "0200"
            "01000000"
            "0400000000000000"
            "61316232"
            "0080000000000000");
  // 2 + 4 + (8 + 4) + 8 = 26 bytes.
  EXPECT_EQ(bytes.size(), 26u);
  EXPECT_EQ(e.encoded_size(), 26u);
  EXPECT_EQ(Envelope::deserialize(bytes), e);
  EXPECT_EQ(debug_string(e.message),
            R"(Accept(Accept { item_id: ItemId("a1b2"), offset: 32768 }))");
}

// Every envelope begins with 6 bytes: the u16 version and the u32 case index. An empty Offer adds
// 8 for the id's count, 4 for the kind, 8 each for the name's count, the size and the hash's
// count, 4 for the ttl and 1 per flag, 48 in all. Text and byte lengths add to these fixed parts,
// as in the 32768-byte chunk: 6 + 44 + 8 + 32776 = 32834.
TEST(Envelope, EveryCaseHasItsSizeAndRoundTrips) {
  struct Case {
    WireMessage message;
    size_t size;
  } cases[] = {
      {Offer{}, 48},
      {Offer{ItemId(kId36), ItemKind::Secret, "n\xc3\xa9", uint64_t{1} << 40, std::string(64, 'a'),
             86400, true, false},
       48 + 36 + 3 + 64},
      {Accept{ItemId(""), UINT64_MAX}, 22},
      {Chunk{ItemId(kId36), 7, std::vector<uint8_t>(32768, 0xEE)}, 32834},
      {Chunk{ItemId("x"), 0, {}}, 31},
      {Done{ItemId("ab"), "hash"}, 22 + 2 + 4},
      {Delivered{}, 14},
      {Opened{ItemId("abc")}, 17},
      {Reject{ItemId("abcd")}, 18},
  };
  for (const auto& c : cases) {
    Envelope e{kWireProtocolVersion, c.message};
    auto bytes = e.serialize();
    EXPECT_EQ(bytes.size(), c.size) << debug_string(c.message);
    EXPECT_EQ(e.encoded_size(), c.size);
    // A larger capacity would show that the buffer was reserved at the wrong size or grew while it
    // was written.
    EXPECT_EQ(bytes.capacity(), c.size) << "one allocation of the exact size";
    // Byte 2 is the low byte of the u32 case index that follows the two-byte version; with seven
    // cases, that byte alone carries the index.
    EXPECT_EQ(bytes[2], c.message.index());
    auto back = Envelope::deserialize(bytes);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, e);

    // Trailing bytes are ignored; any cut before the end is refused.
    bytes.push_back(0xFF);
    bytes.push_back(0x00);
    // Two extra bytes after a complete record still decode to the same envelope.
    EXPECT_EQ(Envelope::deserialize(bytes), e);
    // Restores the exact record before it is cut.
    bytes.resize(c.size);
    // Every prefix shorter than the record must be refused. The loop stops at 120 cut points, so
    // the longer records are cut only within their first 120 bytes.
    for (size_t cut = 0; cut < std::min<size_t>(c.size, 120); ++cut) {
      EXPECT_FALSE(Envelope::deserialize(std::span(bytes).first(cut))) << cut;
    }
  }
}

TEST(Envelope, OtherProtocolVersionsDecode) {
  auto bytes = Envelope{3, Delivered{ItemId("q")}}.serialize();
  auto e = Envelope::deserialize(bytes);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->protocol_version, 3);
}

// Each case gives the input as hex and the exact refusal text. A UTF-8 index counts from the start
// of the text being read, not from the start of the record. A sequence's length is that of its
// valid beginning: in 61 e2 82 41 the break comes at 41, giving 2 bytes from index 1. The
// near-2^64 count is read at position 14, where 14 + (2^64 - 6) would wrap to 8, so the count must
// be compared with the bytes left.
TEST(Envelope, RefusalTexts) {
  // Cut fixed-width items, cut counts, cut case indices and byte vectors longer than the input all
  // give this text.
  const std::string eof = "io error: unexpected end of file";
  // A text whose count exceeds the bytes left gives this text, with nothing after the colon; a
  // byte vector in the same position gives the end-of-file text instead.
  const std::string text_over = "io error: ";
  struct Case {
    const char* what;
    std::string hex;
    std::string text;
  } cases[] = {
      {"empty input", "", eof},
      {"one byte", "02", eof},
      {"version only", "0200", eof},
      {"case index cut", "0200010000", eof},
      {"case index 7",
       "0200"
       "07000000",
       "invalid value: integer `7`, expected variant index 0 <= i < 7"},
      {"case index max",
       "0200"
       "ffffffff",
       "invalid value: integer `4294967295`, expected variant index 0 <= i < 7"},
      {"id count cut",
       "0200"
       "04000000"
       "0100",
       eof},
      {"id count all ones",
       "0200"
       "04000000"
       "ffffffffffffffff"
       "61",
       text_over},
      {"id count beyond input",
       "0200"
       "04000000"
       "0500000000000000"
       "61626364",
       text_over},
      {"id count near 2^64 minus position",
       "0200"
       "04000000"
       "faffffffffffffff"
       "61",
       text_over},
      {"offer kind 3",
       "0200"
       "00000000"
       "0000000000000000"
       "03000000",
       "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {"offer burn flag 2",
       "0200"
       "00000000"
       "0000000000000000"
       "01000000"
       "0000000000000000"
       "0000000000000000"
       "0000000000000000"
       "00000000"
       "02"
       "00",
       "invalid u8 while decoding bool, expected 0 or 1, found 2"},
      {"offer notify flag 255",
       "0200"
       "00000000"
       "0000000000000000"
       "01000000"
       "0000000000000000"
       "0000000000000000"
       "0000000000000000"
       "00000000"
       "01"
       "ff",
       "invalid u8 while decoding bool, expected 0 or 1, found 255"},
      {"offer flag missing",
       "0200"
       "00000000"
       "0000000000000000"
       "01000000"
       "0000000000000000"
       "0000000000000000"
       "0000000000000000"
       "00000000"
       "01",
       eof},
      {"chunk bytes beyond input",
       "0200"
       "02000000"
       "0000000000000000"
       "0000000000000000"
       "0500000000000000"
       "01020304",
       eof},
      {"chunk bytes count all ones",
       "0200"
       "02000000"
       "0000000000000000"
       "0000000000000000"
       "ffffffffffffffff",
       eof},
      {"id with 0xff",
       "0200"
       "04000000"
       "0300000000000000"
       "61ff62",
       "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 1"},
      {"id ending inside a character",
       "0200"
       "04000000"
       "0300000000000000"
       "6162e2",
       "string is not valid utf8: incomplete utf-8 byte sequence from index 2"},
      {"three-byte sequence broken at its third byte",
       "0200"
       "04000000"
       "0400000000000000"
       "61e28241",
       "string is not valid utf8: invalid utf-8 sequence of 2 bytes from index 1"},
      {"surrogate",
       "0200"
       "04000000"
       "0300000000000000"
       "eda080",
       "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"overlong",
       "0200"
       "04000000"
       "0200000000000000"
       "c0af",
       "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"four-byte broken at its fourth byte",
       "0200"
       "04000000"
       "0500000000000000"
       "78f09f9820",
       "string is not valid utf8: invalid utf-8 sequence of 3 bytes from index 1"},
      {"done hash with bad utf8",
       "0200"
       "03000000"
       "0100000000000000"
       "61"
       "0200000000000000"
       "c3c3",
       "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"done hash over input",
       "0200"
       "03000000"
       "0100000000000000"
       "61"
       "0300000000000000"
       "6161",
       text_over},
  };
  // The case's name goes with any mismatch, so the failing row can be found.
  for (const auto& c : cases) EXPECT_EQ(decode_error(hex(c.hex)), c.text) << c.what;
}

// The name mixes characters of three, four and two bytes with the highest three-byte and four-byte
// code points, U+FFFF and U+10FFFF; all of them must round-trip.
TEST(Envelope, ValidMultiByteTextsDecode) {
  std::string name = "\xe2\x82\xac \xf0\x9f\x98\x80 \xc3\xa9 \xef\xbf\xbf \xf4\x8f\xbf\xbf";
  // The item id is a single three-byte character, so a text other than the name is checked as
  // well.
  Envelope e{2, Offer{ItemId("\xe4\xb8\xad"), ItemKind::Message, name, 1, "", 0, false, true}};
  EXPECT_EQ(Envelope::deserialize(e.serialize()), e);
}

// Quotation marks, newlines, backslashes and tabs in texts appear escaped as in debug_quoted.
// Chunk bytes are listed in decimal, and an empty chunk shows as [].
TEST(Envelope, DebugRenderingOfEveryCase) {
  struct Case {
    WireMessage message;
    std::string text;
  } cases[] = {
      {Offer{ItemId("id"), ItemKind::Secret, "a \"b\"\n", 12, "ff", 60, true, false},
       R"(Offer(Offer { item_id: ItemId("id"), kind: Secret, name: "a \"b\"\n", size_bytes: 12, hash: "ff", ttl_secs: 60, burn_after_read: true, notify_on_open: false }))"},
      {Chunk{ItemId("c"), 3, {0, 17, 255}},
       R"(Chunk(Chunk { item_id: ItemId("c"), seq: 3, bytes: [0, 17, 255] }))"},
      {Chunk{ItemId("c"), 0, {}}, R"(Chunk(Chunk { item_id: ItemId("c"), seq: 0, bytes: [] }))"},
      {Done{ItemId("d"), "ab\\"}, R"(Done(Done { item_id: ItemId("d"), hash: "ab\\" }))"},
      {Delivered{ItemId("a1b2")}, R"(Delivered(Delivered { item_id: ItemId("a1b2") }))"},
      {Opened{ItemId("o")}, R"(Opened(Opened { item_id: ItemId("o") }))"},
      {Reject{ItemId("r\t")}, R"(Reject(Reject { item_id: ItemId("r\t") }))"},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_string(c.message), c.text);
}

}  // namespace
}  // namespace yarvo::proto
