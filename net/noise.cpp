/*
 * Implements the XK handshake and the ChaCha20-Poly1305 cipher states over byte buffers.
 * HandshakeState::create seeds the hash h_ and the chaining key ck_ from the protocol name, the
 * prologue and the responder's static key. write_message and read_message then walk the current
 * message's tokens in order: E and S tokens feed h_ through mix_hash, and DH tokens feed ck_ and
 * the handshake CipherState through mix_dh and mix_key. Payloads and the initiator's static key
 * pass through encrypt_and_hash and decrypt_and_hash, which bind every ciphertext to the running
 * h_ as associated data. Once next_ passes the last message, into_transport splits ck_ into one
 * CipherState per direction.
 */
#include "net/noise.h"

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sodium.h>

#include <climits>
#include <cstring>

namespace yarvo::net::noise {

// Detail text is shown only for UnsupportedProtocol, which carries the refused name, and for
// Crypto, which names the primitive that failed. Every other kind has a fixed text, which tests
// compare verbatim, such as "message too short".
std::string NoiseError::message() const {
  switch (kind_) {
    case Kind::UnsupportedProtocol:
      return fmt::format("unsupported protocol name \"{}\"", detail_);
    case Kind::MissingKey:
      return "a key that the handshake pattern needs is missing";
    case Kind::OutOfTurn:
      return "handshake message out of turn";
    case Kind::MessageTooShort:
      return "message too short";
    case Kind::BufferTooSmall:
      return "message buffer too small";
    case Kind::Decrypt:
      return "decryption failed";
    case Kind::InvalidPublicKey:
      return "Diffie-Hellman with an invalid public key";
    case Kind::NonceExhausted:
      return "nonce exhausted";
    case Kind::HandshakeIncomplete:
      return "handshake not finished";
    case Kind::NoKey:
      return "cipher state has no key";
    case Kind::Crypto:
      return fmt::format("cryptographic library failure: {}", detail_);
  }
  // Reached only for a kind_ value outside the enumerators, since each named case returns.
  return "unknown noise error";
}

// Delegates to libsodium's sodium_memzero, whose writes the optimiser may not remove;
// SecretArray's destructor depends on this.
void secure_wipe(void* p, std::size_t n) { sodium_memzero(p, n); }

namespace {

using Bytes = std::span<const std::uint8_t>;

// The digest is fetched on the first call and kept for the rest of the process. A failed fetch
// leaves nullptr, which hash2 turns into a Crypto error.
const EVP_MD* blake2s() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
  return md;
}

// Uses the same once-only fetch as blake2s(). A nullptr result makes hmac2 skip creating a context
// and fail with Crypto.
EVP_MAC* hmac() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}

// HASH(a || b)
std::expected<void, NoiseError> hash2(Bytes a, Bytes b, std::span<std::uint8_t, kHashLen> out) {
  const EVP_MD* md = blake2s();
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned int len = 0;
  if (md == nullptr || !ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), a.data(), a.size()) != 1 ||
      EVP_DigestUpdate(ctx.get(), b.data(), b.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1 || len != kHashLen) {
    return std::unexpected(NoiseError::crypto("BLAKE2s"));
  }
  return {};
}

// HMAC-HASH(key, a || b)
std::expected<void, NoiseError> hmac2(Bytes key, Bytes a, Bytes b,
                                      std::span<std::uint8_t, kHashLen> out) {
  EVP_MAC* mac = hmac();
  std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx(
      mac ? EVP_MAC_CTX_new(mac) : nullptr, EVP_MAC_CTX_free);
  // The HMAC's inner hash is chosen by name through an OSSL_PARAM list. The array is non-const
  // because the parameter constructor takes char*, and a length of 0 lets OpenSSL take the
  // string's own length.
  char digest[] = "BLAKE2S-256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  std::size_t len = 0;
  // Either part may be empty: hkdf passes b empty for the extract step and a empty for the first
  // expand step. In both cases the HMAC covers only the non-empty part.
  if (!ctx || EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1 ||
      EVP_MAC_update(ctx.get(), a.data(), a.size()) != 1 ||
      EVP_MAC_update(ctx.get(), b.data(), b.size()) != 1 ||
      EVP_MAC_final(ctx.get(), out.data(), &len, out.size()) != 1 || len != kHashLen) {
    return std::unexpected(NoiseError::crypto("HMAC-BLAKE2s"));
  }
  return {};
}

