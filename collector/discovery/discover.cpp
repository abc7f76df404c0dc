#include <set>
#include <string_view>

#include "collector/client/connclient/connclient.h"
#include "collector/client/connclient/sshclient/sshclient.h"
#include "collector/client/unsupported/unsupported.h"
#include "collector/discovery/classify.h"
#include "collector/discovery/platform.h"
#include "collector/executor/ssh/ssh.h"
#include "collector/log/log.h"
#include "internal/messagetypes/loggingservice/loggingservice.h"
#include "internal/tolmapi/tolmapi.h"
#include "library/stringconv/stringconv.h"

namespace collector::discovery {
namespace {

namespace api = internal::tolmapi;
namespace cc = collector::client::connclient;
namespace errors = library::errors;
namespace log = collector::log;
namespace ssh = collector::executor::ssh;

cc::ExecuteCommandOption ProbeOption(bool multi) {
  cc::ExecuteCommandOption o;
  o.Timeout = std::chrono::seconds(20);
  o.IgnoreExitMissingError = true;
  o.TestCommandMulti = multi;
  return o;
}

// An SSH client that runs each command on exec requests: every SSH client but the interactive
// shell one.
bool IsSSHExecClient(const std::shared_ptr<cc::ConnClient>& client) {
  return client && client->GetConnProtocolType() == cc::kProtocolTypeSSH &&
         !std::dynamic_pointer_cast<cc::ConnClientShell>(client);
}

}  // namespace

ShellFallbackResult checkSSHShellFallback(const Context& ctx, const std::string& content,
                                          bool timedout, const ErrMsg& probe_err) {
  bool switch_to_shell = false;
  if (probe_err) {
    if (errors::Is(probe_err, cc::sshclient::SendRequestError())) {
      log::Debug(ctx, "SSH Run error SendRequestError - falling back to SSHShell");
      switch_to_shell = true;
    } else {
      (void)log::Warn(ctx, probe_err);
    }
  }
  if (!switch_to_shell && collector::client::unsupported::UnsupportedCommandMode(content)) {
    log::Debug(ctx, "SSH only supports shell mode - falling back to SSHShell");
    switch_to_shell = true;
  }
  if ((!switch_to_shell && content.empty()) || timedout) {
    log::Debugf(ctx, "No content or timedout:%v - falling back to SSHShell", timedout);
    switch_to_shell = true;
  }
  if (!switch_to_shell) return {ctx, api::GetConnClient(ctx), false, nullptr};
  log::Debug(ctx, "Switching to SSHShell");
  auto r = ssh::ReconnectSSHShell(ctx);
  return {r.ctx, api::GetConnClient(r.ctx), true, r.err};
}

CheckSSHConnTypeResult CheckSSHConnType(const Context& ctx, const ClassifyMap& classify_map) {
  CheckSSHConnTypeResult out{ctx, "", nullptr};
  auto client = api::GetConnClient(ctx);
  if (!client) {
    out.err = log::Warn(ctx, "Aborting - missing client");
    return out;
  }
  out.connType = client->GetConnType();
  if (client->GetConnProtocolType() != cc::kProtocolTypeSSH) return out;

  std::set<std::string> forbidden;
  if (auto it = classify_map.find("unsupportedconntype"); it != classify_map.end()) {
    for (const auto& part : library::stringconv::SplitFields(
             it->second, ",", library::stringconv::Options{.ToLower = true})) {
      forbidden.insert(part);
    }
  }
  log::Debugf(ctx, "unsupportedConnTypes:%+v", forbidden);
  log::Debug(ctx, "CheckSSHConnType\n");
  auto detail = api::GetDeviceStatusDetail(ctx);
  auto set_type = [&](std::string_view type) {
    if (auto c = api::GetConnClient(out.ctx)) c->SetConnType(std::string(type));
  };

  // Settles the type and ends every way out.
  auto close = [&]() -> CheckSSHConnTypeResult {
    auto current = api::GetConnClient(out.ctx);
    out.connType = current ? current->GetConnType() : std::string();
    log::Debug(out.ctx, detail->Append("connType", "using ConnType:%v\n", out.connType));
    if (out.connType == cc::kConnTypeShell && forbidden.contains(std::string(cc::kConnTypeShell))) {
      out.err = errors::UIErrorf(
          "ConnType:shell not allowed by classifier. No ConnType methods "
          "remaining.");
      log::Debug(out.ctx, detail->Append("invalid connType", "%v", out.err->Error()));
    }
    if (current &&
        (out.connType == cc::kConnTypeCommand || out.connType == cc::kConnTypeCommandMulti)) {
      if (ErrMsg err = current->Close(out.ctx, true)) (void)log::Warn(out.ctx, err);
    }
    return std::move(out);
  };

  if (auto access = api::GetAccess(ctx); access->SSHShell) {
    log::Debugf(ctx, "ConnType:forcing shell due to access credential:%v", access->Name);
    set_type(cc::kConnTypeShell);
    return close();
  }
  auto dev = client->GetDevice();
  if (dev && dev->PrivilegeType == "sudo" && dev->DeviceType == "networkos") {
    log::Debug(ctx, "ConnType:forcing shell due to sudo");
    set_type(cc::kConnTypeShell);
    return close();
  }
  if (forbidden.contains(std::string(cc::kConnTypeCommand))) {
    log::Debug(ctx, "ConnType:command not permitted");
    set_type(cc::kConnTypeShell);
    return close();
  }

  // A fresh command connection for each probe; false when it could not be opened (out.err).
  auto reconnect_command = [&] {
    auto r = ssh::ReconnectSSHCommand(out.ctx);
    out.ctx = r.ctx;
    if (r.err) out.err = r.err;
    return !r.err;
  };

  // The command probe.
  {
    if (!reconnect_command()) return close();
    auto probe_client = api::GetConnClient(out.ctx);
    if (!probe_client) {
      out.err = log::Warn(out.ctx, "Aborting - missing client");
      return close();
    }
    auto probe = probe_client->ExecuteCommand(out.ctx, "testcommandmode", {ProbeOption(false)});
    auto fallback = checkSSHShellFallback(out.ctx, probe.content, probe.timedout, probe.err);
    out.ctx = fallback.ctx;
    if (fallback.err) {
      out.err = fallback.err;
      return close();
    }
    if (fallback.switchToShell) {
      log::Debug(out.ctx, "ConnType:command unsupported - falling back to shell mode");
      set_type(cc::kConnTypeShell);
      return close();
    }
  }

  // The commandmulti probes.
  if (forbidden.contains(std::string(cc::kConnTypeCommandMulti))) {
    log::Debug(out.ctx, "ConnType:commandmulti not permitted - falling back to command mode");
    set_type(cc::kConnTypeCommand);
    return close();
  }
  if (!reconnect_command()) return close();
  auto exec = api::GetConnClient(out.ctx);
  if (!IsSSHExecClient(exec)) return close();
  log::Debugf(out.ctx, "Checking for connType:%v support", cc::kConnTypeCommandMulti);
  set_type(cc::kConnTypeCommandMulti);
  for (const char* line : {"testcommandmultimode1", "testcommandmultimode2"}) {
    auto probe = exec->ExecuteCommand(out.ctx, line, {ProbeOption(true)});
    if (probe.err) {
      if (ErrMsg err = exec->Close(out.ctx, true)) (void)log::Warn(out.ctx, err);
      log::Debug(out.ctx, probe.err);
      log::Debug(out.ctx, "ConnType:commandmulti not supported - falling back to command mode");
      set_type(cc::kConnTypeCommand);
      return close();
    }
  }
  set_type(cc::kConnTypeCommandMulti);
  return close();
}

DiscoverResult Discover(const Context& ctx, const Classifier& classifier, ClassifyMap& classify_map,
                        CommandOutputMap& cmd_output_map) {
  DiscoverResult out{std::make_shared<DeviceValidationResult>(), nullptr, nullptr};
  auto& result = *out.result;
  auto client = api::GetConnClient(ctx);
  auto dev = client && client->GetDevice() ? client->GetDevice() : api::GetDeviceConfig(ctx);
  result.NoBash = dev->NoBash;
  result.PrivilegeType = dev->PrivilegeType;
  result.PrivilegeCommand = dev->PrivilegeCommand;

  auto conn = CheckSSHConnType(ctx, classify_map);
  dev->ConnType = conn.connType;
  if (conn.err) {
    log::Debugf(ctx, "CheckSSHConnType - %v\n", conn.err);
    out.returnErr = errors::Wrap(nullptr, conn.err->Error());
    return out;
  }
  const Context& c = conn.ctx;

  // A failure other than the merge id's becomes the warning, each later one wrapping it.
  auto warn = [&](const ErrMsg& err) {
    out.returnWarn = errors::Wrap(out.returnWarn, err->Error());
  };

  log::Debug(c, "GetMergeID\n");
  auto merge_id = GetMergeID(c, classifier, classify_map, cmd_output_map);
  result.MergeID = merge_id.fact;
  if (merge_id.err) {
    log::Debugf(c, "GetMergeID - %v\n", merge_id.err);
    out.returnErr = errors::Wrap(nullptr, merge_id.err->Error());
  }

  // Runs one collector: its result goes into the field, its failure into the warning.
  auto run = [&](const char* name, auto collector, auto& field, bool log_before, bool counts,
                 const char* after_format) {
    if (log_before) log::Debug(c, std::string(name) + "\n");
    auto r = collector(c, classifier, classify_map, cmd_output_map);
    field = std::move(r.fact);
    if (after_format) log::Debugf(c, after_format, field);
    if (r.err) {
      log::Debugf(c, std::string(name) + " - %v\n", r.err);
      if (counts) warn(r.err);
    }
  };
  const bool outside_container = dev->ContainerID.empty();
  run("GetEnvironments", GetEnvironments, result.Environment, true, true, nullptr);
  run("GetSWInstalled", GetSWInstalled, result.Software, true, true, nullptr);
  run("GetProcesses", GetProcesses, result.Processes, true, true, nullptr);
  run("GetHostnames", GetHostnames, result.Hostnames, true, true, nullptr);
  run("GetIPAddrs", GetIPAddrs, result.IPAddrs, false, outside_container, "GetIPAddrs: %v\n");
  run("GetVirtualIPAddrs", GetVirtualIPAddrs, result.VirtualIPAddrs, false, outside_container,
      "GetVirtualIPAddrs: %v\n");
  run("GetMACAddrs", GetMACAddrs, result.MACAddrs, false, true, "GetMACAddrs: %v\n");
  run("GetListeners", GetListeners, result.Listeners, true, true, nullptr);
  return out;
}

}  // namespace collector::discovery
