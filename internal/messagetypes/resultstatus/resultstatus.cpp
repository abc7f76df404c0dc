#include "internal/messagetypes/resultstatus/resultstatus.h"

namespace internal::messagetypes::resultstatus {
namespace {
struct Rank {
  std::string_view status;
  int64_t rank;
};
constexpr Rank kRanks[] = {{kIgnore, -1},   {kSuccess, 0}, {kUnknown, 1}, {kWarn, 2},
                           {kTimeout, 101}, {kFail, 102},  {kError, 103}};
}  // namespace

int64_t getValue(std::string_view status) {
  for (const auto& r : kRanks) {
    if (r.status == status) return r.rank;
  }
  return 0;
}

ResultStatus getString(int64_t rank) {
  for (const auto& r : kRanks) {
    if (r.rank == rank) return ResultStatus(r.status);
  }
  return ResultStatus(kSuccess);
}

WorstResult Worst(const std::vector<ResultStatus>& statuses) {
  if (statuses.empty()) return {-1, ""};
  int64_t highest = 0;
  int64_t idx = -1;
  for (size_t i = 0; i < statuses.size(); ++i) {
    const int64_t rank = getValue(statuses[i]);
    if (rank >= highest) {
      highest = rank;
      idx = static_cast<int64_t>(i);
    }
  }
  return {idx, getString(highest)};
}

}  // namespace internal::messagetypes::resultstatus
