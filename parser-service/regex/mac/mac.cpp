#include "parser-service/regex/mac/mac.h"

#include <algorithm>
#include <string>

#include "library/stringconv/stringconv.h"

namespace parser_service::regex::mac {

bool FilterMACAddr(std::string_view addr) {
  const std::string a = library::stringconv::ToLower(library::stringconv::TrimSpace(addr));
  return a == "0:0:0:0:0:0" || a == "00:00:00:00:00:00" || a == "ff:ff:ff:ff:ff:ff";
}

}  // namespace parser_service::regex::mac
