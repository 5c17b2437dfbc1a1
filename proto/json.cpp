/*
 * Reads JSON text without recursion and reports failures by line and column. Each typed read calls
 * peek(). peek() runs prepare_value(), which consumes the colon left pending after a key and
 * records in token_ where the value starts. It then picks scan_literal, scan_number or scan_string
 * from one byte, and each of these advances a position passed by reference. Nesting is tracked
 * through depth_ and first_, and error positions are byte offsets that error_at() turns into line
 * and column. Skipping and buffering walk nested values in a loop with a bit stack, so any depth
 * costs no stack frames.
 */
#include "proto/json.h"

#include <fmt/format.h>

#include <cstring>

#include "proto/json_plain.h"
#include "proto/utf8.h"

namespace yarvo::proto::json {
namespace {

// Byte budget shared by describe_next() for quoted string contents and number text, applied
// through shortened().
constexpr size_t kDescribeLimit = 64;

// Exactly the four white-space bytes JSON allows; form feed and vertical tab are not white space
// here and fall through to "expected value" or a separator error.
bool is_ws(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Returns -1 for any non-hex byte so hex4 can place "invalid escape" at that exact byte.
int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// At most kDescribeLimit bytes of text, cut on a character boundary, with an ellipsis when cut.
std::string shortened(std::string_view text) {
  // Cutting starts at byte 64. If that byte is a continuation byte (10xxxxxx), the cut steps back
  // to the lead byte, so a multibyte character straddling the limit is dropped whole rather than
  // split.
  if (text.size() <= kDescribeLimit) return std::string(text);
  size_t cut = kDescribeLimit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "\xE2\x80\xA6";
}

// A bit per open container of a skipped value: set for an object, clear for an array.
class BracketStack {
 public:
  // Grows by one 64-bit word each time size_ crosses a multiple of 64, so the 65th open container
  // starts the second word. Clearing the bit on push matters because pop() only shrinks size_ and
  // leaves stale bits behind.
  void push(bool object) {
    if (size_ / 64 == words_.size()) words_.push_back(0);
    const uint64_t bit = uint64_t{1} << (size_ % 64);
    if (object) {
      words_[size_ / 64] |= bit;
    } else {
      words_[size_ / 64] &= ~bit;
    }
    ++size_;
  }
  void pop() { --size_; }
  // Reads bit size_-1; only meaningful while size_ > 0, which skip() checks before asking.
  bool top_is_object() const { return (words_[(size_ - 1) / 64] >> ((size_ - 1) % 64)) & 1; }
  size_t size() const { return size_; }

 private:
  std::vector<uint64_t> words_;
  size_t size_ = 0;
};

}  // namespace

std::string Error::message() const {
  return fmt::format("{} at line {} column {}", reason_, line_, column_);
}

// Accumulates decimal digits into 64 bits after an optional minus. It stops with overflow set the
// moment another digit would exceed UINT64_MAX. So "18446744073709551615" fits, while
// "18446744073709551616" overflows on its last digit. The input is assumed to be an integer
// literal already validated by scan_number.
IntegerParts integer_parts(std::string_view literal) {
  IntegerParts parts;
  size_t i = 0;
  if (i < literal.size() && literal[i] == '-') {
    parts.negative = true;
    ++i;
  }
  for (; i < literal.size(); ++i) {
    const uint64_t digit = static_cast<uint64_t>(literal[i] - '0');
    // Equivalent to magnitude*10 + digit > UINT64_MAX, rearranged so the check itself cannot wrap.
    if (parts.magnitude > (UINT64_MAX - digit) / 10) {
      parts.overflow = true;
      return parts;
    }
    parts.magnitude = parts.magnitude * 10 + digit;
  }
  return parts;
}

Reader::Reader(std::string_view document, int max_depth)
    : Reader(document, 0, document.size(), 0, max_depth) {}

// Gives a view over [begin, end) of the same document, so offsets and therefore line numbers stay
// those of the whole text.
Reader::Reader(std::string_view document, size_t begin, size_t end, int depth, int max_depth)
    : doc_(document), pos_(begin), end_(end), token_(begin), depth_(depth), max_depth_(max_depth) {}

Error Reader::error_at(size_t offset, std::string reason) const {
  uint64_t line = 1;
  size_t line_start = 0;
  const char* base = doc_.data();
  const char* p = base;
  const char* stop = base + offset;
  while (p < stop) {
    const void* nl = std::memchr(p, '\n', static_cast<size_t>(stop - p));
    if (nl == nullptr) break;
    ++line;
    p = static_cast<const char*>(nl) + 1;
    line_start = static_cast<size_t>(p - base);
  }
  return Error(std::move(reason), line, offset - line_start + 1);
}

// Uses token_ rather than pos_, so a refusal issued after a value was consumed still points at
// where that value, key or closing bracket began.
Error Reader::fail(std::string reason) const { return error_at(token_, std::move(reason)); }

void Reader::skip_ws() {
  while (pos_ < end_ && is_ws(static_cast<unsigned char>(doc_[pos_]))) ++pos_;
}

// After next_key() the colon is still unread. Every value read passes here, so the colon is
// checked once and pending_colon_ is cleared. Calling this again, as peek() then a typed read do,
// only re-skips white space.
std::expected<void, Error> Reader::prepare_value() {
  skip_ws();
  if (pending_colon_) {
    if (pos_ >= end_) return std::unexpected(error_at(pos_, "unexpected end of input"));
    if (doc_[pos_] != ':') return std::unexpected(error_at(pos_, "expected `:`"));
    ++pos_;
    pending_colon_ = false;
    skip_ws();
  }
  token_ = pos_;
  return {};
}

// Nothing is validated past the first byte; "nul" or "-x" still classify, and the scan that
// follows reports the syntax error.
std::expected<Type, Error> Reader::peek() {
  if (auto ready = prepare_value(); !ready) return std::unexpected(std::move(ready.error()));
  if (pos_ >= end_) return std::unexpected(error_at(pos_, "unexpected end of input"));
  switch (doc_[pos_]) {
    case 'n':
      return Type::Null;
    case 't':
    case 'f':
      return Type::Bool;
    case '"':
      return Type::String;
    case '[':
      return Type::Array;
    case '{':
      return Type::Object;
    default:
      if (doc_[pos_] == '-' || is_digit(static_cast<unsigned char>(doc_[pos_]))) {
        return Type::Number;
      }
      return std::unexpected(error_at(pos_, "expected value"));
  }
}

// Running out of input is reported at end_, and a mismatch at the exact differing byte.
std::expected<void, Error> Reader::scan_literal(size_t& pos, std::string_view word) const {
  for (size_t i = 0; i < word.size(); ++i) {
    if (pos + i >= end_) return std::unexpected(error_at(end_, "unexpected end of input"));
    if (doc_[pos + i] != word[i]) return std::unexpected(error_at(pos + i, "invalid literal"));
  }
  pos += word.size();
  return {};
}

// Follows the JSON number grammar and returns a view into doc_ rather than a copy. A leading 0
// ends the integer part, so for "01" only "0" is taken and the caller meets the stray "1" as its
// next token. A '.' or exponent marker must be followed by a digit, and either one clears
// is_integer.
std::expected<Number, Error> Reader::scan_number(size_t& pos) const {
  const size_t start = pos;
  auto digit_at = [&](size_t p) {
    return p < end_ && is_digit(static_cast<unsigned char>(doc_[p]));
  };
  auto bad = [&](size_t p) {
    return std::unexpected(p >= end_ ? error_at(end_, "unexpected end of input")
                                     : error_at(p, "invalid number"));
  };
  bool integer = true;
  if (pos < end_ && doc_[pos] == '-') ++pos;
  if (!digit_at(pos)) return bad(pos);
  if (doc_[pos] == '0') {
    ++pos;
  } else {
    while (digit_at(pos)) ++pos;
  }
  if (pos < end_ && doc_[pos] == '.') {
    integer = false;
    ++pos;
    if (!digit_at(pos)) return bad(pos);
    while (digit_at(pos)) ++pos;
  }
  if (pos < end_ && (doc_[pos] == 'e' || doc_[pos] == 'E')) {
    integer = false;
    ++pos;
    if (pos < end_ && (doc_[pos] == '+' || doc_[pos] == '-')) ++pos;
    if (!digit_at(pos)) return bad(pos);
    while (digit_at(pos)) ++pos;
  }
  return Number{doc_.substr(start, pos - start), integer};
}

// Called with pos at the opening quotation mark. Unescaped stretches are copied into out in one
// append per run. When out is null the text is only validated, as skip() and key checking in
// skip() need.
std::expected<void, Error> Reader::scan_string(size_t& pos, std::string* out) const {
  const auto* bytes = reinterpret_cast<const unsigned char*>(doc_.data());
  ++pos;  // opening quotation mark
  while (true) {
    const size_t run = pos;
    // Advances over bytes plain_prefix() accepts, and over each multibyte sequence utf8::scan()
    // reports valid. It stops at the first byte needing a decision: a quotation mark, a backslash,
    // a control byte or ill-formed UTF-8.
    while (pos < end_) {
      pos += plain_prefix(bytes + pos, end_ - pos);
      if (pos >= end_) break;
      const unsigned char b = bytes[pos];
      if (b >= 0x80) {
        const utf8::Sequence seq = utf8::scan(bytes + pos, end_ - pos);
        if (!seq.valid) break;
        pos += seq.length;
      } else {
        break;
      }
    }
    if (out != nullptr && pos > run) out->append(doc_.data() + run, pos - run);
    if (pos >= end_) return std::unexpected(error_at(end_, "unexpected end of input"));
    const unsigned char c = bytes[pos];
    if (c == '"') {
      ++pos;
      return {};
    }
    // A byte of 0x80 or above can only remain here when utf8::scan() rejected its sequence.
    if (c >= 0x80) return std::unexpected(error_at(pos, "invalid UTF-8 in string"));
    if (c < 0x20) return std::unexpected(error_at(pos, "control character in string"));
    // A backslash.
    if (pos + 1 >= end_) return std::unexpected(error_at(end_, "unexpected end of input"));
    const char e = doc_[pos + 1];
    char simple = 0;
    switch (e) {
      case '"':
      case '\\':
      case '/':
        simple = e;
        break;
      case 'b':
        simple = '\b';
        break;
      case 'f':
        simple = '\f';
        break;
      case 'n':
        simple = '\n';
        break;
      case 'r':
        simple = '\r';
        break;
      case 't':
        simple = '\t';
        break;
      case 'u':
        break;
      default:
        return std::unexpected(error_at(pos + 1, "invalid escape"));
    }
    if (simple != 0) {
      if (out != nullptr) *out += simple;
      pos += 2;
      continue;
    }
    auto hex4 = [&](size_t at) -> std::expected<uint32_t, Error> {
      uint32_t value = 0;
      for (size_t i = 0; i < 4; ++i) {
        if (at + i >= end_) return std::unexpected(error_at(end_, "unexpected end of input"));
        const int h = hex_value(bytes[at + i]);
        if (h < 0) return std::unexpected(error_at(at + i, "invalid escape"));
        value = value * 16 + static_cast<uint32_t>(h);
      }
      return value;
    };
    const size_t escape = pos;
    auto unit = hex4(pos + 2);
    if (!unit) return std::unexpected(std::move(unit.error()));
    pos += 6;
    uint32_t cp = *unit;
    // A low surrogate with no high surrogate before it cannot stand alone; the error is placed at
    // the backslash of the escape.
    if (cp >= 0xDC00 && cp <= 0xDFFF) {
      return std::unexpected(error_at(escape, "unpaired surrogate in escape"));
    }
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (pos + 1 >= end_ || doc_[pos] != '\\' || doc_[pos + 1] != 'u') {
        return std::unexpected(error_at(escape, "unpaired surrogate in escape"));
      }
      auto low = hex4(pos + 2);
      if (!low) return std::unexpected(std::move(low.error()));
      if (*low < 0xDC00 || *low > 0xDFFF) {
        return std::unexpected(error_at(escape, "unpaired surrogate in escape"));
      }
      pos += 6;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
    }
    if (out != nullptr) append_utf8(*out, cp);
  }
}

std::expected<void, Error> Reader::read_null(std::string_view expected) {
  auto type = peek();
  if (!type) return std::unexpected(std::move(type.error()));
  if (*type != Type::Null) return std::unexpected(invalid_type(expected));
  return scan_literal(pos_, "null");
}

std::expected<bool, Error> Reader::read_bool(std::string_view expected) {
  auto type = peek();
  if (!type) return std::unexpected(std::move(type.error()));
  if (*type != Type::Bool) return std::unexpected(invalid_type(expected));
  // peek() has already shown the byte is 't' or 'f', which picks the literal that must follow.
  const bool value = doc_[pos_] == 't';
  if (auto lit = scan_literal(pos_, value ? "true" : "false"); !lit) {
    return std::unexpected(std::move(lit.error()));
  }
  return value;
}

std::expected<std::string, Error> Reader::read_string(std::string_view expected) {
  auto type = peek();
  if (!type) return std::unexpected(std::move(type.error()));
  if (*type != Type::String) return std::unexpected(invalid_type(expected));
  std::string out;
  if (auto scanned = scan_string(pos_, &out); !scanned) {
    return std::unexpected(std::move(scanned.error()));
  }
  return out;
}

std::expected<Number, Error> Reader::read_number(std::string_view expected) {
  auto type = peek();
  if (!type) return std::unexpected(std::move(type.error()));
  if (*type != Type::Number) return std::unexpected(invalid_type(expected));
  return scan_number(pos_);
}

std::expected<IntegerParts, Error> Reader::read_integer_parts(std::string_view expected) {
  auto type = peek();
  if (!type) return std::unexpected(std::move(type.error()));
  if (*type != Type::Number) return std::unexpected(invalid_type(expected));
  // Scans with a copy of the position and commits only once the literal is known to be an integer.
  // If it is not, pos_ still sits at the number, so invalid_type() can describe it as "number
  // `1.5`".
  size_t p = pos_;
  auto number = scan_number(p);
  if (!number) return std::unexpected(std::move(number.error()));
  if (!number->is_integer) return std::unexpected(invalid_type(expected));
  pos_ = p;
  return integer_parts(number->text);
}

std::expected<std::optional<std::string>, Error> Reader::read_optional_string(
    std::string_view expected) {
  auto type = peek();
  if (!type) return std::unexpected(std::move(type.error()));
  // null is consumed through read_null, so a malformed "nul" still fails with its syntax error.
  if (*type == Type::Null) {
    if (auto null = read_null(expected); !null) return std::unexpected(std::move(null.error()));
    return std::nullopt;
  }
  auto text = read_string(expected);
  if (!text) return std::unexpected(std::move(text.error()));
  return std::move(*text);
}

std::expected<void, Error> Reader::begin_object(std::string_view expected) {
  auto type = peek();
  if (!type) return std::unexpected(std::move(type.error()));
  if (*type != Type::Object) return std::unexpected(invalid_type(expected));
  // The depth check comes before the increment. With max_depth 127 the outermost object is level
  // 1, and a 128th nested container fails.
  if (depth_ >= max_depth_) return std::unexpected(error_at(pos_, "recursion limit exceeded"));
  ++depth_;
  ++pos_;
  first_ = true;
  return {};
}

// token_ is set to the closing bracket so later refusals such as "missing field" point at it.
// first_ is cleared because the enclosing container now holds this element, so its next member
// needs a comma.
void Reader::close_container() {
  token_ = pos_;
  ++pos_;
  --depth_;
  first_ = false;
}

// Sets pending_colon_ instead of reading the colon, so the colon is checked by whichever read or
// skip takes the value. first_ decides whether a comma must come before the key.
std::expected<std::optional<std::string>, Error> Reader::next_key() {
  skip_ws();
  if (pos_ >= end_) return std::unexpected(error_at(pos_, "unexpected end of input"));
  if (doc_[pos_] == '}') {
    close_container();
    return std::nullopt;
  }
  if (!first_) {
    if (doc_[pos_] != ',') return std::unexpected(error_at(pos_, "expected `,` or `}`"));
    ++pos_;
    skip_ws();
    if (pos_ >= end_) return std::unexpected(error_at(pos_, "unexpected end of input"));
  }
  if (doc_[pos_] != '"') return std::unexpected(error_at(pos_, "key must be a string"));
  token_ = pos_;
  std::string key;
  if (auto scanned = scan_string(pos_, &key); !scanned) {
    return std::unexpected(std::move(scanned.error()));
  }
  pending_colon_ = true;
  first_ = false;
  return key;
}

std::expected<void, Error> Reader::begin_array(std::string_view expected) {
  auto type = peek();
  if (!type) return std::unexpected(std::move(type.error()));
  if (*type != Type::Array) return std::unexpected(invalid_type(expected));
  if (depth_ >= max_depth_) return std::unexpected(error_at(pos_, "recursion limit exceeded"));
  ++depth_;
  ++pos_;
  first_ = true;
  return {};
}

// After a comma, end of input is not checked here; the read of the element that follows reports
// it.
std::expected<bool, Error> Reader::next_element() {
  skip_ws();
  if (pos_ >= end_) return std::unexpected(error_at(pos_, "unexpected end of input"));
  if (doc_[pos_] == ']') {
    close_container();
    return false;
  }
  if (!first_) {
    if (doc_[pos_] != ',') return std::unexpected(error_at(pos_, "expected `,` or `]`"));
    ++pos_;
    skip_ws();
  }
  first_ = false;
  token_ = pos_;
  return true;
}

// Walks nested values with a BracketStack instead of recursion, and leaves depth_ untouched. A
// negative depth_limit means no limit; otherwise open.size() counts the levels opened within this
// value. An empty container closes at once. A non-empty object reads its first key and colon
// before looping back to read the member's value.
std::expected<void, Error> Reader::skip(int depth_limit) {
  if (auto ready = prepare_value(); !ready) return ready;
  BracketStack open;
  auto expect_key = [&]() -> std::expected<void, Error> {
    skip_ws();
    if (pos_ >= end_) return std::unexpected(error_at(pos_, "unexpected end of input"));
    if (doc_[pos_] != '"') return std::unexpected(error_at(pos_, "key must be a string"));
    if (auto key = scan_string(pos_, nullptr); !key) return key;
    skip_ws();
    if (pos_ >= end_) return std::unexpected(error_at(pos_, "unexpected end of input"));
    if (doc_[pos_] != ':') return std::unexpected(error_at(pos_, "expected `:`"));
    ++pos_;
    return {};
  };
  while (true) {
    // A value starts here.
    skip_ws();
    if (pos_ >= end_) return std::unexpected(error_at(pos_, "unexpected end of input"));
    const char c = doc_[pos_];
    bool value_done = true;
    if (c == '{' || c == '[') {
      if (depth_limit >= 0 && open.size() >= static_cast<size_t>(depth_limit)) {
        return std::unexpected(error_at(pos_, "recursion limit exceeded"));
      }
      const bool object = c == '{';
      open.push(object);
      ++pos_;
      skip_ws();
      if (pos_ < end_ && doc_[pos_] == (object ? '}' : ']')) {
        ++pos_;
        open.pop();
      } else {
        value_done = false;
        if (object) {
          if (auto key = expect_key(); !key) return key;
        }
      }
    } else if (c == '"') {
      if (auto s = scan_string(pos_, nullptr); !s) return s;
    } else if (c == 't') {
      if (auto s = scan_literal(pos_, "true"); !s) return s;
    } else if (c == 'f') {
      if (auto s = scan_literal(pos_, "false"); !s) return s;
    } else if (c == 'n') {
      if (auto s = scan_literal(pos_, "null"); !s) return s;
    } else if (c == '-' || is_digit(static_cast<unsigned char>(c))) {
      if (auto n = scan_number(pos_); !n) return std::unexpected(std::move(n.error()));
    } else {
      return std::unexpected(error_at(pos_, "expected value"));
    }
    // Reached only after opening a non-empty container; the loop continues straight to its first
    // value.
    if (!value_done) continue;
    // After a value: close containers or move to the next member or element.
    bool more = false;
    // Closes as many containers as end here. After a comma in an object the next key and colon are
    // read, and the outer loop then reads the value. Once the stack is empty the whole value has
    // been passed.
    while (open.size() > 0 && !more) {
      skip_ws();
      if (pos_ >= end_) return std::unexpected(error_at(pos_, "unexpected end of input"));
      const bool object = open.top_is_object();
      const char d = doc_[pos_];
      if (d == ',') {
        ++pos_;
        if (object) {
          if (auto key = expect_key(); !key) return key;
        }
        more = true;
      } else if (d == (object ? '}' : ']')) {
        ++pos_;
        open.pop();
      } else {
        return std::unexpected(
            error_at(pos_, object ? "expected `,` or `}`" : "expected `,` or `]`"));
      }
    }
    if (!more) return {};
  }
}

// Only the syntax of skipped values is checked, so unknown keys in read_object() may nest deeper
// than max_depth_.
std::expected<void, Error> Reader::skip_value() { return skip(-1); }

std::expected<Reader, Error> Reader::buffer_value() {
  if (auto ready = prepare_value(); !ready) return std::unexpected(std::move(ready.error()));
  const size_t begin = pos_;
  // Passing the remaining depth budget makes buffered values obey the same limit as values read
  // directly. With max_depth 127 and depth_ 126, one container level is allowed and a container
  // nested inside it fails.
  if (auto checked = skip(max_depth_ - depth_); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  // The new reader covers just the checked value and starts at the current depth_; this reader's
  // pos_ already sits after the value.
  return Reader(doc_, begin, pos_, depth_, max_depth_);
}

std::expected<void, Error> Reader::finish() {
  skip_ws();
  if (pos_ < end_) return std::unexpected(error_at(pos_, "trailing characters"));
  return {};
}

// Scans from token_ with a local position, so nothing is consumed. Containers are named by their
// first byte alone, without being checked.
std::expected<std::string, Error> Reader::describe_next() {
  if (auto ready = prepare_value(); !ready) return std::unexpected(std::move(ready.error()));
  size_t p = token_;
  if (p >= end_) return std::unexpected(error_at(p, "unexpected end of input"));
  switch (doc_[p]) {
    case 'n':
      if (auto lit = scan_literal(p, "null"); !lit) return std::unexpected(lit.error());
      return std::string("null");
    case 't':
      if (auto lit = scan_literal(p, "true"); !lit) return std::unexpected(lit.error());
      return std::string("boolean `true`");
    case 'f':
      if (auto lit = scan_literal(p, "false"); !lit) return std::unexpected(lit.error());
      return std::string("boolean `false`");
    case '[':
      return std::string("array");
    case '{':
      return std::string("object");
    case '"': {
      std::string text;
      if (auto s = scan_string(p, &text); !s) return std::unexpected(s.error());
      std::string described = "string ";
      // The unescaped text is shortened and then written back as a JSON string, so control
      // characters and quotation marks in the value appear escaped.
      append_string(described, shortened(text));
      return described;
    }
    default: {
      if (doc_[p] != '-' && !is_digit(static_cast<unsigned char>(doc_[p]))) {
        return std::unexpected(error_at(p, "expected value"));
      }
      auto number = scan_number(p);
      if (!number) return std::unexpected(std::move(number.error()));
      return fmt::format("{} `{}`", number->is_integer ? "integer" : "number",
                         shortened(number->text));
    }
  }
}

// A malformed value yields its syntax error in place of the type refusal, so the more basic
// problem is reported.
Error Reader::invalid_type(std::string_view expected) {
  auto found = describe_next();
  if (!found) return std::move(found.error());
  return fail(fmt::format("invalid type: {}, expected {}", *found, expected));
}

// A sub-reader starting at token_ rescans the value just read, leaving this reader past it. For
// example, read_integer<uint8_t> on 300 yields "invalid value: integer `300`, expected …".
Error Reader::invalid_value(std::string_view expected) {
  // The value was read already; describe it where it started.
  Reader at(doc_, token_, end_, depth_, max_depth_);
  auto found = at.describe_next();
  if (!found) return std::move(found.error());
  return fail(fmt::format("invalid value: {}, expected {}", *found, expected));
}

}  // namespace yarvo::proto::json
