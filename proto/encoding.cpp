/*
 * Converts between bytes and standard padded Base64 through libsodium's original variant. Decoding
 * first refuses input that is not a whole number of 4-character groups, then requires libsodium to
 * succeed and consume the whole text.
 */
#include "proto/encoding.h"

#include <sodium.h>

namespace yarvo::proto {

std::string to_base64(std::span<const uint8_t> bytes) {
  // The encoded length libsodium reports counts a terminating NUL, which is dropped below.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // the encoder's terminating NUL
  return out;
}

std::optional<std::vector<uint8_t>> from_base64(std::string_view text) {
  // A text of unpadded length such as "Zg" is refused here, before libsodium sees it.
  if (text.size() % 4 != 0) return std::nullopt;
  if (text.empty()) return std::vector<uint8_t>{};
  // Three bytes per four characters is the upper bound; "Zg==" gets 3 bytes and len ends up 1.
  std::vector<uint8_t> out(text.size() / 4 * 3);
  size_t len = 0;
  const char* end = nullptr;
  // No characters are passed as ignorable, so white space fails, and a decode that stops short of
  // the text's end is refused too.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

}  // namespace yarvo::proto
