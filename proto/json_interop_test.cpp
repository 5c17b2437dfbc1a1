// test-labels: interop
// The writer's escaping checked against Python's json module (compact separators, raw non-ASCII)
// on random texts, invalid UTF-8 included (Python decodes it with one U+FFFD per maximal
// ill-formed subsequence, as the writer does).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "proto/encoding.h"
#include "proto/json.h"
#include "tests/support/temp_dir.h"

namespace yarvo::proto::json {
namespace {

// The oracle reads one case per line. A line starting with "int " becomes a list of integers. Any
// other line is hex, decoded as UTF-8 with replacement and wrapped in the shape the test writes,
// {"t": text, "n": [null, true, false]}. Compact separators and raw non-ASCII make its output
// comparable byte for byte with the writer's.
constexpr const char* kOracle = R"PY(
import json, sys
for line in open(sys.argv[1]):
    line = line.strip()
    if line.startswith("int "):
        value = [int(x) for x in line[4:].split()]
    else:
        value = {"t": bytes.fromhex(line).decode("utf-8", "replace"), "n": [None, True, False]}
    sys.stdout.write(json.dumps(value, ensure_ascii=False, separators=(",", ":")) + "\n")
)PY";

// Runs the oracle over input and returns everything it printed. If the process cannot be started
// the result is empty, and the final count check in the test then fails.
std::string run_oracle(const std::string& input) {
  support::TempDir dir;
  const std::string in_path = (dir / "in.txt").string();
  const std::string py_path = (dir / "oracle.py").string();
  // Each stream is a temporary, so its file is flushed and closed at the end of the statement,
  // before the interpreter reads it.
  std::ofstream(in_path) << input;
  std::ofstream(py_path) << kOracle;
  // The encoding is forced so that raw non-ASCII output is written as UTF-8 whatever the locale.
  const std::string cmd = "PYTHONIOENCODING=utf-8 /usr/bin/python3 " + py_path + " " + in_path;
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

TEST(JsonWriterInterop, MatchesPythonJsonDumps) {
  // A fixed seed keeps the generated cases the same on every run.
  std::mt19937_64 rng(7);
  // Bytes chosen to hit every escaping rule and every UTF-8 lead and continuation class.
  const std::vector<std::string> pieces = {"a",
                                           "Z",
                                           "/",
                                           "\"",
                                           "\\",
                                           "\x7f",
                                           " ",
                                           "\b",
                                           "\f",
                                           "\n",
                                           "\r",
                                           "\t",
                                           std::string(1, '\0'),
                                           "\x01",
                                           "\x1f",
                                           "\xC3\xA9",
                                           "\xE2\x82\xAC",
                                           "\xF0\x9F\x98\x80",
                                           "\xF4\x8F\xBF\xBF",
                                           "\xEF\xBF\xBF",
                                           "\x80",
                                           "\xBF",
                                           "\xC0",
                                           "\xC1",
                                           "\xC2",
                                           "\xE0",
                                           "\xE0\xA0",
                                           "\xED",
                                           "\xED\x9F\xBF",
                                           "\xED\xA0\x80",
                                           "\xF0",
                                           "\xF0\x90",
                                           "\xF4\x90",
                                           "\xF5",
                                           "\xFF",
                                           "\xE2\x82"};
  std::vector<std::string> texts;
  for (int i = 0; i < 2000; ++i) {
    std::string t;
    // Each text has 0 to 23 pieces, so empty texts occur too; an empty hex line decodes to an
    // empty string in the oracle.
    for (size_t len = rng() % 24; len > 0; --len) t += pieces[rng() % pieces.size()];
    texts.push_back(std::move(t));
  }
  for (int i = 0; i < 200; ++i) {
    // Fully random bytes, 0 to 31 of them, reach combinations the piece list does not.
    std::string t(rng() % 32, '\0');
    for (auto& c : t) c = static_cast<char>(rng());
    texts.push_back(std::move(t));
  }
  const std::vector<std::vector<int64_t>> signed_rows = {
      {0, -1, 1, INT64_MIN, INT64_MAX, -9223372036854775807, 1000000}};

  std::string input;
  std::vector<std::string> mine;
  for (const auto& t : texts) {
    // Hex carries every byte intact to the oracle, newlines and invalid sequences included,
    // because the oracle strips only the line end.
    input += to_hex(as_bytes(t)) + "\n";
    Writer w;
    w.begin_object().key("t").string(t).key("n").begin_array().null().boolean(true).boolean(false);
    w.end_array().end_object();
    mine.push_back(std::move(w).take());
  }
  // The last line goes through the oracle's integer branch. Its numbers are the written values at
  // their extremes, the unsigned maximum included.
  input += "int 0 -1 1 -9223372036854775808 9223372036854775807 18446744073709551615\n";
  Writer ints;
  ints.begin_array().integer(0).integer(-1).integer(1).integer(INT64_MIN).integer(INT64_MAX);
  ints.integer(UINT64_MAX).end_array();
  mine.push_back(std::move(ints).take());

  std::istringstream theirs(run_oracle(input));
  std::string line;
  size_t i = 0;
  // Lines are compared in order, so the oracle's nth output line must match the nth written
  // document. The failure message carries the hex of the text so that a case can be replayed.
  for (; std::getline(theirs, line); ++i) {
    ASSERT_LT(i, mine.size());
    EXPECT_EQ(mine[i], line) << "case " << i << ": "
                             << (i < texts.size() ? to_hex(as_bytes(texts[i])) : "ints");
  }
  // Also catches an oracle that printed fewer lines, or none at all.
  EXPECT_EQ(i, mine.size());
}

}  // namespace
}  // namespace yarvo::proto::json
