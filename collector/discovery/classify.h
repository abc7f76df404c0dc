// What a device reached over SSH or telnet is: its classification by the classifiers of the
// discovery configuration, the connection type its commands run in from then on, and the facts
// gathered once it is classified.
//
// The platform validation's worker runs getPlatformValidation on a task of its own:
//
//   ClassifyDiscover
//     ClassifyDevice          proxy classifier | static classifier | device-type probe and the
//                             normal classifiers of that type, with privilege detection
//       GetPlatform           one classifier's platform functions through the interpreter
//     Discover                (not for proxy devices)
//       CheckSSHConnType      forced shell, the command probe with its shell fall-back, the
//                             two commandmulti probes
//       the nine fact collectors, in order
//
// Every step writes to the validation's step log (the context's DeviceStatusDetail). The
// device configuration of the context's client is changed in place (DeviceType, NoBash,
// PrivilegeType, PrivilegeCommand, ConnType) so that the rest of the validation sees it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "collector/client/connclient/connclient.h"
#include "collector/discovery/process/process.h"
#include "internal/messagetypes/changeservice/validation.h"
#include "internal/tolmapi/context.h"
#include "library/chans/channel.h"
#include "library/errors/errors.h"

namespace collector::discovery {

using internal::tolmapi::Context;
using library::errors::ErrMsg;
using Classifier = internal::messagetypes::class_::Classifier;
using DeviceValidationResult = internal::messagetypes::changeservice::DeviceValidationResult;
using process::ClassifyMap;
using process::CommandOutputMap;

// A queue of a validation's worker reports; each holds one report, so that a worker whose
// validation stopped waiting never blocks.
using ValidationResultQueue = library::chans::Channel<
    std::shared_ptr<internal::messagetypes::changeservice::ValidationResult>>;

// The platform worker: classifies the device and gathers its facts; the result goes to
// `completion`, or, when anything failed, to `abort` (carrying the error's text in Err). A
// closed connection reports nothing.
void getPlatformValidation(const Context& ctx, ValidationResultQueue completion,
                           ValidationResultQueue abort, const std::string& protocol, int64_t port);

struct [[nodiscard]] ClassifyDiscoverResult {
  Context ctx;
  std::shared_ptr<DeviceValidationResult> result;  // always present
  ErrMsg err;
};
// Classifies the device, then gathers its facts (not for proxy devices). On an error the
// result, with Err set, is also sent to `abort` when one is given.
ClassifyDiscoverResult ClassifyDiscover(const Context& ctx, const ValidationResultQueue* abort,
                                        const std::string& protocol, int64_t port);

struct [[nodiscard]] ClassifyDeviceResult {
  Context ctx;
  std::shared_ptr<const Classifier> classifier;  // the one that matched; null on an error
  ClassifyMap classifyMap;
  CommandOutputMap cmdOutputMap;
  ErrMsg err;
};
ClassifyDeviceResult ClassifyDevice(const Context& ctx);

struct [[nodiscard]] GetPlatformResult {
  Context ctx;
  bool found = false;  // the classify map holds an OS type
  ErrMsg err;
};
// Runs functions of the classifier in order, as its platform functions run, with ctx taking
// the context each returns: an error ends the run wrapped in "unable to parse Platform", the
// next state "err" ends it with that text alone; "done" and "nextclassifier" stop it.
ErrMsg RunPlatformFunctions(Context& ctx,
                            const std::vector<internal::messagetypes::class_::Function>& functions,
                            const Classifier& classifier, ClassifyMap& classify_map,
                            CommandOutputMap* cmd_output_map);

// Runs the classifier's platform functions in order; cmd_output_map may be null.
GetPlatformResult GetPlatform(const Context& ctx, const Classifier* classifier,
                              ClassifyMap& classify_map, CommandOutputMap* cmd_output_map);

struct [[nodiscard]] GetDeviceTypeResult {
  Context ctx;
  std::string deviceType;  // "serveros", "networkos", or "unknownos" on an error
  bool noBash = false;
  ErrMsg err;
};
// Tells a server OS (its shell evaluates `expr 1 + 1`) from a network OS.
GetDeviceTypeResult GetDeviceType(const Context& ctx);

struct [[nodiscard]] CheckSSHConnTypeResult {
  Context ctx;  // holds the client in use from now on
  std::string connType;
  ErrMsg err;
};
// Settles how an SSH connection runs commands: "shell", "command" or "commandmulti". Other
// protocols keep their client's type.
CheckSSHConnTypeResult CheckSSHConnType(const Context& ctx, const ClassifyMap& classify_map);

struct [[nodiscard]] ShellFallbackResult {
  Context ctx;
  std::shared_ptr<collector::client::connclient::ConnClient> client;
  bool switchToShell = false;
  ErrMsg err;  // of the reconnection
};
// After the command probe: falls back to the shell when the server refused the exec request,
// the device says it only has a shell, the probe printed nothing or timed out.
ShellFallbackResult checkSSHShellFallback(const Context& ctx, const std::string& content,
                                          bool timedout, const ErrMsg& probe_err);

struct [[nodiscard]] DiscoverResult {
  std::shared_ptr<DeviceValidationResult> result;  // always present
  ErrMsg returnErr;   // the connection type or the merge id could not be settled
  ErrMsg returnWarn;  // the other facts that failed, the latest outermost
};
DiscoverResult Discover(const Context& ctx, const Classifier& classifier, ClassifyMap& classify_map,
                        CommandOutputMap& cmd_output_map);

}  // namespace collector::discovery
