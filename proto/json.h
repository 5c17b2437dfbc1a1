// Strict JSON for the daemon's own documents: a pull reader that follows the text in order and
// stops at the first problem it meets, naming the line and column where it stopped, and a
// compact writer that cannot fail.
//
// The reader accepts exactly RFC 8259 JSON: strings must be valid UTF-8 without raw control
// characters, numbers keep their integer or fractional syntax (1, 1.0 and 1e0 are not the same
// to a typed read), white space is space, tab, line feed and carriage return. Arrays and objects
// that are read nest at most max_depth deep (the outermost value being level 1); a value that is
// skipped is only checked for well-formedness, iteratively, and does not count.
//
// The writer produces compact UTF-8: no white space between tokens, strings escaped only where
// JSON requires it (\" \\ \b \t \n \f \r and \u00xx in lowercase for the other control
// characters); bytes of a text that are not UTF-8 are written as U+FFFD, one per maximal
// ill-formed subsequence.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace yarvo::proto::json {

inline constexpr int kMaxDepth = 127;

// A refusal: the reason ("missing field `x`", "trailing characters", …) and where reading
// stopped, both 1-based; columns count bytes.
class Error {
 public:
  Error(std::string reason, uint64_t line, uint64_t column)
      : reason_(std::move(reason)), line_(line), column_(column) {}

  const std::string& reason() const { return reason_; }
  uint64_t line() const { return line_; }
  uint64_t column() const { return column_; }
  // "{reason} at line {line} column {column}".
  std::string message() const;

 private:
  std::string reason_;
  uint64_t line_;
  uint64_t column_;
};

enum class Type { Null, Bool, Number, String, Array, Object };

// A number as written: its literal text and whether it has neither fraction nor exponent.
struct Number {
  std::string_view text;
  bool is_integer = false;
};

// An integer literal split into sign and magnitude; overflow when the magnitude exceeds 64 bits.
struct IntegerParts {
  bool negative = false;
  bool overflow = false;
  uint64_t magnitude = 0;
};
IntegerParts integer_parts(std::string_view integer_literal);

// A pull reader over one document. Usage: peek() or a typed read for each value; for an object,
// begin_object() and then next_key() until it returns nullopt, reading or skipping the value of
// each key before asking for the next; for an array, begin_array() and next_element() until it
// returns false, reading or skipping one value each time it returns true. The reader keeps no
// copy of the document; the caller keeps it alive.
class Reader {
 public:
  explicit Reader(std::string_view document, int max_depth = kMaxDepth);

  // The type of the next value, judged by its first byte; nothing is consumed.
  [[nodiscard]] std::expected<Type, Error> peek();

  // Typed reads. A value of another type fails with "invalid type: {found}, expected {expected}";
  // an integer out of T's range with "invalid value: {found}, expected {expected}". Integer reads
  // take only literals without fraction or exponent.
  [[nodiscard]] std::expected<void, Error> read_null(std::string_view expected);
  std::expected<bool, Error> read_bool(std::string_view expected);
  [[nodiscard]] std::expected<std::string, Error> read_string(std::string_view expected);
  std::expected<Number, Error> read_number(std::string_view expected);
  template <std::integral T>
  [[nodiscard]] std::expected<T, Error> read_integer(std::string_view expected);
  // null gives nullopt.
  [[nodiscard]] std::expected<std::optional<std::string>, Error> read_optional_string(
      std::string_view expected);
  template <std::integral T>
  [[nodiscard]] std::expected<std::optional<T>, Error> read_optional_integer(
      std::string_view expected);

  [[nodiscard]] std::expected<void, Error> begin_object(std::string_view expected);
  // The next key (unescaped) of the object being read, or nullopt once its closing brace is read.
  [[nodiscard]] std::expected<std::optional<std::string>, Error> next_key();
  std::expected<void, Error> begin_array(std::string_view expected);
  // True when another element follows; false once the closing bracket is read.
  [[nodiscard]] std::expected<bool, Error> next_element();

  // Passes over the next value, checking only that it is well-formed; any depth, no recursion.
  [[nodiscard]] std::expected<void, Error> skip_value();
  // Checks the next value in full, counting its depth like a value that is read, and returns a
  // reader positioned at it (positions stay those of the whole document) so that it can be read
  // later; this reader continues after the value.
  [[nodiscard]] std::expected<Reader, Error> buffer_value();
  // After the last value: only white space may remain, otherwise "trailing characters".
  [[nodiscard]] std::expected<void, Error> finish();

  // Refusals placed at the value that comes next (after peek()) or, once a key or closing bracket
  // was met, at that token.
  Error fail(std::string reason) const;
  // "invalid type: {found}, expected {expected}" describing the next value; a malformed value
  // gives its syntax error instead.
  Error invalid_type(std::string_view expected);
  // "invalid value: {found}, expected {expected}" describing the next value.
  Error invalid_value(std::string_view expected);
  // A short description of the next value ("null", "boolean `true`", "integer `7`", "number
  // `1.5`", "string \"x\"", "array", "object"), or its syntax error.
  [[nodiscard]] std::expected<std::string, Error> describe_next();

 private:
  Reader(std::string_view document, size_t begin, size_t end, int depth, int max_depth);

