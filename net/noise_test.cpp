// The handshake state machine against the published vectors, and its refusals.
#include "net/noise.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "proto/encoding.h"
#include "tests/support/files.h"

namespace yarvo::net::noise {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Holds one case from the vector file: both sides' keys and prologue, and every message in order.
// The first three messages are handshake messages and the rest are transport messages.
struct Vector {
  Bytes prologue, init_static, init_ephemeral, init_remote_static, resp_static, resp_ephemeral;
  Bytes handshake_hash;                           // empty when the vector leaves it out
  std::vector<std::pair<Bytes, Bytes>> messages;  // payload, ciphertext
};

// The vector file is flat enough that each field can be found by its quoted key inside the
// block that starts at one "protocol_name" and ends at the next.
Bytes hex_field(std::string_view block, std::string_view key, std::size_t* from = nullptr) {
  // Searches for "key": " and decodes everything up to the next quote as hex. An absent key gives
  // empty bytes, which is how an omitted handshake_hash appears; bad hex is reported and also
  // gives empty bytes. With from, the search starts at the cursor, which moves to the closing
  // quote, so repeated calls walk payload/ciphertext pairs in file order.
  std::string quoted = "\"";
  quoted.append(key).append("\": \"");
  const std::size_t start = block.find(quoted, from ? *from : 0);
  if (start == std::string_view::npos) return {};
  const std::size_t begin = start + quoted.size();
  const std::size_t end = block.find('"', begin);
  if (from) *from = end;
  auto bytes = proto::from_hex(block.substr(begin, end - begin));
  EXPECT_TRUE(bytes) << key;
  return bytes.value_or(Bytes{});
}

// Splits the file at each "protocol_name" key; searching from at + 1 skips the current one. For
// the last block next is npos, so substr takes the rest of the file.
std::vector<Vector> load_vectors() {
  const std::string all =
      support::read_text(YARVO_REFERENCE_DIR "/noise/xk-25519-chachapoly-blake2s-vectors.json");
  std::vector<Vector> vectors;
  for (std::size_t at = all.find("\"protocol_name\""); at != std::string::npos;) {
    const std::size_t next = all.find("\"protocol_name\"", at + 1);
    const std::string_view block = std::string_view(all).substr(at, next - at);
    EXPECT_NE(block.find(kProtocolName), std::string_view::npos);
    Vector v{.prologue = hex_field(block, "init_prologue"),
             .init_static = hex_field(block, "init_static"),
             .init_ephemeral = hex_field(block, "init_ephemeral"),
             .init_remote_static = hex_field(block, "init_remote_static"),
             .resp_static = hex_field(block, "resp_static"),
             .resp_ephemeral = hex_field(block, "resp_ephemeral"),
             .handshake_hash = hex_field(block, "handshake_hash"),
             .messages = {}};
    // Both sides must share a prologue; only init_prologue is used below.
    EXPECT_EQ(hex_field(block, "resp_prologue"), v.prologue);
    std::size_t pos = 0;
    // Each payload is followed by its ciphertext and pos moves past both, so the loop ends after
    // the block's last pair.
    while (block.find("\"payload\"", pos) != std::string_view::npos) {
      Bytes payload = hex_field(block, "payload", &pos);
      Bytes ciphertext = hex_field(block, "ciphertext", &pos);
      v.messages.emplace_back(std::move(payload), std::move(ciphertext));
    }
    vectors.push_back(std::move(v));
    at = next;
  }
  return vectors;
}

// Views a vector as a fixed 32-byte key span; a wrong size is reported, but the span is still
// built.
std::span<const std::uint8_t, 32> key32(const Bytes& b) {
  EXPECT_EQ(b.size(), 32u);
  return std::span<const std::uint8_t, 32>(b.data(), 32);
}

// Copies the first 32 bytes into a PublicKey.
PublicKey pub(const Bytes& b) {
  PublicKey k;
  std::copy_n(b.begin(), 32, k.begin());
  return k;
}

// value() fails the test if the accepted name is ever refused.
Protocol xk() { return parse_protocol_name(kProtocolName).value(); }

TEST(NoiseVectors, ReproduceEveryMessageAndTheHandshakeHash) {
  const auto vectors = load_vectors();
  // The file holds two vectors, and each needs more than three messages so that the transport
  // phase is reached.
  ASSERT_EQ(vectors.size(), 2u);
  for (std::size_t vi = 0; vi < vectors.size(); ++vi) {
    SCOPED_TRACE(vi);
    const Vector& v = vectors[vi];
    ASSERT_GT(v.messages.size(), 3u);
    // Both sides use the vector's fixed ephemerals, so every handshake message can be matched byte
    // for byte. The responder gets no remote key and must learn it from message 3.
    auto init = HandshakeState::create(xk(), Role::Initiator, v.prologue,
                                       {.local_static_private = key32(v.init_static),
                                        .remote_static_public = pub(v.init_remote_static),
                                        .fixed_ephemeral_private = key32(v.init_ephemeral)});
    auto resp = HandshakeState::create(xk(), Role::Responder, v.prologue,
                                       {.local_static_private = key32(v.resp_static),
                                        .remote_static_public = std::nullopt,
                                        .fixed_ephemeral_private = key32(v.resp_ephemeral)});
    ASSERT_TRUE(init && resp);

    Bytes buf(kMaxMessageLen), payload(kMaxMessageLen);
    // Even indices are written by the initiator: messages 0 and 2 by the initiator, message 1 by
    // the responder.
    for (std::size_t i = 0; i < 3; ++i) {
      HandshakeState& writer = i % 2 == 0 ? *init : *resp;
      HandshakeState& reader = i % 2 == 0 ? *resp : *init;
      const auto& [expected_payload, expected_ciphertext] = v.messages[i];
      auto n = writer.write_message(expected_payload, buf);
      ASSERT_TRUE(n) << n.error().message();
      EXPECT_EQ(proto::to_hex({buf.data(), *n}), proto::to_hex(expected_ciphertext)) << i;
      auto m = reader.read_message({buf.data(), *n}, payload);
      ASSERT_TRUE(m) << m.error().message();
      EXPECT_EQ(Bytes(payload.begin(), payload.begin() + *m), expected_payload) << i;
    }
    ASSERT_TRUE(init->is_finished() && resp->is_finished());
    EXPECT_EQ(init->handshake_hash(), resp->handshake_hash());
    // Checked only when the vector lists a hash; the two sides must agree either way.
    if (!v.handshake_hash.empty()) {
      EXPECT_EQ(Bytes(init->handshake_hash().begin(), init->handshake_hash().end()),
                v.handshake_hash);
    }
    // The responder knows the initiator's static key only after reading message 3.
    ASSERT_TRUE(resp->remote_static());
    EXPECT_EQ(*resp->remote_static(), x25519_public_key(key32(v.init_static)));

    auto it = std::move(*init).into_transport();
    auto rt = std::move(*resp).into_transport();
    ASSERT_TRUE(it && rt);
    // Transport messages keep alternating: the responder speaks first after message 3.
    for (std::size_t i = 3; i < v.messages.size(); ++i) {
      // i starts at 3, so the first transport message, at an odd index, is written by the
      // responder.
      TransportState& writer = i % 2 == 0 ? *it : *rt;
      TransportState& reader = i % 2 == 0 ? *rt : *it;
      const auto& [expected_payload, expected_ciphertext] = v.messages[i];
      auto n = writer.encrypt(expected_payload, buf);
      ASSERT_TRUE(n);
      EXPECT_EQ(proto::to_hex({buf.data(), *n}), proto::to_hex(expected_ciphertext)) << i;
      auto m = reader.decrypt({buf.data(), *n}, payload);
      ASSERT_TRUE(m) << m.error().message();
      EXPECT_EQ(Bytes(payload.begin(), payload.begin() + *m), expected_payload) << i;
    }
  }
}

// Two parties with fixed static keys and random ephemerals.
struct Pair {
  Key init_static, resp_static;
  // Fixes the static private keys: bytes 1 to 32 for the initiator and 0xa0 to 0xbf for the
  // responder.
  Pair() {
    for (int i = 0; i < 32; ++i) {
      init_static.data()[i] = static_cast<std::uint8_t>(i + 1);
      resp_static.data()[i] = static_cast<std::uint8_t>(0xa0 + i);
    }
  }
  // By default the initiator pins the responder's real public key; passing another key sets up a
  // wrong pin.
  HandshakeState initiator(std::optional<PublicKey> pinned = std::nullopt) const {
    return HandshakeState::create(
               xk(), Role::Initiator, {},
               {.local_static_private = init_static.span(),
                .remote_static_public = pinned.value_or(x25519_public_key(resp_static.span())),
                .fixed_ephemeral_private = std::nullopt})
        .value();
  }
  HandshakeState responder() const {
    return HandshakeState::create(xk(), Role::Responder, {},
                                  {.local_static_private = resp_static.span(),
                                   .remote_static_public = std::nullopt,
                                   .fixed_ephemeral_private = std::nullopt})
        .value();
  }
};

// Runs the three messages with empty payloads; `tamper` may alter message i before it is read.
// Returns the reader's error on the first refused message.
std::optional<NoiseError> run_handshake(HandshakeState& init, HandshakeState& resp,
                                        std::function<void(std::size_t, Bytes&)> tamper = {}) {
  // Expected lengths for empty payloads: messages 1 and 2 are an ephemeral (32) plus a tag (16);
  // message 3 is an encrypted static (32 + 16) plus a tag.
  Bytes buf(kMaxMessageLen), payload(kMaxMessageLen);
  const std::size_t sizes[] = {48, 48, 64};
  for (std::size_t i = 0; i < 3; ++i) {
    HandshakeState& writer = i % 2 == 0 ? init : resp;
    HandshakeState& reader = i % 2 == 0 ? resp : init;
    auto n = writer.write_message({}, buf);
    EXPECT_TRUE(n);
    EXPECT_EQ(*n, sizes[i]);
    Bytes msg(buf.begin(), buf.begin() + *n);
    // The writer's state is already updated, so tampering affects only the reader.
    if (tamper) tamper(i, msg);
    auto m = reader.read_message(msg, payload);
    if (!m) return m.error();
    EXPECT_EQ(*m, 0u);
  }
  return std::nullopt;
}

TEST(NoiseHandshake, RandomEphemeralsAgreeAndTheResponderLearnsTheInitiatorKey) {
  Pair p;
  auto init = p.initiator();
  auto resp = p.responder();
  EXPECT_FALSE(run_handshake(init, resp));
  EXPECT_EQ(resp.remote_static(), x25519_public_key(p.init_static.span()));
  EXPECT_EQ(init.remote_static(), x25519_public_key(p.resp_static.span()));
  EXPECT_EQ(init.handshake_hash(), resp.handshake_hash());

  // Fresh ephemerals make every handshake different.
  auto init2 = p.initiator();
  auto resp2 = p.responder();
  EXPECT_FALSE(run_handshake(init2, resp2));
  // Different random ephemerals change the hash even with the same static keys and prologue.
  EXPECT_NE(init.handshake_hash(), init2.handshake_hash());
}

TEST(NoiseHandshake, AnyFlippedByteOrTruncationIsRefused) {
  Pair p;
  for (std::size_t msg : {0u, 1u, 2u}) {
    // SIZE_MAX stands for the last byte: the payload's tag.
    for (std::size_t at : {std::size_t{0}, std::size_t{31}, std::size_t{32}, SIZE_MAX}) {
      // Offsets 0 and 31 hit the ephemeral of messages 1 and 2, or the encrypted static of message
      // 3. Offset 32 hits a tag, and SIZE_MAX is clamped to the last byte by std::min. Each case
      // is expected to end in Decrypt.
      SCOPED_TRACE(testing::Message() << "message " << msg << " byte " << at);
      auto init = p.initiator();
      auto resp = p.responder();
      auto err = run_handshake(init, resp, [&](std::size_t i, Bytes& m) {
        if (i == msg) m[std::min(at, m.size() - 1)] ^= 0x01;
      });
      ASSERT_TRUE(err);
      EXPECT_EQ(err->kind(), NoiseError::Kind::Decrypt);
    }
    auto init = p.initiator();
    auto resp = p.responder();
    auto err = run_handshake(init, resp, [&](std::size_t i, Bytes& m) {
      // 15 bytes is shorter than the 32-byte ephemeral of messages 1 and 2 and the 48-byte
      // encrypted static of message 3, so each read fails at its first token.
      if (i == msg) m.resize(15);
    });
    ASSERT_TRUE(err);
    EXPECT_EQ(err->kind(), NoiseError::Kind::MessageTooShort) << msg;
    EXPECT_EQ(err->message(), "message too short");
  }
}

TEST(NoiseHandshake, WrongPinnedKeyFailsTheResponderOnMessageOne) {
  Pair p;
  // The initiator pins its own public key instead of the responder's. Its ES result then differs
  // from the responder's, so the payload tag of message 1 fails.
  auto init = p.initiator(x25519_public_key(p.init_static.span()));
  auto resp = p.responder();
  Bytes buf(kMaxMessageLen), payload(kMaxMessageLen);
  auto n = init.write_message({}, buf);
  ASSERT_TRUE(n);
  auto m = resp.read_message({buf.data(), *n}, payload);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "decryption failed");
}

