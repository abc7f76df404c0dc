#include "collector/discovery/unsupported.h"

#include <utility>

#include "collector/discovery/classifier/classifier.h"
#include "collector/discovery/classify.h"
#include "collector/log/log.h"
#include "internal/tolmapi/tolmapi.h"
#include "library/clock/clock.h"
#include "library/stringconv/stringconv.h"

namespace collector::discovery {

namespace {
namespace log = collector::log;
namespace api = internal::tolmapi;
}  // namespace

UnsupportedClassifierResult CheckUnsupportedClassifier(
    const Context& ctx, const internal::messagetypes::device::DeviceConfig& device) {
  auto r = CheckUnsupported(ctx, device);
  if (r.err) (void)log::Error(ctx, r.err);
  if (r.found && r.unsupported) return {r.unsupported->Detail, true};
  return {"", false};
}

UnsupportedResult CheckUnsupported(const Context& ctx,
                                   const internal::messagetypes::device::DeviceConfig& device) {
  UnsupportedResult out;
  const auto list = classifier::Unsupported();
  for (const auto& c : *list) {
    if (!c) continue;
    if (!device.DeviceType.empty() && !c->DeviceType.empty() &&
        device.DeviceType != c->DeviceType) {
      log::Debugf(ctx, "skipping deviceType:%v unsupported:%v type:%v\n", device.DeviceType,
                  c->Name, c->DeviceType);
      continue;
    }
    auto r = Unsupported(ctx, device, *c, nullptr, nullptr);
    out.err = r.err;
    if (r.err) {
      (void)log::Warn(ctx, r.err);
      continue;
    }
    if (r.found) return r;
  }
  return out;
}

UnsupportedResult Unsupported(const Context& ctx,
                              const internal::messagetypes::device::DeviceConfig& device,
                              const process::Classifier& classifier,
                              process::ClassifyMap* classify_map,
                              process::CommandOutputMap* cmd_output_map) {
  process::ClassifyMap own_facts;
  process::CommandOutputMap own_outputs;
  if (!classify_map) classify_map = &own_facts;
  if (!cmd_output_map) cmd_output_map = &own_outputs;
  if (!api::GetTest(ctx)) {
    auto raw = api::GetRaw(ctx);
    const std::string transcript = raw ? raw->Get() : std::string();
    if (library::stringconv::TrimSpace(transcript).empty()) return {};
    log::Debugf(ctx, "init unsupported raw:%+v", transcript);
    process::CommandOutput reserved;
    reserved.Executed = true;
    reserved.Content = transcript;
    const std::string key = std::string(kUnsupportedOutput) + ":" + std::string(kUnsupportedOutput);
    cmd_output_map->insert_or_assign(key, std::move(reserved));
  }
  log::Debugf(ctx, "=== Unsupported.Name:%+v deviceType:%v ===\n", classifier.Name,
              classifier.DeviceType);
  Context cur = ctx;
  if (auto err = RunPlatformFunctions(cur, classifier.UnsupportedFunctions, classifier,
                                      *classify_map, cmd_output_map)) {
    return {nullptr, false, log::Error(cur, err)};
  }
  auto it = classify_map->find("unsupported");
  if (it == classify_map->end() || it->second.empty()) return {};
  auto u = std::make_shared<DeviceUnsupported>();
  u->ValidationTime = library::clock::Default().Now();
  u->Addr = device.Addr;
  u->Detail = it->second;
  return {std::move(u), true, nullptr};
}

}  // namespace collector::discovery
