#include "collector/executor/forwarder/forwarder.h"

#include "collector/client/serviceclient/serviceclient.h"
#include "collector/log/log.h"
#include "internal/tolmapi/tolmapi.h"
#include "library/generator/generator.h"
#include "library/runtime/installed.h"

namespace collector::executor::forwarder {

namespace tolmapi = internal::tolmapi;
using library::chans::Status;

namespace {

// What the debug lines show of a record: everything but its contents.
changeservice::ChangeData WithoutContent(const changeservice::ChangeData& cd) {
  changeservice::ChangeData copy = cd;
  copy.Gateway().Content.clear();
  copy.Raw.clear();
  return copy;
}

std::shared_ptr<client::serviceclient::ServiceClientType> Client(ErrMsg& err) {
  auto client = client::serviceclient::Client();
  if (!client) err = library::errors::Error("no service client to submit changes through");
  return client;
}

}  // namespace

std::string BufferKey(const changeservice::ChangeData& cd) {
  const auto& g = cd.Gateway();
  std::string key = g.GetUniqueID();
  key += '#';
  key += g.ServiceName;
  key += '#';
  key += g.ServiceOwner;
  key += '#';
  key += g.Resource;
  return key;
}

Forwarder::Forwarder(library::runtime::Runtime& rt)
    : rt_(rt), queue_(kBufferedQueueCapacity, &rt.Clock()) {}

Forwarder::~Forwarder() {
  queue_.Close();
  sender_.Wait();
}

void Forwarder::Initialize(const Context& ctx, bool disable_buffering) {
  Mode unset = Mode::kUnset;
  const Mode want = disable_buffering ? Mode::kDirect : Mode::kBuffered;
  if (!mode_.compare_exchange_strong(unset, want) || want == Mode::kDirect) return;
  // The sender is counted out when the runtime releases its function: after its run, or at once
  // when the runtime, stopping, starts nothing.
  struct CountedOut {
    library::chans::WaitGroup& wg;
    explicit CountedOut(library::chans::WaitGroup& w) : wg(w) { wg.Add(); }
    ~CountedOut() { wg.Done(); }
  };
  rt_.Go("BufferedSubmitChange",
         [this, ctx, out = std::make_shared<CountedOut>(sender_)](std::stop_token stop) {
           return BufferedSubmitChange(ctx, stop);
         });
}

ErrMsg Forwarder::SubmitChange(const Context& ctx, const JobConfigData& job,
                               const ChangeList& changes, library::clock::Clock* clk) {
  library::clock::Clock& clock = clk != nullptr ? *clk : rt_.Clock();
  // The debug log shows the first few records of a submission, not one line per record.
  constexpr size_t kShownRecords = 10;
  size_t shown = 0;
  const bool debug = log::IsDebug(ctx);
  const auto show = [&] { return debug && shown++ < kShownRecords; };
  const bool buffered = Buffered();
  ChangeList direct, later;
  direct.reserve(changes.size());
  for (const auto& cd : changes) {
    if (!cd) continue;
    auto& g = cd->Gateway();
    auto& in = cd->Internal();
    if (g.EntryID.empty()) g.EntryID = library::generator::CreateID();
    if (in.ChangeTraceID.empty()) in.ChangeTraceID = tolmapi::GetTraceID(ctx);
    if (in.MonitoredAt.IsZero()) {
      in.MonitoredAt = job.LastExecuteAt.IsZero() ? clock.Now() : job.LastExecuteAt;
    }
    if (g.ChangeType != changeservice::kChangeTypeUnchanged) {
      if (show()) log::Debugf(ctx, "submitting %v changeData:%+v\n", job.Type, WithoutContent(*cd));
      direct.push_back(cd);
    } else if (!buffered || !in.ParserRule.empty()) {
      if (show()) {
        log::Debugf(ctx, "direct unchanged %v changeData:%+v\n", job.Type, WithoutContent(*cd));
      }
      direct.push_back(cd);
    } else {
      if (show()) {
        log::Debugf(ctx, "buffered unchanged %v changeData:%+v\n", job.Type, WithoutContent(*cd));
      }
      later.push_back(cd);
    }
  }
  if (shown > kShownRecords) {
    log::Debugf(ctx, "%d more changeData not shown\n", shown - kShownRecords);
  }
  if (!later.empty()) {
    log::Debugf(ctx, "entries buffered:%v\n", changes.size());
    // Waits while the queue is full; a process that is stopping drops the batch.
    if (queue_.Send(std::move(later), rt_.StopToken()) != Status::kOk) {
      log::Debugf(ctx, "buffered entries dropped at shutdown");
    }
  }
  if (direct.empty()) return nullptr;
  log::Debugf(ctx, "direct entries sent:%v\n", changes.size());
  ErrMsg err;
  auto client = Client(err);
  if (!client) return err;
  return client->SubmitChange(ctx, job.Type, job.RequestID, direct);
}

ErrMsg Forwarder::SubmitAutomation(const Context& ctx,
                                   const std::shared_ptr<changeservice::AutomationData>& data) {
  if (!data) return nullptr;
  auto& g = data->AutomationGatewayData;
  if (g.EntryID.empty()) g.EntryID = library::generator::CreateID();
  auto& in = data->AutomationInternalData;
  if (in.AutomationTraceID.empty()) in.AutomationTraceID = tolmapi::GetTraceID(ctx);
  g.Duration = rt_.Clock().Now().Sub(g.ExecutedAt);
  ErrMsg err;
  auto client = Client(err);
  if (!client) return err;
  return client->SubmitAutomation(ctx, data);
}

ErrMsg Forwarder::SubmitAutomationCmd(
    const Context& ctx, const std::shared_ptr<changeservice::AutomationCmdData>& data) {
  if (!data) return nullptr;
  if (data->AutomationTraceID.empty()) data->AutomationTraceID = tolmapi::GetTraceID(ctx);
  ErrMsg err;
  auto client = Client(err);
  if (!client) return err;
  return client->SubmitAutomationCmd(ctx, data);
}

ErrMsg Forwarder::SendChanges(const Context& ctx, const Buffer& buffer) {
  if (buffer.empty()) return nullptr;
  ChangeList list;
  list.reserve(buffer.size());
  for (const auto& [key, cd] : buffer) list.push_back(cd);
  ErrMsg err;
  auto client = Client(err);
  if (!client) return err;
  return client->SubmitChange(ctx, "monitor", "", list);
}

ErrMsg Forwarder::BufferedSubmitChange(const Context& parent, std::stop_token stop) {
  const Context ctx = tolmapi::WithTraceID(parent, "BufferedSubmitChange");
  library::clock::Clock& clock = rt_.Clock();
  Buffer matches;
  library::clock::Time last_sent = clock.Now();
  auto flush = [&](bool threshold) {
    if (ErrMsg err = SendChanges(ctx, matches)) {
      if (threshold) {
        (void)log::Errorf(ctx, "failed to send buffered entries: %v", err);
      } else {
        log::Log(ctx, err);
      }
    }
    matches.clear();  // a failed flush drops its records
    last_sent = clock.Now();
  };
  for (;;) {
    auto batch = queue_.ReceiveFor(kFlushWindow, stop);
    if (batch.status == Status::kStopped || batch.status == Status::kClosed) return nullptr;
    if (batch.status == Status::kTimeout) {
      log::Debugf(ctx, "hit buffered timeout - changeDatas:%v", matches.size());
      flush(false);
      continue;
    }
    std::size_t deduped = 0;
    for (const auto& cd : *batch) {
      auto [it, added] = matches.insert_or_assign(BufferKey(*cd), cd);
      if (!added) ++deduped;
    }
    if (clock.Now().After(last_sent.Add(kFlushWindow))) {
      log::Debugf(ctx, "hit buffered timeout - changeDatas:%v", matches.size());
      flush(false);
      continue;
    }
    log::Debugf(ctx, "updated buffered entries - changeDatas:%v, de-duped:%v", matches.size(),
                deduped);
    if (matches.size() >= kFlushThreshold) {
      log::Debugf(ctx, "hit buffered threshold - changeDatas:%v", matches.size());
      flush(true);
    }
  }
}

namespace {
library::runtime::Installed<Forwarder>& Slot() {
  static library::runtime::Installed<Forwarder> slot(
      [] { return new Forwarder(library::runtime::Default()); });
  return slot;
}
}  // namespace

Forwarder& Default() { return Slot().Get(); }
void Install(Forwarder* f) { Slot().Install(f); }

void Initialize(const Context& ctx, bool disable_buffering) {
  Default().Initialize(ctx, disable_buffering);
}

ErrMsg SubmitChange(const Context& ctx, const JobConfigData& job, const ChangeList& changes,
                    library::clock::Clock* clk) {
  return Default().SubmitChange(ctx, job, changes, clk);
}

ErrMsg SubmitAutomation(const Context& ctx,
                        const std::shared_ptr<changeservice::AutomationData>& data) {
  return Default().SubmitAutomation(ctx, data);
}

ErrMsg SubmitAutomationCmd(const Context& ctx,
                           const std::shared_ptr<changeservice::AutomationCmdData>& data) {
  return Default().SubmitAutomationCmd(ctx, data);
}

}  // namespace collector::executor::forwarder