TEST(NoiseHandshake, NonEmptyPayloadsAreCarriedAndOrderIsEnforced) {
  Pair p;
  auto init = p.initiator();
  auto resp = p.responder();
  Bytes buf(kMaxMessageLen), payload(kMaxMessageLen);
  // Message 1 is due from the initiator, so the responder may not write it and the initiator may
  // not read it.
  EXPECT_EQ(resp.write_message({}, buf).error().kind(), NoiseError::Kind::OutOfTurn);
  EXPECT_EQ(init.read_message(Bytes(48), payload).error().kind(), NoiseError::Kind::OutOfTurn);
  const Bytes hello{'h', 'i'};
  auto n = init.write_message(hello, buf);
  ASSERT_TRUE(n);
  // The 48 bytes of an empty-payload message plus the two payload bytes; the tag is already in the
  // 48.
  EXPECT_EQ(*n, 48u + hello.size());
  auto m = resp.read_message({buf.data(), *n}, payload);
  ASSERT_TRUE(m);
  EXPECT_EQ(Bytes(payload.begin(), payload.begin() + *m), hello);
  // After only one of the three messages, into_transport refuses.
  EXPECT_EQ(std::move(resp).into_transport().error().message(), "handshake not finished");
  // A message that does not fit the caller's buffer is refused rather than overrun.
  auto fresh = p.initiator();
  // 47 bytes fit the 32-byte ephemeral but leave only 15 for the payload's 16-byte tag, so
  // encrypt_with_ad refuses.
  EXPECT_EQ(fresh.write_message({}, std::span(buf).first(47)).error().kind(),
            NoiseError::Kind::BufferTooSmall);
}

