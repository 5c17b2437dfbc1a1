/*
 * Encodes bytes as Bech32 or Bech32m text and decodes such text back, checking its checksum.
 * decode checks the characters, the case and the separator, lowercases the human-readable part,
 * and returns the 5-bit data values without the six checksum characters; the checksum residue
 * picks the variant. to_bytes then regroups those values into bytes. encode_bytes_to goes the
 * other way: it writes the human-readable part, '1', the 5-bit groups and six checksum characters
 * into a caller buffer that must be exactly encoded_length long, so the text can be built inside
 * SecretBytes. Both directions use the same polymod steps, seeded by hrp_polymod.
 */
#include "crypto/bech32.h"

#include <cstdlib>

namespace yarvo::crypto::bech32 {
namespace {

constexpr char kCharset[] = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
constexpr uint32_t kBech32Const = 1;
// The final checksum residue must equal one of these two constants, and which one picks the
// variant.
constexpr uint32_t kBech32mConst = 0x2bc830a3;

// One checksum step: shifts the 5-bit value into the 30-bit state and XORs in a generator entry
// for each bit shifted out of the top five.
uint32_t polymod_step(uint32_t chk, uint8_t value) {
  static constexpr uint32_t kGen[5] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
  uint32_t top = chk >> 25;
  chk = ((chk & 0x1ffffff) << 5) ^ value;
  for (int i = 0; i < 5; ++i) {
    if ((top >> i) & 1) chk ^= kGen[i];
  }
  return chk;
}

// Seeds the checksum from 1 with the human-readable part: the high three bits of each character, a
// zero, then the low five bits of each.
uint32_t hrp_polymod(std::string_view hrp) {
  uint32_t chk = 1;
  for (char c : hrp) chk = polymod_step(chk, static_cast<uint8_t>(c) >> 5);
  chk = polymod_step(chk, 0);
  for (char c : hrp) chk = polymod_step(chk, static_cast<uint8_t>(c) & 31);
  return chk;
}

int charset_index(char c) {
  for (int i = 0; i < 32; ++i) {
    if (kCharset[i] == c) return i;
  }
  return -1;
}

char to_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char to_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

std::expected<Decoded, std::string> decode(std::string_view text) {
  // Texts of kMaxTextLength characters or more are refused before any other check.
  if (text.size() >= kMaxTextLength) return std::unexpected("text too long");
  bool lower = false, upper = false;
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    // Only printable ASCII other than space is allowed.
    if (u < 33 || u > 126) return std::unexpected("invalid character");
    if (c >= 'a' && c <= 'z') lower = true;
    if (c >= 'A' && c <= 'Z') upper = true;
  }
  if (lower && upper) return std::unexpected("mixed case");
  // The last '1' is the separator: the human-readable part may contain '1', but the data charset
  // has none.
  size_t sep = text.rfind('1');
  if (sep == std::string_view::npos) return std::unexpected("missing separator '1'");
  if (sep == 0) return std::unexpected("empty human-readable part");
  // At least the six checksum characters must follow the separator; "age1" has none and fails
  // here.
  if (text.size() - sep - 1 < 6) return std::unexpected("checksum too short");

  // data is sized to leave out the checksum, but the checksum characters still go through the
  // polymod loop below.
  Decoded out{std::string(text.substr(0, sep)), SecretBytes(text.size() - sep - 1 - 6),
              Variant::kBech32};
  for (char& c : out.hrp) c = to_lower(c);
  uint32_t chk = hrp_polymod(out.hrp);
  for (size_t i = sep + 1; i < text.size(); ++i) {
    int v = charset_index(to_lower(text[i]));
    if (v < 0) return std::unexpected("invalid data character");
    chk = polymod_step(chk, static_cast<uint8_t>(v));
    size_t at = i - sep - 1;
    // Only non-checksum positions are stored.
    if (at < out.data.size()) out.data.data()[at] = static_cast<uint8_t>(v);
  }
  // The final residue picks the variant; any other value is a bad checksum.
  if (chk == kBech32mConst) {
    out.variant = Variant::kBech32m;
  } else if (chk == kBech32Const) {
    out.variant = Variant::kBech32;
  } else {
    return std::unexpected("invalid checksum");
  }
  return out;
}

std::optional<SecretBytes> to_bytes(std::span<const uint8_t> data5) {
  // The output holds floor(n*5/8) bytes, which is exactly how many times the loop below completes
  // a byte.
  SecretBytes out(data5.size() * 5 / 8);
  uint32_t acc = 0;
  int bits = 0;
  size_t n = 0;
  for (uint8_t v : data5) {
    if (v > 31) return std::nullopt;
    // At most twelve bits are ever pending (under eight plus five), so a 12-bit mask keeps all of
    // them.
    acc = ((acc << 5) | v) & 0xfff;
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.data()[n++] = static_cast<uint8_t>(acc >> bits);
    }
  }
  // Leftover bits must be fewer than five and all zero; 52 values give 260 bits, which is 32 bytes
  // plus four zero padding bits.
  if (bits >= 5 || (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

size_t encoded_length(std::string_view hrp, size_t n) {
  // One character per started 5-bit group, plus the separator and six checksum characters; "age"
  // with 32 bytes gives 3 + 1 + 52 + 6 = 62.
  return hrp.size() + 1 + (n * 8 + 4) / 5 + 6;
}

void encode_bytes_to(std::string_view hrp, std::span<const uint8_t> bytes, Variant variant,
                     Case letter_case, std::span<char> out) {
  // A buffer of any other length aborts the process.
  if (out.size() != encoded_length(hrp, bytes.size())) std::abort();
  auto put = [&](size_t at, char c) { out[at] = letter_case == Case::kUpper ? to_upper(c) : c; };
  size_t at = 0;
  for (char c : hrp) put(at++, c);
  put(at++, '1');
  uint32_t chk = hrp_polymod(hrp);
  uint32_t acc = 0;
  int bits = 0;
  auto emit = [&](uint8_t v) {
    chk = polymod_step(chk, v);
    put(at++, kCharset[v]);
  };
  for (uint8_t b : bytes) {
    // Fewer than five bits are pending before each byte, so twelve bits hold them together with
    // the new eight.
    acc = ((acc << 8) | b) & 0xfff;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      emit(static_cast<uint8_t>((acc >> bits) & 31));
    }
  }
  // A final partial group is padded with zero bits on the right, which is what to_bytes requires
  // on the way back.
  if (bits > 0) emit(static_cast<uint8_t>((acc << (5 - bits)) & 31));
  acc = 0;
  // Six zero steps make room for the checksum; it is then XORed with the variant's constant and
  // written as six 5-bit groups, top first.
  for (int i = 0; i < 6; ++i) chk = polymod_step(chk, 0);
  chk ^= variant == Variant::kBech32m ? kBech32mConst : kBech32Const;
  for (int i = 0; i < 6; ++i) put(at++, kCharset[(chk >> (5 * (5 - i))) & 31]);
}

std::string encode_bytes(std::string_view hrp, std::span<const uint8_t> bytes, Variant variant,
                         Case letter_case) {
  std::string out(encoded_length(hrp, bytes.size()), '\0');
  encode_bytes_to(hrp, bytes, variant, letter_case, out);
  return out;
}

}  // namespace yarvo::crypto::bech32
