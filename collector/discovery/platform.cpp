#include "collector/discovery/platform.h"

#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>

#include "collector/client/connclient/connclient.h"
#include "collector/config/collector.h"
#include "collector/discovery/classifier/classifier.h"
#include "collector/executor/executorcmd/executorcmd.h"
#include "collector/executor/ssh/ssh.h"
#include "collector/localhost/localhost.h"
#include "collector/log/log.h"
#include "internal/tolmapi/tolmapi.h"
#include "library/stringconv/stringconv.h"
#include "parser-service/regex/ip4/ip4.h"
#include "parser-service/regex/mac/mac.h"

namespace collector::discovery {
namespace {

namespace api = internal::tolmapi;
namespace cc = collector::client::connclient;
namespace errors = library::errors;
namespace log = collector::log;
namespace rawk = library::rawk;
using library::stringconv::ToLower;
using library::stringconv::TrimSpace;

std::string PlatformFact(const ClassifyMap& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

std::string Trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

// The texts of one collector.
struct Texts {
  std::string_view name;    // "GetEnvironments"
  std::string_view runOut;  // logged when the functions run out
};

// The run loop of a collector: the rows of the first function that neither timed out nor said
// "nextfunction" make the fact.
template <class T, class Build>
FactResult<T> Collect(const Context& ctx, const Classifier& classifier, ClassifyMap& classify_map,
                      CommandOutputMap& cmd_output_map, const std::vector<Function>& list,
                      const Texts& texts, Build build, bool* ran_out = nullptr) {
  if (ran_out) *ran_out = false;
  if (list.empty()) {
    log::Debugf(ctx, "%v - no functions defined", texts.name);
    if (ran_out) *ran_out = true;
    return {};
  }
  auto selected = getFunctionList(PlatformFact(classify_map, "ostype"),
                                  api::GetDeviceConfig(ctx)->ContainerProtocol, list);
  process::FunctionChain chain{ctx, {}, {}, {}};
  ErrMsg last;
  for (const Function* f : selected) {
    auto r = chain.Run(*f, classifier, classify_map, &cmd_output_map);
    last = r.err;
    if (r.timedout) {
      (void)log::Warnf(chain.ctx, "unable to %v - timedout:%v\n", texts.name, r.err);
      continue;
    }
    if (r.err) return {T{}, errors::Wrap(r.err, "unable to " + std::string(texts.name))};
    if (r.next == rawk::kNextFunction) continue;
    return {build(chain.resultList), nullptr};
  }
  log::Debug(ctx, std::string(texts.runOut));
  if (ran_out) *ran_out = true;
  return {T{}, last};
}

// The distinct values of one field that the filter keeps.
template <class Filter>
std::vector<std::string> AddressSet(const process::ResultList& rows, std::string_view field,
                                    Filter drop) {
  std::set<std::string> set;
  for (const auto& row : rows) {
    std::string v(row.Get(field));
    if (v.empty() || drop(v)) continue;
    set.insert(std::move(v));
  }
  return {set.begin(), set.end()};
}

}  // namespace

std::vector<const Function*> getFunctionList(const std::string& ostype,
                                             const std::string& container_protocol,
                                             const std::vector<Function>& functions) {
  std::vector<const Function*> own, plain;
  for (const auto& f : functions) {
    if (!ostype.empty() && f.OsType != ostype) continue;
    if (f.ContainerProtocol.empty()) {
      plain.push_back(&f);
    } else if (!container_protocol.empty() && f.ContainerProtocol == container_protocol) {
      own.push_back(&f);
    }
  }
  own.insert(own.end(), plain.begin(), plain.end());
  return own;
}

FactResult<device::Environment> GetEnvironments(const Context& ctx, const Classifier& classifier,
                                                ClassifyMap& classify_map,
                                                CommandOutputMap& cmd_output_map) {
  return Collect<device::Environment>(
      ctx, classifier, classify_map, cmd_output_map, classifier.EnvironmentFunctions,
      {"GetEnvironments", "unsupported EnvParser"}, [](const process::ResultList& rows) {
        device::Environment env;
        for (const auto& row : rows) env[Trimmed(row.Get("name"))] = Trimmed(row.Get("value"));
        return env;
      });
}

FactResult<std::vector<device::Software>> GetSWInstalled(const Context& ctx,
                                                         const Classifier& classifier,
                                                         ClassifyMap& classify_map,
                                                         CommandOutputMap& cmd_output_map) {
  const std::string run_out = library::format::Sprintf(
      "unsupported SWParser for ostype: %v dist: %v", PlatformFact(classify_map, "ostype"),
      PlatformFact(classify_map, "dist"));
  return Collect<std::vector<device::Software>>(
      ctx, classifier, classify_map, cmd_output_map, classifier.SWFunctions,
      {"GetSWInstalled", run_out}, [](const process::ResultList& rows) {
        std::vector<device::Software> out;
        for (const auto& row : rows) {
          out.push_back({Trimmed(row.Get("name")), Trimmed(row.Get("version"))});
        }
        return out;
      });
}

FactResult<std::vector<device::Process>> GetProcesses(const Context& ctx,
                                                      const Classifier& classifier,
                                                      ClassifyMap& classify_map,
                                                      CommandOutputMap& cmd_output_map) {
  return Collect<std::vector<device::Process>>(
      ctx, classifier, classify_map, cmd_output_map, classifier.ProcessFunctions,
      {"GetProcesses", "unsupported ProcessParser"}, [](const process::ResultList& rows) {
        std::vector<device::Process> out;
        for (const auto& row : rows) {
          out.push_back({Trimmed(row.Get("pid")), Trimmed(row.Get("commandline"))});
        }
        return out;
      });
}

FactResult<std::vector<std::string>> GetHostnames(const Context& ctx, const Classifier& classifier,
                                                  ClassifyMap& classify_map,
                                                  CommandOutputMap& cmd_output_map) {
  return Collect<std::vector<std::string>>(
      ctx, classifier, classify_map, cmd_output_map, classifier.HostnamesFunctions,
      {"GetHostnames", "unsupported HostnamesParser"}, [](const process::ResultList& rows) {
        std::vector<std::string> out;
        for (const auto& row : rows) {
          std::string name = ToLower(row.Get("hostname"));
          if (name == "localhost" || name == "local") continue;
          out.push_back(std::move(name));
        }
        return out;
      });
}

FactResult<std::vector<std::string>> GetIPAddrs(const Context& ctx, const Classifier& classifier,
                                                ClassifyMap& classify_map,
                                                CommandOutputMap& cmd_output_map) {
  std::string addr;
  if (auto client = api::GetConnClient(ctx); client && client->GetDevice()) {
    addr = client->GetDevice()->Addr;
  }
  if (classifier.IPAddrsFunctions.empty()) {
    log::Debug(ctx, "GetIPAddrs - no functions defined");
    return {{addr}, nullptr};
  }
  bool ran_out = false;
  auto r = Collect<std::vector<std::string>>(
      ctx, classifier, classify_map, cmd_output_map, classifier.IPAddrsFunctions,
      {"GetIPAddrs", "unsupported IPAddrsParser"},
      [](const process::ResultList& rows) {
        return AddressSet(rows, "ipaddress", parser_service::regex::ip4::FilterIPAddr);
      },
      &ran_out);
  const bool stopped_on_error = r.err && !ran_out;
  if (!addr.empty() && !api::GetTest(ctx) && !stopped_on_error) {
    std::set<std::string> set(r.fact.begin(), r.fact.end());
    set.insert(addr);
    r.fact.assign(set.begin(), set.end());
  }
  return r;
}

FactResult<std::vector<std::string>> GetVirtualIPAddrs(const Context& ctx,
                                                       const Classifier& classifier,
                                                       ClassifyMap& classify_map,
                                                       CommandOutputMap& cmd_output_map) {
  return Collect<std::vector<std::string>>(
      ctx, classifier, classify_map, cmd_output_map, classifier.VirtualIPAddrsFunctions,
      {"GetVirtualIPAddrs", "unsupported VirtualIPAddrsParser"},
      [](const process::ResultList& rows) {
        return AddressSet(rows, "virtualipaddress", parser_service::regex::ip4::FilterIPAddr);
      });
}

FactResult<std::vector<std::string>> GetMACAddrs(const Context& ctx, const Classifier& classifier,
                                                 ClassifyMap& classify_map,
                                                 CommandOutputMap& cmd_output_map) {
  return Collect<std::vector<std::string>>(
      ctx, classifier, classify_map, cmd_output_map, classifier.MACAddrsFunctions,
      {"GetMACAddrs", "unsupported MACAddrsParser"}, [](const process::ResultList& rows) {
        return AddressSet(rows, "macaddress", parser_service::regex::mac::FilterMACAddr);
      });
}

FactResult<std::vector<device::Listener>> GetListeners(const Context& ctx,
                                                       const Classifier& classifier,
                                                       ClassifyMap& classify_map,
                                                       CommandOutputMap& cmd_output_map) {
  return Collect<std::vector<device::Listener>>(
      ctx, classifier, classify_map, cmd_output_map, classifier.ListenerFunctions,
      {"GetListeners", "unsupported ListenerParser"}, [](const process::ResultList& rows) {
        std::vector<device::Listener> all;
        for (const auto& row : rows) {
          all.push_back({Trimmed(row.Get("port")), Trimmed(row.Get("transport"))});
        }
        return device::DeduplicateTransportPort(all);
      });
}

FactResult<device::MergeIDType> GetMergeID(const Context& ctx, const Classifier& classifier,
                                           ClassifyMap& classify_map,
                                           CommandOutputMap& cmd_output_map) {
  auto dev = api::GetDeviceConfig(ctx);
  if (!dev->ContainerID.empty()) {
    log::Debugf(ctx, "using containerID as the MergeID:%v", dev->ContainerID);
    return {device::MergeIDType(dev->ContainerID), nullptr};
  }
  const std::string protocol = api::GetProtocol<std::string>(ctx);
  if (protocol == device::kProtocolAgent) {
    return {device::MergeIDType(collector::localhost::Get()->AgentMergeID()), nullptr};
  }
  if (protocol == device::kProtocolProxy) return {dev->MergeID, nullptr};
  if (protocol == device::kProtocolCollector) {
    return {device::MergeIDType(collector::config::GetMergeID()), nullptr};
  }
  if (classifier.MergeIDFunctions.empty()) {
    return {{}, log::Error(ctx, "GetMergeID - no functions defined")};
  }
  auto selected = getFunctionList(PlatformFact(classify_map, "ostype"), dev->ContainerProtocol,
                                  classifier.MergeIDFunctions);
  process::FunctionChain chain{ctx, {}, {}, {}};
  std::string merge_text;
  bool found = false;
  for (const Function* f : selected) {
    auto r = chain.Run(*f, classifier, classify_map, &cmd_output_map);
    found = r.found;
    if (r.err) {
      return {device::MergeIDType(merge_text), errors::Wrap(r.err, "unable to parse MergeID")};
    }
    if (r.next == rawk::kNextFunction) continue;
    const auto& map = chain.resultMap;
    merge_text = map && map->contains("mergeid") ? map->at("mergeid") : std::string();
    if (merge_text.size() >= 8) break;
    log::Debugf(chain.ctx, "Next function. GetMergeID length too short - MergeID:%v func:%v",
                merge_text, f->Name);
  }
  if (!found) {
    return {device::MergeIDType(merge_text), errors::Errorf("no MergeIDParser found for ostype: %v",
                                                            PlatformFact(classify_map, "ostype"))};
  }
  auto merge_id = device::NewMergeID(merge_text);
  if (merge_id.size() < 8) {
    return {merge_id, errors::Errorf("Insufficient length for MergeID:%v", merge_id)};
  }
  if (auto other = LockMergeID(merge_id, dev->Addr); !other.empty()) {
    return {merge_id, errors::Errorf("%v - mergeID:%v thisAddr:%v otherAddr:%v",
                                     "duplicate mergeid in progress", merge_id, dev->Addr, other)};
  }
  return {merge_id, nullptr};
}

namespace {

std::mutex merge_id_mutex;
std::map<std::string, std::string>& MergeIDs() {
  static auto* ids = new std::map<std::string, std::string>;
  return *ids;
}

cc::ExecuteCommandOption PrivilegeOption(bool sudo, bool ignore_privilege_type) {
  cc::ExecuteCommandOption o;
  o.Timeout = std::chrono::seconds(120);
  o.Sudo = sudo;
  o.IgnorePrivilegeType = ignore_privilege_type;
  o.IgnoreExitMissingError = true;
  return o;
}

bool ContainsAny(const std::string& output, const std::vector<std::string_view>& texts,
                 std::string_view* which) {
  const std::string lower = ToLower(output);
  for (auto t : texts) {
    if (lower.find(ToLower(t)) != std::string::npos) {
      *which = t;
      return true;
    }
  }
  return false;
}

}  // namespace

std::string LockMergeID(const device::MergeIDType& merge_id, const std::string& addr) {
  std::lock_guard lock(merge_id_mutex);
  auto [it, made] = MergeIDs().try_emplace(merge_id, addr);
  if (made || it->second == addr) return "";
  return it->second;
}

void UnlockMergeID(const device::MergeIDType& merge_id, const std::string& addr) {
  std::lock_guard lock(merge_id_mutex);
  if (auto it = MergeIDs().find(merge_id); it != MergeIDs().end() && it->second == addr) {
    MergeIDs().erase(it);
  }
}

PrivilegeResult GetPrivilegeType(const Context& ctx, const Classifier& classifier,
                                 ClassifyMap& classify_map) {
  auto client = api::GetConnClient(ctx);
  auto dev = client && client->GetDevice() ? client->GetDevice() : api::GetDeviceConfig(ctx);
  if (dev->IsLocal()) return {ctx, "user", "", nullptr};
  if (dev->DeviceType == device::kDeviceTypeServerOS) {
    return GetPrivilegeTypeServerOS(ctx, dev->PrivilegeType);
  }
  if (dev->DeviceType == device::kDeviceTypeNetworkOS) {
    return GetPrivilegeTypeNetworkOS(ctx, classifier, classify_map);
  }
  return {ctx, "", "", nullptr};
}

const ErrMsg& ErrPrivilegeAttempted() {
  static const ErrMsg e = errors::Sentinel("Privilege command already attempted");
  return e;
}

PrivilegeResult GetPrivilegeTypeServerOS(const Context& ctx,
                                         const std::string& device_privilege_type) {
  const std::string kSudo = "sudo";
  auto attempted = api::GetPrivCmdAttempted(ctx);
  const bool tried =
      attempted->Update([&](std::set<std::string>& set) { return !set.insert(kSudo).second; });
  if (tried) return {ctx, "", kSudo, ErrPrivilegeAttempted()};
  Context cur = api::WithPrivCmdAttempted(ctx, attempted);

  if (api::GetAccess(cur)->Username == "root") return {cur, "root", kSudo, nullptr};
  auto client = api::GetConnClient(cur);
  if (!client)
    return {cur, device_privilege_type, kSudo, log::Warn(cur, "Aborting - missing client")};

  auto plain = client->ExecuteCommand(cur, "id", {PrivilegeOption(false, true)});
  cur = plain.ctx;
  if (plain.err) {
    (void)log::Warnf(cur, "Error executing id (root check) - err: %v", plain.err);
    return {cur, device_privilege_type, kSudo, plain.err};
  }
  log::Debugf(cur, "content:\n%v", plain.content);
  if (plain.content.find("uid=0") != std::string::npos) return {cur, "root", kSudo, nullptr};

  log::Debug(cur, std::string("Executing command line: ") + "id");
  auto elevated = client->ExecuteCommand(cur, "id", {PrivilegeOption(true, true)});
  cur = elevated.ctx;
  ErrMsg err = elevated.err;
  if (elevated.timedout) {
    err = nullptr;
    if (client->GetConnType() == cc::kConnTypeShell) {
      auto again = collector::executor::executorcmd::ShellReconnect(cur);
      cur = again.ctx;
      err = again.err;
    }
  }
  if (err) {
    (void)log::Warnf(cur, "Error executing id (sudo check) - err: %v", err);
    return {cur, device_privilege_type, kSudo, err};
  }
  log::Debugf(cur, "content:\n%v", elevated.content);
  if (elevated.content.find("uid=0") != std::string::npos) return {cur, kSudo, kSudo, nullptr};
  return {cur, "user", kSudo, nullptr};
}

PrivilegeResult GetPrivilegeTypeNetworkOS(const Context& ctx, const Classifier& classifier,
                                          ClassifyMap& classify_map) {
  PrivilegeResult out{ctx, "user", "enable", nullptr};
  auto client = api::GetConnClient(ctx);
  if (!client) {
    out.err = log::Warn(ctx, "Aborting - missing client");
    return out;
  }
  const std::string previous = client->GetConnType();

  // Every way out switches the connection back to the type it had.
  auto switch_back = [&]() -> PrivilegeResult {
    auto now = api::GetConnClient(out.ctx);
    const std::string current = now ? now->GetConnType() : std::string();
    if (previous.empty() || previous == current) return std::move(out);
    log::Debugf(out.ctx, "Switching back to previous ConnClientType:%v", previous);
    std::optional<collector::executor::ssh::ReconnectResult> r;
    if (previous == cc::kConnTypeShell) {
      log::Debugf(out.ctx, "Classifier switching from %v to SSHShell\n", current);
      r = collector::executor::ssh::ReconnectSSHShell(out.ctx);
    } else if (previous == cc::kConnTypeCommand) {
      log::Debugf(out.ctx, "Classifier switching from %v to SSHCommand\n", current);
      r = collector::executor::ssh::ReconnectSSHCommand(out.ctx);
    }
    if (r) {
      out.ctx = r->ctx;
      out.err = r->err ? errors::Wrap(r->err, "unable to Reconnect SSH") : nullptr;
    }
    return std::move(out);
  };

  auto dev = api::GetDeviceConfig(ctx);
  std::vector<std::string> commands = {"enable"};
  for (const Function* f : getFunctionList(PlatformFact(classify_map, "ostype"),
                                           dev->ContainerProtocol, classifier.PrivilegeFunctions)) {
    if (!f->Commands.empty()) commands.push_back(f->Commands.front().Privilege.PrivilegeCommand);
  }
  commands = library::stringconv::DedupStrings(commands);
  log::Debugf(out.ctx, "privilegeCommands:%v", commands);

  if (previous == cc::kConnTypeCommand || previous == cc::kConnTypeCommandMulti) {
    log::Debug(out.ctx, "Switching to SSHShell to try privilege command");
    auto r = collector::executor::ssh::ReconnectSSHShell(out.ctx);
    out.ctx = r.ctx;
    if (r.err) {
      out.err = errors::Wrap(r.err, "unable to Reconnect SSH");
      return switch_back();
    }
  }

  auto enable_mode = api::NewCell<std::string>();
  auto attempted = api::GetPrivCmdAttempted(out.ctx);
  ErrMsg current_err;
  std::string taken;
  for (const auto& pc : commands) {
    const bool fresh =
        attempted->Update([&](std::set<std::string>& set) { return set.insert(pc).second; });
    if (!fresh) continue;
    out.ctx = api::WithEnableMode(api::WithPrivCmdAttempted(out.ctx, attempted), enable_mode);
    auto c = api::GetConnClient(out.ctx);
    if (!c) {
      current_err = log::Warn(out.ctx, "Aborting - missing client");
      break;
    }
    if (auto d = c->GetDevice()) {
      d->PrivilegeType = "sudo";
      d->PrivilegeCommand = pc;
    }
    auto r = c->ExecuteCommand(out.ctx, pc, {PrivilegeOption(true, false)});
    out.ctx = r.ctx;
    current_err = r.err;
    enable_mode->Set(api::GetEnableMode(out.ctx));
    if (r.timedout) {
      current_err = nullptr;
      if (c->GetConnType() == cc::kConnTypeShell) {
        auto again = collector::executor::executorcmd::ShellReconnect(out.ctx);
        out.ctx = again.ctx;
        if (again.err) current_err = log::Error(out.ctx, again.err);
      }
    }
    std::string_view which;
    if (ContainsAny(r.content, classifier::BadPrivPassword(), &which)) {
      current_err = nullptr;
      log::Debug(out.ctx, "bad privilege password");
      out.ctx = api::UpdateIsEnabled(out.ctx, false);
      continue;
    }
    if (ContainsAny(r.content, classifier::BadCmdResponses(), &which)) {
      current_err = nullptr;
      log::Debugf(out.ctx, "bad privilege command response match: %v", which);
      out.ctx = api::UpdateIsEnabled(out.ctx, false);
      continue;
    }
    if (!current_err || r.timedout) {
      log::Debugf(out.ctx, "found privilegeCommand: %v", pc);
      taken = pc;
      break;
    }
    (void)log::Error(out.ctx, current_err);
    out.ctx = api::UpdateIsEnabled(out.ctx, false);
  }
  if (!taken.empty()) {
    out.ctx = api::UpdateIsEnabled(out.ctx, true);
    out.privilegeCommand = taken;
    out.privilegeType = enable_mode->Get() == "autoenabled" ? "root" : "sudo";
  } else {
    out.err = current_err;
  }
  return switch_back();
}

}  // namespace collector::discovery