TEST(NoiseHandshake, OnlyTheOneProtocolNameIsAccepted) {
  EXPECT_TRUE(parse_protocol_name("Noise_XK_25519_ChaChaPoly_BLAKE2s"));
  for (const char* name : {"Noise_XX_25519_ChaChaPoly_BLAKE2s", "Noise_XK_25519_AESGCM_SHA256", ""})
    EXPECT_EQ(parse_protocol_name(name).error().kind(), NoiseError::Kind::UnsupportedProtocol)
        << name;
  Pair p;
  // An initiator without a pinned responder key cannot start XK.
  auto missing = HandshakeState::create(xk(), Role::Initiator, {},
                                        {.local_static_private = p.init_static.span(),
                                         .remote_static_public = std::nullopt,
                                         .fixed_ephemeral_private = std::nullopt});
  EXPECT_EQ(missing.error().kind(), NoiseError::Kind::MissingKey);
}

TEST(NoiseHandshake, AllZeroEphemeralIsRefused) {
  // A low-order point makes the shared secret zero; the handshake stops instead of using it.
  Pair p;
  auto resp = p.responder();
  // The responder reads 32 zero bytes as the ephemeral, and its ES combines its static key with
  // that point. dh fails before the payload's tag is checked.
  Bytes msg(48, 0), payload(kMaxMessageLen);
  EXPECT_EQ(resp.read_message(msg, payload).error().kind(), NoiseError::Kind::InvalidPublicKey);
}