// HKDF(chaining_key, input_key_material, 2 or 3); `out3` may be null.
std::expected<void, NoiseError> hkdf(Bytes chaining_key, Bytes ikm, SecretArray<kHashLen>& out1,
                                     SecretArray<kHashLen>& out2, SecretArray<kHashLen>* out3) {
  // temp_key is the extracted key and is wiped when hkdf returns. Each output chains on the one
  // before: out1 = HMAC(temp_key, 0x01), out2 = HMAC(temp_key, out1 || 0x02), out3 =
  // HMAC(temp_key, out2 || 0x03).
  SecretArray<kHashLen> temp_key;
  const std::uint8_t one = 1, two = 2, three = 3;
  if (auto r = hmac2(chaining_key, ikm, {}, temp_key.span()); !r) return r;
  if (auto r = hmac2(temp_key.span(), {}, Bytes(&one, 1), out1.span()); !r) return r;
  if (auto r = hmac2(temp_key.span(), out1.span(), Bytes(&two, 1), out2.span()); !r) return r;
  // mix_key and into_transport both pass nullptr, so in this file only two outputs are ever
  // produced.
  if (out3 != nullptr) {
    if (auto r = hmac2(temp_key.span(), out2.span(), Bytes(&three, 1), out3->span()); !r) return r;
  }
  return {};
}

std::expected<void, NoiseError> dh(const Key& private_key, const PublicKey& public_key,
                                   Key& shared) {
  // libsodium returns nonzero when the shared result is all zero, as it is for a low-order public
  // key such as 32 zero bytes. That case becomes InvalidPublicKey instead of a zero secret mixed
  // into the chaining key.
  if (crypto_scalarmult_curve25519(shared.data(), private_key.data(), public_key.data()) != 0) {
    return std::unexpected(NoiseError(NoiseError::Kind::InvalidPublicKey));
  }
  return {};
}

// The "<- s" pre-message is marked by initiator_knows_responder_static. The three messages are ->
// e, es; <- e, ee; -> s, se, so from_initiator runs true, false, true.
HandshakePattern xk_pattern() {
  return {.name = "XK",
          .initiator_knows_responder_static = true,
          .messages = {{true, {Token::E, Token::ES}},
                       {false, {Token::E, Token::EE}},
                       {true, {Token::S, Token::SE}}}};
}

}  // namespace

PublicKey x25519_public_key(std::span<const std::uint8_t, kKeyLen> private_key) {
  PublicKey pub{};
  // Cannot fail for a clamped scalar and the base point.
  if (crypto_scalarmult_curve25519_base(pub.data(), private_key.data()) != 0) pub.fill(0);
  return pub;
}

// Ties the sizes used for buffer checks in this file to the AEAD wrapper, so a mismatch fails to
// compile.
static_assert(kKeyLen == base::ChaCha20Poly1305::kKeyBytes);
static_assert(kTagLen == base::ChaCha20Poly1305::kTagBytes);

// Setting a key restarts the nonce at 0. A refused key returns Crypto and leaves n_ as it was.
std::expected<void, NoiseError> CipherState::initialize_key(
    std::span<const std::uint8_t, kKeyLen> key) {
  if (!aead_.set_key(key)) {
    return std::unexpected(NoiseError::crypto("ChaCha20-Poly1305 key set-up"));
  }
  n_ = 0;
  return {};
}

