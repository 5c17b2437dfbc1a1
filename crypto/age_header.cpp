// Writing and reading the age header: recipient stanzas, the header MAC and the nonce.
#include "crypto/age_header.h"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "base/sodium.h"
#include "crypto/hkdf.h"

namespace yarvo::crypto::age {
namespace {

// The first header line must equal this exactly. kVersionPrefix and kArmorBegin only choose a more
// specific error for lines that do not.
constexpr std::string_view kVersionLine = "age-encryption.org/v1";
constexpr std::string_view kVersionPrefix = "age-encryption.org/";
constexpr std::string_view kArmorBegin = "-----BEGIN AGE ENCRYPTED FILE-----";
// The X25519 label is given to hkdf_sha256 when the wrap key is derived. The scrypt label is
// prefixed to the stanza salt.
constexpr std::string_view kX25519Label = "age-encryption.org/v1/X25519";
constexpr std::string_view kScryptLabel = "age-encryption.org/v1/scrypt";
constexpr size_t kFileKeySize = 16;
constexpr size_t kNonceSize = 16;
// A stanza body holds the 16-byte file key sealed with its tag, 32 bytes in all.
constexpr size_t kWrappedKeySize = kFileKeySize + kTagSize;
// Stanza bodies are written in lines of this many Base64 characters, and a shorter line ends a
// body.
constexpr size_t kBodyColumns = 64;

AgeError header_error(std::string detail) {
  return AgeError(AgeError::Kind::kHeader, std::move(detail));
}

// sodium_base64_ENCODED_LEN counts a terminating NUL, which is trimmed by resizing to strlen.
std::string b64_encode(std::span<const uint8_t> bytes) {
  const int variant = sodium_base64_VARIANT_ORIGINAL_NO_PADDING;
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), variant);
  out.resize(std::strlen(out.c_str()));
  return out;
}

// Canonical unpadded Base64 only.
std::optional<std::vector<uint8_t>> b64_decode(std::string_view text) {
  // Three bytes per four characters, plus one spare byte. Empty text decodes to an empty vector
  // without calling libsodium. No characters are ignored, so any stray character fails the decode.
  std::vector<uint8_t> out(text.size() * 3 / 4 + 1);
  size_t len = 0;
  if (!text.empty() &&
      sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL_NO_PADDING) != 0) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

// Checked on every body line before decoding, so padding '=' and whitespace are refused early.
bool is_base64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// ChaCha20-Poly1305 (IETF) with an all-zero nonce, as stanza bodies use it.
std::vector<uint8_t> wrap_file_key(std::span<const uint8_t> key,
                                   std::span<const uint8_t> file_key) {
  // The nonce is all zeros and there is no associated data. Each wrap key is derived from fresh
  // random material: the ephemeral scalar for X25519, or the salt for scrypt.
  static constexpr uint8_t kZeroNonce[12] = {};
  std::vector<uint8_t> body(file_key.size() + kTagSize);
  unsigned long long len = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(body.data(), &len, file_key.data(), file_key.size(),
                                            nullptr, 0, nullptr, kZeroNonce, key.data());
  return body;
}

std::optional<SecretBytes> unwrap_file_key(std::span<const uint8_t> key,
                                           std::span<const uint8_t> body) {
  static constexpr uint8_t kZeroNonce[12] = {};
  SecretBytes file_key(kFileKeySize);
  unsigned long long len = 0;
  // The body length is checked first, so the fixed 16-byte file_key always fits. A failed tag
  // check returns nullopt, meaning this key does not open the stanza.
  if (body.size() != kWrappedKeySize || crypto_aead_chacha20poly1305_ietf_decrypt(
                                            file_key.data(), &len, nullptr, body.data(),
                                            body.size(), nullptr, 0, kZeroNonce, key.data()) != 0) {
    return std::nullopt;
  }
  return file_key;
}

