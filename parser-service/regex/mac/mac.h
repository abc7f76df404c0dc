// Which discovered MAC addresses are of no use as a device's identity.
#pragma once

#include <string_view>

namespace parser_service::regex::mac {

// True when the address (trimmed, lower-cased) is all zeros or the broadcast address, written
// with colons.
bool FilterMACAddr(std::string_view addr);

}  // namespace parser_service::regex::mac
