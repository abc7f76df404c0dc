// Which discovered IP addresses are of no use as a device's identity.
#pragma once

#include <string_view>

namespace parser_service::regex::ip4 {

// True when the address is to be dropped: unspecified, loopback, link-local or the all-hosts
// group. The test is on the text (trimmed, lower-cased); no address is parsed.
bool FilterIPAddr(std::string_view addr);

}  // namespace parser_service::regex::ip4
