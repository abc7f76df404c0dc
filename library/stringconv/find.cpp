#include "library/stringconv/find.h"

#include <cstring>

namespace library::stringconv {

std::size_t Find(std::string_view s, std::string_view needle, std::size_t pos) {
  if (pos > s.size()) return std::string_view::npos;
#if defined(__GLIBC__)
  const void* hit = ::memmem(s.data() + pos, s.size() - pos, needle.data(), needle.size());
  return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - s.data())
             : std::string_view::npos;
#else
  return s.find(needle, pos);
#endif
}

std::size_t FindLastByte(std::string_view s, char b) {
#if defined(__GLIBC__)
  const void* hit = ::memrchr(s.data(), b, s.size());
  return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - s.data())
             : std::string_view::npos;
#else
  return s.rfind(b);
#endif
}

}  // namespace library::stringconv