std::optional<SecretBytes> scrypt_key(std::span<const uint8_t> passphrase,
                                      std::span<const uint8_t> salt, int work_factor) {
  // The salt is the label followed by the 16 stanza bytes. N is 2^work_factor, with r = 8 and p =
  // 1, and the result is a 32-byte key. Work factor 18 gives N = 262144.
  std::vector<uint8_t> full_salt(kScryptLabel.begin(), kScryptLabel.end());
  full_salt.insert(full_salt.end(), salt.begin(), salt.end());
  SecretBytes key(32);
  if (crypto_pwhash_scryptsalsa208sha256_ll(passphrase.data(), passphrase.size(), full_salt.data(),
                                            full_salt.size(), uint64_t{1} << work_factor, 8, 1,
                                            key.data(), key.size()) != 0) {
    return std::nullopt;
  }
  return key;
}

struct Stanza {
  // The words after "->", where the first names the stanza type. body holds decoded bytes.
  std::vector<std::string> args;
  std::vector<uint8_t> body;
};

void append_stanza(std::string& header, const Stanza& s) {
  header += "->";
  for (const auto& a : s.args) {
    header += ' ';
    header += a;
  }
  header += '\n';
  std::string body = b64_encode(s.body);
  // Every body ends with a line shorter than 64 characters, possibly empty, which marks its end. A
  // 43-character body takes one line, while a 64-character body takes a full line and then an
  // empty one.
  for (size_t at = 0;; at += kBodyColumns) {
    size_t n = std::min(kBodyColumns, body.size() - at);
    header.append(body, at, n);
    header += '\n';
    if (n < kBodyColumns) break;
  }
}

std::array<uint8_t, 32> header_mac(std::span<const uint8_t> file_key, std::string_view text) {
  // The HMAC key is derived from the file key with the string "header". The HMAC state is wiped
  // after use.
  SecretBytes mac_key = hkdf_sha256({}, file_key, bytes_of("header"), 32);
  std::array<uint8_t, 32> mac;
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, mac_key.data(), mac_key.size());
  crypto_auth_hmacsha256_update(&st, reinterpret_cast<const uint8_t*>(text.data()), text.size());
  crypto_auth_hmacsha256_final(&st, mac.data());
  sodium_memzero(&st, sizeof st);
  return mac;
}

// The stanza for one recipient, or an error for a recipient that cannot be used.
std::expected<Stanza, AgeError> make_stanza(const Recipient& recipient,
                                            std::span<const uint8_t> file_key) {
  if (const auto* r = std::get_if<X25519Recipient>(&recipient)) {
    // A fresh ephemeral scalar gives the public share written in the stanza and a shared secret
    // with the recipient. A non-zero return from scalarmult means an all-zero shared secret, so
    // that recipient is refused.
    SecretBytes ephemeral(32);
    randombytes_buf(ephemeral.data(), ephemeral.size());
    std::array<uint8_t, 32> share;
    crypto_scalarmult_curve25519_base(share.data(), ephemeral.data());
    SecretBytes shared(32);
    if (crypto_scalarmult_curve25519(shared.data(), ephemeral.data(), r->bytes().data()) != 0) {
      return std::unexpected(
          AgeError(AgeError::Kind::kInvalidKey, "X25519 recipient is a low-order point"));
    }
    // The HKDF salt is the share followed by the recipient key. unwrap rebuilds the same salt from
    // the share and the identity's own public key.
    std::vector<uint8_t> salt(share.begin(), share.end());
    salt.insert(salt.end(), r->bytes().begin(), r->bytes().end());
    SecretBytes wrap_key = hkdf_sha256(salt, shared.span(), bytes_of(kX25519Label), 32);
    return Stanza{{"X25519", b64_encode(share)}, wrap_file_key(wrap_key.span(), file_key)};
  }
  const auto& s = std::get<ScryptRecipient>(recipient);
  // Work factors outside 1 to 22 are refused before scrypt runs.
  if (s.work_factor < 1 || s.work_factor > kMaxScryptWorkFactor) {
    return std::unexpected(
        AgeError(AgeError::Kind::kInvalidKey,
                 fmt::format("scrypt work factor out of range: {}", s.work_factor)));
  }
  std::array<uint8_t, 16> salt;
  randombytes_buf(salt.data(), salt.size());
  auto key = scrypt_key(s.passphrase.span(), salt, s.work_factor);
  if (!key) return std::unexpected(AgeError(AgeError::Kind::kInternal, "scrypt failed"));
  return Stanza{{"scrypt", b64_encode(salt), std::to_string(s.work_factor)},
                wrap_file_key(key->span(), file_key)};
}

}  // namespace

