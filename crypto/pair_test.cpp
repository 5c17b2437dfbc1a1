// Pairing exchange: the SPAKE2 variant reproduces the reference vectors, matching codes agree on
// a channel key, and every malformed peer message or channel message is refused.
#include "crypto/pair.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "crypto/spake2.h"
#include "proto/encoding.h"

namespace yarvo::crypto {
namespace {

using proto::as_bytes;
using proto::to_hex;

// The reference implementation's deterministic test entropy: SHA-256(tag || counter) blocks.
std::array<uint8_t, 64> det_entropy(std::string_view tag) {
  // Block n hashes the tag followed by n as four big-endian bytes. For "alice", bytes 0-31 are
  // SHA-256 of "alice" plus 00 00 00 00, and bytes 32-63 are SHA-256 of "alice" plus 00 00 00 01.
  std::array<uint8_t, 64> out{};
  for (uint32_t n = 0; n < 2; ++n) {
    std::string block(tag);
    for (int i = 3; i >= 0; --i) block.push_back(static_cast<char>(n >> (8 * i)));
    SHA256(reinterpret_cast<const uint8_t*>(block.data()), block.size(), out.data() + 32 * n);
  }
  return out;
}

// Fixed entropy makes both messages and the key reproducible. The same password and identity on
// both sides must give equal keys.
TEST(Spake2, ReproducesReferenceVectors) {
  auto ea = det_entropy("alice"), eb = det_entropy("bob");
  spake2::Symmetric alice(as_bytes("correct horse"), as_bytes("test-id"), ea);
  spake2::Symmetric bob(as_bytes("correct horse"), as_bytes("test-id"), eb);
  EXPECT_EQ(to_hex(alice.message()),
            "53c264f8d8078643fc622c284371fa7dfe81ab8372c715bd738b8983298fd8be75");
  EXPECT_EQ(to_hex(bob.message()),
            "536eaa5efde3fe68a9f7901fa78ca5e6e9c7b37144de78f691b4a50e1638d373db");
  auto ka = alice.finish(bob.message());
  auto kb = bob.finish(alice.message());
  ASSERT_TRUE(ka && kb);
  EXPECT_EQ(to_hex(*ka), "c8c0114d4750f4e77f6b3bd4ef7b121856f5b7f7b4172216e7824ff936e1e66c");
  EXPECT_EQ(*ka, *kb);
}

TEST(Pairing, SameCodeAgreesAndChannelWorksBothWays) {
  // Entropy is random here, so two starts with the same code send different messages yet reach one
  // key.
  auto [a, ma] = PairingSession::start("123456");
  auto [b, mb] = PairingSession::start("123456");
  EXPECT_EQ(ma.size(), 33u);
  EXPECT_EQ(ma[0], 0x53);
  EXPECT_NE(ma, mb);
  auto ca = PairingSession::finish(std::move(a), mb);
  auto cb = PairingSession::finish(std::move(b), ma);
  ASSERT_TRUE(ca && cb);
  EXPECT_EQ(ca->key(), cb->key());
  // Sizes 0, 1 and 1000 check the fixed overhead: 0 seals to 40 bytes and 1000 to 1040. Each
  // direction must open what the other sealed.
  for (size_t n : {0u, 1u, 1000u}) {
    std::vector<uint8_t> plain(n, 0x5a);
    auto sealed = ca->encrypt(plain);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(sealed->size(), n + kConfirmationOverhead);
    EXPECT_EQ(cb->decrypt(*sealed), plain);
    auto back = cb->encrypt(plain);
    EXPECT_EQ(ca->decrypt(*back), plain);
  }
  // Each message carries a fresh nonce.
  EXPECT_NE(*ca->encrypt(as_bytes("x")), *ca->encrypt(as_bytes("x")));
}

// finish does not catch a wrong code. Both channels come up, and the first decrypt fails with the
// Decrypt message.
TEST(Pairing, DifferentCodesFinishButFirstDecryptFails) {
  auto [a, ma] = PairingSession::start("123456");
  auto [b, mb] = PairingSession::start("654321");
  auto ca = PairingSession::finish(std::move(a), mb);
  auto cb = PairingSession::finish(std::move(b), ma);
  ASSERT_TRUE(ca && cb);
  auto r = cb->decrypt(*ca->encrypt(as_bytes("hello")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "failed to decrypt confirmation payload \u2014 tampered or wrong channel");
}

// Every bad case must fail with the Exchange error.
TEST(Pairing, MalformedPeerMessagesAreRefused) {
  auto [peer, good] = PairingSession::start("123456");
  std::vector<std::vector<uint8_t>> bad;
  bad.emplace_back(good.begin(), good.end() - 1);           // 32 bytes
  bad.emplace_back(good.begin(), good.end()).push_back(0);  // 34 bytes
  bad.emplace_back(good.begin(), good.end())[0] = 'A';      // other side byte
  std::vector<uint8_t> zero(33, 0);
  zero[0] = 0x53;
  bad.push_back(zero);  // not a point in the group
  std::vector<uint8_t> identity = zero;
  identity[1] = 1;
  bad.push_back(identity);  // the neutral element
  bad.push_back({});
  for (const auto& m : bad) {
    // Each case gets a fresh session because finish consumes it.
    auto [s, mine] = PairingSession::start("123456");
    auto r = PairingSession::finish(std::move(s), m);
    ASSERT_FALSE(r) << to_hex(m);
    EXPECT_EQ(r.error().message(),
              "pairing exchange failed \u2014 codes did not match or the message was corrupt");
  }
  // Our own message reflected back.
  auto [s, mine] = PairingSession::start("123456");
  // Sending our own message back must also be refused.
  EXPECT_FALSE(PairingSession::finish(std::move(s), mine));
}

// Flips the low bit of each byte of the 47-byte frame (7 plaintext + 40 overhead). Every flip must
// fail, which covers the nonce, the ciphertext and the tag.
TEST(Pairing, TamperedOrShortChannelMessagesAreRefused) {
  auto [a, ma] = PairingSession::start("000000");
  auto [b, mb] = PairingSession::start("000000");
  auto ca = *PairingSession::finish(std::move(a), mb);
  auto cb = *PairingSession::finish(std::move(b), ma);
  auto sealed = *ca.encrypt(as_bytes("confirm"));
  for (size_t i = 0; i < sealed.size(); ++i) {
    auto t = sealed;
    t[i] ^= 0x01;
    EXPECT_FALSE(cb.decrypt(t)) << i;
  }
  // Lengths 0, 23, 24 and 39 are all under the 40-byte overhead. They hit the size check and still
  // report Decrypt.
  for (size_t n : {0u, 23u, 24u, 39u}) {
    auto r = cb.decrypt(std::span(sealed).first(n));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), PairingError::Kind::Decrypt);
  }
}

}  // namespace
}  // namespace yarvo::crypto
