// The compact JSON writer.
#include <charconv>

#include "proto/json.h"
#include "proto/json_plain.h"
#include "proto/utf8.h"

namespace yarvo::proto::json {
namespace {

// The UTF-8 bytes of U+FFFD, written once for each ill-formed subsequence.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The decimal digits of value, written into buf (20 digits and a sign fit in 24 bytes).
template <class T>
std::string_view decimal(char (&buf)[24], T value) {
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;
  return {buf, static_cast<size_t>(end - buf)};
}

}  // namespace

// Copies text in runs, where run marks the first byte not yet copied. Plain bytes and valid UTF-8
// sequences are only passed over. The run is flushed just before a byte that needs an escape or a
// replacement, and once more at the end.
void append_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  // A large text gets its room at once, so that the buffer is not copied while it grows.
  if (n > 4096 && out.capacity() - out.size() < n + 2) out.reserve(out.size() + n + n / 16 + 2);
  out += '"';
  size_t run = 0;
  size_t i = 0;
  while (i < n) {
    i += plain_prefix(bytes + i, n - i);
    if (i >= n) break;
    const unsigned char b = bytes[i];
    if (b >= 0x80) {
      const utf8::Sequence seq = utf8::scan(bytes + i, n - i);
      if (seq.valid) {
        i += seq.length;
        continue;
      }
      out.append(text.data() + run, i - run);
      out += kReplacement;
      // seq.length is the whole span that scan judged ill-formed, so all of it becomes the one
      // replacement.
      i += seq.length;
      run = i;
      continue;
    }
    out.append(text.data() + run, i - run);
    switch (b) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default: {
        const char esc[] = {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 0xF]};
        out.append(esc, sizeof esc);
      }
    }
    ++i;
    run = i;
  }
  out.append(text.data() + run, n - run);
  out += '"';
}

// need_comma_ is set after any complete value and cleared after an opening bracket or a key, so a
// comma appears only between siblings.
void Writer::separate() {
  if (need_comma_) out_ += ',';
}

Writer& Writer::open(char bracket) {
  separate();
  out_ += bracket;
  need_comma_ = false;
  return *this;
}

Writer& Writer::close(char bracket) {
  out_ += bracket;
  need_comma_ = true;
  return *this;
}

Writer& Writer::scalar(std::string_view text) {
  separate();
  out_ += text;
  need_comma_ = true;
  return *this;
}

Writer& Writer::begin_object() { return open('{'); }
Writer& Writer::end_object() { return close('}'); }
Writer& Writer::begin_array() { return open('['); }
Writer& Writer::end_array() { return close(']'); }

Writer& Writer::key(std::string_view key) {
  separate();
  append_string(out_, key);
  out_ += ':';
  need_comma_ = false;
  return *this;
}

Writer& Writer::null() { return scalar("null"); }

Writer& Writer::boolean(bool value) { return scalar(value ? "true" : "false"); }

Writer& Writer::string(std::string_view text) {
  separate();
  append_string(out_, text);
  need_comma_ = true;
  return *this;
}

Writer& Writer::optional_string(const std::optional<std::string>& text) {
  return text ? string(*text) : null();
}

Writer& Writer::signed_integer(int64_t value) {
  char buf[24];
  return scalar(decimal(buf, value));
}

Writer& Writer::unsigned_integer(uint64_t value) {
  char buf[24];
  return scalar(decimal(buf, value));
}

}  // namespace yarvo::proto::json
