// Outcomes of commands and runs, ranked so that the worst of several can be picked.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace internal::messagetypes::resultstatus {

// On the wire a plain text.
using ResultStatus = std::string;

inline constexpr std::string_view kIgnore = "ignore";
inline constexpr std::string_view kSuccess = "success";
inline constexpr std::string_view kUnknown = "unknown";
inline constexpr std::string_view kWarn = "warn";
inline constexpr std::string_view kTimeout = "timeout";
inline constexpr std::string_view kFail = "fail";
inline constexpr std::string_view kError = "error";
inline constexpr std::string_view kPending = "pending";

// The rank of a status; 0 for a text not in the table.
int64_t getValue(std::string_view status);
// The status of a rank; "success" for a rank not in the table.
ResultStatus getString(int64_t rank);

struct WorstResult {
  int64_t idx = -1;
  ResultStatus result;
};
// The last entry of the highest rank (ranks below 0 never count); (-1, "") for no entries.
WorstResult Worst(const std::vector<ResultStatus>& statuses);

// On the wire a plain text.
struct ProgressStatus : std::string {
  using std::string::string;
  ProgressStatus() = default;
  ProgressStatus(std::string s) : std::string(std::move(s)) {}
  bool IsCompleted() const { return *this == "completed" || *this == "incomplete"; }
};

inline constexpr std::string_view kInProgress = "inprogress";
inline constexpr std::string_view kCompleted = "completed";
inline constexpr std::string_view kIncomplete = "incomplete";

}  // namespace internal::messagetypes::resultstatus
