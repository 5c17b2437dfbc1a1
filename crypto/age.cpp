/*
 * Implements the age payload layer and its streaming and whole-buffer entry points on top of the
 * header code. write_header or open_header supplies the payload key, and a PayloadCipher built
 * from it seals or opens each chunk with a nonce made from the chunk counter and a last-chunk
 * flag. Encryptor holds back up to one chunk of plaintext so that a full chunk is sealed as
 * non-final only once more input arrives, and finish() emits the final chunk. Decryptor pulls
 * ciphertext from its Source one sealed chunk at a time, starting with the bytes the header reader
 * already read past the nonce. encrypt and decrypt do the same work in one pass over memory, with
 * every size worked out up front.
 */
#include "crypto/age.h"

#include <errno.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "base/chacha20poly1305.h"
#include "base/io.h"
#include "crypto/age_header.h"

namespace yarvo::crypto::age {
namespace {

// One full sealed chunk is 64 KiB of plaintext plus the 16-byte Poly1305 tag, 65552 bytes. The
// Encryptor output buffer and the Decryptor read-ahead are both sized to it.
constexpr size_t kChunkCtSize = kChunkSize + kTagSize;

AgeError payload_error(std::string detail) {
  return AgeError(AgeError::Kind::kPayload, std::move(detail));
}
// Each chunk carries one tag, and an empty plaintext still gets one empty final chunk. For
// example, 65536 bytes form 1 chunk and need 65552 bytes of payload, while 65537 bytes form 2
// chunks and need 65569.
size_t payload_size_for(size_t plaintext) {
  size_t chunks = plaintext == 0 ? 1 : (plaintext + kChunkSize - 1) / kChunkSize;
  return plaintext + chunks * kTagSize;
}

}  // namespace

// ---- Payload cipher: ChaCha20-Poly1305 with the STREAM nonce ----

class PayloadCipher {
 public:
  // A key of the wrong length, or one that set_key refuses, aborts the process, so no cipher
  // object ever exists without a key.
  explicit PayloadCipher(const SecretBytes& key) {
    if (key.size() != base::ChaCha20Poly1305::kKeyBytes ||
        !aead_.set_key(
            std::span<const uint8_t, base::ChaCha20Poly1305::kKeyBytes>(key.data(), key.size()))) {
      std::abort();
    }
  }

  // out receives in.size() + 16 bytes.
  bool seal(uint64_t counter, bool last, std::span<const uint8_t> in, uint8_t* out) {
    // The output span is exactly ciphertext plus tag, so out needs room for in.size() + kTagSize
    // bytes. No associated data is used.
    return aead_
        .seal(stream_nonce(counter, last), {}, in, std::span<uint8_t>(out, in.size() + kTagSize))
        .has_value();
  }

  // in holds ciphertext and tag; out receives in.size() - 16 bytes.
  bool open(uint64_t counter, bool last, std::span<const uint8_t> in, uint8_t* out) {
    // Input shorter than a tag cannot hold one, and in.size() - kTagSize would wrap around, so it
    // is refused before the AEAD runs.
    if (in.size() < kTagSize) return false;
    return aead_
        .open(stream_nonce(counter, last), {}, in, std::span<uint8_t>(out, in.size() - kTagSize))
        .has_value();
  }

 private:
  // An 11-byte big-endian chunk counter and the final-chunk flag.
  static base::ChaCha20Poly1305::Nonce stream_nonce(uint64_t counter, bool last) {
    // Bytes 0 to 2 stay zero, bytes 3 to 10 take the 64-bit counter big-endian, and byte 11 flags
    // the last chunk. For example, counter 258 puts 0x01 in byte 9 and 0x02 in byte 10.
    base::ChaCha20Poly1305::Nonce nonce{};
    uint64_t c = counter;
    for (int i = 10; i >= 3; --i, c >>= 8) nonce[i] = static_cast<uint8_t>(c);
    nonce[11] = last ? 1 : 0;
    return nonce;
  }

