// The state of one command-sequence run, handed from the job's run to the sequence engine.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace collector::executor::executorcmd {

struct CmdSeqContext {
  std::string Name;  // the sequence being run; empty: every sequence of the service
  int64_t Pos = 0;   // the first command step to run
  std::map<std::string, std::string> Params;
  std::vector<std::string> Attribution;
  std::string PrevContent;

  // A context with the same Name and Pos and a copy of Params.
  std::shared_ptr<CmdSeqContext> NewContext() const;
  // Copies every entry of params into Params; null replaces Params by an empty map.
  void SetParams(const std::map<std::string, std::string>* params);
  // Appends value unless it is listed already.
  void AppendAttribution(const std::string& value);
};

// A fresh context of a job run: no name, position 0, no parameters.
std::shared_ptr<CmdSeqContext> NewCmdSeqContext();

}  // namespace collector::executor::executorcmd