std::expected<HeaderOut, AgeError> write_header(const Recipient& recipient) {
  base::ensure_sodium_ready();
  SecretBytes file_key(kFileKeySize);
  randombytes_buf(file_key.data(), file_key.size());
  auto stanza = make_stanza(recipient, file_key.span());
  if (!stanza) return std::unexpected(stanza.error());
  HeaderOut out;
  // The MAC covers the text up to and including "---", so it is computed before the space and the
  // Base64 MAC are appended.
  out.text = std::string(kVersionLine) + "\n";
  append_stanza(out.text, *stanza);
  out.text += "---";
  auto mac = header_mac(file_key.span(), out.text);
  out.text += ' ';
  out.text += b64_encode(mac);
  out.text += '\n';
  std::array<uint8_t, kNonceSize> nonce;
  randombytes_buf(nonce.data(), nonce.size());
  // The 16 random nonce bytes follow the final newline raw. The payload key comes from the file
  // key, this nonce and "payload", exactly as open_header derives it.
  out.text.append(reinterpret_cast<const char*>(nonce.data()), nonce.size());
  out.payload_key = hkdf_sha256(nonce, file_key.span(), bytes_of("payload"), 32);
  return out;
}

namespace {

struct ParsedHeader {
  std::vector<Stanza> stanzas;
  std::string mac_input;  // the header through "---"
  std::array<uint8_t, 32> mac;
  std::array<uint8_t, kNonceSize> nonce;
  std::vector<uint8_t> ahead;  // payload bytes already read from the source
};

// Buffers the source in 4096-byte reads. pos_ marks how far the header has been consumed, so
// consumed() is the exact text seen so far and rest() holds the bytes read past it.
class HeaderReader {
 public:
  explicit HeaderReader(Source& source) : source_(source) {}

  // The next line without its line feed, appended to the MAC input.
  std::expected<std::string_view, AgeError> line() {
    // Only '\n' ends a line. While more data is fetched, pos_ moves to the end so the next search
    // does not rescan, and start keeps the line's beginning. The returned view points into buf_
    // and becomes invalid once a later call grows it.
    size_t start = pos_;
    for (;;) {
      auto nl = buf_.find('\n', pos_);
      if (nl != std::string::npos) {
        pos_ = nl + 1;
        return std::string_view(buf_).substr(start, nl - start);
      }
      pos_ = buf_.size();
      auto more = fill();
      if (!more) return std::unexpected(more.error());
      if (*more == 0) return std::unexpected(header_error("unexpected end of header"));
    }
  }

  // Reads the raw nonce after the last header line. If input ends first, that is a header error.
  std::expected<void, AgeError> read_exact(std::span<uint8_t> out) {
    while (buf_.size() - pos_ < out.size()) {
      auto more = fill();
      if (!more) return std::unexpected(more.error());
      if (*more == 0) return std::unexpected(header_error("file is too short for its nonce"));
    }
    std::memcpy(out.data(), buf_.data() + pos_, out.size());
    pos_ += out.size();
    return {};
  }

  std::string_view consumed() const { return std::string_view(buf_).substr(0, pos_); }
  std::vector<uint8_t> rest() const {
    return {buf_.begin() + static_cast<ptrdiff_t>(pos_), buf_.end()};
  }

 private:
  std::expected<size_t, AgeError> fill() {
    // Growth stops at kMaxHeaderSize, so a header with no end fails after about 1 MiB. buf_ grows
    // by 4096 and is cut back to the bytes actually read, even on error.
    if (buf_.size() >= kMaxHeaderSize) return std::unexpected(header_error("header is too long"));
    size_t old = buf_.size();
    buf_.resize(old + 4096);
    auto n = source_(std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf_.data()) + old, 4096));
    buf_.resize(old + (n ? *n : 0));
    if (!n) return std::unexpected(n.error());
    return *n;
  }

  Source& source_;
  std::string buf_;
  size_t pos_ = 0;
};

bool valid_argument(std::string_view a) {
  // An empty argument comes from two spaces in a row or from a trailing space.
  if (a.empty()) return false;
  return std::all_of(a.begin(), a.end(), [](char c) { return c >= 0x21 && c <= 0x7e; });
}