namespace {

// Bytes 0 to 3 stay zero and bytes 4 to 11 hold n, least significant byte first. For n = 0x0102,
// iv[4] = 0x02, iv[5] = 0x01 and every other byte is 0.
base::ChaCha20Poly1305::Nonce chacha_nonce(std::uint64_t n) {
  base::ChaCha20Poly1305::Nonce iv{};
  for (int i = 0; i < 8; ++i) iv[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
  return iv;
}

}  // namespace

std::expected<std::size_t, NoiseError> CipherState::encrypt_with_ad(Bytes ad, Bytes plaintext,
                                                                    std::span<std::uint8_t> out) {
  // Before the first mix_key the handshake cipher has no key, so the plaintext is copied through
  // without a tag. memmove is used because out may overlap the plaintext.
  if (!has_key()) {
    if (out.size() < plaintext.size()) return std::unexpected(NoiseError::Kind::BufferTooSmall);
    std::memmove(out.data(), plaintext.data(), plaintext.size());
    return plaintext.size();
  }
  // Nonce UINT64_MAX is never used to encrypt, so one key seals at most 2^64 - 1 messages.
  if (n_ == UINT64_MAX) return std::unexpected(NoiseError::Kind::NonceExhausted);
  // A 3-byte plaintext needs at least 3 + 16 = 19 bytes of out.
  if (out.size() < plaintext.size() + kTagLen) {
    return std::unexpected(NoiseError::Kind::BufferTooSmall);
  }
  // Lengths above INT_MAX are refused with BufferTooSmall before they reach the AEAD.
  if (plaintext.size() > INT_MAX || ad.size() > INT_MAX) {
    return std::unexpected(NoiseError::Kind::BufferTooSmall);
  }
  if (!aead_.seal(chacha_nonce(n_), ad, plaintext, out)) {
    return std::unexpected(NoiseError::crypto("ChaCha20-Poly1305 encryption"));
  }
  // The nonce moves only after a successful seal, so a failed call leaves n_ unchanged.
  ++n_;
  return plaintext.size() + kTagLen;
}

std::expected<std::size_t, NoiseError> CipherState::decrypt_with_ad(Bytes ad, Bytes ciphertext,
                                                                    std::span<std::uint8_t> out) {
  // Without a key, decryption is the same pass-through copy as in encrypt_with_ad, and no tag is
  // expected.
  if (!has_key()) {
    if (out.size() < ciphertext.size()) return std::unexpected(NoiseError::Kind::BufferTooSmall);
    std::memmove(out.data(), ciphertext.data(), ciphertext.size());
    return ciphertext.size();
  }
  if (n_ == UINT64_MAX) return std::unexpected(NoiseError::Kind::NonceExhausted);
  // Fewer bytes than the 16-byte tag are refused before the AEAD is called. Exactly 16 bytes
  // decrypts to an empty plaintext.
  if (ciphertext.size() < kTagLen) return std::unexpected(NoiseError::Kind::MessageTooShort);
  const std::size_t plain_len = ciphertext.size() - kTagLen;
  if (out.size() < plain_len) return std::unexpected(NoiseError::Kind::BufferTooSmall);
  if (ciphertext.size() > INT_MAX || ad.size() > INT_MAX) {
    return std::unexpected(NoiseError::Kind::BufferTooSmall);
  }
  // Plaintext that fails authentication is wiped before it could be handed out.
  if (auto r = aead_.open(chacha_nonce(n_), ad, ciphertext, out); !r) {
    if (r.error() == base::AeadError::kNotAuthentic) {
      return std::unexpected(NoiseError::Kind::Decrypt);
    }
    return std::unexpected(NoiseError::crypto("ChaCha20-Poly1305 decryption"));
  }
  // Moving the nonce only on success keeps n_ in step with the sender after a refused message. A
  // replay of an accepted message is then checked against the next nonce and fails.
  ++n_;
  return plain_len;
}

// Accepts only an exact string match, which maps to the XK pattern. Any other name, the empty
// string included, gives UnsupportedProtocol carrying that name.
std::expected<Protocol, NoiseError> parse_protocol_name(std::string_view name) {
  if (name != kProtocolName) return std::unexpected(NoiseError::unsupported_protocol(name));
  return Protocol{.name = std::string(name), .pattern = xk_pattern()};
}

std::expected<HandshakeState, NoiseError> HandshakeState::create(const Protocol& protocol,
                                                                 Role role, Bytes prologue,
                                                                 const HandshakeKeys& keys) {
  // Initialises libsodium before randombytes_buf or the X25519 calls run; a negative result stops
  // creation.
  if (sodium_init() < 0) return std::unexpected(NoiseError::crypto("libsodium initialisation"));
  HandshakeState hs;
  hs.pattern_ = protocol.pattern;
  hs.initiator_ = role == Role::Initiator;
  // The static private key is copied into wiped memory, so the caller's span need not outlive the
  // state.
  hs.s_ = Key(keys.local_static_private);
  hs.s_pub_ = x25519_public_key(keys.local_static_private);
  // fixed_e_ holds a key only when the caller supplies one; write_message then reuses it for the E
  // token instead of drawing random bytes.
  if (keys.fixed_ephemeral_private) hs.fixed_e_.emplace(*keys.fixed_ephemeral_private);

  // InitializeSymmetric: a name longer than HASHLEN is hashed, a shorter one zero-padded.
  const Bytes name_bytes(reinterpret_cast<const std::uint8_t*>(protocol.name.data()),
                         protocol.name.size());
  // The accepted name is 33 bytes, one more than kHashLen, so it takes the hashing branch. A name
  // of 32 bytes or fewer is copied into h_, whose remaining bytes are zero from its initialiser.
  if (name_bytes.size() <= kHashLen) {
    std::memcpy(hs.h_.data(), name_bytes.data(), name_bytes.size());
  } else if (auto r = hash2(name_bytes, {}, hs.h_); !r) {
    return std::unexpected(r.error());
  }
  // ck_ starts equal to h_; the prologue is then mixed into h_ alone.
  std::memcpy(hs.ck_.data(), hs.h_.data(), kHashLen);
  if (auto r = hs.mix_hash(prologue); !r) return std::unexpected(r.error());

  if (hs.initiator_) {
    // Only the initiator may know the remote static key in advance.
    hs.rs_ = keys.remote_static_public;
  }
  // Both sides hash the responder's static public key: the initiator its pinned copy, the
  // responder its own s_pub_. Any remote_static_public given to a responder is ignored.
  if (hs.pattern_.initiator_knows_responder_static) {
    if (hs.initiator_ && !hs.rs_) return std::unexpected(NoiseError::Kind::MissingKey);
    if (auto r = hs.mix_hash(hs.initiator_ ? *hs.rs_ : hs.s_pub_); !r) {
      return std::unexpected(r.error());
    }
  }
  return hs;
}

// h_ is both input and output; hash2 reads all of it before the digest is written back.
std::expected<void, NoiseError> HandshakeState::mix_hash(Bytes data) { return hash2(h_, data, h_); }

// ck_ is replaced by the first HKDF output, and the second keys the handshake cipher and resets
// its nonce to 0. Both temporaries are wiped on return.
std::expected<void, NoiseError> HandshakeState::mix_key(Bytes input_key_material) {
  SecretArray<kHashLen> ck, temp_k;
  if (auto r = hkdf(ck_.span(), input_key_material, ck, temp_k, nullptr); !r) return r;
  ck_ = ck;
  return cipher_.initialize_key(temp_k.span());
}

std::expected<void, NoiseError> HandshakeState::mix_dh(Token token) {
  // The keys a DH token uses depend on the role: ES pairs the initiator's e with the responder's
  // s, and SE pairs the initiator's s with the responder's e. For example, the initiator on ES
  // uses e_ and rs_, while the responder on ES uses s_ and re_. EE uses both ephemerals and SS
  // both statics.
  const bool local_e = token == Token::EE || (token == Token::ES && initiator_) ||
                       (token == Token::SE && !initiator_);
  const bool remote_e = token == Token::EE || (token == Token::ES && !initiator_) ||
                        (token == Token::SE && initiator_);
  const Key& local = local_e ? e_ : s_;
  const std::optional<PublicKey>& remote = remote_e ? re_ : rs_;
  // An ephemeral not yet generated, or a remote key not yet known, gives MissingKey instead of a
  // DH over unset bytes.
  if ((local_e && !has_e_) || !remote) return std::unexpected(NoiseError::Kind::MissingKey);
  Key shared;
  if (auto r = dh(local, *remote, shared); !r) return r;
  return mix_key(shared.span());
}

std::expected<std::size_t, NoiseError> HandshakeState::encrypt_and_hash(
    Bytes plaintext, std::span<std::uint8_t> out) {
  // The current h_ is the associated data. The bytes actually written, ciphertext with tag or
  // plaintext when there is no key, are then hashed, so later messages depend on this one.
  auto n = cipher_.encrypt_with_ad(h_, plaintext, out);
  if (!n) return n;
  if (auto r = mix_hash(out.first(*n)); !r) return std::unexpected(r.error());
  return n;
}

std::expected<std::size_t, NoiseError> HandshakeState::decrypt_and_hash(
    Bytes ciphertext, std::span<std::uint8_t> out) {
  // The ad must be the hash from before the ciphertext is mixed in, matching what the writer used.
  // h_ is updated even when decryption then fails.
  const Hash ad = h_;
  if (auto r = mix_hash(ciphertext); !r) return std::unexpected(r.error());
  return cipher_.decrypt_with_ad(ad, ciphertext, out);
}

std::expected<std::size_t, NoiseError> HandshakeState::write_message(Bytes payload,
                                                                     std::span<std::uint8_t> out) {
  // A finished handshake, or a message due from the other side, gives OutOfTurn before any state
  // changes.
  if (is_finished() || pattern_.messages[next_].from_initiator != initiator_) {
    return std::unexpected(NoiseError::Kind::OutOfTurn);
  }
  std::size_t pos = 0;
  for (Token token : pattern_.messages[next_].tokens) {
    switch (token) {
      case Token::E: {
        // pos never exceeds out.size(), so this subtraction cannot wrap.
        if (out.size() - pos < kKeyLen) return std::unexpected(NoiseError::Kind::BufferTooSmall);
        if (fixed_e_) {
          e_ = *fixed_e_;
        } else {
          randombytes_buf(e_.data(), kKeyLen);
        }
        has_e_ = true;
        e_pub_ = x25519_public_key(e_.span());
        std::memcpy(out.data() + pos, e_pub_.data(), kKeyLen);
        pos += kKeyLen;
        if (auto r = mix_hash(e_pub_); !r) return std::unexpected(r.error());
        break;
      }
      case Token::S: {
        // In XK this is message 3, where a key is set, so the static key takes 32 + 16 = 48 bytes.
        auto n = encrypt_and_hash(s_pub_, out.subspan(pos));
        if (!n) return n;
        pos += *n;
        break;
      }
      default:
        if (auto r = mix_dh(token); !r) return std::unexpected(r.error());
    }
  }
  // With a key set, even an empty payload adds a 16-byte tag. With empty payloads XK's messages
  // are therefore 48, 48 and 64 bytes.
  auto n = encrypt_and_hash(payload, out.subspan(pos));
  if (!n) return n;
  ++next_;
  return pos + *n;
}

std::expected<std::size_t, NoiseError> HandshakeState::read_message(
    Bytes message, std::span<std::uint8_t> payload_out) {
  if (is_finished() || pattern_.messages[next_].from_initiator == initiator_) {
    return std::unexpected(NoiseError::Kind::OutOfTurn);
  }
  std::size_t pos = 0;
  for (Token token : pattern_.messages[next_].tokens) {
    switch (token) {
      case Token::E: {
        // Each read is checked against the remaining bytes; a 15-byte first message fails here.
        if (message.size() - pos < kKeyLen) {
          return std::unexpected(NoiseError::Kind::MessageTooShort);
        }
        PublicKey re;
        std::memcpy(re.data(), message.data() + pos, kKeyLen);
        // The received key is stored unchecked; an invalid point shows up when mix_dh calls dh.
        re_ = re;
        pos += kKeyLen;
        if (auto r = mix_hash(re); !r) return std::unexpected(r.error());
        break;
      }
      case Token::S: {
        // The encrypted static key is 48 bytes when a key is set and 32 without one.
        const std::size_t len = kKeyLen + (cipher_.has_key() ? kTagLen : 0);
        if (message.size() - pos < len) return std::unexpected(NoiseError::Kind::MessageTooShort);
        PublicKey rs;
        // The decrypted key lands in rs, a fixed 32-byte buffer, and reaches rs_ only after its
        // tag checks.
        auto n = decrypt_and_hash(message.subspan(pos, len), rs);
        if (!n) return n;
        rs_ = rs;
        pos += len;
        break;
      }
      default:
        if (auto r = mix_dh(token); !r) return std::unexpected(r.error());
    }
  }
  // Whatever follows the tokens is the payload. With a key set, fewer than 16 remaining bytes fail
  // as MessageTooShort.
  auto n = decrypt_and_hash(message.subspan(pos), payload_out);
  if (!n) return n;
  ++next_;
  return n;
}

// Rvalue-qualified, so the handshake must be moved away to split it. k1 and k2 come from HKDF(ck_,
// empty); the initiator sends with c1 and receives with c2, and the responder does the reverse.
std::expected<TransportState, NoiseError> HandshakeState::into_transport() && {
  if (!is_finished()) return std::unexpected(NoiseError::Kind::HandshakeIncomplete);
  SecretArray<kHashLen> k1, k2;
  if (auto r = hkdf(ck_.span(), {}, k1, k2, nullptr); !r) return std::unexpected(r.error());
  CipherState c1, c2;
  if (auto r = c1.initialize_key(k1.span()); !r) return std::unexpected(r.error());
  if (auto r = c2.initialize_key(k2.span()); !r) return std::unexpected(r.error());
  if (initiator_) return TransportState(std::move(c1), std::move(c2));
  return TransportState(std::move(c2), std::move(c1));
}

}  // namespace yarvo::net::noise
