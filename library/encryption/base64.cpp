#include "library/encryption/base64.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace library::encryption {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> MakeDecodeTable() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kDecode = MakeDecodeTable();

// The two characters of each 12-bit half of a group of three bytes: a group is two look-ups.
constexpr std::array<std::array<char, 2>, 4096> MakePairTable() {
  std::array<std::array<char, 2>, 4096> t{};
  for (int i = 0; i < 4096; ++i) t[i] = {kAlphabet[i >> 6], kAlphabet[i & 63]};
  return t;
}
constexpr auto kPairs = MakePairTable();

errors::PlainErr Illegal(size_t at) {
  return errors::New("illegal base64 data at input byte " + std::to_string(at));
}

}  // namespace

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  Base64Append(out, bytes);
  return out;
}

void Base64Append(std::string& out, std::string_view bytes) {
  const size_t at = out.size();
  const size_t n = bytes.size();
  out.resize_and_overwrite(at + (n + 2) / 3 * 4, [&](char* d, size_t all) {
    const auto* b = reinterpret_cast<const uint8_t*>(bytes.data());
    char* o = d + at;
    size_t i = 0;
    for (; i + 3 <= n; i += 3, o += 4) {
      const uint32_t v = uint32_t{b[i]} << 16 | uint32_t{b[i + 1]} << 8 | b[i + 2];
      std::memcpy(o, kPairs[v >> 12].data(), 2);
      std::memcpy(o + 2, kPairs[v & 0xfff].data(), 2);
    }
    if (const size_t rest = n - i; rest > 0) {
      uint32_t v = uint32_t{b[i]} << 16;
      if (rest == 2) v |= uint32_t{b[i + 1]} << 8;
      o[0] = kAlphabet[v >> 18 & 63];
      o[1] = kAlphabet[v >> 12 & 63];
      o[2] = rest == 2 ? kAlphabet[v >> 6 & 63] : '=';
      o[3] = '=';
    }
    return all;
  });
}

Base64Result Base64Decode(std::string_view text) {
  Base64Result r;
  r.bytes.reserve(text.size() / 4 * 3);
  uint32_t quad = 0;
  int have = 0;       // sextets in the current group
  int fill = 0;       // "=" seen in the current group
  bool done = false;  // a group with fill has ended the data
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') continue;
    if (done) return {{}, Illegal(i)};
    if (c == '=') {
      // Fill may only stand in the third or fourth place of a group.
      if (have + fill < 2) return {{}, Illegal(i)};
      ++fill;
      if (have + fill == 4) done = true;
      continue;
    }
    const int8_t v = kDecode[static_cast<uint8_t>(c)];
    if (v < 0 || fill > 0) return {{}, Illegal(i)};
    quad = quad << 6 | static_cast<uint32_t>(v);
    if (++have == 4) {
      r.bytes.push_back(static_cast<char>(quad >> 16));
      r.bytes.push_back(static_cast<char>(quad >> 8));
      r.bytes.push_back(static_cast<char>(quad));
      quad = 0;
      have = 0;
    }
  }
  if (fill > 0 && !done) return {{}, Illegal(text.size())};
  if (fill == 0 && have != 0) return {{}, Illegal(text.size())};
  if (done) {
    // have is 2 or 3 here: one or two bytes in the last group.
    quad <<= 6 * (4 - have);
    r.bytes.push_back(static_cast<char>(quad >> 16));
    if (have == 3) r.bytes.push_back(static_cast<char>(quad >> 8));
  }
  return r;
}

}  // namespace library::encryption
