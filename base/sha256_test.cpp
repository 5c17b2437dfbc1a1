/*
 * Checks both hashing paths against fixed digests of the empty input and of "abc", and checks that
 * a copied hash and hex_so_far leave the original's state untouched.
 */
#include "base/sha256.h"

#include <gtest/gtest.h>

#include <string_view>

namespace yarvo::base {
namespace {

std::span<const uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

constexpr std::string_view kEmpty =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr std::string_view kAbc =
    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

TEST(Sha256, MatchesKnownDigests) {
  Sha256 empty;
  EXPECT_EQ(empty.finish_hex(), kEmpty);
  Sha256 split;
  split.update(bytes("ab"));
  // An empty update must change nothing, because update returns early on it.
  split.update({});
  split.update(bytes("c"));
  EXPECT_EQ(split.finish_hex(), kAbc);
  EXPECT_EQ(sha256_hex({}), kEmpty);
  EXPECT_EQ(sha256_hex(bytes("abc")), kAbc);
}

TEST(Sha256, HashSoFarAndCopiesGoOnIndependently) {
  Sha256 hash;
  hash.update(bytes("ab"));
  // The copy continues from "ab". The checks below show that updates to either one never reach the
  // other.
  Sha256 copy = hash;
  EXPECT_EQ(hash.hex_so_far(), sha256_hex(bytes("ab")));
  hash.update(bytes("c"));
  copy.update(bytes("x"));
  EXPECT_EQ(hash.finish_hex(), kAbc);
  EXPECT_EQ(copy.finish_hex(), sha256_hex(bytes("abx")));
}

}  // namespace
}  // namespace yarvo::base
