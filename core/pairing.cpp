/*
 * Runs the two-machine pairing protocol over a framed stream and reads and writes the identity
 * message it carries. The exchange goes through four steps in a fixed order: it swaps key-exchange
 * messages keyed by the code, swaps sealed identity payloads, shows the verification phrase, and
 * swaps sealed one-byte decisions. At each step it writes its own frame before reading the peer's,
 * so two sides running identical code need no initiator. Every failure comes back as user-facing
 * text, either a framing error passed through frame_error_text or one of the fixed messages below.
 * read_identity_payload accepts an object form and an array form through one field reader indexed
 * by position.
 */
#include "core/pairing.h"

#include <fmt/format.h>
#include <sodium.h>

#include <cerrno>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/sodium.h"
#include "crypto/pair.h"
#include "crypto/phrase.h"
#include "net/framing.h"
#include "proto/encoding.h"

namespace yarvo::core::pairing {
namespace {

namespace json = proto::json;

// Codes are taken modulo this value, so every code is between 0 and 999,999 and fits six decimal
// digits.
constexpr uint32_t kCodeSpace = 1'000'000;
// These texts go into parse errors, and the tests match them exactly, as in "invalid length 2,
// expected struct IdentityPayload with 3 elements".
constexpr std::string_view kPayloadType = "struct IdentityPayload";
constexpr std::string_view kPayloadLength = "struct IdentityPayload with 3 elements";
constexpr std::string_view kKeyArray = "an array of length 32";

// Returned only when PairingSession::finish rejects the peer's key message. When both key messages
// are well formed but the codes differ, the tests show that finish succeeds and the failure
// appears later as kIdentityUntrusted.
constexpr std::string_view kCodesDidNotMatch = "pairing failed — the codes did not match";
constexpr std::string_view kIdentityUntrusted =
    "failed to decrypt the peer's identity — pairing channel is not trustworthy";
constexpr std::string_view kDeclinedLocally = "pairing declined locally — the peer was not added";
constexpr std::string_view kPeerDidNotConfirm =
    "the other device did not confirm the verification phrase — the peer was not added";

// The peer's decision counts as yes only when its first plaintext byte equals kConfirmed. The
// values 0 and 2, and an empty plaintext, are all taken as no.
constexpr uint8_t kConfirmed = 1;
constexpr uint8_t kDeclined = 0;

// Reads exactly 32 integers, each in 0..255. A 33rd element fails as "trailing characters" before
// it is read, so key is never indexed past its end. Too few elements fail with the count, for
// example 31 gives "invalid length 31, expected an array of length 32".
std::expected<std::array<uint8_t, 32>, json::Error> read_key_array(json::Reader& r) {
  if (auto begun = r.begin_array(kKeyArray); !begun) return std::unexpected(begun.error());
  std::array<uint8_t, 32> key{};
  size_t n = 0;
  while (true) {
    auto more = r.next_element();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    if (n == key.size()) return std::unexpected(r.fail("trailing characters"));
    auto byte = r.read_integer<uint8_t>("u8");
    if (!byte) return std::unexpected(byte.error());
    key[n++] = *byte;
  }
  if (n != key.size()) {
    return std::unexpected(r.fail(fmt::format("invalid length {}, expected {}", n, kKeyArray)));
  }
  return key;
}

// The text of a failed read or write. The stream's timeouts end a wait with EAGAIN, whose system
// text ("Resource temporarily unavailable") does not tell the user that the other machine stopped
// answering; it is named as the timeout it is.
std::string frame_error_text(const net::FramingError& error) {
  // The failed I/O is rebuilt from ETIMEDOUT so the text reads "io error: Connection timed out",
  // which is what the header promises and what the timeout test checks.
  if (error.is_io() && error.io.is_timeout()) {
    return net::FramingError::from_io(net::IoError::from_errno(ETIMEDOUT)).message();
  }
  return error.message();
}

// Writes one length-prefixed frame capped at kMaxPeerFrameBytes and turns any framing error into
// display text.
std::expected<void, std::string> send_frame(net::FdStream& stream, std::span<const uint8_t> bytes) {
  auto written = net::framing::write_frame_with_max(stream, bytes, net::kMaxPeerFrameBytes);
  if (!written) return std::unexpected(frame_error_text(written.error()));
  return {};
}

// If a peer declares a frame longer than kMaxPeerFrameBytes, the read fails with a message that
// names both numbers. A stream that ends early fails with the end-of-input I/O text.
std::expected<std::vector<uint8_t>, std::string> receive_frame(net::FdStream& stream) {
  auto frame = net::framing::read_frame_with_max(stream, net::kMaxPeerFrameBytes);
  if (!frame) return std::unexpected(frame_error_text(frame.error()));
  return std::move(*frame);
}

std::expected<PairingOutcome, std::string> exchange(
    net::FdStream& stream, std::string_view code, const crypto::Identity& identity,
    std::string_view display_name, const std::function<void()>& on_ready,
    const std::function<bool(const std::string&)>& confirm) {
  // start gives the session state and the first outbound message. The session is moved into
  // finish, so each session completes at most one key exchange.
  auto [session, outbound] = crypto::PairingSession::start(code);
  if (auto sent = send_frame(stream, outbound); !sent) return std::unexpected(sent.error());
  auto peer_message = receive_frame(stream);
  if (!peer_message) return std::unexpected(peer_message.error());
  auto channel = crypto::PairingSession::finish(std::move(session), *peer_message);
  if (!channel) return std::unexpected(std::string(kCodesDidNotMatch));

  const crypto::PublicIdentity own = identity.public_identity();
  const std::string own_json =
      write_identity_payload({own.signing_key, own.recipient, std::string(display_name)});
  // The identity JSON travels only inside the confirmed channel. A peer that did not derive the
  // same key cannot read it or forge a reply.
  auto own_sealed = channel->encrypt(proto::as_bytes(own_json));
  if (!own_sealed) return std::unexpected(own_sealed.error().message());
  if (auto sent = send_frame(stream, *own_sealed); !sent) return std::unexpected(sent.error());

  auto peer_sealed = receive_frame(stream);
  if (!peer_sealed) return std::unexpected(peer_sealed.error());
  // Both directions share one key, so our own message sent back to us would decrypt; a copy of
  // it is a reflection by someone on the path, not the peer's identity.
  if (*peer_sealed == *own_sealed) return std::unexpected(std::string(kIdentityUntrusted));
  // Any decryption failure maps to one fixed text. This covers a key from a different code, a
  // frame too short to hold a tag, and bytes sealed under another key.
  auto peer_json = channel->decrypt(*peer_sealed);
  if (!peer_json) return std::unexpected(std::string(kIdentityUntrusted));
  auto peer = read_identity_payload(
      std::string_view(reinterpret_cast<const char*>(peer_json->data()), peer_json->size()));
  if (!peer) return std::unexpected(peer.error().message());
  // The peer's signing key must decode as a curve point before any phrase is shown. The sealing
  // key is passed through unchecked.
  if (!crypto::identity::decodes_as_signing_key(peer->signing_key)) {
    return std::unexpected(
        std::string("peer sent a malformed signing key: the bytes are not an Ed25519 curve point"));
  }

  // Each side passes its own key first, yet the tests show both sides compute the same phrase.
  const std::string phrase =
      crypto::phrase::verification_phrase(own.signing_key, peer->signing_key);
  // on_ready and confirm are reached only after the key exchange, decryption, parsing and key
  // check have all passed, so a failure before this point never prompts the user.
  on_ready();
  const bool accepted = confirm(phrase);

  // The decision is sent even when the user declines, so the peer gets an answer instead of
  // waiting for its read to time out.
  const uint8_t decision = accepted ? kConfirmed : kDeclined;
  auto own_decision = channel->encrypt(std::span<const uint8_t>(&decision, 1));
  if (!own_decision) return std::unexpected(own_decision.error().message());
  if (auto sent = send_frame(stream, *own_decision); !sent) return std::unexpected(sent.error());

  auto peer_decision_sealed = receive_frame(stream);
  if (!peer_decision_sealed) return std::unexpected(peer_decision_sealed.error());
  // Both directions share one key, so a copy of our own sealed decision would decrypt as a valid
  // yes. It is refused with the decrypt error text instead.
  if (*peer_decision_sealed == *own_decision) {
    // Our own "yes" reflected back must not stand in for the peer's answer.
    return std::unexpected(crypto::PairingError(crypto::PairingError::Kind::Decrypt).message());
  }
  auto peer_decision = channel->decrypt(*peer_decision_sealed);
  if (!peer_decision) return std::unexpected(peer_decision.error().message());

  // A local decline is reported only after the peer's decision has been read and decrypted. A
  // failure in that read or decrypt is therefore returned instead of the decline.
  if (!accepted) return std::unexpected(std::string(kDeclinedLocally));
  if (peer_decision->empty() || (*peer_decision)[0] != kConfirmed) {
    return std::unexpected(std::string(kPeerDidNotConfirm));
  }
  // The fingerprint and hex key are derived from the validated signing key. The display name and
  // sealing key are passed on exactly as received.
  return PairingOutcome{
      .fingerprint = crypto::identity::fingerprint_of(peer->signing_key),
      .display_name = std::move(peer->display_name),
      .signing_key_hex = proto::to_hex(peer->signing_key),
      .sealing_key = std::move(peer->sealing_key),
  };
}

}  // namespace

// The draw is reduced modulo kCodeSpace and padded to six digits, so 42 gives "000042" and
// 1,000,042 also gives "000042".
std::string format_code(uint32_t draw) { return fmt::format("{:06}", draw % kCodeSpace); }

// The sodium library is initialised before its random source is used.
std::string generate_code() {
  base::ensure_sodium_ready();
  // randombytes_uniform rejects the draws that would favour low values.
  return format_code(randombytes_uniform(kCodeSpace));
}

// Writes the keys in a fixed order, with signing_key as an array of 32 small integers.
// read_identity_payload reads this output back to an equal payload.
std::string write_identity_payload(const IdentityPayload& payload) {
  json::Writer w;
  w.begin_object().key("signing_key").begin_array();
  for (uint8_t byte : payload.signing_key) w.integer(byte);
  w.end_array();
  w.key("sealing_key").string(payload.sealing_key);
  w.key("display_name").string(payload.display_name);
  w.end_object();
  return std::move(w).take();
}

std::expected<IdentityPayload, json::Error> read_identity_payload(std::string_view text) {
  json::Reader r(text);
  IdentityPayload payload;
  // Shared by both forms. Index 0 is the signing key, index 1 is the sealing key, and any index of
  // 2 or more fills display_name.
  auto read_field = [&](size_t index) -> std::expected<void, json::Error> {
    switch (index) {
      case 0: {
        auto key = read_key_array(r);
        if (!key) return std::unexpected(key.error());
        payload.signing_key = *key;
        return {};
      }
      case 1: {
        auto s = r.read_string("a string");
        if (!s) return std::unexpected(s.error());
        payload.sealing_key = std::move(*s);
        return {};
      }
      default: {
        auto s = r.read_string("a string");
        if (!s) return std::unexpected(s.error());
        payload.display_name = std::move(*s);
        return {};
      }
    }
  };

  // The first value's type picks the form. An array is read by position, and anything else goes to
  // read_object, which reports wrong types such as a string or null against kPayloadType.
  auto type = r.peek();
  if (!type) return std::unexpected(type.error());
  if (*type == json::Type::Array) {
    if (auto begun = r.begin_array(kPayloadType); !begun) return std::unexpected(begun.error());
    // Exactly three elements are required. Running out at index i fails with "invalid length i".
    for (size_t i = 0; i < 3; ++i) {
      auto more = r.next_element();
      if (!more) return std::unexpected(more.error());
      if (!*more) {
        return std::unexpected(
            r.fail(fmt::format("invalid length {}, expected {}", i, kPayloadLength)));
      }
      if (auto read = read_field(i); !read) return std::unexpected(read.error());
    }
    // A fourth element makes this return true and fails as "trailing characters".
    auto more = r.next_element();
    if (!more) return std::unexpected(more.error());
    if (*more) return std::unexpected(r.fail("trailing characters"));
  } else {
    static constexpr json::Field kFields[] = {{"signing_key"}, {"sealing_key"}, {"display_name"}};
    if (auto read = json::read_object(r, kPayloadType, kFields, read_field); !read) {
      return std::unexpected(read.error());
    }
  }
  // After the payload only white space may remain. Any other input, such as a second object, fails
  // here.
  if (auto finished = r.finish(); !finished) return std::unexpected(finished.error());
  return payload;
}

std::expected<PairingOutcome, std::string> run_pairing_exchange(
    net::FdStream stream, std::string_view code, const crypto::Identity& identity,
    std::string_view display_name, const std::function<void()>& on_ready,
    const std::function<bool(const std::string& phrase)>& confirm) {
  auto outcome = exchange(stream, code, identity, display_name, on_ready, confirm);
  // The stream is closed on every path, success or failure, before the outcome is returned.
  stream.close();
  return outcome;
}

}  // namespace yarvo::core::pairing
