// The binary record layout and the peer-to-peer envelope.
//
// The layout: fields back to back in declaration order; integers little-endian at their width;
// booleans one byte 0 or 1; texts and byte vectors a u64 little-endian count and the bytes;
// enumerations a u32 case index followed by the case's fields. Bytes after a complete record are
// ignored. RecordWriter and RecordReader implement it for every record (envelopes here, the blob
// manifest elsewhere). The reader compares every declared count with the bytes left before it
// copies or reserves anything, so outside input can neither crash it nor make it allocate more
// than the input holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "proto/ids.h"
#include "proto/states.h"

namespace yarvo::proto {

// A refusal of the record reader. message() gives the fixed texts callers embed in
// "failed to decode wire message: {}" and "manifest serialization failed: {}".
struct DecodeError {
  enum class Kind {
    UnexpectedEof,     // a fixed-width item, a count or a byte vector runs past the input
    TextExceedsInput,  // a text's count exceeds the bytes left
    InvalidUtf8,       // value: length of the bad sequence, index: where it starts in the text
    IncompleteUtf8,    // index: where the unfinished character starts in the text
    InvalidBool,       // value: the byte
    InvalidVariant,    // value: the case index, bound: the number of cases
  };
  Kind kind;
  uint64_t value = 0;
  uint64_t index = 0;
  uint64_t bound = 0;

  std::string message() const;

  friend bool operator==(const DecodeError&, const DecodeError&) = default;
};

// Appends fields into a buffer reserved once at the record's exact size.
class RecordWriter {
 public:
  explicit RecordWriter(size_t exact_size) { out_.reserve(exact_size); }

  // Encoded size of a text or byte vector of n bytes.
  static constexpr size_t counted_size(size_t n) { return 8 + n; }

  void u16(uint16_t v) { put_le(v, 2); }
  void u32(uint32_t v) { put_le(v, 4); }
  void u64(uint64_t v) { put_le(v, 8); }
  void boolean(bool v) { out_.push_back(v ? 1 : 0); }
  void text(std::string_view s);
  void bytes(std::span<const uint8_t> b);
  void item_kind(ItemKind k) { u32(item_kind_index(k)); }

  std::vector<uint8_t> finish() && { return std::move(out_); }

 private:
  void put_le(uint64_t v, int width);
  std::vector<uint8_t> out_;
};

// Reads fields front to back from one in-memory input; each call consumes its field or fails.
class RecordReader {
 public:
  explicit RecordReader(std::span<const uint8_t> input) : in_(input) {}

  [[nodiscard]] std::expected<uint16_t, DecodeError> u16();
  std::expected<uint32_t, DecodeError> u32();
  [[nodiscard]] std::expected<uint64_t, DecodeError> u64();
  std::expected<bool, DecodeError> boolean();
  // A UTF-8 text.
  [[nodiscard]] std::expected<std::string, DecodeError> text();
  std::expected<std::vector<uint8_t>, DecodeError> bytes();
  [[nodiscard]] std::expected<ItemKind, DecodeError> item_kind();
  // A u32 case index below count.
  [[nodiscard]] std::expected<uint32_t, DecodeError> variant_index(uint32_t count);

  size_t consumed() const { return pos_; }

 private:
  [[nodiscard]] std::expected<uint64_t, DecodeError> le(size_t width);
  size_t left() const { return in_.size() - pos_; }

  std::span<const uint8_t> in_;
  size_t pos_ = 0;
};

// The protocol version that every envelope this system sends carries.
inline constexpr uint16_t kWireProtocolVersion = 2;

struct Offer {
  ItemId item_id;
  ItemKind kind = ItemKind::File;
  std::string name;
  uint64_t size_bytes = 0;
  std::string hash;
  uint32_t ttl_secs = 0;
  bool burn_after_read = false;
  bool notify_on_open = false;
  friend bool operator==(const Offer&, const Offer&) = default;
};

struct Accept {
  ItemId item_id;
  uint64_t offset = 0;
  friend bool operator==(const Accept&, const Accept&) = default;
};

struct Chunk {
  ItemId item_id;
  uint64_t seq = 0;
  std::vector<uint8_t> bytes;
  friend bool operator==(const Chunk&, const Chunk&) = default;
};

struct Done {
  ItemId item_id;
  std::string hash;
  friend bool operator==(const Done&, const Done&) = default;
};

struct Delivered {
  ItemId item_id;
  friend bool operator==(const Delivered&, const Delivered&) = default;
};

struct Opened {
  ItemId item_id;
  friend bool operator==(const Opened&, const Opened&) = default;
};

struct Reject {
  ItemId item_id;
  friend bool operator==(const Reject&, const Reject&) = default;
};

// The case index on the wire is the alternative's index in this variant.
using WireMessage = std::variant<Offer, Accept, Chunk, Done, Delivered, Opened, Reject>;

// One line such as Accept(Accept { item_id: ItemId("a1b2"), offset: 32768 }); a chunk's bytes are
// all printed, in decimal.
std::string debug_string(const WireMessage& message);

struct Envelope {
  uint16_t protocol_version = kWireProtocolVersion;
  WireMessage message;

  // Exact number of bytes serialize() returns.
  size_t encoded_size() const;
  std::vector<uint8_t> serialize() const;
  // Any protocol version is returned as read; judging it is the caller's step. Bytes after the
  // envelope are ignored.
  [[nodiscard]] static std::expected<Envelope, DecodeError> deserialize(
      std::span<const uint8_t> bytes);

  friend bool operator==(const Envelope&, const Envelope&) = default;
};

}  // namespace yarvo::proto
