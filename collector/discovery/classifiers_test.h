// The classifier configuration of the discovery tests: a Linux server by uname and
// os-release, its merge id its machine id; a network device by its "show version", whose serial
// number is its merge id. Cmd and Func build commands and functions of test classifiers.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "collector/discovery/classifier/classifier.h"
#include "internal/messagetypes/class/class.h"
#include "tools/testsshd/testsshd.h"

namespace collector::discovery::discoverytest {

namespace class_ = internal::messagetypes::class_;

inline class_::Command Cmd(const std::string& name, const std::string& line,
                           std::vector<std::pair<std::string, std::string>> values,
                           class_::CommandFuncName ref = {}) {
  class_::Command c;
  c.Name = name;
  c.CommandLine = line;
  c.CommandOutput = std::move(ref);
  c.Parser.Rawk.Init();
  for (const auto& [field, pattern] : values) {
    c.Parser.Rawk.AddContentRule(pattern, {{.Name = field, .Index = 1}});
    c.Parser.ClassifyFields.push_back(field);
  }
  return c;
}

inline class_::Function Func(const std::string& name, std::vector<class_::Command> commands,
                             const std::string& os_type = "") {
  class_::Function f;
  f.Name = name;
  f.OsType = os_type;
  f.Commands = std::move(commands);
  return f;
}

// A Linux server by uname and os-release, its merge id its machine id; a network device by
// its "show version", whose serial number is its merge id (read from the same output).
inline void InstallClassifiers() {
  auto linux_ = std::make_shared<class_::Classifier>();
  linux_->Name = "linux";
  linux_->DeviceType = "serveros";
  linux_->PlatformFunctions = {
      Func("platform",
           {Cmd("uname", "uname -s", {{"ostype", "^(Linux)"}}),
            Cmd("release", "cat /etc/os-release",
                {{"dist", "(?m)^ID=\"?([\\w.-]+)"}, {"osversion", "(?m)^VERSION_ID=\"?([\\w.]+)"}}),
            Cmd("arch", "uname -m", {{"osarch", "(\\S+)"}})})};
  linux_->MergeIDFunctions = {
      Func("mergeid", {Cmd("machineid", "cat /etc/machine-id", {{"mergeid", "([0-9a-f]{32})"}})},
           "linux")};

  auto netos = std::make_shared<class_::Classifier>();
  netos->Name = "netos";
  netos->DeviceType = "networkos";
  netos->PlatformFunctions = {Func(
      "platform", {Cmd("version", "show version",
                       {{"ostype", "(NetOS) Software"}, {"osversion", "Version ([\\d.]+)"}})})};
  netos->MergeIDFunctions = {
      Func("mergeid",
           {Cmd("serial", "", {{"mergeid", "Processor board ID (\\w+)"}}, {"platform", "version"})},
           "netos")};

  classifier::SetClassifiers({netos, linux_});
  class_::FuncCommands commands;
  for (const auto& c : {netos, linux_}) (void)c->UpdateFuncCommands(commands);
  classifier::SetFuncCommands(std::move(commands));
}

// A Linux host behind sshd: one user with bash who may elevate with sudo without a password.
inline tools::testsshd::Options LinuxHost() {
  tools::testsshd::Options o;
  o.users = {tools::testsshd::User{"", "", {}, "", "/bin/bash"}};
  o.sudoers = {"%u ALL=(ALL) NOPASSWD: ALL"};
  return o;
}

inline void RemoveClassifiers() {
  classifier::SetClassifiers({});
  classifier::SetFuncCommands({});
  classifier::SetUnsupported({});
}

}  // namespace collector::discovery::discoverytest
