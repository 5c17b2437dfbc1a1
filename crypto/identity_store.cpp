/*
 * Finds or creates the machine identity in one of two places chosen by KeyBackend::resolve: a
 * keychain entry, or a scrypt-sealed age file in the data directory. load_or_generate_with
 * dispatches on the backend's variant. Each path reads the stored bytes and generates and writes a
 * fresh identity only when the store reports them absent. Stored bytes, whether taken from the
 * keychain or unsealed from the file, pass a UTF-8 check before Identity::from_storage_string
 * parses them. resolve picks the passphrase source and enforces its minimum length in characters.
 */
#include "crypto/identity_store.h"

#include <fmt/format.h>

#include <cstring>
#include <span>

#include "crypto/keychain.h"
#include "crypto/sealed_file.h"
#include "proto/encoding.h"

namespace yarvo::crypto {
namespace {

namespace fs = std::filesystem;

// Where the first malformed sequence fails; index is the offset of its lead byte.
struct Utf8Fault {
  size_t index;
  size_t length;    // bytes of the invalid sequence that were examined
  bool incomplete;  // the text ends inside a sequence that was valid so far
};

// The first byte sequence that is not well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
std::optional<Utf8Fault> first_invalid_utf8(std::span<const uint8_t> s) {
  size_t i = 0;
  while (i < s.size()) {
    const uint8_t b = s[i];
    size_t need;
    // For lead bytes E0, ED, F0 and F4, lo and hi narrow the second byte. This rules out overlong
    // three- and four-byte forms, surrogates (ED A0..BF) and code points above U+10FFFF (F4 90 and
    // up). Later continuation bytes only need 80..BF.
    uint8_t lo = 0x80, hi = 0xbf;  // range of the second byte
    if (b < 0x80) {
      ++i;
      continue;
    } else if (b >= 0xc2 && b <= 0xdf) {
      need = 1;
    } else if (b >= 0xe0 && b <= 0xef) {
      need = 2;
      if (b == 0xe0) lo = 0xa0;
      if (b == 0xed) hi = 0x9f;
    } else if (b >= 0xf0 && b <= 0xf4) {
      need = 3;
      if (b == 0xf0) lo = 0x90;
      if (b == 0xf4) hi = 0x8f;
    } else {
      return Utf8Fault{i, 1, false};
    }
    for (size_t k = 1; k <= need; ++k) {
      // Running off the end is incomplete rather than invalid. For E2 82 at the end of the text, k
      // reaches 2 with i + k equal to the size, giving {0, 2, true}.
      if (i + k >= s.size()) return Utf8Fault{i, k, true};
      const uint8_t c = s[i + k];
      const bool ok = k == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xbf);
      if (!ok) return Utf8Fault{i, k, false};
    }
    i += need + 1;
  }
  return std::nullopt;
}

std::string describe(const Utf8Fault& f) {
  if (f.incomplete) return fmt::format("incomplete utf-8 byte sequence from index {}", f.index);
  return fmt::format("invalid utf-8 sequence of {} bytes from index {}", f.length, f.index);
}

// Unicode scalar values in well-formed UTF-8: every byte that does not continue a sequence.
size_t count_chars(std::string_view text) {
  size_t n = 0;
  // Correct only after first_invalid_utf8 has passed. A four-byte character counts 1, so seven of
  // them (28 bytes) count 7.
  for (unsigned char c : text) n += (c & 0xc0) != 0x80;
  return n;
}

IdentityError io_error(const sealed_file::FileError& e) {
  return IdentityError::io(e.path.string(), e.code);
}

std::expected<Identity, IdentityError> read_storage_text(std::span<const uint8_t> text) {
  // Checked first, so a non-UTF-8 store reports a corrupt error naming the byte offset rather than
  // a parser failure.
  if (auto fault = first_invalid_utf8(text)) {
    return std::unexpected(IdentityError::corrupt("not valid utf-8: " + describe(*fault)));
  }
  return Identity::from_storage_string(
      std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
}

std::expected<Identity, IdentityError> load_or_generate_in_keychain(
    const KeyBackend::Keychain& place) {
  auto entry = keychain::Entry::open(place.service, kIdentityKeychainAccount);
  if (!entry) return std::unexpected(IdentityError::keychain(entry.error().message()));
  auto stored = entry->get();
  if (!stored) return std::unexpected(IdentityError::keychain(stored.error().message()));
  // An existing entry, even an empty one, is parsed and never replaced. If parsing fails, the
  // error is returned and the entry stays as it was.
  if (stored->has_value()) return read_storage_text((*stored)->span());

  // Reached only when the entry holds no secret. If storing fails, the fresh identity is dropped,
  // so an identity that was never stored is not returned.
  Identity fresh = Identity::generate();
  auto set = entry->set(fresh.to_storage_string().span());
  if (!set) return std::unexpected(IdentityError::keychain(set.error().message()));
  return fresh;
}

std::expected<Identity, IdentityError> load_or_generate_in_file(const KeyBackend::File& place) {
  const fs::path path = place.data_dir / kIdentityFileName;
  auto content = sealed_file::read_whole(path);
  if (!content) return std::unexpected(io_error(content.error()));

  // Only a file that read_whole reports as absent leads to a new identity; read errors return
  // above.
  if (!content->has_value()) {
    Identity fresh = Identity::generate();
    // The passphrase is copied because the recipient takes its own SecretBytes, which leaves
    // place.passphrase intact for later calls.
    auto sealed = age::encrypt(
        age::ScryptRecipient{SecretBytes::copy_of(place.passphrase.span()), place.work_factor},
        fresh.to_storage_string().span());
    if (!sealed) return std::unexpected(IdentityError::seal(sealed.error().message()));
    auto written = sealed_file::write_in_place(path, *sealed);
    if (!written) return std::unexpected(io_error(written.error()));
    return fresh;
  }

  const age::Identity key = age::ScryptIdentity{SecretBytes::copy_of(place.passphrase.span())};
  // An existing file, even an empty one, must unseal with the passphrase. Any failure becomes an
  // unseal error and the file is not touched.
  auto plaintext = age::decrypt(std::span(&key, 1), (*content)->span());
  if (!plaintext) return std::unexpected(IdentityError::unseal(plaintext.error().message()));
  return read_storage_text(plaintext->span());
}

}  // namespace

std::expected<KeyBackend, IdentityError> KeyBackend::resolve(
    bool use_file, const fs::path& data_dir, std::optional<std::string_view> passphrase_variable,
    const std::optional<fs::path>& passphrase_file) {
  // Keychain storage ignores both passphrase sources and reads no file.
  if (!use_file) return KeyBackend(Keychain{});

  SecretBytes passphrase;
  // An unset, empty or non-UTF-8 variable falls through to the file. A usable but short variable
  // does not fall through; it ends in the weak-passphrase error below.
  if (passphrase_variable && !passphrase_variable->empty() &&
      !first_invalid_utf8(proto::as_bytes(*passphrase_variable)).has_value()) {
    passphrase = SecretBytes::copy_of(*passphrase_variable);
  } else if (passphrase_file) {
    auto content = sealed_file::read_whole(*passphrase_file);
    if (!content) return std::unexpected(io_error(content.error()));
    // The configured file must exist: absence is an I/O error carrying ENOENT, not a missing
    // passphrase.
    if (!content->has_value()) {
      return std::unexpected(IdentityError::io(
          passphrase_file->string(), std::make_error_code(std::errc::no_such_file_or_directory)));
    }
    passphrase = std::move(**content);
    if (first_invalid_utf8(passphrase.span())) {
      return std::unexpected(IdentityError::io(
          passphrase_file->string(), std::make_error_code(std::errc::illegal_byte_sequence)));
    }
    size_t size = passphrase.size();
    // Strips any run of trailing CR and LF in any mix, so "abcdefgh\r\n\n" becomes "abcdefgh".
    // Other trailing or leading whitespace stays.
    while (size > 0 &&
           (passphrase.data()[size - 1] == '\n' || passphrase.data()[size - 1] == '\r')) {
      --size;
    }
    passphrase.resize(size);
  } else {
    return std::unexpected(IdentityError::missing_passphrase());
  }

  // Counts characters, not bytes. Eight two-byte é pass at 16 bytes; seven four-byte characters
  // fail at 28 bytes.
  if (count_chars(passphrase.view()) < kMinIdentityPassphraseLength) {
    return std::unexpected(IdentityError::weak_passphrase());
  }
  return KeyBackend(File{data_dir, std::move(passphrase)});
}

namespace identity {

std::expected<Identity, IdentityError> load_or_generate_with(const KeyBackend& backend) {
  // The variant holds exactly one of the two places; anything not a Keychain is a File.
  if (const auto* keychain = std::get_if<KeyBackend::Keychain>(&backend.place())) {
    return load_or_generate_in_keychain(*keychain);
  }
  return load_or_generate_in_file(std::get<KeyBackend::File>(backend.place()));
}

}  // namespace identity
}  // namespace yarvo::crypto
