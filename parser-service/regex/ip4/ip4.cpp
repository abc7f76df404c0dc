#include "parser-service/regex/ip4/ip4.h"

#include <algorithm>
#include <array>
#include <string>

#include "library/stringconv/stringconv.h"

namespace parser_service::regex::ip4 {

bool FilterIPAddr(std::string_view addr) {
  const std::string a = library::stringconv::ToLower(library::stringconv::TrimSpace(addr));
  static constexpr std::array<std::string_view, 5> kExact = {"::", "::1", "0.0.0.0", "224.0.0.1",
                                                             "::ffff:e000:1"};
  if (std::find(kExact.begin(), kExact.end(), a) != kExact.end()) return true;
  return a.starts_with("127.") || a.starts_with("169.254.");
}

}  // namespace parser_service::regex::ip4
