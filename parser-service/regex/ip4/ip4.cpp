#include "parser-service/regex/ip4/ip4.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

#include "parser-service/regex/pattern/text.h"

namespace parser_service::regex::ip4 {

bool FilterIPAddr(std::string_view addr) {
  std::string a(pattern::TrimSpace(addr));
  std::transform(a.begin(), a.end(), a.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  static constexpr std::array<std::string_view, 5> kExact = {"::", "::1", "0.0.0.0", "224.0.0.1",
                                                             "::ffff:e000:1"};
  if (std::find(kExact.begin(), kExact.end(), a) != kExact.end()) return true;
  return a.starts_with("127.") || a.starts_with("169.254.");
}

}  // namespace parser_service::regex::ip4
