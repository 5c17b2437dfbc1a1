// Host-and-port clean-up: accepted forms come back as typed, refusals carry the input verbatim.
#include "net/addr.h"

#include <gtest/gtest.h>

#include <string>

namespace yarvo::net::addr {
namespace {

std::string missing_port(const std::string& input) {
  return "\"" + input +
         "\" is missing a port \u2014 use the full host:port shown on the other device, e.g. "
         "192.168.1.20:53124";
}

std::string not_valid(const std::string& input, const std::string& port) {
  return "\"" + input + "\" is not a valid address \u2014 expected host:port (\"" + port +
         "\" is not a port number)";
}

struct Case {
  std::string input;
  bool ok;
  std::string want;  // the cleaned text, or the whole message
};

TEST(NormalizeHostPort, Table) {
  const Case cases[] = {
      {"192.168.1.20:53124", true, "192.168.1.20:53124"},
      {"  http://192.168.1.20:53124/ \t", true, "192.168.1.20:53124"},
      {"yarvo://host:1///", true, "host:1"},
      {"tcp:// host:1 /", true, "host:1"},
      // Unicode white space at both ends: no-break space, ideographic space, line separator.
      {"\u00a0\u3000host:80\u2028", true, "host:80"},
      {"\u0085host:80\u205f", true, "host:80"},
      // A zero-width space is not white space and stays.
      {"\u200bhost:80", true, "\u200bhost:80"},
      {"host:+80", true, "host:+80"},
      {"host:00080", true, "host:00080"},
      {"host:0", true, "host:0"},
      {"host:65535", true, "host:65535"},
      {"[fe80::1%eth0]:4000", true, "[fe80::1%eth0]:4000"},
      {"fe80::1", true, "fe80::1"},  // the last group reads as a port
      {"a://b://c:5", true, "b://c:5"},
      {"a://b://c", false, not_valid("a://b://c", "//c")},
      {"  192.168.1.20  ", false, missing_port("  192.168.1.20  ")},
      {"", false, missing_port("")},
      {"http://host/", false, missing_port("http://host/")},
      {"host:", false, not_valid("host:", "")},
      {":80", false, not_valid(":80", "80")},
      {"host:65536", false, not_valid("host:65536", "65536")},
      {"host:99999999999999999999", false,
       not_valid("host:99999999999999999999", "99999999999999999999")},
      {"host:-1", false, not_valid("host:-1", "-1")},
      {"host:+", false, not_valid("host:+", "+")},
      {"host:-", false, not_valid("host:-", "-")},
      {"host:++1", false, not_valid("host:++1", "++1")},
      {"host: 80", false, not_valid("host: 80", " 80")},
      {"host:8 0", false, not_valid("host:8 0", "8 0")},
      {"host:\u0661\u0662", false, not_valid("host:\u0661\u0662", "\u0661\u0662")},
      // Bytes that are not UTF-8 stop the trimming and are kept.
      {"\xffhost:1\xa0", false, not_valid("\xffhost:1\xa0", "1\xa0")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    auto got = normalize_host_port(c.input);
    if (c.ok) {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error(), c.want);
    }
  }
}

}  // namespace
}  // namespace yarvo::net::addr