  // Keyed once in the constructor and reused for every chunk of one file.
  base::ChaCha20Poly1305 aead_;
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
  // Reached only for a kind_ value outside the enumerators.
  return detail_;
}

// ---- Sources and sinks ----

Sink fd_sink(int fd) {
  // Each call writes the whole span or fails. write_all's write_zero error gets fixed text, and
  // any other failure carries that error's own message.
  return [fd](std::span<const uint8_t> bytes) -> std::expected<void, AgeError> {
    auto written = base::write_all(fd, bytes);
    if (written) return {};
    if (written.error() == base::IoErrc::write_zero) {
      return std::unexpected(AgeError(AgeError::Kind::kIo, "write accepted no bytes"));
    }
    return std::unexpected(AgeError(AgeError::Kind::kIo, written.error().message()));
  };
}

Source fd_source(int fd) {
  return [fd](std::span<uint8_t> out) -> std::expected<size_t, AgeError> {
    for (;;) {
      // A read interrupted by a signal is retried. Zero (end of input) and positive counts pass
      // through, and any other errno becomes a kIo error with strerror text.
      ssize_t n = ::read(fd, out.data(), out.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) {
        return std::unexpected(AgeError(AgeError::Kind::kIo, std::strerror(errno)));
      }
    }
  };
}

Source memory_source(std::span<const uint8_t> bytes) {
  // mutable because the lambda narrows its own copy of the span after each call. Once that span is
  // empty, every call returns 0, which readers take as end of input.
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
  // pending_ never holds more than one chunk, so reserving that much lets write() append without
  // growing the buffer.
  pending_.reserve(kChunkSize);
}
// Defined here, where PayloadCipher is a complete type, so that unique_ptr can destroy it.
Encryptor::Encryptor(Encryptor&&) noexcept = default;
Encryptor& Encryptor::operator=(Encryptor&&) noexcept = default;
Encryptor::~Encryptor() = default;

// The header text, which ends with the nonce, reaches the sink before any chunk. If the sink
// fails, no Encryptor is made.
std::expected<Encryptor, AgeError> Encryptor::start(const Recipient& recipient, Sink sink) {
  auto header = write_header(recipient);
  if (!header) return std::unexpected(header.error());
  if (auto r = sink(bytes_of(header->text)); !r) return std::unexpected(r.error());
  return Encryptor(std::make_unique<PayloadCipher>(header->payload_key), std::move(sink));
}

std::expected<void, AgeError> Encryptor::emit_chunk(std::span<const uint8_t> plaintext, bool last) {
  // The post-increment advances counter_ whether or not sealing succeeds. Every chunk is sealed
  // into the shared out_ buffer, and only its sealed bytes go to the sink.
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
      // The buffered full chunk is sealed as non-final only now that more plaintext has arrived.
      if (auto r = emit_chunk(pending_.span(), false); !r) return r;
      pending_.resize(0);
    }
    // With nothing buffered and more than a chunk of input, a full chunk is sealed straight from
    // the caller's span. Input of kChunkSize or less is buffered instead, because it may be the
    // last chunk. For example, 150000 bytes on an empty buffer seal 65536 bytes, then another
    // 65536, and buffer the remaining 18928.
    if (pending_.empty() && plaintext.size() > kChunkSize) {
      if (auto r = emit_chunk(plaintext.first(kChunkSize), false); !r) return r;
      plaintext = plaintext.subspan(kChunkSize);
      continue;
    }
    // Tops pending_ up to one chunk. If input remains, the next pass flushes that chunk as
    // non-final.
    size_t n = std::min(kChunkSize - pending_.size(), plaintext.size());
    pending_.append(plaintext.first(n));
    plaintext = plaintext.subspan(n);
  }
  return {};
}

std::expected<void, AgeError> Encryptor::finish() {
  if (finished_) return std::unexpected(AgeError(AgeError::Kind::kInternal, "already finished"));
  // finished_ is set before the chunk is emitted, so a sink failure still leaves the Encryptor
  // finished. Any non-empty write() leaves pending_ non-empty, so the final chunk is empty only
  // when no plaintext was written at all.
  finished_ = true;
  auto r = emit_chunk(pending_.span(), true);
  pending_.clear();
  return r;
}

// ---- Decryptor ----

Decryptor::Decryptor(std::unique_ptr<PayloadCipher> cipher, Source source,
                     std::vector<uint8_t> ahead)
    : cipher_(std::move(cipher)), source_(std::move(source)), ct_(std::move(ahead)) {
  // ct_ starts with the payload bytes the header reader pulled in past the nonce.
  ct_.reserve(kChunkCtSize);
}
Decryptor::Decryptor(Decryptor&&) noexcept = default;
Decryptor& Decryptor::operator=(Decryptor&&) noexcept = default;
Decryptor::~Decryptor() = default;

std::expected<Decryptor, AgeError> Decryptor::start(std::span<const Identity> identities,
                                                    Source source) {
  // source is lent to open_header and moved into the Decryptor only afterwards. Any bytes it
  // delivered beyond the nonce travel in opened->ahead.
  auto opened = open_header(identities, source);
  if (!opened) return std::unexpected(opened.error());
  return Decryptor(std::make_unique<PayloadCipher>(opened->payload_key), std::move(source),
                   std::move(opened->ahead));
}

