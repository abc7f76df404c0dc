#include "internal/messagetypes/codec.h"

#include <cstring>

namespace internal::messagetypes {

namespace detail {

namespace {
constexpr uint8_t kTimeV1 = 1;  // offset in whole minutes
constexpr uint8_t kTimeV2 = 2;  // and the seconds of the offset after them
}  // namespace

void PutTime(Writer& w, int64_t sec, int32_t nsec, int32_t offset, bool utc) {
  uint8_t version = kTimeV1;
  int16_t offset_min = -1;  // -1 is UTC
  int8_t offset_sec = 0;
  if (!utc) {
    if (offset % 60 != 0) {
      version = kTimeV2;
      offset_sec = static_cast<int8_t>(offset % 60);
    }
    int32_t minutes = offset / 60;
    if (minutes < -32768 || minutes == -1 || minutes > 32767) {
      w.Fail("Time.MarshalBinary: unexpected zone offset");
      return;
    }
    offset_min = static_cast<int16_t>(minutes);
  }
  uint8_t b[16];
  b[0] = version;
  const uint64_t sec_be = __builtin_bswap64(static_cast<uint64_t>(sec));
  const uint32_t nsec_be = __builtin_bswap32(static_cast<uint32_t>(nsec));
  std::memcpy(b + 1, &sec_be, 8);
  std::memcpy(b + 9, &nsec_be, 4);
  b[13] = static_cast<uint8_t>(static_cast<uint16_t>(offset_min) >> 8);
  b[14] = static_cast<uint8_t>(offset_min);
  size_t n = 15;
  if (version == kTimeV2) b[n++] = static_cast<uint8_t>(offset_sec);
  w.Bytes(std::string_view(reinterpret_cast<const char*>(b), n));
}

bool GetTime(DecodeState& d, TimeParts& out) {
  std::string_view s = d.Bytes();
  if (d.Failed()) return false;
  if (s.empty()) {
    d.Fail("Time.UnmarshalBinary: no data");
    return false;
  }
  auto b = reinterpret_cast<const uint8_t*>(s.data());
  uint8_t version = b[0];
  if (version != kTimeV1 && version != kTimeV2) {
    d.Fail("Time.UnmarshalBinary: unsupported version");
    return false;
  }
  size_t want = version == kTimeV2 ? 16 : 15;
  if (s.size() != want) {
    d.Fail("Time.UnmarshalBinary: invalid length");
    return false;
  }
  uint64_t sec;
  uint32_t nsec;
  std::memcpy(&sec, b + 1, 8);
  std::memcpy(&nsec, b + 9, 4);
  sec = __builtin_bswap64(sec);
  nsec = __builtin_bswap32(nsec);
  if (nsec >= 1000000000u) {
    d.Fail("Time.UnmarshalBinary: invalid nanoseconds");
    return false;
  }
  int32_t offset = static_cast<int16_t>(static_cast<uint16_t>(b[13] << 8 | b[14])) * 60;
  // The seconds of the offset carry the offset's sign, as they were written.
  if (version == kTimeV2) offset += static_cast<int8_t>(b[15]);
  out.sec = static_cast<int64_t>(sec);
  out.nsec = static_cast<int32_t>(nsec);
  out.utc = offset == -60;
  out.offset = out.utc ? 0 : offset;
  return true;
}

}  // namespace detail

}  // namespace internal::messagetypes
