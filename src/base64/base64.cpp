/*
 * Turns bytes into Base64 text and back by regrouping 8-bit units as 6-bit ones. The public
 * functions are thin wrappers that pick an alphabet and a padding rule for two shared workers,
 * Encode and Decode. Decoding looks characters up in tables built at compile time from the same
 * alphabet strings that encoding indexes, so the two directions cannot drift apart.
 */
#include "base64/base64.h"

#include <array>
#include <cstdint>

namespace base64 {
namespace {

constexpr std::string_view kStd =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURL =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string Encode(std::string_view in, std::string_view alphabet, bool pad) {
  std::string out;
  // Rounds up to whole groups of four: 4 bytes reserve (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  // Goes through uint8_t first, since a negative char would sign-extend and set bits belonging to
  // its neighbours.
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<uint8_t>(in[k])); };
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    out += alphabet[v & 63];
  }
  size_t rest = in.size() - i;
  if (rest == 1) {
    // One byte leaves 8 bits, spread over two characters with four zero bits at the end: "f"
    // (0x66) gives indexes 25 and 32, hence "Zg".
    uint32_t v = byte(i) << 16;
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8;
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    if (pad) out += '=';
  }
  return out;
}

using Table = std::array<int8_t, 256>;

constexpr Table MakeTable(std::string_view alphabet) {
  Table t{};
  // Zero is a valid value (the letter A), so characters outside the alphabet need -1.
  for (auto& v : t) v = -1;
  for (size_t i = 0; i < alphabet.size(); ++i) {
    t[static_cast<uint8_t>(alphabet[i])] = static_cast<int8_t>(i);
  }
  return t;
}

constexpr Table kStdTable = MakeTable(kStd);
constexpr Table kURLTable = MakeTable(kURL);

errors::Error Illegal(size_t at) {
  return errors::Errorf("illegal base64 data at input byte %d", static_cast<int64_t>(at));
}

errors::Result<std::string> Decode(std::string_view in, const Table& table, bool padded) {
  size_t data_len = in.size();
  if (padded) {
    if (in.size() % 4 != 0) {
      // Report the first position that cannot be completed.
      return errors::Fail(Illegal(in.size() / 4 * 4));
    }
    // Strips at most two "=". A third one stays in the data and fails the table lookup: "Z===" is
    // refused at byte 1.
    if (data_len > 0 && in[data_len - 1] == '=') --data_len;
    if (data_len > 0 && in[data_len - 1] == '=' && in.size() - data_len == 1) --data_len;
  } else if (in.size() % 4 == 1) {
    return errors::Fail(Illegal(in.size() - 1));
  }
  std::string out;
  out.reserve(data_len / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < data_len; ++i) {
    int8_t v = table[static_cast<uint8_t>(in[i])];
    if (v < 0) return errors::Fail(Illegal(i));
    // Old high bits fall off the unsigned accumulator harmlessly, because their bytes have been
    // written out already.
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(acc >> bits & 0xFF);
    }
  }
  if (padded && data_len % 4 == 1) return errors::Fail(Illegal(data_len));
  // The bits below the last whole byte must be zero, or two texts would
  // decode to the same bytes.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    return errors::Fail(Illegal(data_len - 1));
  }
  return out;
}

}  // namespace

std::string EncodeStd(std::string_view bytes) { return Encode(bytes, kStd, true); }
std::string EncodeURL(std::string_view bytes) { return Encode(bytes, kURL, false); }
std::string EncodeURLPadded(std::string_view bytes) { return Encode(bytes, kURL, true); }

errors::Result<std::string> DecodeStd(std::string_view text) {
  return Decode(text, kStdTable, true);
}
errors::Result<std::string> DecodeURL(std::string_view text) {
  return Decode(text, kURLTable, false);
}
errors::Result<std::string> DecodeURLPadded(std::string_view text) {
  return Decode(text, kURLTable, true);
}

}  // namespace base64
