// The terminal-output cleaner: what one line of terminal output shows once its escape sequences
// and in-place edits have been applied.
#pragma once

#include <string>
#include <string_view>

namespace collector::executor::commandcontent {

// Cleans one line (no line feed in it): ANSI escape sequences (colours, cursor and mode
// controls, OSC titles) are removed; backspace, carriage return, cursor left/right/column and
// erase-in-line are applied as a terminal would. A blank that only wipes earlier text at the end
// of the line (the "\b \b" of an erased character, a pager prompt overwritten with blanks) is
// dropped; blanks the line really ends with are kept. BEL, NUL and the shift controls go.
std::string CleanTerminalLine(std::string_view line);

// True when the line holds nothing CleanTerminalLine would change.
bool IsPlainTerminalLine(std::string_view line);

}  // namespace collector::executor::commandcontent
