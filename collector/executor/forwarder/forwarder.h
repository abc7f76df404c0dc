// The change forwarder: every change record a job produces, and every automation result, leaves
// through it. It fills in the identity fields the producers leave empty and hands the records to
// the process-wide service client.
//
// It has two modes, chosen once by Initialize. Direct mode (the agent's) sends every record
// with the call that hands it in, unchanged records included. Buffered mode sends new and
// updated records at once, and unchanged ones that carry a parser rule, and collects the other
// unchanged records in a de-duplicating buffer that a task of its own flushes every 300 s or at
// 1000 distinct records. Before Initialize the forwarder sends directly.
#pragma once

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "collector/executor/executorjob/executorjob.h"
#include "internal/messagetypes/changeservice/changedata.h"
#include "internal/tolmapi/context.h"
#include "library/chans/channel.h"
#include "library/chans/waitgroup.h"
#include "library/clock/clock.h"
#include "library/errors/errors.h"
#include "library/runtime/runtime.h"

namespace collector::executor::forwarder {

namespace changeservice = internal::messagetypes::changeservice;
using ChangeList = std::vector<std::shared_ptr<changeservice::ChangeData>>;
using executorjob::JobConfigData;
using internal::tolmapi::Context;
using library::errors::ErrMsg;

// The buffered sender's flush window and threshold, and the room of its queue (in batches).
inline constexpr library::clock::Duration kFlushWindow = std::chrono::seconds(300);
inline constexpr std::size_t kFlushThreshold = 1000;
inline constexpr std::size_t kBufferedQueueCapacity = 5000;

// The buffer key of an unchanged record: its alias id (its merge id when it has none), "#",
// service name, "#", service owner, "#", resource.
std::string BufferKey(const changeservice::ChangeData& cd);

class Forwarder {
 public:
  // The buffered sender runs as a task of rt and waits on rt's clock.
  explicit Forwarder(library::runtime::Runtime& rt);
  // Closes the queue and waits for the buffered sender to end (it flushes nothing more).
  ~Forwarder();
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

  // true: direct mode. false: buffered mode; makes the queue and starts the buffered sender.
  // Only the first call chooses.
  void Initialize(const Context& ctx, bool disable_buffering);
  bool Buffered() const { return mode_.load() == Mode::kBuffered; }

  // Fills every record without an entry id, trace id or monitored time (the job's last
  // execution time, else now; clk null: the runtime's clock) and routes the records as the
  // mode says. The error is the direct submission's.
  [[nodiscard]] ErrMsg SubmitChange(const Context& ctx, const JobConfigData& job,
                                    const ChangeList& changes,
                                    library::clock::Clock* clk = nullptr);
  // An empty entry id gets a new one, an empty trace id the context's; the duration is the
  // time since ExecutedAt.
  [[nodiscard]] ErrMsg SubmitAutomation(const Context& ctx,
                                        const std::shared_ptr<changeservice::AutomationData>& data);
  [[nodiscard]] ErrMsg SubmitAutomationCmd(
      const Context& ctx, const std::shared_ptr<changeservice::AutomationCmdData>& data);

  // Batches queued for the buffered sender.
  std::size_t Queued() const { return queue_.Size(); }

 private:
  enum class Mode { kUnset, kDirect, kBuffered };
  using Buffer = std::map<std::string, std::shared_ptr<changeservice::ChangeData>>;

  ErrMsg BufferedSubmitChange(const Context& ctx, std::stop_token stop);
  ErrMsg SendChanges(const Context& ctx, const Buffer& buffer);

  library::runtime::Runtime& rt_;
  std::atomic<Mode> mode_{Mode::kUnset};
  library::chans::Channel<ChangeList> queue_;
  library::chans::WaitGroup sender_;  // the buffered sender, until its function is released
};

// The forwarder start-up installed; until then, one on the process runtime.
Forwarder& Default();
// Installs f as the process's forwarder (the caller keeps it alive while installed).
void Install(Forwarder* f);

void Initialize(const Context& ctx, bool disable_buffering);
[[nodiscard]] ErrMsg SubmitChange(const Context& ctx, const JobConfigData& job,
                                  const ChangeList& changes, library::clock::Clock* clk = nullptr);
[[nodiscard]] ErrMsg SubmitAutomation(const Context& ctx,
                                      const std::shared_ptr<changeservice::AutomationData>& data);
[[nodiscard]] ErrMsg SubmitAutomationCmd(
    const Context& ctx, const std::shared_ptr<changeservice::AutomationCmdData>& data);

}  // namespace collector::executor::forwarder
