#include "internal/messagetypes/class/class.h"

#include <algorithm>

namespace internal::messagetypes::class_ {
namespace {

constexpr std::string_view kCategories[] = {
    "platform",  "privilege", "mergeid",        "sw",       "process",    "listener", "environment",
    "hostnames", "ipaddrs",   "virtualipaddrs", "macaddrs", "unsupported"};

void LoadFunctionCommands(std::string_view category, const std::vector<Function>& funcs,
                          FuncCommands& func_commands, std::vector<library::errors::ErrMsg>& errs) {
  for (const auto& f : funcs) {
    for (const auto& c : f.Commands) {
      const std::string key = GetCommandFuncNameString(f.Name, c.Name);
      auto curr = std::make_shared<Command>(c);
      auto it = func_commands.find(key);
      if (it != func_commands.end() && it->second && it->second->CommandLine != curr->CommandLine) {
        errs.push_back(library::errors::Errorf(
            "category:%v funcCmdName:%v already initialized and has a different command line "
            "(%v != %v) - please check classifier definition",
            category, key, it->second->CommandLine, curr->CommandLine));
        continue;
      }
      func_commands[key] = std::move(curr);
    }
  }
}

// The twelve lists of a classifier, in category order.
template <class C>
auto Lists(C& c) {
  return std::vector{&c.PlatformFunctions,    &c.PrivilegeFunctions,
                     &c.MergeIDFunctions,     &c.SWFunctions,
                     &c.ProcessFunctions,     &c.ListenerFunctions,
                     &c.EnvironmentFunctions, &c.HostnamesFunctions,
                     &c.IPAddrsFunctions,     &c.VirtualIPAddrsFunctions,
                     &c.MACAddrsFunctions,    &c.UnsupportedFunctions};
}

}  // namespace

std::string GetCommandFuncNameString(std::string_view func_name, std::string_view cmd_name) {
  std::string out(func_name);
  out += ':';
  out += cmd_name;
  return out;
}

std::vector<std::vector<Function>*> Classifier::GetFunctionList() { return Lists(*this); }

void Classifier::AppendUpdateFunctions(const Classifier& other) {
  auto mine = Lists(*this);
  auto theirs = Lists(other);
  for (size_t i = 0; i < mine.size(); ++i) {
    auto& list = *mine[i];
    for (const auto& f : *theirs[i]) {
      auto it = std::find_if(list.begin(), list.end(),
                             [&](const Function& g) { return g.Name == f.Name; });
      if (it != list.end()) {
        *it = f;
      } else {
        list.push_back(f);
      }
    }
    std::sort(list.begin(), list.end(),
              [](const Function& a, const Function& b) { return b.Priority < a.Priority; });
  }
}

std::vector<library::errors::ErrMsg> Classifier::UpdateFuncCommands(
    FuncCommands& func_commands) const {
  auto lists = Lists(*this);
  std::vector<library::errors::ErrMsg> errs;
  for (size_t i = 0; i < lists.size(); ++i) {
    LoadFunctionCommands(kCategories[i], *lists[i], func_commands, errs);
  }
  return errs;
}

}  // namespace internal::messagetypes::class_
