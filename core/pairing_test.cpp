// Pairing exchange: two real exchanges against each other over a socket pair, a real exchange
// against a scripted peer that misbehaves at one step, the identity message's JSON, and the
// form of generated codes.
#include "core/pairing.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <optional>
#include <set>
#include <thread>

#include "crypto/pair.h"
#include "crypto/phrase.h"
#include "net/framing.h"
#include "proto/encoding.h"

namespace yarvo::core {
namespace {

using Bytes = std::vector<uint8_t>;

// These are the test's own copies of the user-facing texts, with the dash written as an escape so
// they compare equal to the literals in the source.
const std::string kCodesDidNotMatch = "pairing failed \u2014 the codes did not match";
const std::string kUntrusted =
    "failed to decrypt the peer's identity \u2014 pairing channel is not trustworthy";
const std::string kDeclinedLocally = "pairing declined locally \u2014 the peer was not added";
const std::string kPeerDidNotConfirm =
    "the other device did not confirm the verification phrase \u2014 the peer was not added";
// This is the text of PairingError with Kind::Decrypt. The exchange returns it when the peer's
// decision fails to decrypt or is our own decision reflected back.
const std::string kDecryptFailed =
    "failed to decrypt confirmation payload \u2014 tampered or wrong channel";

// A connected pair of sockets with a read timeout, so that a fault shows as a failure, not a hang.
std::pair<int, int> socket_pair() {
  int fds[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  // A 3-second receive timeout on both ends, so a step that never gets its frame fails the test
  // instead of hanging it.
  timeval tv{.tv_sec = 3, .tv_usec = 0};
  for (int fd : fds) setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return {fds[0], fds[1]};
}

// One side's run: its result and what its callables saw.
struct Side {
  // Left as "not run" unless run_pairing_exchange returns and overwrites it.
  std::expected<PairingOutcome, std::string> result = std::unexpected(std::string("not run"));
  int ready_calls = 0;
  int confirm_calls = 0;
  bool ready_before_confirm = false;
  std::string phrase;
};

Side run_side(int fd, std::string code, const crypto::Identity& id, std::string name, bool answer) {
  Side side;
  side.result = pairing::run_pairing_exchange(
      net::FdStream(fd), code, id, name, [&] { ++side.ready_calls; },
      [&](const std::string& phrase) {
        // True only when on_ready ran exactly once before confirm, which checks the order the
        // header promises.
        side.ready_before_confirm = side.ready_calls == 1;
        ++side.confirm_calls;
        side.phrase = phrase;
        return answer;
      });
  return side;
}

// Side b runs on a second thread and side a on the calling thread. Each side gets its own socket
// end, and both write before they read.
std::pair<Side, Side> run_both(const crypto::Identity& a, std::string code_a, bool answer_a,
                               const crypto::Identity& b, std::string code_b, bool answer_b) {
  auto [fa, fb] = socket_pair();
  Side side_b;
  std::thread t([&, fb = fb] { side_b = run_side(fb, code_b, b, "bob", answer_b); });
  Side side_a = run_side(fa, code_a, a, "alice", answer_a);
  t.join();
  return {std::move(side_a), std::move(side_b)};
}

PairingOutcome outcome_of(const crypto::Identity& id, std::string name) {
  return {id.fingerprint(), std::move(name), proto::to_hex(id.signing_public_key()),
          id.public_identity().recipient};
}

TEST(PairingExchange, SameCodeAndBothConfirmGiveEachTheOther) {
  const auto a = crypto::Identity::generate(), b = crypto::Identity::generate();
  // Both sides use the same code and both accept, so each should end with the other's outcome and
  // see the same phrase.
  auto [side_a, side_b] = run_both(a, "042917", true, b, "042917", true);
  ASSERT_TRUE(side_a.result) << side_a.result.error();
  ASSERT_TRUE(side_b.result) << side_b.result.error();
  EXPECT_EQ(*side_a.result, outcome_of(b, "bob"));
  EXPECT_EQ(*side_b.result, outcome_of(a, "alice"));
  EXPECT_EQ(side_a.phrase, side_b.phrase);
  // This pins the phrase to verification_phrase over the two signing keys, taken in a's order.
  EXPECT_EQ(side_a.phrase,
            crypto::phrase::verification_phrase(a.signing_public_key(), b.signing_public_key()));
  for (const Side* s : {&side_a, &side_b}) {
    EXPECT_EQ(s->ready_calls, 1);
    EXPECT_EQ(s->confirm_calls, 1);
    EXPECT_TRUE(s->ready_before_confirm);
  }
}

// With different codes the failure shows up at the identity step as kUntrusted, not
// kCodesDidNotMatch, and neither callback runs.
TEST(PairingExchange, DifferentCodesFailBothSidesBeforeAnyPhrase) {
  const auto a = crypto::Identity::generate(), b = crypto::Identity::generate();
  auto [side_a, side_b] = run_both(a, "123456", true, b, "123457", true);
  for (const Side* s : {&side_a, &side_b}) {
    ASSERT_FALSE(s->result);
    EXPECT_EQ(s->result.error(), kUntrusted);
    EXPECT_EQ(s->ready_calls, 0);
    EXPECT_EQ(s->confirm_calls, 0);
  }
}

TEST(PairingExchange, AnyDeclineAddsNoOne) {
  struct Case {
    bool answer_a, answer_b;
    std::string error_a, error_b;
  };
  // A side that declines reports kDeclinedLocally. A side that accepts a declining peer reports
  // kPeerDidNotConfirm.
  const Case cases[] = {
      {false, true, kDeclinedLocally, kPeerDidNotConfirm},
      {true, false, kPeerDidNotConfirm, kDeclinedLocally},
      {false, false, kDeclinedLocally, kDeclinedLocally},
  };
  const auto a = crypto::Identity::generate(), b = crypto::Identity::generate();
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.answer_a << c.answer_b);
    auto [side_a, side_b] = run_both(a, "000000", c.answer_a, b, "000000", c.answer_b);
    ASSERT_FALSE(side_a.result);
    ASSERT_FALSE(side_b.result);
    EXPECT_EQ(side_a.result.error(), c.error_a);
    EXPECT_EQ(side_b.result.error(), c.error_b);
    // Declining still means the phrase was shown, so confirm ran exactly once on each side.
    EXPECT_EQ(side_a.confirm_calls, 1);
    EXPECT_EQ(side_b.confirm_calls, 1);
  }
}

// A peer driven by the test: it runs the exchange's steps honestly except where a hook replaces
// what it puts on the wire. A hook gets the channel and the frame the real side sent at that step
// and returns the raw bytes to write (length prefix included), or nullopt to close instead.
Bytes frame(std::span<const uint8_t> payload) {
  // Writes a 4-byte big-endian length and then the payload, for example a length of 70000 becomes
  // 00 01 11 70.
  Bytes out;
  out.reserve(4 + payload.size());
  for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<uint8_t>(payload.size() >> shift));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// Seals plain with ch and frames the result the way the real side expects.
Bytes sealed_frame(const crypto::ConfirmedChannel& ch, std::span<const uint8_t> plain) {
  return frame(*ch.encrypt(plain));
}

using Hook =
    std::function<std::optional<Bytes>(const crypto::ConfirmedChannel&, const Bytes& theirs)>;

// An empty hook makes the peer stop at that step without writing anything more.
struct Script {
  std::optional<Bytes> key_message;  // replaces the key-exchange message
  Hook identity;
  Hook decision;
};

// Builds the identity JSON an honest peer would send for id.
std::string payload_json(const crypto::Identity& id, std::string name) {
  const auto pub = id.public_identity();
  return pairing::write_identity_payload({pub.signing_key, pub.recipient, std::move(name)});
}

Hook send_json(std::string json) {
  return [json](const crypto::ConfirmedChannel& ch, const Bytes&) -> std::optional<Bytes> {
    return sealed_frame(ch, proto::as_bytes(json));
  };
}

Hook send_decision(Bytes plain) {
  return [plain](const crypto::ConfirmedChannel& ch, const Bytes&) -> std::optional<Bytes> {
    return sealed_frame(ch, plain);
  };
}

// Plays the scripted peer's side of the protocol in the same order as the exchange: write the key
// message, then read the real side's, then for each hook read one frame and write what the hook
// returns.
void play(int fd, const Script& script) {
  net::FdStream s(fd);
  auto write = [&](const Bytes& raw) { (void)s.write_all(raw); };
  auto read = [&] { return net::framing::read_frame_with_max(s, net::kMaxPeerFrameBytes); };
  // The code matches the one run_against gives the real side, so an honest key message yields the
  // same channel.
  auto [session, message] = crypto::PairingSession::start("314159");
  write(script.key_message ? *script.key_message : frame(message));
  auto theirs = read();
  // When the key message was replaced, the peer stops after reading. It never tries to finish a
  // session it did not send.
  if (!theirs || script.key_message) return;
  auto channel = crypto::PairingSession::finish(std::move(session), *theirs);
  if (!channel) return;
  for (const Hook* hook : {&script.identity, &script.decision}) {
    if (!*hook) return;
    auto their_frame = read();
    if (!their_frame) return;
    auto raw = (*hook)(*channel, *their_frame);
    if (!raw) return;
    write(*raw);
  }
  // Wait for the real side to finish and close its end.
  Bytes rest(1);
  (void)s.read(rest);
}

// `read_timeout`, when given, replaces the real side's read timeout; the peer's stays.
Side run_against(const Script& script, bool answer = true,
                 std::optional<std::chrono::milliseconds> read_timeout = std::nullopt) {
  // The peer keeps the 3-second timeout from socket_pair. Only the real side's end, fa, gets the
  // shorter one.
  auto [fa, fb] = socket_pair();
  if (read_timeout) {
    // tv_sec stays 0, so the value goes entirely into tv_usec. For example, 200ms becomes tv_usec
    // 200000.
    timeval tv{.tv_sec = 0, .tv_usec = static_cast<suseconds_t>(read_timeout->count() * 1000)};
    EXPECT_EQ(setsockopt(fa, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv), 0);
  }
  // The scripted peer runs on its own thread while the real side runs here. The join waits for the
  // peer to see the real side close its end.
  std::thread t([&, fb = fb] { play(fb, script); });
  const auto id = crypto::Identity::generate();
  Side side = run_side(fa, "314159", id, "alice", answer);
  t.join();
  return side;
}

// Each case breaks one step. Cases that fail before the phrase must not reach on_ready or confirm,
// and cases that fail after it must reach each exactly once.
TEST(PairingExchange, MisbehavingPeerIsRefusedAtItsStep) {
  const auto peer = crypto::Identity::generate();
  const std::string good = payload_json(peer, "bob");
  std::array<uint8_t, 32> not_a_point{};
  not_a_point[0] = 2;  // y = 2 has no x on the curve
  const std::string bad_key_json =
      pairing::write_identity_payload({not_a_point, peer.public_identity().recipient, "bob"});
  // Sends the real side's own frame back to it unchanged.
  const Hook reflect = [](const crypto::ConfirmedChannel&, const Bytes& theirs) {
    return std::optional<Bytes>(frame(theirs));
  };
  const Hook close = [](const crypto::ConfirmedChannel&, const Bytes&) {
    return std::optional<Bytes>();
  };
  // This is the end-of-input text a read gives when the peer closes in mid-exchange.
  const std::string eof = "io error: failed to fill whole buffer";

  struct Case {
    std::string name;
    Script script;
    std::string error;
    bool reaches_phrase;
  };
  const Case cases[] = {
      {"key message of 32 bytes", {frame(Bytes(32, 7)), {}, {}}, kCodesDidNotMatch, false},
      {"key message with another role", {frame(Bytes(33, 0x41)), {}, {}}, kCodesDidNotMatch, false},
      {"closed after the key exchange", {{}, close, {}}, eof, false},
      {"identity frame over the limit",
       {{},
        [](auto&, auto&) {
          // The prefix 0x00011170 declares 70000 bytes, which is over the 65535-byte cap, so the
          // read fails on the length alone.
          return std::optional<Bytes>({0x00, 0x01, 0x11, 0x70});
        },
        {}},
       "frame length 70000 exceeds the maximum of 65535 bytes",
       false},
      {"identity cut short",
       {{},
        [](auto&, auto&) {
          // The prefix declares 256 bytes but only two follow. The empty decision hook then stops
          // the peer, so the read reaches end of input.
          return std::optional<Bytes>({0x00, 0x00, 0x01, 0x00, 1, 2});
        },
        {}},
       eof,
       false},
      {"identity too short to decrypt",
       {{}, [](auto&, auto&) { return std::optional<Bytes>(frame(Bytes(10, 1))); }, {}},
       kUntrusted,
       false},
      {"identity under another key",
       {{},
        [&](auto&, auto&) {
          // The bytes are sealed by a channel other than the negotiated one, so decryption fails.
          return std::optional<Bytes>(
              sealed_frame(crypto::ConfirmedChannel({}), proto::as_bytes(good)));
        },
        {}},
       kUntrusted,
       false},
      {"own identity reflected", {{}, reflect, {}}, kUntrusted, false},
      {"identity without display_name",
       {{},
        send_json(R"({"signing_key":)" +
                  good.substr(good.find('['), good.find(']') - good.find('[') + 1) +
                  R"(,"sealing_key":"age1x"})"),
        {}},
       "missing field `display_name`",
       false},
      {"identity not JSON", {{}, send_json("hello"), {}}, "expected value", false},
      {"malformed signing key",
       {{}, send_json(bad_key_json), {}},
       "peer sent a malformed signing key: the bytes are not an Ed25519 curve point",
       false},
      {"closed before the decision", {{}, send_json(good), close}, eof, true},
      {"decision 2", {{}, send_json(good), send_decision({2})}, kPeerDidNotConfirm, true},
      {"decision 0", {{}, send_json(good), send_decision({0})}, kPeerDidNotConfirm, true},
      {"empty decision", {{}, send_json(good), send_decision({})}, kPeerDidNotConfirm, true},
      {"own decision reflected", {{}, send_json(good), reflect}, kDecryptFailed, true},
      {"decision that does not decrypt",
       {{}, send_json(good), [](auto&, auto&) { return std::optional<Bytes>(frame(Bytes(41))); }},
       kDecryptFailed,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Side side = run_against(c.script);
    ASSERT_FALSE(side.result);
    // Matches by substring, because framing errors come wrapped in longer text.
    EXPECT_NE(side.result.error().find(c.error), std::string::npos) << side.result.error();
    EXPECT_EQ(side.ready_calls, c.reaches_phrase ? 1 : 0);
    EXPECT_EQ(side.confirm_calls, c.reaches_phrase ? 1 : 0);
  }
}

TEST(PairingExchange, PeerThatStopsAnsweringEndsItAsATimeout) {
  // The peer stays connected but sends nothing more: the real side's read runs into its timeout,
  // and the text says so instead of the system's "Resource temporarily unavailable".
  using namespace std::chrono_literals;
  const auto peer = crypto::Identity::generate();
  // Returns an empty byte string, so the peer writes nothing but keeps the connection open.
  const Hook silent = [](const crypto::ConfirmedChannel&, const Bytes&) {
    return std::optional<Bytes>(Bytes{});
  };
  struct Case {
    std::string name;
    Script script;
    bool reaches_phrase;
  };
  const Case cases[] = {
      {"silent after the key exchange", {{}, silent, silent}, false},
      {"silent before the decision", {{}, send_json(payload_json(peer, "bob")), silent}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With a 200 ms read timeout on the real side, its wait ends in EAGAIN, which is reported as a
    // timeout.
    Side side = run_against(c.script, true, 200ms);
    ASSERT_FALSE(side.result);
    EXPECT_EQ(side.result.error(), "io error: Connection timed out");
    EXPECT_EQ(side.confirm_calls, c.reaches_phrase ? 1 : 0);
  }
}

TEST(PairingExchange, PeerIdentityInAnyAcceptedFormCompletes) {
  const auto peer = crypto::Identity::generate();
  const auto pub = peer.public_identity();
  const std::string good = payload_json(peer, "bob");
  // The array form built from the same key array: [[…32 ints…],"recipient","bob"].
  const std::string array_form = "[" +
                                 good.substr(good.find('['), good.find(']') - good.find('[') + 1) +
                                 R"(,")" + pub.recipient + R"(","bob"])";
  // An unknown key holding a nested value comes first. The object reader must skip it whole.
  const std::string extra_key = R"({"version":[1,{"x":null}],)" + good.substr(1);
  for (const std::string& json : {good, array_form, extra_key}) {
    SCOPED_TRACE(json);
    // A decision of {1, 0} is accepted, because only the first plaintext byte is checked.
    Side side = run_against({{}, send_json(json), send_decision({1, 0})});
    ASSERT_TRUE(side.result) << side.result.error();
    EXPECT_EQ(*side.result, outcome_of(peer, "bob"));
  }
}

TEST(PairingExchange, DeclineIsStillSentAndPeerAnswerAwaited) {
  // The local user says no, yet the exchange writes its decision and reads the peer's; a failure
  // there is reported instead of the refusal.
  const auto peer = crypto::Identity::generate();
  const Hook close = [](const crypto::ConfirmedChannel&, const Bytes&) {
    return std::optional<Bytes>();
  };
  // The peer closes instead of answering, so the end-of-input error is returned instead of
  // kDeclinedLocally.
  Side side = run_against({{}, send_json(payload_json(peer, "bob")), close}, false);
  ASSERT_FALSE(side.result);
  EXPECT_EQ(side.result.error(), "io error: failed to fill whole buffer");

  std::atomic<bool> saw_zero = false;
  // Decrypts the real side's decision to confirm that a decline still puts a 0 on the wire. The
  // peer then answers yes.
  const Hook check_zero = [&](const crypto::ConfirmedChannel& ch, const Bytes& theirs) {
    auto plain = ch.decrypt(theirs);
    saw_zero = plain && *plain == Bytes{0};
    return std::optional<Bytes>(sealed_frame(ch, Bytes{1}));
  };
  side = run_against({{}, send_json(payload_json(peer, "bob")), check_zero}, false);
  ASSERT_FALSE(side.result);
  EXPECT_EQ(side.result.error(), kDeclinedLocally);
  EXPECT_TRUE(saw_zero);
}

TEST(PairingExchange, StreamIsClosedWhenItReturns) {
  auto [fa, fb] = socket_pair();
  net::FdStream peer(fb);
  // The peer never answers; the exchange fails on the malformed key message and closes its end.
  ASSERT_TRUE(net::framing::write_frame_with_max(peer, Bytes(5), net::kMaxPeerFrameBytes));
  const auto id = crypto::Identity::generate();
  Side side = run_side(fa, "1", id, "alice", true);
  ASSERT_FALSE(side.result);
  // fcntl fails on a closed descriptor, which shows the exchange closed fa before returning.
  EXPECT_EQ(fcntl(fa, F_GETFD), -1);
  // The peer still gets the real side's key frame, then reads zero bytes because the other end is
  // closed.
  ASSERT_TRUE(net::framing::read_frame_with_max(peer, net::kMaxPeerFrameBytes));
  Bytes rest(1);
  EXPECT_EQ(peer.read(rest), size_t{0});
}

TEST(IdentityPayload, WritesCompactJsonInKeyOrderAndReadsItBack) {
  IdentityPayload p;
  // The key bytes are 0, 8, …, 248, which gives the array shown in the expected JSON.
  for (size_t i = 0; i < 32; ++i) p.signing_key[i] = static_cast<uint8_t>(i * 8);
  p.sealing_key = "age1abc";
  p.display_name = "Zoë \"laptop\"";
  const std::string json = pairing::write_identity_payload(p);
  EXPECT_EQ(json,
            "{\"signing_key\":[0,8,16,24,32,40,48,56,64,72,80,88,96,104,112,120,128,136,144,152,"
            "160,168,176,184,192,200,208,216,224,232,240,248],\"sealing_key\":\"age1abc\","
            "\"display_name\":\"Zoë \\\"laptop\\\"\"}");
  EXPECT_EQ(pairing::read_identity_payload(json), p);
  // Leading and trailing white space around the document is accepted.
  EXPECT_EQ(pairing::read_identity_payload(" \n" + json + "\t\r\n "), p);
}

TEST(IdentityPayload, RefusesWhatIsNotExactlyOnePayload) {
  std::string k32 = "[";
  for (int i = 0; i < 32; ++i) k32 += (i ? ",1" : "1");
  k32 += "]";
  std::string k31 = "[1";
  for (int i = 1; i < 31; ++i) k31 += ",1";
  k31 += "]";
  // Drops the closing bracket and appends ",1]", giving 33 elements. The 33rd is refused as
  // trailing characters.
  const std::string k33 = k32.substr(0, k32.size() - 1) + ",1]";
  // substr(2) drops "[1" from k32, so the array keeps 32 elements and its first is replaced by
  // 256.
  const std::string k256 = "[256" + k32.substr(2);
  const std::string k_neg = "[-1" + k32.substr(2);
  const std::string k_float = "[1.0" + k32.substr(2);
  auto obj = [](std::string body) { return "{" + body + "}"; };
  const std::string sk = R"("sealing_key":"age1x")", dn = R"("display_name":"d")";

  struct Case {
    std::string json;
    std::string reason;
  };
  const Case cases[] = {
      {obj(R"("signing_key":)" + k32 + "," + sk), "missing field `display_name`"},
      {obj(sk + "," + dn), "missing field `signing_key`"},
      {obj(R"("signing_key":)" + k32 + "," + sk + "," + dn + "," + dn),
       "duplicate field `display_name`"},
      {R"("alice")", R"(invalid type: string "alice", expected struct IdentityPayload)"},
      {"null", "invalid type: null, expected struct IdentityPayload"},
      {"[" + k32 + R"(,"age1x"])",
       "invalid length 2, expected struct IdentityPayload with 3 elements"},
      {"[]", "invalid length 0, expected struct IdentityPayload with 3 elements"},
      {"[" + k32 + R"(,"age1x","d","e"])", "trailing characters"},
      {obj(R"("signing_key":)" + k31 + "," + sk + "," + dn),
       "invalid length 31, expected an array of length 32"},
      {obj(R"("signing_key":)" + k33 + "," + sk + "," + dn), "trailing characters"},
      {obj(R"("signing_key":)" + k256 + "," + sk + "," + dn),
       "invalid value: integer `256`, expected u8"},
      {obj(R"("signing_key":)" + k_neg + "," + sk + "," + dn),
       "invalid value: integer `-1`, expected u8"},
      {obj(R"("signing_key":)" + k_float + "," + sk + "," + dn),
       "invalid type: number `1.0`, expected u8"},
      {obj(R"("signing_key":"00",)" + sk + "," + dn),
       R"(invalid type: string "00", expected an array of length 32)"},
      {obj(R"("signing_key":)" + k32 + R"(,"sealing_key":7,)" + dn),
       "invalid type: integer `7`, expected a string"},
      {obj(R"("signing_key":)" + k32 + "," + sk + "," + dn) + " {}", "trailing characters"},
      {obj(R"("signing_key":)" + k32 + "," + sk + "," + dn).substr(0, 40),
       "unexpected end of input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto read = pairing::read_identity_payload(c.json);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().reason(), c.reason) << read.error().message();
  }
}

// format_code pads every draw to six digits. 200 generated codes must all be six digits and nearly
// all distinct.
TEST(PairingCode, SixDigitsForEveryDraw) {
  EXPECT_EQ(pairing::format_code(0), "000000");
  EXPECT_EQ(pairing::format_code(42), "000042");
  EXPECT_EQ(pairing::format_code(999'999), "999999");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string code = pairing::generate_code();
    ASSERT_EQ(code.size(), 6u) << code;
    for (char c : code) ASSERT_TRUE(std::isdigit(static_cast<unsigned char>(c))) << code;
    seen.insert(code);
  }
  // A constant or badly stuck source would repeat itself; 200 uniform draws practically never do.
  EXPECT_GT(seen.size(), 190u);
}

}  // namespace
}  // namespace yarvo::core