std::expected<ParsedHeader, AgeError> read_header(Source& source) {
  HeaderReader reader(source);
  auto version = reader.line();
  if (!version) return std::unexpected(version.error());
  if (*version != kVersionLine) {
    // The armor and version-prefix checks apply only after the exact match has failed.
    if (version->starts_with(kArmorBegin)) {
      return std::unexpected(header_error("armored age files are not supported"));
    }
    if (version->starts_with(kVersionPrefix)) {
      return std::unexpected(header_error("unsupported version"));
    }
    return std::unexpected(header_error("not an age file"));
  }
  ParsedHeader out;
  auto line = reader.line();
  for (;;) {
    if (!line) return std::unexpected(line.error());
    // A line starting with "---" ends the stanzas. It is the MAC line and is checked after the
    // loop.
    if (line->starts_with("---")) break;
    if (!line->starts_with("->")) return std::unexpected(header_error("malformed stanza opening"));
    std::string_view rest = line->substr(2);
    Stanza stanza;
    while (!rest.empty()) {
      // Each argument must follow exactly one space. For example, "-> X25519 abc" yields the args
      // X25519 and abc.
      if (rest[0] != ' ') return std::unexpected(header_error("malformed stanza opening"));
      rest.remove_prefix(1);
      size_t end = rest.find(' ');
      std::string_view arg = rest.substr(0, end);
      if (!valid_argument(arg)) return std::unexpected(header_error("malformed stanza argument"));
      stanza.args.emplace_back(arg);
      rest.remove_prefix(arg.size());
    }
    if (stanza.args.empty()) return std::unexpected(header_error("stanza has no arguments"));
    std::string body;
    for (;;) {
      auto b = reader.line();
      if (!b) return std::unexpected(b.error());
      // A line over 64 characters, or with any non-Base64 character, is refused. A line shorter
      // than 64, including an empty one, ends the body.
      if (b->size() > kBodyColumns || !std::all_of(b->begin(), b->end(), is_base64_char)) {
        return std::unexpected(header_error("malformed stanza body"));
      }
      body += *b;
      if (b->size() < kBodyColumns) break;
    }
    auto decoded = b64_decode(body);
    if (!decoded) return std::unexpected(header_error("stanza body is not canonical base64"));
    stanza.body = std::move(*decoded);
    out.stanzas.push_back(std::move(stanza));
    line = reader.line();
  }
  if (out.stanzas.empty()) return std::unexpected(header_error("header has no stanzas"));
  std::string_view mac_line = *line;
  // The MAC line is "---", a space and 43 Base64 characters (32 bytes unpadded), 47 characters in
  // all. Since it already starts with "---", only index 3 needs checking.
  if (mac_line.size() != 4 + 43 || mac_line[3] != ' ') {
    return std::unexpected(header_error("malformed MAC line"));
  }
  auto mac = b64_decode(mac_line.substr(4));
  if (!mac || mac->size() != 32) return std::unexpected(header_error("malformed MAC line"));
  std::copy(mac->begin(), mac->end(), out.mac.begin());
  std::string_view consumed = reader.consumed();
  // Drops the MAC line and its newline from what was consumed, then adds back the line's first
  // three characters, so the MAC input ends with "---".
  out.mac_input = std::string(consumed.substr(0, consumed.size() - mac_line.size() - 1 + 3));
  if (auto r = reader.read_exact(out.nonce); !r) return std::unexpected(r.error());
  // Bytes read past the nonce are handed on as the start of the payload.
  out.ahead = reader.rest();
  return out;
}