  [[nodiscard]] std::expected<void, Error> prepare_value();
  std::expected<IntegerParts, Error> read_integer_parts(std::string_view expected);
  template <std::integral T>
  static bool in_range(const IntegerParts& parts, T* out);
  [[nodiscard]] std::expected<void, Error> scan_string(size_t& pos, std::string* out) const;
  std::expected<Number, Error> scan_number(size_t& pos) const;
  [[nodiscard]] std::expected<void, Error> scan_literal(size_t& pos, std::string_view word) const;
  std::expected<void, Error> skip(int depth_limit);
  void close_container();
  void skip_ws();
  Error error_at(size_t offset, std::string reason) const;

  std::string_view doc_;
  size_t pos_;
  size_t end_;
  size_t token_;  // where the value or token under examination starts
  int depth_;
  int max_depth_;
  bool pending_colon_ = false;  // a key was read; its colon comes before the value
  bool first_ = true;           // no member or element read yet in the innermost container
};

template <std::integral T>
bool Reader::in_range(const IntegerParts& p, T* out) {
  if (p.overflow) return false;
  if (p.negative) {
    if (p.magnitude == 0) {
      *out = 0;
      return true;
    }
    if constexpr (std::is_unsigned_v<T>) {
      return false;
    } else {
      const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<T>::max()) + 1;
      if (p.magnitude > limit) return false;
      *out = static_cast<T>(0 - static_cast<std::make_unsigned_t<T>>(p.magnitude));
      return true;
    }
  }
  if (p.magnitude > static_cast<uint64_t>(std::numeric_limits<T>::max())) return false;
  *out = static_cast<T>(p.magnitude);
  return true;
}

template <std::integral T>
[[nodiscard]] std::expected<T, Error> Reader::read_integer(std::string_view expected) {
  auto parts = read_integer_parts(expected);
  if (!parts) return std::unexpected(std::move(parts.error()));
  T value{};
  if (!in_range(*parts, &value)) return std::unexpected(invalid_value(expected));
  return value;
}

template <std::integral T>
[[nodiscard]] std::expected<std::optional<T>, Error> Reader::read_optional_integer(
    std::string_view expected) {
  auto type = peek();
  if (!type) return std::unexpected(std::move(type.error()));
  if (*type == Type::Null) {
    auto null = read_null(expected);
    if (!null) return std::unexpected(std::move(null.error()));
    return std::nullopt;
  }
  auto value = read_integer<T>(expected);
  if (!value) return std::unexpected(std::move(value.error()));
  return *value;
}

// One known key of an object read by read_object.
struct Field {
  std::string_view key;
  bool required = true;
};

// Reads an object whose keys are matched against fields: other keys are skipped with their
// values, however often they occur; a field met a second time fails at once with "duplicate
// field `{}`"; after the closing brace the first required field (in the order given) that was not
// met fails with "missing field `{}`". read_field(index) reads the value of fields[index].
// Anything other than an object fails as an invalid type naming expected.
template <class ReadField>
[[nodiscard]] std::expected<void, Error> read_object(Reader& reader, std::string_view expected,
                                                     std::span<const Field> fields,
                                                     ReadField&& read_field);

// Compact writer. Values are appended in document order; commas and colons are placed by the
// writer. The caller keeps the structure well-formed (a key before each member value, balanced
// begin and end).
class Writer {
 public:
  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view key);

  Writer& null();
  Writer& boolean(bool value);
  Writer& string(std::string_view text);
  template <std::integral T>
  requires(!std::same_as<T, bool>) Writer& integer(T value) {
    if constexpr (std::is_signed_v<T>) {
      return signed_integer(value);
    } else {
      return unsigned_integer(value);
    }
  }
  // null when absent.
  Writer& optional_string(const std::optional<std::string>& text);
  template <std::integral T>
  Writer& optional_integer(const std::optional<T>& value) {
    return value ? integer(*value) : null();
  }

  const std::string& str() const { return out_; }
  std::string take() && { return std::move(out_); }

 private:
  Writer& signed_integer(int64_t value);
  Writer& unsigned_integer(uint64_t value);
  void separate();
  // An opening bracket or brace (a value may follow at once), a closing one, a whole value.
  Writer& open(char bracket);
  Writer& close(char bracket);
  Writer& scalar(std::string_view text);

  std::string out_;
  bool need_comma_ = false;
};

// Appends text as a JSON string (quotation marks included) by the writer's rules.
void append_string(std::string& out, std::string_view text);

template <class ReadField>
[[nodiscard]] std::expected<void, Error> read_object(Reader& reader, std::string_view expected,
                                                     std::span<const Field> fields,
                                                     ReadField&& read_field) {
  if (auto begun = reader.begin_object(expected); !begun) return begun;
  std::vector<bool> seen(fields.size(), false);
  while (true) {
    auto key = reader.next_key();
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) break;
    size_t index = 0;
    while (index < fields.size() && fields[index].key != **key) ++index;
    if (index == fields.size()) {
      if (auto skipped = reader.skip_value(); !skipped) return skipped;
      continue;
    }
    if (seen[index]) return std::unexpected(reader.fail("duplicate field `" + **key + "`"));
    seen[index] = true;
    std::expected<void, Error> read = read_field(index);
    if (!read) return read;
  }
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].required && !seen[i]) {
      return std::unexpected(reader.fail("missing field `" + std::string(fields[i].key) + "`"));
    }
  }
  return {};
}

}  // namespace yarvo::proto::json
