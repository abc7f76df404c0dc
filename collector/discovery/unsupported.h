// Unsupported-device reporting: after a failed validation the unsupported-device classifiers of
// the discovery configuration are run over the transcript of the validation's session (the
// context's "raw" text), not over new commands. A classifier that recognises the transcript
// sets the classify map's "unsupported" fact, which becomes the reason reported.
//
// A command of an unsupported function reads the transcript through the reserved command key
// UNSUPPORTEDOUTPUT:UNSUPPORTEDOUTPUT.
#pragma once

#include <memory>
#include <string>

#include "collector/discovery/process/process.h"
#include "internal/messagetypes/device/device.h"
#include "internal/messagetypes/loggingservice/loggingservice.h"
#include "internal/tolmapi/context.h"
#include "library/errors/errors.h"

namespace collector::discovery {

using internal::tolmapi::Context;
using DeviceUnsupported = internal::messagetypes::loggingservice::DeviceUnsupported;

inline constexpr std::string_view kUnsupportedOutput = "UNSUPPORTEDOUTPUT";

struct [[nodiscard]] UnsupportedClassifierResult {
  std::string unsupportedDeviceType;
  bool found = false;
};
// The first unsupported classifier's finding; an error of the check is logged, never returned.
UnsupportedClassifierResult CheckUnsupportedClassifier(
    const Context& ctx, const internal::messagetypes::device::DeviceConfig& device);

struct [[nodiscard]] UnsupportedResult {
  std::shared_ptr<DeviceUnsupported> unsupported;  // null without a match
  bool found = false;
  library::errors::ErrMsg err;
};
// Tries the unsupported classifiers in order (those of another device type passed over), each
// with fresh maps; the error is that of the last classifier that ran, when it failed.
UnsupportedResult CheckUnsupported(const Context& ctx,
                                   const internal::messagetypes::device::DeviceConfig& device);
// Runs one unsupported classifier over the transcript; classify_map and cmd_output_map may be
// null (fresh ones are used).
UnsupportedResult Unsupported(const Context& ctx,
                              const internal::messagetypes::device::DeviceConfig& device,
                              const process::Classifier& classifier,
                              process::ClassifyMap* classify_map,
                              process::CommandOutputMap* cmd_output_map);

}  // namespace collector::discovery