TEST(NoiseTransport, TamperedOrShortMessagesAreRefusedWithoutAdvancingTheNonce) {
  Pair p;
  auto init = p.initiator();
  auto resp = p.responder();
  ASSERT_FALSE(run_handshake(init, resp));
  auto it = std::move(init).into_transport().value();
  auto rt = std::move(resp).into_transport().value();
  const Bytes text{'o', 'n', 'e'};
  // ct holds 3 + 16 = 19 bytes.
  Bytes ct(text.size() + kTagLen), out(64);
  ASSERT_EQ(it.encrypt(text, ct).value(), ct.size());
  // Flips each of the 19 bytes in turn; none may decrypt.
  for (std::size_t at = 0; at < ct.size(); ++at) {
    Bytes bad = ct;
    bad[at] ^= 0x80;
    EXPECT_EQ(rt.decrypt(bad, out).error().kind(), NoiseError::Kind::Decrypt) << at;
  }
  for (std::size_t len = 0; len < kTagLen; ++len)
    EXPECT_EQ(rt.decrypt(std::span(ct).first(len), out).error().kind(),
              NoiseError::Kind::MessageTooShort);
  // After 19 tampered and 16 short attempts the receiving nonce is still 0, so the genuine message
  // still decrypts.
  EXPECT_EQ(rt.receiving_nonce(), 0u);
  ASSERT_EQ(rt.decrypt(ct, out).value(), text.size());
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 3), text);
  // A replay of the same message no longer authenticates.
  EXPECT_EQ(rt.decrypt(ct, out).error().kind(), NoiseError::Kind::Decrypt);

  // Empty plaintexts still carry a tag, and the other direction has its own key.
  Bytes tag_only(kTagLen);
  // rt seals with the responder-to-initiator key, and it opens that at its own receiving nonce 0.
  // rt's receiving key is the other direction's, now at nonce 1, so it refuses the same bytes.
  ASSERT_EQ(rt.encrypt({}, tag_only).value(), kTagLen);
  EXPECT_EQ(it.decrypt(tag_only, out).value(), 0u);
  EXPECT_EQ(rt.decrypt(tag_only, out).error().kind(), NoiseError::Kind::Decrypt);
}

TEST(NoiseHandshake, ArbitraryInputIsRefusedCleanly) {
  // Random messages of every short length at each reading step; under the sanitizers this shows
  // that no input makes the state machine read or write out of bounds.
  Pair p;
  // The fixed seed makes the junk reproducible; lengths range from 0 to 129.
  std::mt19937 rng(7);
  Bytes payload(kMaxMessageLen);
  for (int round = 0; round < 300; ++round) {
    const std::size_t len = static_cast<std::size_t>(rng() % 130);
    Bytes junk(len);
    for (auto& b : junk) b = static_cast<std::uint8_t>(rng());
    auto resp = p.responder();
    EXPECT_FALSE(resp.read_message(junk, payload)) << len;
    auto init = p.initiator();
    Bytes buf(kMaxMessageLen);
    ASSERT_TRUE(init.write_message({}, buf));
    // The initiator has written message 1, so the junk is also tried as message 2, after the
    // responder's message 1.
    EXPECT_FALSE(init.read_message(junk, payload)) << len;
  }
}

}  // namespace
}  // namespace yarvo::net::noise
