// The caller chain of a log record.
#pragma once

#include <source_location>
#include <string>

namespace internal::tolmlog::fileline {

// "file.cpp:12:Function()" of the place that called the levelled operation (given by that
// operation, which takes its caller's location).
std::string GetFileLine(const std::source_location& where = std::source_location::current());

}  // namespace internal::tolmlog::fileline
