/*
 * Defines the binary record layout: little-endian fixed-width integers, an 8-byte count before
 * each text and byte string, and a 4-byte index for enum and variant cases. RecordWriter appends
 * fields to a reserved buffer, and RecordReader consumes them from a position that only advances
 * after a field has fully passed its checks, so each read returns either a value or a DecodeError.
 * An Envelope is a 2-byte protocol version, a 4-byte case index and then that case's record. For
 * every case the overloads record_size, write_record, read_record and render_fields must list the
 * same fields in the same order.
 */
#include "proto/envelope.h"

#include <fmt/format.h>

#include "proto/utf8.h"

namespace yarvo::proto {
namespace {

// Builds the error value; fields a kind does not use stay zero.
std::unexpected<DecodeError> fail(DecodeError::Kind kind, uint64_t value = 0, uint64_t index = 0,
                                  uint64_t bound = 0) {
  return std::unexpected(DecodeError{kind, value, index, bound});
}

// Checks that s is UTF-8. A failure names where the bad sequence starts and how many bytes of it
// are judged bad (1 to 3), or that the text ends inside a character that was well-formed so far.
std::expected<void, DecodeError> check_utf8(std::span<const uint8_t> s) {
  size_t i = 0;
  while (i < s.size()) {
    const utf8::Sequence seq = utf8::scan(s.data() + i, s.size() - i);
    // A sequence cut off by the end of the text is reported as incomplete before its validity is
    // judged; i is the byte offset into the text being checked.
    if (seq.truncated) return fail(DecodeError::Kind::IncompleteUtf8, 0, i);
    if (!seq.valid) return fail(DecodeError::Kind::InvalidUtf8, seq.length, i);
    i += seq.length;
  }
  return {};
}

}  // namespace

std::string DecodeError::message() const {
  switch (kind) {
    case Kind::UnexpectedEof:
      return "io error: unexpected end of file";
    case Kind::TextExceedsInput:
      // A text count larger than the bytes left has its own kind but renders as this bare prefix,
      // unlike the full end-of-file message.
      return "io error: ";
    case Kind::InvalidUtf8:
      return fmt::format(
          "string is not valid utf8: invalid utf-8 sequence of {} bytes from index {}", value,
          index);
    case Kind::IncompleteUtf8:
      return fmt::format("string is not valid utf8: incomplete utf-8 byte sequence from index {}",
                         index);
    case Kind::InvalidBool:
      return fmt::format("invalid u8 while decoding bool, expected 0 or 1, found {}", value);
    case Kind::InvalidVariant:
      return fmt::format("invalid value: integer `{}`, expected variant index 0 <= i < {}", value,
                         bound);
  }
  // Reached only for a kind value outside the listed cases, and yields an empty message.
  return {};
}

// Writes the low width bytes with the least significant first: 0x0102 at width 2 becomes 02 01.
void RecordWriter::put_le(uint64_t v, int width) {
  for (int i = 0; i < width; ++i) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The count is the byte length and is written as a u64; the bytes are not checked for UTF-8 on the
// way out.
void RecordWriter::text(std::string_view s) {
  u64(s.size());
  out_.insert(out_.end(), s.begin(), s.end());
}

void RecordWriter::bytes(std::span<const uint8_t> b) {
  u64(b.size());
  out_.insert(out_.end(), b.begin(), b.end());
}

// Checks the remaining length before reading, so a short input leaves pos_ where it was.
std::expected<uint64_t, DecodeError> RecordReader::le(size_t width) {
  if (left() < width) return fail(DecodeError::Kind::UnexpectedEof, 0);
  uint64_t v = 0;
  for (size_t i = 0; i < width; ++i) v |= uint64_t{in_[pos_ + i]} << (8 * i);
  pos_ += width;
  return v;
}

std::expected<uint16_t, DecodeError> RecordReader::u16() {
  auto v = le(2);
  if (!v) return std::unexpected(v.error());
  return static_cast<uint16_t>(*v);
}

std::expected<uint32_t, DecodeError> RecordReader::u32() {
  auto v = le(4);
  if (!v) return std::unexpected(v.error());
  return static_cast<uint32_t>(*v);
}

std::expected<uint64_t, DecodeError> RecordReader::u64() { return le(8); }

// Only 0 and 1 are booleans; a byte of 2 fails with value 2.
std::expected<bool, DecodeError> RecordReader::boolean() {
  auto b = le(1);
  if (!b) return std::unexpected(b.error());
  if (*b > 1) return fail(DecodeError::Kind::InvalidBool, *b);
  return *b == 1;
}

std::expected<std::string, DecodeError> RecordReader::text() {
  auto n = u64();
  if (!n) return std::unexpected(n.error());
  // The count is compared with the bytes left before any subspan or copy, so a count near 2^64
  // fails without allocating, and the cast below cannot lose bits.
  if (*n > left()) return fail(DecodeError::Kind::TextExceedsInput, 0);
  auto s = in_.subspan(pos_, static_cast<size_t>(*n));
  // UTF-8 is checked before pos_ advances, so a rejected text is not consumed.
  if (auto ok = check_utf8(s); !ok) return std::unexpected(ok.error());
  pos_ += s.size();
  return std::string(s.begin(), s.end());
}

std::expected<std::vector<uint8_t>, DecodeError> RecordReader::bytes() {
  auto n = u64();
  if (!n) return std::unexpected(n.error());
  // Same overrun check as text(), but reported as end of file and with no UTF-8 check.
  if (*n > left()) return fail(DecodeError::Kind::UnexpectedEof, 0);
  auto b = in_.subspan(pos_, static_cast<size_t>(*n));
  pos_ += b.size();
  return std::vector<uint8_t>(b.begin(), b.end());
}

// An index at or above count fails, carrying both the index and count for the message.
std::expected<uint32_t, DecodeError> RecordReader::variant_index(uint32_t count) {
  auto i = u32();
  if (!i) return i;
  if (*i >= count) return fail(DecodeError::Kind::InvalidVariant, *i, 0, count);
  return i;
}

std::expected<ItemKind, DecodeError> RecordReader::item_kind() {
  auto i = variant_index(kItemKindCount);
  if (!i) return std::unexpected(i.error());
  // The index was already checked to be below kItemKindCount, so the lookup is dereferenced
  // directly.
  return *item_kind_from_index(*i);
}

namespace {

constexpr size_t kHeaderSize = 2 + 4;  // protocol version and case index

// Each record_size must add up exactly what its write_record writes; for Offer that is three
// counted texts, 4 for kind, 8 for size, 4 for ttl and 1 per flag.
size_t record_size(const Offer& m) {
  return RecordWriter::counted_size(m.item_id.text().size()) + 4 +
         RecordWriter::counted_size(m.name.size()) + 8 + RecordWriter::counted_size(m.hash.size()) +
         4 + 1 + 1;
}
size_t record_size(const Accept& m) {
  return RecordWriter::counted_size(m.item_id.text().size()) + 8;
}
size_t record_size(const Chunk& m) {
  return RecordWriter::counted_size(m.item_id.text().size()) + 8 +
         RecordWriter::counted_size(m.bytes.size());
}
size_t record_size(const Done& m) {
  return RecordWriter::counted_size(m.item_id.text().size()) +
         RecordWriter::counted_size(m.hash.size());
}
// Any case without its own overload carries only the item id; the same holds for write_record,
// read_record and render_fields below.
template <class M>
size_t record_size(const M& m) {
  return RecordWriter::counted_size(m.item_id.text().size());
}

void write_record(RecordWriter& w, const Offer& m) {
  w.text(m.item_id.text());
  w.item_kind(m.kind);
  w.text(m.name);
  w.u64(m.size_bytes);
  w.text(m.hash);
  w.u32(m.ttl_secs);
  w.boolean(m.burn_after_read);
  w.boolean(m.notify_on_open);
}
void write_record(RecordWriter& w, const Accept& m) {
  w.text(m.item_id.text());
  w.u64(m.offset);
}
void write_record(RecordWriter& w, const Chunk& m) {
  w.text(m.item_id.text());
  w.u64(m.seq);
  w.bytes(m.bytes);
}
void write_record(RecordWriter& w, const Done& m) {
  w.text(m.item_id.text());
  w.text(m.hash);
}
template <class M>
void write_record(RecordWriter& w, const M& m) {
  w.text(m.item_id.text());
}

// Reads one field into `out`; on failure leaves the error in `err` and answers false.
template <class T>
bool take(std::expected<T, DecodeError>&& r, T& out, DecodeError& err) {
  if (!r) {
    err = r.error();
    return false;
  }
  out = std::move(*r);
  return true;
}

bool take_id(RecordReader& r, ItemId& id, DecodeError& err) {
  std::string text;
  if (!take(r.text(), text, err)) return false;
  id = ItemId(std::move(text));
  return true;
}

// && stops at the first failing field, leaving it in e and every later field at its default.
bool read_record(RecordReader& r, Offer& m, DecodeError& e) {
  return take_id(r, m.item_id, e) && take(r.item_kind(), m.kind, e) && take(r.text(), m.name, e) &&
         take(r.u64(), m.size_bytes, e) && take(r.text(), m.hash, e) &&
         take(r.u32(), m.ttl_secs, e) && take(r.boolean(), m.burn_after_read, e) &&
         take(r.boolean(), m.notify_on_open, e);
}
bool read_record(RecordReader& r, Accept& m, DecodeError& e) {
  return take_id(r, m.item_id, e) && take(r.u64(), m.offset, e);
}
bool read_record(RecordReader& r, Chunk& m, DecodeError& e) {
  return take_id(r, m.item_id, e) && take(r.u64(), m.seq, e) && take(r.bytes(), m.bytes, e);
}
bool read_record(RecordReader& r, Done& m, DecodeError& e) {
  return take_id(r, m.item_id, e) && take(r.text(), m.hash, e);
}
template <class M>
bool read_record(RecordReader& r, M& m, DecodeError& e) {
  return take_id(r, m.item_id, e);
}

template <size_t I>
std::expected<WireMessage, DecodeError> read_case(RecordReader& r, uint32_t index) {
  if constexpr (I < std::variant_size_v<WireMessage>) {
    if (index != I) return read_case<I + 1>(r, index);
    std::variant_alternative_t<I, WireMessage> m;
    // The initial kind is only a placeholder; read_record overwrites err whenever it returns
    // false.
    DecodeError err{DecodeError::Kind::UnexpectedEof};
    if (!read_record(r, m, err)) return std::unexpected(err);
    return WireMessage(std::in_place_index<I>, std::move(m));
  } else {
    return fail(DecodeError::Kind::InvalidVariant, index, 0, I);
  }
}

// Debug rendering of record fields.
void field(std::string& out, std::string_view name, const std::string& value) {
  // Strings are quoted by debug_quoted; numbers and flags are written as they are.
  out += fmt::format(", {}: {}", name, debug_quoted(value));
}
void field(std::string& out, std::string_view name, uint64_t value) {
  out += fmt::format(", {}: {}", name, value);
}
void flag(std::string& out, std::string_view name, bool value) {
  out += fmt::format(", {}: {}", name, value ? "true" : "false");
}

void render_fields(std::string& out, const Offer& m) {
  out += fmt::format(", kind: {}", debug_name(m.kind));
  field(out, "name", m.name);
  field(out, "size_bytes", m.size_bytes);
  field(out, "hash", m.hash);
  field(out, "ttl_secs", m.ttl_secs);
  flag(out, "burn_after_read", m.burn_after_read);
  flag(out, "notify_on_open", m.notify_on_open);
}
void render_fields(std::string& out, const Accept& m) { field(out, "offset", m.offset); }
void render_fields(std::string& out, const Chunk& m) {
  field(out, "seq", m.seq);
  out += ", bytes: [";
  // Chunk bytes render as a decimal list, such as [97, 98].
  for (size_t i = 0; i < m.bytes.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("{}", m.bytes[i]);
  }
  out += "]";
}
void render_fields(std::string& out, const Done& m) { field(out, "hash", m.hash); }
template <class M>
void render_fields(std::string&, const M&) {}

// Indexed by the variant's index, so the order must match the WireMessage alternatives.
constexpr std::string_view kCaseNames[] = {"Offer",     "Accept", "Chunk", "Done",
                                           "Delivered", "Opened", "Reject"};

}  // namespace

// Renders the case name twice around the fields, for example Accept(Accept { item_id: ..., offset:
// 5 }); the doubled braces in the format emit a single literal brace.
std::string debug_string(const WireMessage& message) {
  std::string_view name = kCaseNames[message.index()];
  std::string out = fmt::format("{}({} {{ item_id: ", name, name);
  std::visit(
      [&](const auto& m) {
        out += debug_string(m.item_id);
        render_fields(out, m);
      },
      message);
  out += " })";
  return out;
}

size_t Envelope::encoded_size() const {
  // The header is always 6 bytes, plus the current case's record.
  return kHeaderSize + std::visit([](const auto& m) { return record_size(m); }, message);
}

std::vector<uint8_t> Envelope::serialize() const {
  RecordWriter w(encoded_size());
  w.u16(protocol_version);
  // The variant's index is written as the case index that deserialize uses to choose the
  // alternative.
  w.u32(static_cast<uint32_t>(message.index()));
  std::visit([&](const auto& m) { write_record(w, m); }, message);
  return std::move(w).finish();
}

// Any version value is accepted and kept; bytes after the record are not looked at.
std::expected<Envelope, DecodeError> Envelope::deserialize(std::span<const uint8_t> bytes) {
  RecordReader r(bytes);
  auto version = r.u16();
  if (!version) return std::unexpected(version.error());
  auto index = r.u32();
  if (!index) return std::unexpected(index.error());
  auto message = read_case<0>(r, *index);
  if (!message) return std::unexpected(message.error());
  return Envelope{*version, std::move(*message)};
}

}  // namespace yarvo::proto
