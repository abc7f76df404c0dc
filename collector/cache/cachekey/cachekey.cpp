#include "collector/cache/cachekey/cachekey.h"

namespace collector::cache::cachekey {

SDCacheKey StringToSDCacheKey(std::string_view text) {
  const auto first = text.find('#');
  if (first == std::string_view::npos) return {};
  const auto second = text.find('#', first + 1);
  if (second == std::string_view::npos) return {};
  return SDCacheKey{std::string(text.substr(0, first)),
                    std::string(text.substr(first + 1, second - first - 1)),
                    std::string(text.substr(second + 1))};
}

}  // namespace collector::cache::cachekey
