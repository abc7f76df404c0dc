// The markers and notices the content of a command is cut by, and their search, shared by the
// whole-output and the streamed forms.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace collector::executor::commandcontent::detail {

inline constexpr std::string_view kEndMarker = "tolm\\_end\\_";
inline constexpr std::string_view kTerminator = "\\_";
inline constexpr std::string_view kCouldNotChdir = "Could not chdir to home directory";
inline constexpr std::string_view kFailedResize = "\nfailed to resize tty, using default size";

// Where the first occurrence of a marker (not empty) at or after pos begins, or npos: found
// through its rare byte, which the processor finds many bytes at a time.
std::size_t FindMarker(std::string_view s, std::string_view marker, std::size_t pos = 0);
// Where the last occurrence of a marker (not empty) begins, or npos: searched from the end.
std::size_t FindLast(std::string_view s, std::string_view marker);

// What a command's standard error adds to its content: cleaned, trimmed, after the last start
// marker and the last password prompt.
std::string ErrorContent(std::string_view stderr_text);

}  // namespace collector::executor::commandcontent::detail
