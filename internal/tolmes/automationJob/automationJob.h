// The status text of one automation run.
#pragma once

#include <string>

namespace internal::tolmes::automationJob {

struct ExecuteStatus {
  std::string value;
  // False for "pending", "submitted", "inprogress" and "submitretry"; true for any other text.
  bool Finished() const {
    return value != "pending" && value != "submitted" && value != "inprogress" &&
           value != "submitretry";
  }
};

}  // namespace internal::tolmes::automationJob
