// The loops that keep validations moving. The retry loop takes every finished run off the
// result queue and finishes it or runs it again (a file, command or registry validation that
// ended failed-retry runs again after 20 seconds, at most twice); the burst and spread loops
// start the queued validations of the two lists, the spread loop at most one every 1.5 seconds.
// A loop whose list has nothing pending waits until entries are added. Each loop is an item of
// the runtime, woken by its input (the result queue, the list's signal) or by its pause on the
// clock, so that the idle loops hold no thread. The validations they start run on the runtime's
// validation lane, and a retry waits for its pause on the clock's timer, not on a thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "collector/discovery/validation.h"
#include "collector/discovery/validationlist/validationlist.h"
#include "internal/messagetypes/device/device.h"

namespace collector::discovery {

inline constexpr library::clock::Duration kRetryPause = std::chrono::seconds(20);
inline constexpr library::clock::Duration kSpreadPace = std::chrono::milliseconds(1500);
inline constexpr int64_t kMaxRetryAttempts = 2;

// What the loops and starters call. Empty members take their defaults: RunValidation on the
// loops' runtime, and the job engine's QuitRepeatJobForDevices.
struct ValidationRuns {
  std::function<void(const Context&, std::shared_ptr<ValidationRequest>)> Run;
  std::function<void(const Context&,
                     const std::shared_ptr<internal::messagetypes::device::DeviceConfig>&)>
      QuitJobs;
};

// The three loops over one list and one result queue, as items of rt (a test's own, or the
// process's). Each runs until rt stops (or the loops are destroyed).
class ValidationLoops {
 public:
  ValidationLoops(library::runtime::Runtime& rt, validationlist::ValidationListType& list,
                  RequestQueue& results, ValidationRuns runs = {});
  // Stops the loops (a run in progress ends first).
  ~ValidationLoops();
  ValidationLoops(const ValidationLoops&) = delete;
  ValidationLoops& operator=(const ValidationLoops&) = delete;
  // Starts the retry, burst and spread loops, in this order, under a base context of the user
  // "collector" with the trace ids "RetryValidation", "BurstValidation", "SpreadValidation".
  void Start();

  // The starters of the four validation types.
  void deviceValidation(const Context& ctx, std::shared_ptr<ValidationRequest> req);
  void fileValidation(const Context& ctx, std::shared_ptr<ValidationRequest> req);
  void commandValidation(const Context& ctx, std::shared_ptr<ValidationRequest> req);
  void regValidation(const Context& ctx, std::shared_ptr<ValidationRequest> req);

 private:
  // One run of each loop: it takes what is there and returns when it would wait.
  void retryValidation(const Context& ctx, std::stop_token stop);
  void burstValidation(const Context& ctx, std::stop_token stop);
  void spreadValidation(const Context& ctx, std::stop_token stop);
  void Retry(const Context& ctx, std::shared_ptr<ValidationRequest> req);
  // A file or command validation's run, with the debug logging its options ask for.
  void RunWithOptions(const Context& parent, std::shared_ptr<ValidationRequest> req);
  // Hands fn to the validation lane, which grows a worker for it while the others block. From
  // a loop's run it waits while the lane's queue is full; from a timer it never waits.
  void Submit(std::function<void(std::stop_token)> fn);
  void Post(std::function<void(std::stop_token)> fn);

  library::runtime::Runtime& rt_;
  validationlist::ValidationListType& list_;
  RequestQueue& results_;
  ValidationRuns runs_;
  library::runtime::Item retry_;
  library::runtime::Item burst_;
  library::runtime::Item spread_;
  bool spread_paused_ = false;  // the spread loop's pace runs (on its item's runs only)
  // False once the loops are gone: a retry pause that fires later starts nothing.
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
};

}  // namespace collector::discovery
