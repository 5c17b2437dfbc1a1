// test-labels: fuzz
// Corpus replay of the request reader: every seed under tests/fuzz/ipc_request/ and a fixed set of
// mutations of each, run under the sanitizers. Besides not crashing, the reader must either accept
// or refuse with a position inside the payload, and give the same answer twice.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "proto/ipc_request.h"
#include "tests/support/files.h"

namespace yarvo::proto {
namespace {

// Views the string's bytes as the reader's input without copying, so the span is only valid while
// s lives unchanged.
std::span<const uint8_t> as_span(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Returns an empty text when the payload passes the checks, else what went wrong.
std::string check_one(const std::string& payload) {
  const auto bytes = as_span(payload);
  // Reading the same bytes twice checks that the reader keeps no state between calls and gives the
  // same answer each time.
  auto first = IpcEnvelope::deserialize(bytes);
  auto second = IpcEnvelope::deserialize(bytes);
  if (first.has_value() != second.has_value()) return "answers differ";
  if (first) {
    // Only the requests are compared; an accepted payload passes here without checking its version
    // or id.
    if (!(first->request == second->request)) return "requests differ";
    return "";
  }
  // message() carries the position as well as the reason, so this also checks that both refusals
  // name the same place.
  if (first.error().message() != second.error().message()) return "refusals differ";
  // The position must name a place inside the payload (or just after its end).
  uint64_t line = 1;
  size_t line_start = 0;
  for (size_t i = 0; i < payload.size() && line < first.error().line(); ++i) {
    if (payload[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  if (line != first.error().line() || first.error().column() < 1 ||
      line_start + first.error().column() - 1 > payload.size()) {
    return "position outside the payload: " + first.error().message();
  }
  return "";
}

// Applies 1 to 4 random edits to a copy of s and returns it. Every choice comes from rng, so a
// given seed and call order always yield the same inputs.
std::string mutate(std::string s, std::mt19937_64& rng, const std::vector<std::string>& corpus) {
  // Pieces that touch the reader's grammar: structural characters, escape starts, literals, number
  // forms, raw non-ASCII bytes, keys and values the reader knows, a NUL byte and a newline, which
  // moves the reported line.
  static const std::string kTokens[] = {"{",
                                        "}",
                                        "[",
                                        "]",
                                        ",",
                                        ":",
                                        "\"",
                                        "\\",
                                        "\\u",
                                        "null",
                                        "true",
                                        "1e0",
                                        "-0",
                                        "\xC3",
                                        "\xED\xA0\x80",
                                        "\"params\"",
                                        "\"method\"",
                                        "{\"a\":[",
                                        "\"role\"",
                                        "\"kind\"",
                                        "65536",
                                        "\"status\"",
                                        std::string(1, '\0'),
                                        "\n"};
  const int steps = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < steps; ++i) {
    // The position runs from 0 to size, so inserts can append; edits that change an existing byte
    // take it modulo the size.
    const size_t at = s.empty() ? 0 : rng() % (s.size() + 1);
    switch (rng() % 6) {
      case 0:
        // Flips one bit of one byte.
        if (!s.empty()) s[at % s.size()] ^= static_cast<char>(1u << (rng() % 8));
        break;
      case 1:
        // Removes 1 to 8 bytes; erase stops at the end of the string.
        if (!s.empty()) s.erase(at % s.size(), 1 + rng() % 8);
        break;
      case 2: {
        const std::string& t = kTokens[rng() % std::size(kTokens)];
        s.insert(at, t);
        break;
      }
      case 3:
        if (!s.empty()) {
          const size_t from = rng() % s.size();
          // Duplicates up to 32 bytes from elsewhere in the same input; substr stops at the end.
          s.insert(at, s.substr(from, 1 + rng() % 32));
        }
        break;
      case 4: {
        // Splices 0 to 63 bytes from any seed, which may be this seed itself. corpus is never
        // empty here because the test asserts at least ten seeds first.
        const std::string& other = corpus[rng() % corpus.size()];
        if (!other.empty()) {
          const size_t from = rng() % other.size();
          s = s.substr(0, at) + other.substr(from, rng() % 64) + s.substr(at);
        }
        break;
      }
      default:
        // Truncates at the position; when at equals the size, nothing changes.
        s.resize(at);
        break;
    }
  }
  return s;
}

// Replays every seed, checks that prefixes of accepted seeds are refused, then replays thousands
// of mutations per seed.
TEST(IpcRequestFuzz, CorpusAndMutationsReplay) {
  const std::filesystem::path dir =
      std::filesystem::path(YARVO_SOURCE_DIR) / "tests/fuzz/ipc_request";
  std::vector<std::string> corpus;
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) files.push_back(entry.path());
  // directory_iterator gives no fixed order. Sorting keeps the file indices and the single rng
  // stream the same on every run, so a reported mutation number can be reproduced.
  std::sort(files.begin(), files.end());
  for (const auto& path : files) corpus.push_back(support::read_text(path));
  ASSERT_GE(corpus.size(), 10u);

  size_t accepted = 0;
  for (size_t i = 0; i < corpus.size(); ++i) {
    EXPECT_EQ(check_one(corpus[i]), "") << files[i];
    if (IpcEnvelope::deserialize(as_span(corpus[i]))) {
      ++accepted;
      // No strict prefix of an accepted document is a document.
      std::string trimmed = corpus[i];
      // Trailing whitespace is dropped first so that no cut only removes whitespace that the
      // reader would accept anyway.
      while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back()))) {
        trimmed.pop_back();
      }
      for (size_t cut : {size_t{0}, trimmed.size() / 3, trimmed.size() / 2, trimmed.size() - 1}) {
        EXPECT_FALSE(IpcEnvelope::deserialize(as_span(trimmed.substr(0, cut))).has_value())
            << files[i] << " cut at " << cut;
      }
    }
  }
  // Most seeds must be valid documents, so mutations start near the accepted grammar rather than
  // from noise.
  EXPECT_GE(accepted, 8u);

  // A fixed seed keeps the mutations reproducible. Mutation n of a file depends on every draw made
  // before it, including those for earlier files.
  std::mt19937_64 rng(0x5eed);
  for (size_t i = 0; i < corpus.size(); ++i) {
    // Seeds over 10000 bytes get only 50 rounds, which keeps the run time bounded.
    const int rounds = corpus[i].size() > 10000 ? 50 : 3000;
    for (int n = 0; n < rounds; ++n) {
      const std::string input = mutate(corpus[i], rng, corpus);
      // ASSERT stops at the first failure so one bad reader path doesn't flood the log.
      ASSERT_EQ(check_one(input), "") << files[i] << " mutation " << n;
    }
  }
}

}  // namespace
}  // namespace yarvo::proto
