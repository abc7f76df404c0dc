#include "parser-service/regex/mac/mac.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "parser-service/regex/pattern/text.h"

namespace parser_service::regex::mac {

bool FilterMACAddr(std::string_view addr) {
  std::string a(pattern::TrimSpace(addr));
  std::transform(a.begin(), a.end(), a.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return a == "0:0:0:0:0:0" || a == "00:00:00:00:00:00" || a == "ff:ff:ff:ff:ff:ff";
}

}  // namespace parser_service::regex::mac
