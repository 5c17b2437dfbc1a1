/*
 * Tests the JSON reader and writer through their public operations. read_any drives a Reader with
 * peek and the typed reads, recursing into arrays and objects, and mirrors every value into a
 * Writer, rendering numbers as strings of their source text. parse wraps read_any with finish and
 * turns any refusal into "error: " plus its message, which carries the line and column. The tests
 * check refusal messages and positions, strict UTF-8, typed integer ranges, the nesting limit,
 * buffered values, read_object's field matching, and the writer's compact output and escaping.
 */
#include "proto/json.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace yarvo::proto::json {
namespace {

// Reads any value through the typed operations (so that every array and object counts toward
// the depth) and renders it back compactly; the first refusal is returned as its full message.
std::expected<void, Error> read_any(Reader& r, Writer& w) {
  // peek reports the next value's type without consuming it, so the matching typed read below
  // still sees the whole value.
  auto type = r.peek();
  if (!type) return std::unexpected(type.error());
  switch (*type) {
    case Type::Null:
      if (auto v = r.read_null("null"); !v) return v;
      w.null();
      return {};
    case Type::Bool: {
      auto v = r.read_bool("bool");
      if (!v) return std::unexpected(v.error());
      w.boolean(*v);
      return {};
    }
    case Type::Number: {
      auto v = r.read_number("number");
      if (!v) return std::unexpected(v.error());
      // A number is kept as its source text, so the rendering shows "-2.5e3" exactly as written
      // rather than as a converted value.
      w.string(v->text);
      return {};
    }
    case Type::String: {
      auto v = r.read_string("string");
      if (!v) return std::unexpected(v.error());
      w.string(*v);
      return {};
    }
    case Type::Array: {
      if (auto b = r.begin_array("array"); !b) return b;
      w.begin_array();
      while (true) {
        // next_element yields false at the closing bracket, which ends the loop. An error, such as
        // a missing comma, stops the whole read.
        auto more = r.next_element();
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        if (auto e = read_any(r, w); !e) return e;
      }
      w.end_array();
      return {};
    }
    case Type::Object: {
      if (auto b = r.begin_object("object"); !b) return b;
      w.begin_object();
      while (true) {
        // next_key yields an empty optional at the closing brace; otherwise it holds the already
        // unescaped key, hence the double dereference.
        auto key = r.next_key();
        if (!key) return std::unexpected(key.error());
        if (!*key) break;
        w.key(**key);
        if (auto e = read_any(r, w); !e) return e;
      }
      w.end_object();
      return {};
    }
  }
  // Reached only if peek returns a type that the switch does not list.
  return {};
}

// The document read in full: its compact rendering, or the refusal with its position.
std::string parse(std::string_view doc) {
  Reader r(doc);
  Writer w;
  if (auto v = read_any(r, w); !v) return "error: " + v.error().message();
  // finish refuses anything but whitespace after the value; for example, "[1] [2]" stops at column
  // 5.
  if (auto f = r.finish(); !f) return "error: " + f.error().message();
  return std::move(w).take();
}

TEST(JsonReader, WellFormedDocumentsAreReadInOrder) {
  EXPECT_EQ(parse(" { \"a\" : [1, -2.5e3, true, false, null], \"b\":{}, \"c\":[] } \r\n\t"),
            R"({"a":["1","-2.5e3",true,false,null],"b":{},"c":[]})");
  // Escapes are decoded on reading, and a surrogate pair becomes one four-byte character. The
  // writer re-escapes only the quotation mark, backslash and control characters, so \/ comes back
  // as a bare slash.
  EXPECT_EQ(parse(R"("\"\\\/\b\f\n\r\t\u00e9\u20AC\ud83d\ude00")"),
            "\"\\\"\\\\/\\b\\f\\n\\r\\t\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"");
  EXPECT_EQ(parse("\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\x7F\""),
            "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\x7F\"");
}

TEST(JsonReader, SyntaxErrorsNameTheirPosition) {
  struct Case {
    std::string doc;
    std::string error;
  };
  const Case cases[] = {
      {"", "unexpected end of input at line 1 column 1"},
      {"  ", "unexpected end of input at line 1 column 3"},
      {"{\"a\":1,}", "key must be a string at line 1 column 8"},
      {"[1,]", "expected value at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\n  \"a\": tru\n}", "invalid literal at line 2 column 11"},
      {"[\n01]", "expected `,` or `]` at line 2 column 2"},
      {"1.", "unexpected end of input at line 1 column 3"},
      {"1.x", "invalid number at line 1 column 3"},
      {"-", "unexpected end of input at line 1 column 2"},
      {"+1", "expected value at line 1 column 1"},
      {".5", "expected value at line 1 column 1"},
      {"1e+", "unexpected end of input at line 1 column 4"},
      {"\"abc", "unexpected end of input at line 1 column 5"},
      {"\"a\tb\"", "control character in string at line 1 column 3"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12g4\"", "invalid escape at line 1 column 6"},
      {"\"\\ud800\"", "unpaired surrogate in escape at line 1 column 2"},
      {"\"\\udc00\"", "unpaired surrogate in escape at line 1 column 2"},
      {"\"\\ud800\\u0041\"", "unpaired surrogate in escape at line 1 column 2"},
      {"[1] [2]", "trailing characters at line 1 column 5"},
      {"nul", "unexpected end of input at line 1 column 4"},
      {"'a'", "expected value at line 1 column 1"},
      {"\"\\u00", "unexpected end of input at line 1 column 6"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.doc), "error: " + c.error) << c.doc;
}

TEST(JsonReader, StringsMustBeUtf8) {
  const char* bad[] = {
      "\xC0\x80",          // overlong NUL
      "\xC1\xBF",          // overlong
      "\xE0\x80\xAF",      // overlong solidus
      "\xED\xA0\x80",      // encoded surrogate
      "\xF4\x90\x80\x80",  // above U+10FFFF
      "\xF5\x80\x80\x80",  // invalid lead byte
      "\x80",              // lone continuation
      "\xE2\x82",          // truncated before the closing quotation mark
      "\xFF",
  };
  for (const char* b : bad) {
    // The bad bytes start right after `"ok `, at the fifth byte, which is where every refusal is
    // placed.
    const std::string doc = std::string("\"ok ") + b + "\"";
    EXPECT_EQ(parse(doc), "error: invalid UTF-8 in string at line 1 column 5") << doc;
    // A skipped value is checked just as strictly.
    const std::string in_array = "[" + doc + "]";
    Reader r(in_array);
    // skip_value refuses the same bytes, so skipping a value does not avoid the check.
    EXPECT_FALSE(r.skip_value().has_value());
  }
  // Valid multi-byte sequences are copied through unchanged.
  EXPECT_EQ(parse("\"\xF4\x8F\xBF\xBF\xEF\xBF\xBF\""), "\"\xF4\x8F\xBF\xBF\xEF\xBF\xBF\"");
}

TEST(JsonReader, TypedReadsKeepIntegersAndFractionsApart) {
  struct Case {
    std::string doc;
    std::string u16;  // read_integer<uint16_t>: value or refusal reason
    std::string i64;  // read_integer<int64_t>
    std::string u64;  // read_integer<uint64_t>
  };
  auto u16 = [](std::string_view doc) {
    Reader r(doc);
    auto v = r.read_integer<uint16_t>("u16");
    // reason() is the refusal without its position, so the table compares only the text.
    return v ? std::to_string(*v) : v.error().reason();
  };
  auto i64 = [](std::string_view doc) {
    Reader r(doc);
    auto v = r.read_integer<int64_t>("i64");
    return v ? std::to_string(*v) : v.error().reason();
  };
  auto u64 = [](std::string_view doc) {
    Reader r(doc);
    auto v = r.read_integer<uint64_t>("u64");
    return v ? std::to_string(*v) : v.error().reason();
  };
  // A fraction or exponent makes a number a non-integer type even when its value is whole ("1.0",
  // "1e0"). A whole number outside the target range is an invalid value instead, and "-0" reads as
  // 0. In "1.5x" the type refusal comes before the x is reached. A control character inside a
  // string is a syntax error and is reported ahead of any type mismatch.
  const Case cases[] = {
      {"0", "0", "0", "0"},
      {"-0", "0", "0", "0"},
      {"65535", "65535", "65535", "65535"},
      {"65536", "invalid value: integer `65536`, expected u16", "65536", "65536"},
      {"-1", "invalid value: integer `-1`, expected u16", "-1",
       "invalid value: integer `-1`, expected u64"},
      {"1.0", "invalid type: number `1.0`, expected u16",
       "invalid type: number `1.0`, expected i64", "invalid type: number `1.0`, expected u64"},
      {"1e0", "invalid type: number `1e0`, expected u16",
       "invalid type: number `1e0`, expected i64", "invalid type: number `1e0`, expected u64"},
      {"9223372036854775807", "invalid value: integer `9223372036854775807`, expected u16",
       "9223372036854775807", "9223372036854775807"},
      {"-9223372036854775808", "invalid value: integer `-9223372036854775808`, expected u16",
       "-9223372036854775808", "invalid value: integer `-9223372036854775808`, expected u64"},
      {"9223372036854775808", "invalid value: integer `9223372036854775808`, expected u16",
       "invalid value: integer `9223372036854775808`, expected i64", "9223372036854775808"},
      {"-9223372036854775809", "invalid value: integer `-9223372036854775809`, expected u16",
       "invalid value: integer `-9223372036854775809`, expected i64",
       "invalid value: integer `-9223372036854775809`, expected u64"},
      {"18446744073709551615", "invalid value: integer `18446744073709551615`, expected u16",
       "invalid value: integer `18446744073709551615`, expected i64", "18446744073709551615"},
      {"18446744073709551616", "invalid value: integer `18446744073709551616`, expected u16",
       "invalid value: integer `18446744073709551616`, expected i64",
       "invalid value: integer `18446744073709551616`, expected u64"},
      {"\"1\"", "invalid type: string \"1\", expected u16",
       "invalid type: string \"1\", expected i64", "invalid type: string \"1\", expected u64"},
      {"null", "invalid type: null, expected u16", "invalid type: null, expected i64",
       "invalid type: null, expected u64"},
      {"true", "invalid type: boolean `true`, expected u16",
       "invalid type: boolean `true`, expected i64", "invalid type: boolean `true`, expected u64"},
      {"[1]", "invalid type: array, expected u16", "invalid type: array, expected i64",
       "invalid type: array, expected u64"},
      {"{}", "invalid type: object, expected u16", "invalid type: object, expected i64",
       "invalid type: object, expected u64"},
      {"01", "0", "0", "0"},  // the reader stops after the 0; finish() refuses the rest
      {"1.5x", "invalid type: number `1.5`, expected u16",
       "invalid type: number `1.5`, expected i64", "invalid type: number `1.5`, expected u64"},
      {"\"a\x01\"", "control character in string", "control character in string",
       "control character in string"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(u16(c.doc), c.u16) << c.doc;
    EXPECT_EQ(i64(c.doc), c.i64) << c.doc;
    EXPECT_EQ(u64(c.doc), c.u64) << c.doc;
  }
}

TEST(JsonReader, OtherTypedReadsNameWhatTheyFound) {
  // Descriptions quote a string, put a number or boolean in backticks, and name null, arrays and
  // objects bare.
  Reader s("\"x\"");
  EXPECT_EQ(s.read_bool("a boolean").error().reason(),
            "invalid type: string \"x\", expected a boolean");
  Reader b("1");
  EXPECT_EQ(b.read_string("a string").error().reason(),
            "invalid type: integer `1`, expected a string");
  Reader n("null");
  EXPECT_EQ(n.read_string("a string").error().reason(), "invalid type: null, expected a string");
  // read_optional_string maps null to an empty optional but keeps an empty string as a present
  // value.
  Reader o("null");
  EXPECT_EQ(o.read_optional_string("a string").value(), std::nullopt);
  Reader q("\"\"");
  EXPECT_EQ(q.read_optional_string("a string").value(), std::optional<std::string>(""));
  Reader i("null");
  EXPECT_EQ(i.read_optional_integer<int64_t>("i64").value(), std::nullopt);
  Reader j("-5");
  EXPECT_EQ(j.read_optional_integer<int64_t>("i64").value(), -5);
  // A long string is shortened in a description, on a character boundary.
  std::string doc = "\"";
  // Here 63 a's are followed by a two-byte character. The description keeps the a's, drops that
  // character whole rather than splitting it, and ends with an ellipsis.
  doc.append(63, 'a').append("\xC3\xA9").append("bbb\"");
  Reader l(doc);
  EXPECT_EQ(
      l.read_bool("a boolean").error().reason(),
      "invalid type: string \"" + std::string(63, 'a') + "\xE2\x80\xA6\", expected a boolean");
  // The control character is found while the string is scanned, so the syntax error wins over the
  // type mismatch.
  Reader c("\"a\nb\"");
  EXPECT_EQ(c.read_bool("a boolean").error().message(),
            "control character in string at line 1 column 3");
}

TEST(JsonReader, DepthLimitCountsReadValuesOnly) {
  auto nested = [](int levels, std::string_view inner = "") {
    return std::string(levels, '[') + std::string(inner) + std::string(levels, ']');
  };
  // At most 127 nesting levels are read: 127 arrays pass, while the 128th bracket, at column 128,
  // is refused.
  EXPECT_EQ(parse(nested(127)).substr(0, 3), "[[[");
  EXPECT_EQ(parse(nested(128)), "error: recursion limit exceeded at line 1 column 128");
  // The object counts as a level too. With `{"a":` taking 5 columns, the 127th array bracket
  // stands at column 5 + 127 = 132 and is the 128th level.
  EXPECT_EQ(parse("{\"a\":" + nested(126) + "}").substr(0, 5), "{\"a\":");
  EXPECT_EQ(parse("{\"a\":" + nested(127) + "}"),
            "error: recursion limit exceeded at line 1 column 132");

  // A skipped value may nest as deep as it likes, without recursion.
  const std::string deep = nested(4 << 20, "{\"k\":[1,{}]}");
  // Over four million levels are skipped, and the reader is left right after the value.
  Reader skip(deep);
  ASSERT_TRUE(skip.skip_value().has_value());
  EXPECT_TRUE(skip.finish().has_value());
  // A million opening brackets with no end run out of input rather than out of stack.
  const std::string open_only(1 << 20, '[');
  Reader unbalanced(open_only);
  EXPECT_EQ(unbalanced.skip_value().error().reason(), "unexpected end of input");
  std::string crossed = nested(1000);
  // Opening brackets fill indices 0 to 999 and closing ones 1000 to 1999. Index 1500, a closing
  // bracket, becomes a brace, so the error lands at column 1501.
  crossed[1500] = '}';
  Reader mismatched(crossed);
  EXPECT_EQ(mismatched.skip_value().error().message(), "expected `,` or `]` at line 1 column 1501");

  // A buffered value counts in full from where it stands.
  const std::string fits = "{\"a\":" + nested(126) + "}";
  Reader outer(fits);
  ASSERT_TRUE(outer.begin_object("object").has_value());
  ASSERT_EQ(outer.next_key().value(), "a");
  // The reader stands one level deep inside the object, so 126 more arrays reach exactly 127
  // levels and buffer_value accepts them.
  ASSERT_TRUE(outer.buffer_value().has_value());
  const std::string over = "{\"a\":" + nested(127) + "}";
  Reader too_deep(over);
  ASSERT_TRUE(too_deep.begin_object("object").has_value());
  ASSERT_EQ(too_deep.next_key().value(), "a");
  // One more array makes 128 levels, and it is refused at its bracket, column 132, just as in a
  // full read.
  EXPECT_EQ(too_deep.buffer_value().error().message(),
            "recursion limit exceeded at line 1 column 132");
}

TEST(JsonReader, BufferedValueIsReadLaterWithItsOwnPositions) {
  const std::string doc = "{\"p\":\n {\"x\": [1, 2], \"y\": \"z\"},\n \"m\": 3}";
  Reader r(doc);
  ASSERT_TRUE(r.begin_object("object").has_value());
  ASSERT_EQ(r.next_key().value(), "p");
  // buffer_value takes the whole value of p and moves the outer reader past it, so the next key is
  // m.
  auto buffered = r.buffer_value();
  ASSERT_TRUE(buffered.has_value());
  ASSERT_EQ(r.next_key().value(), "m");
  EXPECT_EQ(r.read_integer<int>("int").value(), 3);
  EXPECT_EQ(r.next_key().value(), std::nullopt);
  // The outer document finishes independently of the buffered reader, which is only read
  // afterward.
  EXPECT_TRUE(r.finish().has_value());

  Writer w;
  ASSERT_TRUE(read_any(*buffered, w).has_value());
  // Numbers render as strings, as everywhere read_any is used.
  EXPECT_EQ(w.str(), R"({"x":["1","2"],"y":"z"})");

  auto again = Reader(doc);
  ASSERT_TRUE(again.begin_object("object").has_value());
  ASSERT_EQ(again.next_key().value(), "p");
  auto copy = again.buffer_value().value();
  ASSERT_TRUE(copy.begin_object("object").has_value());
  ASSERT_EQ(copy.next_key().value(), "x");
  EXPECT_EQ(copy.read_string("a string").error().message(),
            "invalid type: array, expected a string at line 2 column 8");
}

TEST(JsonReadObject, MatchesKeysSkipsOthersAndFindsMissingAtTheEnd) {
  // Only note has false as its second member, and it alone may be absent without a missing-field
  // refusal.
  const Field fields[] = {{"id"}, {"name"}, {"note", false}};
  auto read = [&](std::string_view doc) -> std::string {
    Reader r(doc);
    std::string got;
    // The callback receives the index of the matched field and must read the value itself; unknown
    // keys never reach it.
    auto done = read_object(r, "struct Thing", fields, [&](size_t i) -> std::expected<void, Error> {
      auto v = r.read_optional_string("a string");
      if (!v) return std::unexpected(v.error());
      got += std::string(fields[i].key) + "=" + v->value_or("<null>") + ";";
      return {};
    });
    if (!done) return done.error().message();
    if (auto f = r.finish(); !f) return f.error().message();
    return got;
  };
  // Unknown keys are skipped however deep their values nest, and a repeated unknown key is not a
  // duplicate. Callbacks come in document order.
  EXPECT_EQ(read(R"({"name":"n","x":[[{"id":1}]],"x":0,"id":"i"})"), "name=n;id=i;");
  EXPECT_EQ(read(R"({"\u0069d":"i","name":"n","note":null})"), "id=i;name=n;note=<null>;");
  // Matching is case-sensitive. A missing field is reported at the closing brace, column 21, once
  // the whole object has been read.
  EXPECT_EQ(read(R"({"ID":"i","name":"n"})"), "missing field `id` at line 1 column 21");
  EXPECT_EQ(read(R"({"note":"a"})"), "missing field `id` at line 1 column 12");
  // A duplicate is reported at the repeated key itself; the second "id" opens at column 22.
  EXPECT_EQ(read(R"({"id":"a","name":"b","id":7})"), "duplicate field `id` at line 1 column 22");
  // Duplicates of an optional field are refused too, here at column 14.
  EXPECT_EQ(read(R"({"note":null,"note":"x","id":"a","name":"b"})"),
            "duplicate field `note` at line 1 column 14");
  // The first problem in document order wins over a missing key.
  EXPECT_EQ(read(R"({"name":1})"),
            "invalid type: integer `1`, expected a string at line 1 column 9");
  // Anything other than an object is a type mismatch, named with the struct description.
  EXPECT_EQ(read(R"(["i","n"])"), "invalid type: array, expected struct Thing at line 1 column 1");
  // A skipped value is still checked, so the stray brace at column 29 fails the read.
  EXPECT_EQ(read(R"({"id":"a","name":"b","z":[1,}]})"), "expected value at line 1 column 29");
}

TEST(JsonWriter, WritesCompactDocuments) {
  Writer w;
  w.begin_object()
      .key("a")
      .integer(INT64_MIN)
      .key("b")
      .integer(UINT64_MAX)
      .key("c")
      .begin_array()
      .integer(0)
      .integer(-1)
      .boolean(true)
      .null()
      .begin_object()
      .end_object()
      .begin_array()
      .end_array()
      .end_array()
      .key("d")
      .optional_string(std::nullopt)
      .key("e")
      .optional_integer(std::optional<int64_t>(7))
      .key("f")
      .optional_string(std::string("s"))
      .end_object();
  // No spaces are written, commas come only between siblings, and empty containers close at once.
  EXPECT_EQ(w.str(),
            R"({"a":-9223372036854775808,"b":18446744073709551615,"c":[0,-1,true,null,{},[]],)"
            R"("d":null,"e":7,"f":"s"})");
}

TEST(JsonWriter, EscapesOnlyWhatJsonRequires) {
  struct Case {
    std::string text;
    std::string json;
  };
  const Case cases[] = {
      {"", "\"\""},
      {"a\"b\\c/d", "\"a\\\"b\\\\c/d\""},
      {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"\x0b\x1b", "\"\\u000b\\u001b\""},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
      // Each maximal ill-formed subsequence becomes one U+FFFD.
      {"a\xFF"
       "b",
       "\"a\xEF\xBF\xBD"
       "b\""},
      {"\xE2\x82", "\"\xEF\xBF\xBD\""},
      {"\xE2\x82"
       "a",
       "\"\xEF\xBF\xBD"
       "a\""},
      {"\xF0\x9F\x98", "\"\xEF\xBF\xBD\""},
      {"\xC0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xF4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xE0\xA0\xC3\xA9", "\"\xEF\xBF\xBD\xC3\xA9\""},
  };
  for (const auto& c : cases) {
    Writer w;
    w.string(c.text);
    EXPECT_EQ(w.str(), c.json);
  }
}

TEST(JsonWriter, RoundTripsThroughTheReader) {
  std::mt19937 rng(20240611);
  const std::string alphabet[] = {
      "a", "\"", "\\", "/", "\n", "\x01", "\x7f", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80",
      " ", "\t"};
  std::uniform_int_distribution<size_t> pick(0, std::size(alphabet) - 1);
  // Texts of up to 39 entries mix escapes, controls and multi-byte characters. Every entry is
  // valid UTF-8, so reading must return exactly the bytes written.
  for (int n = 0; n < 500; ++n) {
    std::string text;
    for (size_t len = rng() % 40; len > 0; --len) text += alphabet[pick(rng)];
    Writer w;
    w.begin_array().string(text).integer(static_cast<int64_t>(rng())).end_array();
    Reader r(w.str());
    ASSERT_TRUE(r.begin_array("array").has_value());
    ASSERT_TRUE(r.next_element().value());
    EXPECT_EQ(r.read_string("a string").value(), text);
  }
}

}  // namespace
}  // namespace yarvo::proto::json
