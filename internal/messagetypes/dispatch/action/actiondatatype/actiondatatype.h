// The kind of an action record.
#pragma once

#include <string>
#include <string_view>

namespace internal::messagetypes::dispatch::action::actiondatatype {

using ActionDataType = std::string;
inline constexpr std::string_view kChange = "change";
inline constexpr std::string_view kAutomation = "automation";

}  // namespace internal::messagetypes::dispatch::action::actiondatatype
