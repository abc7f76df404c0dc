#include "internal/messagetypes/document/document.h"

#include "library/stringconv/stringconv.h"

namespace internal::messagetypes::document {
void AppendString(std::string& out, std::string_view s) {
  library::stringconv::AppendJSONString(out, s,
                                        library::stringconv::JSONBackspaceFormFeed::kUnicode);
}

void AppendTime(std::string& out, const library::clock::Time& t) {
  out.push_back('"');
  out += t.Format(library::clock::kRFC3339Nano);
  out.push_back('"');
}

}  // namespace internal::messagetypes::document