std::expected<void, AgeError> Decryptor::next_chunk() {
  // Reads into the tail of ct_ until it holds a full sealed chunk or the input ends. A zero-byte
  // read sets eof_, so later calls stop asking the source.
  while (!eof_ && ct_.size() < kChunkCtSize) {
    size_t have = ct_.size();
    ct_.resize(kChunkCtSize);
    auto n = source_(std::span<uint8_t>(ct_.data() + have, ct_.size() - have));
    // The count is applied only when the read succeeded, so ct_ shrinks back to the bytes it
    // actually holds before any error is returned.
    ct_.resize(have + (n ? *n : 0));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) eof_ = true;
  }
  // done_ means the previous chunk was final. Any byte still read is therefore trailing data, and
  // an empty ct_ confirms a clean end.
  if (done_) {
    // The final chunk has been released; anything after it is an error.
    if (!ct_.empty()) return std::unexpected(payload_error("trailing data after the final chunk"));
    return {};
  }
  const size_t n = ct_.size();
  // With no chunk yet, this is an empty or cut-short payload. Otherwise, the input stopped before
  // any chunk flagged as last.
  if (n < kTagSize) {
    return std::unexpected(payload_error(counter_ == 0 ? "payload has no chunks"
                                                       : "payload ends without a final chunk"));
  }
  plain_.resize(n - kTagSize);
  const std::span<const uint8_t> chunk(ct_.data(), n);
  // A full-size chunk is read as an inner chunk first, then as the final one: only its
  // authentication tells which it is.
  bool last = false;
  // A short chunk can only be the last one, so only a full 65552-byte chunk tries the non-final
  // nonce first. If that fails, the chunk is retried as final, and a chunk that passes neither is
  // rejected with plain_ emptied.
  if (n != kChunkCtSize || !cipher_->open(counter_, false, chunk, plain_.data())) {
    last = true;
    if (!cipher_->open(counter_, true, chunk, plain_.data())) {
      plain_.resize(0);
      return std::unexpected(payload_error("failed to decrypt and authenticate payload chunk"));
    }
    // An empty final chunk is allowed only as the sole chunk, which is how an empty plaintext is
    // encoded.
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
  // Errors stick: once one is stored, every later call returns it without reading.
  if (failed_) return std::unexpected(*failed_);
  size_t written = 0;
  while (written < out.size()) {
    if (plain_pos_ == plain_.size()) {
      // The first time plain_ runs out after the final chunk, checked_end_ is still false, so
      // next_chunk runs once more to confirm nothing follows. Only then does the loop stop, which
      // is why a 0 return means the trailing check passed.
      if (done_ && checked_end_) break;
      checked_end_ = done_;
      if (auto r = next_chunk(); !r) {
        failed_ = r.error();
        // Plaintext already copied is returned first, and the stored error surfaces on the next
        // call.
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
  // The output is allocated once, at exactly header plus payload size, and each chunk is sealed
  // directly into its place.
  std::vector<uint8_t> out(header->text.size() + payload_size_for(plaintext.size()));
  std::memcpy(out.data(), header->text.data(), header->text.size());
  uint8_t* at = out.data() + header->text.size();
  uint64_t counter = 0;
  // The do-while runs at least once, so an empty plaintext still yields one empty final chunk.
  // last marks the chunk that takes the rest: 65536 bytes give one final full chunk, while 65537
  // give a full non-final chunk and then a final 1-byte chunk.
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
  // Copies from file and counts pulled, so after open_header, pulled minus the read-ahead bytes is
  // the offset where the payload starts.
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
  // The chunk count comes from sizes alone. Each full 65552-byte unit is a chunk, and any
  // remainder is the final one. A remainder smaller than a tag cannot be a chunk, and one equal to
  // a tag after full chunks would be an empty final chunk. For example, 65572 bytes give full 1
  // and rem 20, so 2 chunks and 65540 bytes of plaintext.
  size_t full = payload.size() / kChunkCtSize;
  size_t rem = payload.size() % kChunkCtSize;
  if (rem != 0 && rem < kTagSize) {
    return std::unexpected(payload_error("last chunk is truncated"));
  }
  if (rem == kTagSize && full > 0) return std::unexpected(payload_error("last chunk is empty"));
  size_t chunks = full + (rem != 0 ? 1 : 0);
  // Sized exactly to the plaintext, and each chunk decrypts straight into its place.
  SecretBytes out = SecretBytes::for_overwrite(payload.size() - chunks * kTagSize);
  PayloadCipher cipher(opened->payload_key);
  uint8_t* at = out.data();
  for (size_t i = 0; i < chunks; ++i) {
    size_t n = std::min(kChunkCtSize, payload.size());
    // Only the chunk at index chunks - 1 is opened with the last flag. A file whose final chunk is
    // unflagged, or that has a flagged chunk earlier, fails authentication.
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
  // The passphrase is copied into a SecretBytes holder. work_factor is range-checked when the
  // stanza is made.
  return encrypt(Recipient(ScryptRecipient{SecretBytes::copy_of(passphrase), work_factor}),
                 plaintext);
}

std::expected<SecretBytes, AgeError> decrypt_with_passphrase(std::string_view passphrase,
                                                             std::span<const uint8_t> file,
                                                             int max_work_factor) {
  // max_work_factor bounds the scrypt cost that the file may demand.
  const Identity ids[] = {ScryptIdentity{SecretBytes::copy_of(passphrase), max_work_factor}};
  return decrypt(ids, file);
}

}  // namespace yarvo::crypto::age
