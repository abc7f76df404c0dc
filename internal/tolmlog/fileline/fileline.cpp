#include "internal/tolmlog/fileline/fileline.h"

#include "collector/log/logger.h"

namespace internal::tolmlog::fileline {

std::string GetFileLine(const std::source_location& where) { return collector::log::Frame(where); }

}  // namespace internal::tolmlog::fileline
