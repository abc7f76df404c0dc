// The validation requests the collector pushes: each becomes a validation request that runs at
// once, on the caller's task: against the agent's own host when the device is local, else
// against the device over SSH or telnet (registry validations only for the agent's host).
#pragma once

#include <functional>
#include <memory>

#include "collector/discovery/validation.h"
#include "internal/messagetypes/dispatch/discovery/discovery.h"
#include "internal/messagetypes/dispatch/servicedefinition/servicedefinition.h"
#include "internal/tolmapi/context.h"

namespace agent::discovery {

using internal::tolmapi::Context;
namespace dmsg = internal::messagetypes::dispatch::discovery;

// Stops the repeat jobs of one device (a device validation with Force set asks for it).
using QuitJobsFunc =
    std::function<void(const Context&, const std::shared_ptr<dmsg::ValidationDevice>&)>;

// Runs one request on the caller's task: WindowsValidation for a local device, Validation for
// any other; returns when the request is on the result queue.
void RunValidationRequest(const Context& ctx,
                          std::shared_ptr<collector::discovery::ValidationRequest> req);

// A device validation of the first device of the list (the others are not looked at) under a
// new test request id; nothing for an empty list.
void DeviceValidation(const Context& ctx, const dmsg::MsgDevicesValidation& msgs,
                      const QuitJobsFunc& quit = {});
// File, command and registry validations under the message's own test request id.
void FileValidation(const Context& ctx, const dmsg::MsgFileValidation& msg);
void CommandValidation(const Context& ctx, const dmsg::MsgCommandValidation& msg);
void RegValidation(const Context& ctx, const dmsg::MsgRegValidation& msg);

// The collector's test of a service definition: one run of the collection type's test job
// ("command", "file" or "reg") on the request's device, whose records, error and completion
// record (with the run's entry count) go to the collector under the test request id. Any other
// collection type runs nothing and submits nothing.
void ServiceDefinitionTestCollection(
    const Context& ctx,
    const internal::messagetypes::dispatch::servicedefinition::MsgServiceDefinitionTestCollection&
        req);

}  // namespace agent::discovery
