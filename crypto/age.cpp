#include "crypto/age.h"

#include <errno.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "crypto/bech32.h"
#include "crypto/hkdf.h"
#include "crypto/sodium_ready.h"

namespace yarvo::crypto::age {
namespace {

constexpr std::string_view kVersionLine = "age-encryption.org/v1";
constexpr std::string_view kVersionPrefix = "age-encryption.org/";
constexpr std::string_view kArmorBegin = "-----BEGIN AGE ENCRYPTED FILE-----";
constexpr std::string_view kX25519Label = "age-encryption.org/v1/X25519";
constexpr std::string_view kScryptLabel = "age-encryption.org/v1/scrypt";
constexpr std::string_view kRecipientHrp = "age";
constexpr std::string_view kIdentityHrp = "age-secret-key-";
constexpr size_t kFileKeySize = 16;
constexpr size_t kNonceSize = 16;
constexpr size_t kTagSize = 16;
constexpr size_t kWrappedKeySize = kFileKeySize + kTagSize;
constexpr size_t kChunkCtSize = kChunkSize + kTagSize;
constexpr size_t kBodyColumns = 64;

AgeError header_error(std::string detail) {
  return AgeError(AgeError::Kind::kHeader, std::move(detail));
}
AgeError payload_error(std::string detail) {
  return AgeError(AgeError::Kind::kPayload, std::move(detail));
}

std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string b64_encode(std::span<const uint8_t> bytes) {
  const int variant = sodium_base64_VARIANT_ORIGINAL_NO_PADDING;
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), variant);
  out.resize(std::strlen(out.c_str()));
  return out;
}

