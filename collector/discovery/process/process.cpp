#include "collector/discovery/process/process.h"

#include <string_view>

#include "collector/client/connclient/connclient.h"
#include "collector/client/connclient/failures.h"
#include "collector/discovery/classifier/classifier.h"
#include "collector/executor/executorcmd/executorcmd.h"
#include "collector/executor/ssh/ssh.h"
#include "collector/log/log.h"
#include "internal/messagetypes/loggingservice/loggingservice.h"
#include "internal/tolmapi/tolmapi.h"
#include "library/clock/clock.h"
#include "library/format/format.h"
#include "library/regexstring/regexstring.h"
#include "library/stringconv/stringconv.h"

namespace collector::discovery::process {
namespace {

namespace api = internal::tolmapi;
namespace cc = collector::client::connclient;
namespace errors = library::errors;
namespace log = collector::log;
namespace rawk = library::rawk;
using internal::messagetypes::class_::Command;
using internal::messagetypes::class_::GetCommandFuncNameString;
using library::format::Sprintf;
using library::stringconv::ToLower;
using library::stringconv::TrimSpace;

std::string Lookup(const ClassifyMap& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

bool Ends(std::string_view next) {
  return next == rawk::kNextDone || next == rawk::kNextFunction || next == rawk::kNextClassifier;
}

}  // namespace

RunFunctionResult RunFunction(const Context& parent, const Function& f,
                              const Classifier& classifier, ClassifyMap& classify_map,
                              const ResultMapRef& in_result_map, const ResultList& in_result_list,
                              const std::string& in_result_string,
                              CommandOutputMap* cmd_output_map) {
  RunFunctionResult out;
  out.ctx = parent;
  out.outResultMap = in_result_map;
  out.outResultList = in_result_list;
  out.outResultString = in_result_string;
  const bool replay = api::GetTest(parent);
  auto detail = api::GetDeviceStatusDetail(parent);

  // The parser state of this call: the handed-in values until the first parse.
  ResultMapRef cur_map = in_result_map;
  ResultList cur_list = in_result_list;
  bool copied_map = false;

  // Every way out with an error records it in the step log and the log first; the ways out of
  // the command loop other than a next state give back the handed-in parser state.
  auto leave = [&](bool keep_parse_state) -> RunFunctionResult {
    if (keep_parse_state) {
      out.outResultMap = cur_map;
      out.outResultList = cur_list;
    }
    if (out.err) {
      (void)detail->Wrap("RunFunction", out.err);
      out.err = log::Error(out.ctx, out.err);
    }
    return std::move(out);
  };

  const std::string ostype = Lookup(classify_map, "ostype");
  if (!f.OsType.empty() && f.OsType != ostype) {
    log::Debugf(out.ctx,
                "f.Name:%v ostype does not match - classifyMap[ostype]:%v vs f.OsType:%v\n", f.Name,
                ostype, f.OsType);
    out.next = std::string(rawk::kNextFunction);
    return leave(false);
  }
  {
    auto pre = CheckPrecondition(f.Preconditions, classify_map);
    if (pre.err) {
      out.err = errors::Wrap(pre.err, "unable to CheckPrecondition");
      return leave(false);
    }
    if (!pre.ok) {
      log::Debugf(out.ctx, "invalid precondition - f.Name:%v\n", f.Name);
      out.next = std::string(rawk::kNextFunction);
      return leave(false);
    }
  }
  log::Debug(out.ctx, detail->Append("func.Name", "== func.Name:%+v deviceType:%v ostype:%v ==\n",
                                     f.Name, classifier.DeviceType, ostype));

  bool platform_function_set = false;
  const auto func_commands = classifier::FuncCommands();
  for (const Command& cmd : f.Commands) {
    // The interactive shell takes its prompt pattern from the platform function of the OS.
    if (!platform_function_set && classify_map.contains("ostype")) {
      auto table = classifier::PlatformFunctions();
      if (auto it = table->find(classify_map.at("ostype")); it != table->end()) {
        out.ctx = api::WithDiscoveryPlatformFunction(out.ctx, it->second);
        platform_function_set = true;
      }
    }

    // The connection mode the classification asks for.
    if (auto client = api::GetConnClient(out.ctx);
        client && client->GetConnProtocolType() == cc::kProtocolTypeSSH) {
      const std::string want = Lookup(classify_map, "conntype");
      const std::string have = client->GetConnType();
      if (!want.empty() && want != have) {
        auto r = SwitchSSHConnType(out.ctx, want, have);
        out.ctx = r.ctx;
        if (r.err) {
          out.err = r.err;
          return leave(false);
        }
      }
    }

    log::Debug(out.ctx, detail->Append("func.Cmd", "= func.Cmd - %v:%v =\n", f.Name, cmd.Name));

    // Where the output comes from: this command's own line, an output recorded earlier under
    // the referenced key, or the registered command of that key.
    std::string key = GetCommandFuncNameString(f.Name, cmd.Name);
    std::string command_line = cmd.CommandLine;
    std::string registered_line;
    bool execute = true;
    std::string content;
    int64_t exit_code = 0;
    if (cmd.CommandOutput.IsDefined()) {
      key = cmd.CommandOutput.String();
      const CommandOutput* recorded = nullptr;
      if (cmd_output_map) {
        if (auto it = cmd_output_map->find(key); it != cmd_output_map->end()) {
          recorded = &it->second;
        }
      }
      if (recorded && recorded->Executed) {
        content = recorded->Content;
        execute = false;
        log::Debugf(out.ctx, "Using previous content - cmd.CommandOutput from:%v content:\n%v\n",
                    key, content);
      } else {
        log::Debugf(out.ctx, "getting FuncCommands[%v]\n", key);
        auto it = func_commands->find(key);
        if (it != func_commands->end() && it->second && !it->second->CommandLine.empty()) {
          command_line = it->second->CommandLine;
          registered_line = command_line;
        } else if (replay) {
          (void)log::Warnf(out.ctx,
                           "Using empty content for test. Missing referenced (dst) CommmandOuput "
                           "- from %v:%v => %v:%v",
                           f.Name, cmd.Name, cmd.CommandOutput.FuncName,
                           cmd.CommandOutput.CommandName);
          execute = false;
        } else {
          (void)log::Errorf(out.ctx, "missing referenced (dst) CommmandOuput - from %v:%v => %v:%v",
                            f.Name, cmd.Name, cmd.CommandOutput.FuncName,
                            cmd.CommandOutput.CommandName);
          return leave(false);
        }
      }
    }

    std::string sent_line;
    if (execute && replay) {
      if (cmd_output_map) {
        if (auto it = cmd_output_map->find(key); it != cmd_output_map->end()) {
          content = it->second.Content;
        }
      }
      sent_line = registered_line;
    } else if (execute) {
      auto client = api::GetConnClient(out.ctx);
      if (!client) {
        out.err = log::Warn(out.ctx, "Aborting - missing client");
        return leave(false);
      }
      cc::ExecuteCommandOption ignore_exit_missing;
      ignore_exit_missing.IgnoreExitMissingError = true;
      auto r = client->ExecuteCommand(out.ctx, command_line,
                                      {cmd.ExecuteCommandOption, ignore_exit_missing});
      out.ctx = r.ctx;
      out.timedout = r.timedout;
      out.err = r.err;
      if (errors::Is(out.err, cc::ErrExitMissing())) {
        (void)log::Warn(out.ctx, "Ignoring received ExitMissingError");
        out.err = nullptr;
      } else if (out.err) {
        return leave(false);
      }
      if (out.timedout && client->GetConnType() == cc::kConnTypeShell) {
        auto again = collector::executor::executorcmd::ShellReconnect(out.ctx);
        out.ctx = again.ctx;
        if (again.err) {
          out.err = again.err;
          return leave(false);
        }
      }
      // An output that carries the shell engine's probe line is not this command's: the
      // command is passed over.
      if (r.content.find(";uname -a;") != std::string::npos) continue;
      content = std::move(r.content);
      exit_code = r.exitCode;
      sent_line = command_line;
    }

    if (cmd_output_map && !cmd_output_map->contains(key)) {
      log::Debugf(out.ctx, "setting cmdOutputMap[%v] contentLen:%v\n", key, content.size());
      CommandOutput rec;
      rec.Executed = true;
      rec.Timestamp = library::clock::Default().Now();
      rec.CommandLine = sent_line;
      rec.Content = content;
      rec.Timedout = out.timedout;
      rec.ExitCode = exit_code;
      cmd_output_map->emplace(key, std::move(rec));
    }
    out.outResultString = content;

    const auto& parser = cmd.Parser.Rawk;
    if (parser.ContentRules.empty() && parser.LineRules.empty()) continue;

    if (!copied_map) {
      // The handed-in map stays as it was; this call parses into its own copy.
      cur_map = std::make_shared<ResultMap>(in_result_map ? *in_result_map : ResultMap{});
      copied_map = true;
    }
    auto parsed = parser.Run(content, exit_code, cur_map, std::move(cur_list));
    if (parsed.resultMap) cur_map = parsed.resultMap;
    cur_list = std::move(parsed.resultList);
    out.next = parsed.next;
    if (parsed.err) {
      out.err = errors::Wrap(parsed.err, Sprintf("unable to parse content:%v", content));
      continue;
    }
    out.err = nullptr;
    if (out.next == rawk::kNextErr) {
      out.err = errors::Errorf("unable to parse content:%v", content);
      continue;
    }

    if (!cmd.Parser.ClassifyFields.empty()) {
      for (const auto& name : cmd.Parser.ClassifyFields) {
        const std::string field = ToLower(TrimSpace(name));
        auto it = cur_map->find(field);
        classify_map[field] = it == cur_map->end() ? std::string() : ToLower(it->second);
      }
      out.found = true;
    }
    log::Debugf(out.ctx, "classifyMap:%+v\n", classify_map);
    if (out.next.empty()) log::Debugf(out.ctx, "empty next - content:\n%v\n", content);
    if (Ends(out.next)) return leave(true);
  }
  return leave(true);
}

RunFunctionResult FunctionChain::Run(const Function& f, const Classifier& classifier,
                                     ClassifyMap& classify_map, CommandOutputMap* cmd_output_map) {
  auto r = RunFunction(ctx, f, classifier, classify_map, resultMap, resultList, resultString,
                       cmd_output_map);
  ctx = r.ctx;
  resultMap = std::move(r.outResultMap);
  resultList = std::move(r.outResultList);
  resultString = std::move(r.outResultString);
  return r;
}

SwitchResult SwitchSSHConnType(const Context& ctx, const std::string& to,
                               const std::string& current) {
  collector::executor::ssh::ReconnectResult r;
  if (to == cc::kConnTypeShell) {
    log::Debugf(ctx, "Classifier switching from %v to SSHShell\n", current);
    r = collector::executor::ssh::ReconnectSSHShell(ctx);
  } else if (to == cc::kConnTypeCommand) {
    log::Debugf(ctx, "Classifier switching from %v to SSHCommand\n", current);
    r = collector::executor::ssh::ReconnectSSHCommand(ctx);
  } else {
    return {ctx, false, nullptr};
  }
  return {r.ctx, true, r.err ? errors::Wrap(r.err, "unable to Reconnect SSH") : nullptr};
}

PreconditionResult CheckPrecondition(const Preconditions& p, const ClassifyMap& classify_map) {
  if (p.Conditions.empty()) return {true, nullptr};
  const bool any = p.Type == "or";
  for (const auto& c : p.Conditions) {
    if (c.Name.empty()) return {false, nullptr};
    auto it = classify_map.find(ToLower(c.Name));
    if (it == classify_map.end()) return {false, nullptr};
    const std::string actual = ToLower(it->second);
    bool match = false;
    if (c.Comparison == "regex") {
      auto compiled = library::regexstring::Compile(c.Value);
      if (compiled.err) {
        return {false, errors::Wrap(compiled.err, Sprintf("unable to compile regex:%v", c.Value))};
      }
      auto m = compiled.re.Find(actual);
      match = m && m->End() > m->Begin();
    } else {
      match = actual.find(ToLower(c.Value)) != std::string::npos;
    }
    if (any && match) return {true, nullptr};
    if (!any && !match) return {false, nullptr};
  }
  return {!any, nullptr};
}

}  // namespace collector::discovery::process
