#include "collector/discovery/classify.h"

#include <chrono>

#include "collector/client/connclient/connclient.h"
#include "collector/discovery/classifier/classifier.h"
#include "collector/discovery/platform.h"
#include "collector/log/log.h"
#include "internal/messagetypes/loggingservice/loggingservice.h"
#include "internal/tolmapi/tolmapi.h"

namespace collector::discovery {
namespace {

namespace api = internal::tolmapi;
namespace cc = collector::client::connclient;
namespace device = internal::messagetypes::device;
namespace errors = library::errors;
namespace log = collector::log;
namespace rawk = library::rawk;

std::string Fact(const ClassifyMap& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

// Sends the report without waiting: the queues hold one report each.
void Report(const Context& ctx, ValidationResultQueue queue,
            std::shared_ptr<DeviceValidationResult> result) {
  if (queue.TrySend(std::move(result)) != library::chans::Status::kOk) {
    (void)log::Warn(ctx, "the platform validation no longer waits for its result");
  }
}

// The privilege detection of a classifier; success stores its findings in the device.
ErrMsg DetectPrivilege(Context& ctx, const Classifier& classifier, ClassifyMap& classify_map,
                       device::DeviceConfig& dev) {
  auto p = GetPrivilegeType(ctx, classifier, classify_map);
  ctx = p.ctx;
  if (!p.err) {
    dev.PrivilegeType = p.privilegeType;
    dev.PrivilegeCommand = p.privilegeCommand;
    return nullptr;
  }
  if (errors::Is(p.err, ErrPrivilegeAttempted())) return nullptr;
  return log::Warn(ctx, p.err);
}

}  // namespace

void getPlatformValidation(const Context& ctx, ValidationResultQueue completion,
                           ValidationResultQueue abort, const std::string& protocol, int64_t port) {
  auto client = api::GetConnClient(ctx);
  if (!client || client->IsClosed()) {
    (void)log::Warn(ctx, "collection is closed");
    return;
  }
  auto dev = client->GetDevice();
  log::Debugf(ctx, "Established connection to host:%v container:%v\n", client->GetHostPort(),
              dev ? dev->ContainerID : std::string());
  auto r = ClassifyDiscover(ctx, &abort, protocol, port);
  if (!r.err) Report(r.ctx, completion, r.result);
}

ClassifyDiscoverResult ClassifyDiscover(const Context& ctx, const ValidationResultQueue* abort,
                                        const std::string& protocol, int64_t port) {
  ClassifyDiscoverResult out{ctx, std::make_shared<DeviceValidationResult>(), nullptr};
  auto fail = [&](ErrMsg err) {
    out.err = std::move(err);
    out.result->Err = out.err->Error();
    if (abort) Report(out.ctx, *abort, out.result);
    return std::move(out);
  };

  auto classified = ClassifyDevice(ctx);
  out.ctx = classified.ctx;
  if (classified.err) {
    (void)log::Warnf(out.ctx, "error ClassifyDevice err:%+v\n", classified.err);
    return fail(classified.err);
  }
  auto& facts = classified.classifyMap;
  {
    auto table = classifier::PlatformFunctions();
    auto it = table->find(Fact(facts, "ostype"));
    out.ctx =
        api::WithDiscoveryPlatformFunction(out.ctx, it == table->end() ? nullptr : it->second);
  }
  auto dev = api::GetConnClient(out.ctx)->GetDevice();
  if (dev->DeviceProtocol == device::kProtocolProxy) {
    const auto& names = classified.classifier->SubClassifierNames;
    if (std::find(names.begin(), names.end(), dev->OSPlatform) == names.end()) {
      log::Debug(out.ctx, "Setting DeviceValidationResult SkipDeviceUpdate");
      out.result->SkipDeviceUpdate = true;
      out.result->MergeID = dev->MergeID;
      out.result->OSType = dev->OSPlatform;
    }
  } else {
    auto found = Discover(out.ctx, *classified.classifier, facts, classified.cmdOutputMap);
    out.result = found.result;
    if (found.returnWarn) {
      (void)log::Warnf(out.ctx, "Discover warning:%v\n", found.returnWarn->Error());
    }
    if (found.returnErr) {
      (void)log::Warnf(out.ctx, "Discover error:%v\n", found.returnErr->Error());
      return fail(found.returnErr);
    }
    out.result->OSType = Fact(facts, "ostype");
    out.result->OSVersion = Fact(facts, "osversion");
    out.result->OSArch = Fact(facts, "osarch");
    out.result->Distribution = Fact(facts, "dist");
    out.result->ConnType = Fact(facts, "conntype");
  }
  out.result->DeviceType = dev->DeviceType;
  out.result->DeviceProtocol = protocol;
  out.result->DevicePort = port;
  return out;
}

ClassifyDeviceResult ClassifyDevice(const Context& ctx) {
  ClassifyDeviceResult out{ctx, nullptr, {}, {}, nullptr};
  auto detail = api::GetDeviceStatusDetail(ctx);
  // However it ends, the step log gets every output obtained.
  auto done = [&](ErrMsg err, std::shared_ptr<const Classifier> matched) {
    out.err = std::move(err);
    out.classifier = out.err && !matched ? nullptr : std::move(matched);
    detail->SetMap(out.cmdOutputMap);
    return std::move(out);
  };
  auto client = api::GetConnClient(ctx);
  if (!client || !client->GetDevice())
    return done(log::Warn(ctx, "Aborting - missing client"), nullptr);
  auto dev = client->GetDevice();
  auto& facts = out.classifyMap;
  auto matched = [&](const Classifier& c) {
    log::Debug(out.ctx, detail->Append("matched classifier", "matched classifier:%v type:%v\n",
                                       c.Name, c.DeviceType));
  };

  auto classifiers = classifier::Classifiers();
  if (classifiers->empty()) return done(errors::Error("Missing classifiers"), nullptr);
  if (dev->ContainerID.empty()) dev->DeviceType = std::string(device::kDeviceTypeUnknownOS);

  if (dev->DeviceProtocol == device::kProtocolProxy) {
    log::Debug(out.ctx, detail->Append("classifier", "Proxy element - setting OsType:%v\n",
                                       dev->OSPlatform));
    facts["ostype"] = dev->OSPlatform;
    auto proxy = classifier::ProxyClassifier();
    if (!proxy) return done(errors::Error("Missing proxy classifiers"), nullptr);
    auto r = GetPlatform(out.ctx, proxy.get(), facts, &out.cmdOutputMap);
    out.ctx = r.ctx;
    if (r.err) return done(log::Warn(out.ctx, r.err), nullptr);
    if (!r.found) facts["ostype"] = dev->OSPlatform;
    matched(*proxy);
    return done(nullptr, proxy);
  }

  if (auto stat = classifier::StaticClassifier();
      stat && dev->DeviceType != device::kDeviceTypeServerOS) {
    auto r = GetPlatform(out.ctx, stat.get(), facts, &out.cmdOutputMap);
    out.ctx = r.ctx;
    if (r.err) return done(log::Warn(out.ctx, r.err), nullptr);
    if (r.found) {
      matched(*stat);
      dev->DeviceType = stat->DeviceType;
      if (facts.contains("staticcheckprivilege")) {
        log::Debug(out.ctx, "GetPrivilegeType - static classifier\n");
        if (ErrMsg err = DetectPrivilege(out.ctx, *stat, facts, *dev)) return done(err, stat);
      } else {
        log::Debugf(out.ctx, "skipping - already have elevated privilegeType:%v",
                    dev->PrivilegeType);
      }
      return done(nullptr, stat);
    }
  }

  {
    auto r = GetDeviceType(out.ctx);
    out.ctx = r.ctx;
    dev->DeviceType = r.deviceType;
    dev->NoBash = r.noBash;
    if (r.err) return done(errors::Wrap(r.err, "unable to GetDeviceType"), nullptr);
    log::Debug(out.ctx, detail->Append("deviceType", "deviceType:%v\n", dev->DeviceType));
  }

  const size_t count = classifiers->size();
  bool first_of_type = true;
  for (size_t i = 0; i < count && i < classifiers->size(); ++i) {
    const auto& c = (*classifiers)[i];
    if (!c) continue;
    if (c->DeviceType != dev->DeviceType) {
      log::Debug(out.ctx,
                 detail->Append("classifier", "skipping deviceType:%v classifier:%v type:%v\n",
                                dev->DeviceType, c->Name, c->DeviceType));
      continue;
    }
    log::Debug(out.ctx, "GetPrivilegeType - normal classifier\n");
    if (first_of_type || dev->PrivilegeType == "user" || dev->PrivilegeType.empty()) {
      if (ErrMsg err = DetectPrivilege(out.ctx, *c, facts, *dev)) return done(err, nullptr);
    } else {
      log::Debugf(out.ctx, "skipping - already have elevated privilegeType:%v", dev->PrivilegeType);
    }
    first_of_type = false;
    log::Debugf(out.ctx, "GetPrivilegeType - device privilegeType:%v privilegeCommand:%v\n",
                dev->PrivilegeType, dev->PrivilegeCommand);
    auto r = GetPlatform(out.ctx, c.get(), facts, &out.cmdOutputMap);
    out.ctx = r.ctx;
    if (r.err) {
      (void)log::Warn(out.ctx, r.err);
      continue;
    }
    if (r.found) {
      matched(*c);
      return done(nullptr, c);
    }
  }
  return done(errors::UIError("unknown device classification"), nullptr);
}

ErrMsg RunPlatformFunctions(Context& ctx, const std::vector<Function>& functions,
                            const Classifier& classifier, ClassifyMap& classify_map,
                            CommandOutputMap* cmd_output_map) {
  process::FunctionChain chain{ctx, {}, {}, {}};
  for (const auto& f : functions) {
    auto r = chain.Run(f, classifier, classify_map, cmd_output_map);
    ctx = chain.ctx;
    if (r.err) return errors::Wrap(r.err, "unable to parse Platform");
    if (r.next == rawk::kNextErr) return errors::Error("unable to parse Platform");
    if (r.next == rawk::kNextDone || r.next == rawk::kNextClassifier) break;
  }
  return nullptr;
}

GetPlatformResult GetPlatform(const Context& ctx, const Classifier* c, ClassifyMap& classify_map,
                              CommandOutputMap* cmd_output_map) {
  GetPlatformResult out{ctx, false, nullptr};
  if (!c) {
    out.err = log::Error(ctx, "missing classifier");
    return out;
  }
  auto detail = api::GetDeviceStatusDetail(ctx);
  auto leave = [&](ErrMsg err) {
    out.err = log::Error(out.ctx, detail->Wrap("classify", std::move(err)));
    return std::move(out);
  };
  CommandOutputMap own;
  if (!cmd_output_map) cmd_output_map = &own;
  log::Debug(out.ctx,
             detail->Append("Classifier.Name", "=== Classifier.Name:%+v deviceType:%v ===\n",
                            c->Name, c->DeviceType));
  if (auto err =
          RunPlatformFunctions(out.ctx, c->PlatformFunctions, *c, classify_map, cmd_output_map)) {
    return leave(std::move(err));
  }
  if (auto it = classify_map.find("osversion");
      it != classify_map.end() && it->second.ends_with('.')) {
    it->second.pop_back();
  }
  out.found = !Fact(classify_map, "ostype").empty();
  return out;
}

GetDeviceTypeResult GetDeviceType(const Context& ctx) {
  GetDeviceTypeResult out{ctx, std::string(device::kDeviceTypeUnknownOS), false, nullptr};
  log::Debug(ctx, "GetDeviceType\n");
  auto client = api::GetConnClient(ctx);
  if (!client) {
    out.err = log::Warn(ctx, "Aborting - missing client");
    return out;
  }
  cc::ExecuteCommandOption o;
  o.Timeout = std::chrono::seconds(120);
  o.IgnoreExitMissingError = true;
  o.NoShellWrapper = true;
  auto missing = [](std::string_view text) {
    return text.find("not found") != std::string_view::npos ||
           text.find("o such file") != std::string_view::npos;
  };
  auto r = client->ExecuteCommand(ctx, "/bin/bash -c 'echo ans:`expr 1 + 1`'", {o});
  out.ctx = r.ctx;
  bool fallback = false;
  if (r.err) {
    if (!missing(r.err->Error())) {
      out.err = r.err;
      return out;
    }
    fallback = true;
  } else {
    fallback = missing(r.content);
  }
  if (fallback) {
    out.noBash = true;
    r = client->ExecuteCommand(out.ctx, "/bin/sh -c 'echo ans:`expr 1 + 1`'", {o});
    out.ctx = r.ctx;
    if (r.err) {
      out.err = r.err;
      return out;
    }
  }
  out.deviceType =
      std::string(r.content.find("ans:2") != std::string::npos ? device::kDeviceTypeServerOS
                                                               : device::kDeviceTypeNetworkOS);
  return out;
}

}  // namespace collector::discovery
