#include "collector/executor/executorfile/escape/escape.h"

#include "library/stringconv/shellpath.h"

namespace collector::executor::executorfile::escape {

std::string EscapeFilename(std::string_view name) { return library::stringconv::ShellEscape(name); }

}  // namespace collector::executor::executorfile::escape
