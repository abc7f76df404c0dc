// The two change records that close a test run of a service definition: how many change
// entries the run produced, and the error that ended it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/messagetypes/changeservice/changedata.h"
#include "library/clock/clock.h"
#include "library/errors/errors.h"

namespace internal::tolmes::changeTestEntry {

inline constexpr std::string_view kCompletionResource = "changeentrytestcompletion";
inline constexpr std::string_view kErrorResource = "error";

// Service triple, resource "changeentrytestcompletion" and the count in decimal as content;
// Timestamp and ModifiedAt are two readings of the clock (null: the process clock).
std::shared_ptr<messagetypes::changeservice::ChangeData> CreateChangeEntryTestCompletion(
    const std::string& service_name, const std::string& service_owner, int64_t service_version,
    int64_t count, library::clock::Clock* clk = nullptr);

// Service triple, the device's address, resource "error" and the error's whole text as content.
std::shared_ptr<messagetypes::changeservice::ChangeData> CreateChangeEntryTestError(
    const std::string& service_name, const std::string& service_owner, int64_t service_version,
    const std::string& address, const library::errors::ErrMsg& err,
    library::clock::Clock* clk = nullptr);

}  // namespace internal::tolmes::changeTestEntry