// Canonical unpadded Base64 only.
std::optional<std::vector<uint8_t>> b64_decode(std::string_view text) {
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

bool is_base64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// ChaCha20-Poly1305 (IETF) with an all-zero nonce, as stanza bodies use it.
std::vector<uint8_t> wrap_file_key(std::span<const uint8_t> key,
                                   std::span<const uint8_t> file_key) {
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
  if (body.size() != kWrappedKeySize || crypto_aead_chacha20poly1305_ietf_decrypt(
                                            file_key.data(), &len, nullptr, body.data(),
                                            body.size(), nullptr, 0, kZeroNonce, key.data()) != 0) {
    return std::nullopt;
  }
  return file_key;
}

std::optional<SecretBytes> scrypt_key(std::span<const uint8_t> passphrase,
                                      std::span<const uint8_t> salt, int work_factor) {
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
  for (size_t at = 0;; at += kBodyColumns) {
    size_t n = std::min(kBodyColumns, body.size() - at);
    header.append(body, at, n);
    header += '\n';
    if (n < kBodyColumns) break;
  }
}

std::array<uint8_t, 32> header_mac(std::span<const uint8_t> file_key, std::string_view text) {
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
    SecretBytes ephemeral(32);
    randombytes_buf(ephemeral.data(), ephemeral.size());
    std::array<uint8_t, 32> share;
    crypto_scalarmult_curve25519_base(share.data(), ephemeral.data());
    SecretBytes shared(32);
    if (crypto_scalarmult_curve25519(shared.data(), ephemeral.data(), r->bytes().data()) != 0) {
      return std::unexpected(
          AgeError(AgeError::Kind::kInvalidKey, "X25519 recipient is a low-order point"));
    }
    std::vector<uint8_t> salt(share.begin(), share.end());
    salt.insert(salt.end(), r->bytes().begin(), r->bytes().end());
    SecretBytes wrap_key = hkdf_sha256(salt, shared.span(), bytes_of(kX25519Label), 32);
    return Stanza{{"X25519", b64_encode(share)}, wrap_file_key(wrap_key.span(), file_key)};
  }
  const auto& s = std::get<ScryptRecipient>(recipient);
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

struct HeaderOut {
  std::string text;  // header and nonce
  SecretBytes payload_key;
};

std::expected<HeaderOut, AgeError> write_header(const Recipient& recipient) {
  ensure_sodium_ready();
  SecretBytes file_key(kFileKeySize);
  randombytes_buf(file_key.data(), file_key.size());
  auto stanza = make_stanza(recipient, file_key.span());
  if (!stanza) return std::unexpected(stanza.error());
  HeaderOut out;
  out.text = std::string(kVersionLine) + "\n";
  append_stanza(out.text, *stanza);
  out.text += "---";
  auto mac = header_mac(file_key.span(), out.text);
  out.text += ' ';
  out.text += b64_encode(mac);
  out.text += '\n';
  std::array<uint8_t, kNonceSize> nonce;
  randombytes_buf(nonce.data(), nonce.size());
  out.text.append(reinterpret_cast<const char*>(nonce.data()), nonce.size());
  out.payload_key = hkdf_sha256(nonce, file_key.span(), bytes_of("payload"), 32);
  return out;
}

// ---- Header reading ----

struct ParsedHeader {
  std::vector<Stanza> stanzas;
  std::string mac_input;  // the header through "---"
  std::array<uint8_t, 32> mac;
  std::array<uint8_t, kNonceSize> nonce;
  std::vector<uint8_t> ahead;  // payload bytes already read from the source
};

class HeaderReader {
 public:
  explicit HeaderReader(Source& source) : source_(source) {}

  // The next line without its line feed, appended to the MAC input.
  std::expected<std::string_view, AgeError> line() {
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
  if (a.empty()) return false;
  return std::all_of(a.begin(), a.end(), [](char c) { return c >= 0x21 && c <= 0x7e; });
}

std::expected<ParsedHeader, AgeError> read_header(Source& source) {
  HeaderReader reader(source);
  auto version = reader.line();
  if (!version) return std::unexpected(version.error());
  if (*version != kVersionLine) {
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
    if (line->starts_with("---")) break;
    if (!line->starts_with("->")) return std::unexpected(header_error("malformed stanza opening"));
    std::string_view rest = line->substr(2);
    Stanza stanza;
    while (!rest.empty()) {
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
  if (mac_line.size() != 4 + 43 || mac_line[3] != ' ') {
    return std::unexpected(header_error("malformed MAC line"));
  }
  auto mac = b64_decode(mac_line.substr(4));
  if (!mac || mac->size() != 32) return std::unexpected(header_error("malformed MAC line"));
  std::copy(mac->begin(), mac->end(), out.mac.begin());
  std::string_view consumed = reader.consumed();
  out.mac_input = std::string(consumed.substr(0, consumed.size() - mac_line.size() - 1 + 3));
  if (auto r = reader.read_exact(out.nonce); !r) return std::unexpected(r.error());
  out.ahead = reader.rest();
  return out;
}

bool is_decimal_without_leading_zero(std::string_view s) {
  if (s.empty() || s[0] < '1' || s[0] > '9') return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Tries one identity on one stanza: the file key, nothing (not ours) or a header error.
std::expected<std::optional<SecretBytes>, AgeError> unwrap(const Identity& identity,
                                                           const Stanza& s) {
  if (const auto* id = std::get_if<X25519Identity>(&identity)) {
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
  if (work_factor > pw.max_work_factor || work_factor > kMaxScryptWorkFactor) {
    return std::unexpected(
        header_error(fmt::format("scrypt work factor too large: {}", work_factor)));
  }
  if (s.body.size() != kWrappedKeySize) {
    return std::unexpected(header_error("invalid scrypt stanza body length"));
  }
  auto key = scrypt_key(pw.passphrase.span(), *salt, work_factor);
  if (!key) return std::unexpected(AgeError(AgeError::Kind::kInternal, "scrypt failed"));
  return unwrap_file_key(key->span(), s.body);
}

struct Opened {
  SecretBytes payload_key;
  std::vector<uint8_t> ahead;
};

std::expected<Opened, AgeError> open_header(std::span<const Identity> identities, Source& source) {
  ensure_sodium_ready();
  auto header = read_header(source);
  if (!header) return std::unexpected(header.error());
  const auto& stanzas = header->stanzas;
  bool has_scrypt = std::any_of(stanzas.begin(), stanzas.end(),
                                [](const Stanza& s) { return s.args[0] == "scrypt"; });
  if (has_scrypt && stanzas.size() != 1) {
    return std::unexpected(header_error("a scrypt stanza must be the only stanza"));
  }
  std::optional<SecretBytes> file_key;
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
  if (crypto_verify_32(mac.data(), header->mac.data()) != 0) {
    return std::unexpected(AgeError(AgeError::Kind::kHeaderMac, "bad header MAC"));
  }
  return Opened{hkdf_sha256(header->nonce, file_key->span(), bytes_of("payload"), 32),
                std::move(header->ahead)};
}

size_t payload_size_for(size_t plaintext) {
  size_t chunks = plaintext == 0 ? 1 : (plaintext + kChunkSize - 1) / kChunkSize;
  return plaintext + chunks * kTagSize;
}

}  // namespace

// ---- Payload cipher: ChaCha20-Poly1305 with the STREAM nonce ----

class PayloadCipher {
 public:
  explicit PayloadCipher(const SecretBytes& key) {
    static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    ctx_ = EVP_CIPHER_CTX_new();
    if (cipher == nullptr || ctx_ == nullptr ||
        EVP_CipherInit_ex2(ctx_, cipher, key.data(), nullptr, -1, nullptr) != 1) {
      std::abort();
    }
  }
  ~PayloadCipher() { EVP_CIPHER_CTX_free(ctx_); }
  PayloadCipher(const PayloadCipher&) = delete;
  PayloadCipher& operator=(const PayloadCipher&) = delete;

  // out receives in.size() + 16 bytes.
  bool seal(uint64_t counter, bool last, std::span<const uint8_t> in, uint8_t* out) {
    auto nonce = stream_nonce(counter, last);
    int len = 0;
    if (EVP_CipherInit_ex2(ctx_, nullptr, nullptr, nonce.data(), 1, nullptr) != 1) return false;
    if (!in.empty() &&
        EVP_CipherUpdate(ctx_, out, &len, in.data(), static_cast<int>(in.size())) != 1) {
      return false;
    }
    if (EVP_CipherFinal_ex(ctx_, out + len, &len) != 1) return false;
    return EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, kTagSize, out + in.size()) == 1;
  }

  // in holds ciphertext and tag; out receives in.size() - 16 bytes.
  bool open(uint64_t counter, bool last, std::span<const uint8_t> in, uint8_t* out) {
    if (in.size() < kTagSize) return false;
    auto nonce = stream_nonce(counter, last);
    size_t n = in.size() - kTagSize;
    int len = 0;
    if (EVP_CipherInit_ex2(ctx_, nullptr, nullptr, nonce.data(), 0, nullptr) != 1) return false;
    if (EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, kTagSize,
                            const_cast<uint8_t*>(in.data() + n)) != 1) {
      return false;
    }
    if (n > 0 && EVP_CipherUpdate(ctx_, out, &len, in.data(), static_cast<int>(n)) != 1) {
      return false;
    }
    return EVP_CipherFinal_ex(ctx_, out + len, &len) == 1;
  }

 private:
  // An 11-byte big-endian chunk counter and the final-chunk flag.
  static std::array<uint8_t, 12> stream_nonce(uint64_t counter, bool last) {
    std::array<uint8_t, 12> nonce{};
    uint64_t c = counter;
    for (int i = 10; i >= 3; --i, c >>= 8) nonce[i] = static_cast<uint8_t>(c);
    nonce[11] = last ? 1 : 0;
    return nonce;
  }

  EVP_CIPHER_CTX* ctx_ = nullptr;
};

std::string AgeError::message() const {
  switch (kind_) {
    case Kind::kInvalidKey:
      return fmt::format("invalid key: {}", detail_);
    case Kind::kHeader:
      return fmt::format("failed to read header: {}", detail_);
    case Kind::kNoMatch:
      return "no identity matched any of the recipients";
    case Kind::kHeaderMac:
      return "bad header MAC";
    case Kind::kPayload:
      return fmt::format("failed to decrypt payload: {}", detail_);
    case Kind::kIo:
      return fmt::format("I/O error: {}", detail_);
    case Kind::kInternal:
      return fmt::format("internal error: {}", detail_);
  }
  return detail_;
}

// ---- Keys ----

std::expected<X25519Recipient, AgeError> X25519Recipient::parse(std::string_view text) {
  auto d = bech32::decode(text);
  if (!d) return std::unexpected(AgeError(AgeError::Kind::kInvalidKey, d.error()));
  if (d->variant != bech32::Variant::kBech32 || d->hrp != kRecipientHrp) {
    return std::unexpected(AgeError(AgeError::Kind::kInvalidKey, "not an X25519 recipient"));
  }
  auto bytes = bech32::to_bytes(d->data.span());
  if (!bytes || bytes->size() != 32) {
    return std::unexpected(
        AgeError(AgeError::Kind::kInvalidKey, "X25519 recipient is not 32 bytes"));
  }
  std::array<uint8_t, 32> key;
  std::copy_n(bytes->data(), 32, key.begin());
  return X25519Recipient(key);
}

std::string X25519Recipient::to_string() const {
  return bech32::encode_bytes(kRecipientHrp, key_, bech32::Variant::kBech32);
}

X25519Identity X25519Identity::generate() {
  ensure_sodium_ready();
  SecretBytes key(32);
  randombytes_buf(key.data(), key.size());
  return X25519Identity(std::move(key));
}

std::expected<X25519Identity, AgeError> X25519Identity::parse(std::string_view text) {
  auto d = bech32::decode(text);
  if (!d) return std::unexpected(AgeError(AgeError::Kind::kInvalidKey, d.error()));
  if (d->variant != bech32::Variant::kBech32 || d->hrp != kIdentityHrp) {
    return std::unexpected(AgeError(AgeError::Kind::kInvalidKey, "not an X25519 identity"));
  }
  auto bytes = bech32::to_bytes(d->data.span());
  if (!bytes || bytes->size() != 32) {
    return std::unexpected(
        AgeError(AgeError::Kind::kInvalidKey, "X25519 identity is not 32 bytes"));
  }
  return X25519Identity(std::move(*bytes));
}

std::expected<X25519Identity, AgeError> X25519Identity::from_bytes(std::span<const uint8_t> key) {
  if (key.size() != 32) {
    return std::unexpected(
        AgeError(AgeError::Kind::kInvalidKey, "X25519 identity is not 32 bytes"));
  }
  return X25519Identity(SecretBytes::copy_of(key));
}

SecretBytes X25519Identity::to_string() const {
  SecretBytes text(bech32::encoded_length(kIdentityHrp, key_.size()));
  bech32::encode_bytes_to(kIdentityHrp, key_.span(), bech32::Variant::kBech32, bech32::Case::kUpper,
                          std::span<char>(reinterpret_cast<char*>(text.data()), text.size()));
  return text;
}

X25519Recipient X25519Identity::recipient() const {
  ensure_sodium_ready();
  std::array<uint8_t, 32> pub;
  crypto_scalarmult_curve25519_base(pub.data(), key_.data());
  return X25519Recipient::from_bytes(pub);
}

// ---- Sources and sinks ----

Sink fd_sink(int fd) {
  return [fd](std::span<const uint8_t> bytes) -> std::expected<void, AgeError> {
    while (!bytes.empty()) {
      ssize_t n = ::write(fd, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(AgeError(AgeError::Kind::kIo, std::strerror(errno)));
      }
      // Repeating a write that took nothing would never end.
      if (n == 0) return std::unexpected(AgeError(AgeError::Kind::kIo, "write accepted no bytes"));
      bytes = bytes.subspan(static_cast<size_t>(n));
    }
    return {};
  };
}

Source fd_source(int fd) {
  return [fd](std::span<uint8_t> out) -> std::expected<size_t, AgeError> {
    for (;;) {
      ssize_t n = ::read(fd, out.data(), out.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) {
        return std::unexpected(AgeError(AgeError::Kind::kIo, std::strerror(errno)));
      }
    }
  };
}

Source memory_source(std::span<const uint8_t> bytes) {
  return [bytes](std::span<uint8_t> out) mutable -> std::expected<size_t, AgeError> {
    size_t n = std::min(out.size(), bytes.size());
    if (n > 0) std::memcpy(out.data(), bytes.data(), n);
    bytes = bytes.subspan(n);
    return n;
  };
}

// ---- Encryptor ----

Encryptor::Encryptor(std::unique_ptr<PayloadCipher> cipher, Sink sink)
    : cipher_(std::move(cipher)), sink_(std::move(sink)), out_(kChunkCtSize) {
  pending_.reserve(kChunkSize);
}
Encryptor::Encryptor(Encryptor&&) noexcept = default;
Encryptor& Encryptor::operator=(Encryptor&&) noexcept = default;
Encryptor::~Encryptor() = default;

std::expected<Encryptor, AgeError> Encryptor::start(const Recipient& recipient, Sink sink) {
  auto header = write_header(recipient);
  if (!header) return std::unexpected(header.error());
  if (auto r = sink(bytes_of(header->text)); !r) return std::unexpected(r.error());
  return Encryptor(std::make_unique<PayloadCipher>(header->payload_key), std::move(sink));
}

std::expected<void, AgeError> Encryptor::emit_chunk(std::span<const uint8_t> plaintext, bool last) {
  if (!cipher_->seal(counter_++, last, plaintext, out_.data())) {
    return std::unexpected(AgeError(AgeError::Kind::kInternal, "chunk encryption failed"));
  }
  return sink_(std::span<const uint8_t>(out_.data(), plaintext.size() + kTagSize));
}

std::expected<void, AgeError> Encryptor::write(std::span<const uint8_t> plaintext) {
  if (finished_) return std::unexpected(AgeError(AgeError::Kind::kInternal, "already finished"));
  while (!plaintext.empty()) {
    // A full chunk is sealed only once more input shows that it is not the last one.
    if (pending_.size() == kChunkSize) {
      if (auto r = emit_chunk(pending_.span(), false); !r) return r;
      pending_.resize(0);
    }
    if (pending_.empty() && plaintext.size() > kChunkSize) {
      if (auto r = emit_chunk(plaintext.first(kChunkSize), false); !r) return r;
      plaintext = plaintext.subspan(kChunkSize);
      continue;
    }
    size_t n = std::min(kChunkSize - pending_.size(), plaintext.size());
    pending_.append(plaintext.first(n));
    plaintext = plaintext.subspan(n);
  }
  return {};
}

std::expected<void, AgeError> Encryptor::finish() {
  if (finished_) return std::unexpected(AgeError(AgeError::Kind::kInternal, "already finished"));
  finished_ = true;
  auto r = emit_chunk(pending_.span(), true);
  pending_.clear();
  return r;
}

// ---- Decryptor ----

Decryptor::Decryptor(std::unique_ptr<PayloadCipher> cipher, Source source,
                     std::vector<uint8_t> ahead)
    : cipher_(std::move(cipher)), source_(std::move(source)), ct_(std::move(ahead)) {
  ct_.reserve(kChunkCtSize);
}
Decryptor::Decryptor(Decryptor&&) noexcept = default;
Decryptor& Decryptor::operator=(Decryptor&&) noexcept = default;
Decryptor::~Decryptor() = default;

std::expected<Decryptor, AgeError> Decryptor::start(std::span<const Identity> identities,
                                                    Source source) {
  auto opened = open_header(identities, source);
  if (!opened) return std::unexpected(opened.error());
  return Decryptor(std::make_unique<PayloadCipher>(opened->payload_key), std::move(source),
                   std::move(opened->ahead));
}

std::expected<void, AgeError> Decryptor::next_chunk() {
  while (!eof_ && ct_.size() < kChunkCtSize) {
    size_t have = ct_.size();
    ct_.resize(kChunkCtSize);
    auto n = source_(std::span<uint8_t>(ct_.data() + have, ct_.size() - have));
    ct_.resize(have + (n ? *n : 0));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) eof_ = true;
  }
  if (done_) {
    // The final chunk has been released; anything after it is an error.
    if (!ct_.empty()) return std::unexpected(payload_error("trailing data after the final chunk"));
    return {};
  }
  const size_t n = ct_.size();
  if (n < kTagSize) {
    return std::unexpected(payload_error(counter_ == 0 ? "payload has no chunks"
                                                       : "payload ends without a final chunk"));
  }
  plain_.resize(n - kTagSize);
  const std::span<const uint8_t> chunk(ct_.data(), n);
  // A full-size chunk is read as an inner chunk first, then as the final one: only its
  // authentication tells which it is.
  bool last = false;
  if (n != kChunkCtSize || !cipher_->open(counter_, false, chunk, plain_.data())) {
    last = true;
    if (!cipher_->open(counter_, true, chunk, plain_.data())) {
      plain_.resize(0);
      return std::unexpected(payload_error("failed to decrypt and authenticate payload chunk"));
    }
    if (n == kTagSize && counter_ > 0) {
      plain_.resize(0);
      return std::unexpected(payload_error("final chunk is empty"));
    }
  }
  ++counter_;
  plain_pos_ = 0;
  ct_.clear();
  done_ = last;
  return {};
}

std::expected<size_t, AgeError> Decryptor::read(std::span<uint8_t> out) {
  if (failed_) return std::unexpected(*failed_);
  size_t written = 0;
  while (written < out.size()) {
    if (plain_pos_ == plain_.size()) {
      if (done_ && checked_end_) break;
      checked_end_ = done_;
      if (auto r = next_chunk(); !r) {
        failed_ = r.error();
        if (written > 0) return written;
        return std::unexpected(r.error());
      }
      continue;
    }
    size_t n = std::min(out.size() - written, plain_.size() - plain_pos_);
    std::memcpy(out.data() + written, plain_.data() + plain_pos_, n);
    plain_pos_ += n;
    written += n;
  }
  return written;
}

// ---- Whole-buffer forms ----

std::expected<std::vector<uint8_t>, AgeError> encrypt(const Recipient& recipient,
                                                      std::span<const uint8_t> plaintext) {
  auto header = write_header(recipient);
  if (!header) return std::unexpected(header.error());
  PayloadCipher cipher(header->payload_key);
  std::vector<uint8_t> out(header->text.size() + payload_size_for(plaintext.size()));
  std::memcpy(out.data(), header->text.data(), header->text.size());
  uint8_t* at = out.data() + header->text.size();
  uint64_t counter = 0;
  do {
    size_t n = std::min(kChunkSize, plaintext.size());
    bool last = n == plaintext.size();
    if (!cipher.seal(counter++, last, plaintext.first(n), at)) {
      return std::unexpected(AgeError(AgeError::Kind::kInternal, "chunk encryption failed"));
    }
    at += n + kTagSize;
    plaintext = plaintext.subspan(n);
  } while (!plaintext.empty());
  return out;
}

std::expected<SecretBytes, AgeError> decrypt(std::span<const Identity> identities,
                                             std::span<const uint8_t> file) {
  // The header is read through a source over the whole input; the payload is then decrypted
  // straight from the input into one output buffer.
  size_t pulled = 0;
  Source source = [&](std::span<uint8_t> out) -> std::expected<size_t, AgeError> {
    size_t n = std::min(out.size(), file.size() - pulled);
    if (n > 0) std::memcpy(out.data(), file.data() + pulled, n);
    pulled += n;
    return n;
  };
  auto opened = open_header(identities, source);
  if (!opened) return std::unexpected(opened.error());
  std::span<const uint8_t> payload = file.subspan(pulled - opened->ahead.size());
  if (payload.size() < kTagSize) return std::unexpected(payload_error("payload has no chunks"));
  size_t full = payload.size() / kChunkCtSize;
  size_t rem = payload.size() % kChunkCtSize;
  if (rem != 0 && rem < kTagSize) {
    return std::unexpected(payload_error("last chunk is truncated"));
  }
  if (rem == kTagSize && full > 0) return std::unexpected(payload_error("last chunk is empty"));
  size_t chunks = full + (rem != 0 ? 1 : 0);
  SecretBytes out = SecretBytes::for_overwrite(payload.size() - chunks * kTagSize);
  PayloadCipher cipher(opened->payload_key);
  uint8_t* at = out.data();
  for (size_t i = 0; i < chunks; ++i) {
    size_t n = std::min(kChunkCtSize, payload.size());
    if (!cipher.open(i, i + 1 == chunks, payload.first(n), at)) {
      return std::unexpected(payload_error("failed to decrypt and authenticate payload chunk"));
    }
    at += n - kTagSize;
    payload = payload.subspan(n);
  }
  return out;
}

std::expected<std::vector<uint8_t>, AgeError> encrypt(const X25519Recipient& recipient,
                                                      std::span<const uint8_t> plaintext) {
  return encrypt(Recipient(recipient), plaintext);
}

std::expected<SecretBytes, AgeError> decrypt(const X25519Identity& identity,
                                             std::span<const uint8_t> file) {
  const Identity ids[] = {identity};
  return decrypt(ids, file);
}

std::expected<std::vector<uint8_t>, AgeError> encrypt_with_passphrase(
    std::string_view passphrase, int work_factor, std::span<const uint8_t> plaintext) {
  return encrypt(Recipient(ScryptRecipient{SecretBytes::copy_of(passphrase), work_factor}),
                 plaintext);
}

std::expected<SecretBytes, AgeError> decrypt_with_passphrase(std::string_view passphrase,
                                                             std::span<const uint8_t> file,
                                                             int max_work_factor) {
  const Identity ids[] = {ScryptIdentity{SecretBytes::copy_of(passphrase), max_work_factor}};
  return decrypt(ids, file);
}

}  // namespace yarvo::crypto::age
