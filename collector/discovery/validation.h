// Validation runs and the state every validation shares: the queue of finished requests, which
// the retry loop reads, and the count of runs in progress.
//
// Validation runs a request against a device reached over SSH or telnet; see below.
//
// WindowsValidation runs a request against a local device (the host this program runs on, or a
// device reached through it): no credential search and no login, only a local client for the
// host, the host-inspection worker of the validation's type on a task of its own, one wait for
// its report (at most 30 minutes), and the outcome submitted through the process-wide service
// client.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "collector/discovery/validationrequest/validationrequest.h"
#include "internal/tolmapi/context.h"
#include "library/chans/channel.h"
#include "library/clock/time.h"
#include "library/runtime/inbox.h"
#include "library/runtime/runtime.h"

namespace collector::discovery {

using internal::tolmapi::Context;
using validationrequest::ValidationRequest;

// The most finished requests the result queue holds.
inline constexpr size_t kMaxDeviceValidation = 10000;
// How long a run waits for its worker, and the time limit of its local client.
inline constexpr library::clock::Duration kValidationTimeout = std::chrono::minutes(30);

using RequestQueue = library::runtime::Inbox<std::shared_ptr<ValidationRequest>>;

// Every finished run puts its request here (resultChan).
RequestQueue& ResultChan();
// Runs started and not yet ended (activeValidationCount).
std::atomic<int32_t>& ActiveValidationCount();

// Runs the request against a device reached over SSH or telnet, on the caller's task: the
// known credential, else the candidates in order (2 s apart on rt's clock), the worker of the
// validation's type on a task of rt, one wait for its report (at most 30 minutes), then the
// closing step (the connection closed, the device's merge id released, the result or the
// failure with the step log submitted, the request put on the result queue). Returns when the
// request is on the result queue. A stop of rt ends the run without submitting anything.
void Validation(const Context& ctx, std::shared_ptr<ValidationRequest> req,
                library::runtime::Runtime& rt = library::runtime::Default());

// Runs the request against the local host on the caller's task and returns when the outcome is
// submitted and the request is on the result queue. The worker runs as a task of rt, under
// rt's clock; a stop of rt ends the wait without submitting anything.
void WindowsValidation(const Context& ctx, std::shared_ptr<ValidationRequest> req,
                       library::runtime::Runtime& rt = library::runtime::Default());

// WindowsValidation for a local device (IsLocal), Validation for any other; on the caller's
// task. A request without a device is logged and dropped.
void RunValidation(const Context& ctx, std::shared_ptr<ValidationRequest> req,
                   library::runtime::Runtime& rt = library::runtime::Default());

}  // namespace collector::discovery
