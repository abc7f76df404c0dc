// Standard base64 (alphabet A-Z a-z 0-9 + /, "=" fill).
#pragma once

#include <string>
#include <string_view>

#include "library/errors/errors.h"

namespace library::encryption {

std::string Base64Encode(std::string_view bytes);
// Base64Encode(bytes) appended to out.
void Base64Append(std::string& out, std::string_view bytes);

struct [[nodiscard]] Base64Result {
  std::string bytes;
  errors::PlainErr err;
};
// Decodes padded standard base64; line breaks are skipped. Any other character outside the
// alphabet, or a missing or misplaced fill, gives "illegal base64 data at input byte N".
Base64Result Base64Decode(std::string_view text);

}  // namespace library::encryption