// Together with the two-digit limit in unwrap, this admits work factors from 1 to 99 before the
// range check.
bool is_decimal_without_leading_zero(std::string_view s) {
  if (s.empty() || s[0] < '1' || s[0] > '9') return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Tries one identity on one stanza: the file key, nothing (not ours) or a header error.
std::expected<std::optional<SecretBytes>, AgeError> unwrap(const Identity& identity,
                                                           const Stanza& s) {
  if (const auto* id = std::get_if<X25519Identity>(&identity)) {
    // A stanza of another type gives nullopt, so the search moves on. A malformed stanza of this
    // type is an error that ends the whole search.
    if (s.args[0] != "X25519") return std::nullopt;
    if (s.args.size() != 2) return std::unexpected(header_error("invalid X25519 stanza"));
    auto share = b64_decode(s.args[1]);
    if (!share || share->size() != 32) {
      return std::unexpected(header_error("invalid X25519 ephemeral share"));
    }
    if (s.body.size() != kWrappedKeySize) {
      return std::unexpected(header_error("invalid X25519 stanza body length"));
    }
    SecretBytes shared(32);
    if (crypto_scalarmult_curve25519(shared.data(), id->secret().data(), share->data()) != 0) {
      return std::unexpected(header_error("X25519 shared secret is zero"));
    }
    X25519Recipient own = id->recipient();
    std::vector<uint8_t> salt = *share;
    salt.insert(salt.end(), own.bytes().begin(), own.bytes().end());
    SecretBytes wrap_key = hkdf_sha256(salt, shared.span(), bytes_of(kX25519Label), 32);
    // A tag failure here is not an error: it means the stanza was sealed to a different key, and
    // nullopt lets the search continue.
    return unwrap_file_key(wrap_key.span(), s.body);
  }
  const auto& pw = std::get<ScryptIdentity>(identity);
  if (s.args[0] != "scrypt") return std::nullopt;
  if (s.args.size() != 3) return std::unexpected(header_error("invalid scrypt stanza"));
  auto salt = b64_decode(s.args[1]);
  if (!salt || salt->size() != 16) return std::unexpected(header_error("invalid scrypt salt"));
  if (!is_decimal_without_leading_zero(s.args[2]) || s.args[2].size() > 2) {
    return std::unexpected(header_error("invalid scrypt work factor"));
  }
  int work_factor = std::stoi(s.args[2]);
  // Both the caller's limit and kMaxScryptWorkFactor bound the cost before scrypt runs.
  if (work_factor > pw.max_work_factor || work_factor > kMaxScryptWorkFactor) {
    return std::unexpected(
        header_error(fmt::format("scrypt work factor too large: {}", work_factor)));
  }
  if (s.body.size() != kWrappedKeySize) {
    return std::unexpected(header_error("invalid scrypt stanza body length"));
  }
  auto key = scrypt_key(pw.passphrase.span(), *salt, work_factor);
  if (!key) return std::unexpected(AgeError(AgeError::Kind::kInternal, "scrypt failed"));
  // A wrong passphrase fails the tag check and gives nullopt, which open_header reports as
  // kNoMatch.
  return unwrap_file_key(key->span(), s.body);
}

}  // namespace

std::expected<Opened, AgeError> open_header(std::span<const Identity> identities, Source& source) {
  base::ensure_sodium_ready();
  auto header = read_header(source);
  if (!header) return std::unexpected(header.error());
  const auto& stanzas = header->stanzas;
  // A scrypt stanza next to other stanzas is refused, whatever identities are given.
  bool has_scrypt = std::any_of(stanzas.begin(), stanzas.end(),
                                [](const Stanza& s) { return s.args[0] == "scrypt"; });
  if (has_scrypt && stanzas.size() != 1) {
    return std::unexpected(header_error("a scrypt stanza must be the only stanza"));
  }
  std::optional<SecretBytes> file_key;
  // Each identity is tried on every stanza in order, and the first file key unwrapped wins.
  for (const auto& identity : identities) {
    for (const auto& stanza : stanzas) {
      auto r = unwrap(identity, stanza);
      if (!r) return std::unexpected(r.error());
      if (*r) {
        file_key = std::move(**r);
        break;
      }
    }
    if (file_key) break;
  }
  if (!file_key) {
    return std::unexpected(
        AgeError(AgeError::Kind::kNoMatch, "no identity matched any of the recipients"));
  }
  auto mac = header_mac(file_key->span(), header->mac_input);
  // crypto_verify_32 compares in constant time. Only after the MAC verifies is the payload key
  // derived, from the nonce and the file key as in write_header.
  if (crypto_verify_32(mac.data(), header->mac.data()) != 0) {
    return std::unexpected(AgeError(AgeError::Kind::kHeaderMac, "bad header MAC"));
  }
  return Opened{hkdf_sha256(header->nonce, file_key->span(), bytes_of("payload"), 32),
                std::move(header->ahead)};
}

}  // namespace yarvo::crypto::age
