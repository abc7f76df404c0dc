// One command step on a device, as command sequences and automations both run it: the line with
// its variables substituted, the run, the time-out rule (ignored, or the shell reconnected), then
// the content block and the content filter with their patterns substituted.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "collector/client/connclient/connclient.h"
#include "internal/messagetypes/contentfilter/contentfilter.h"
#include "internal/tolmapi/context.h"
#include "internal/tolmvariables/variable/collector/collector.h"
#include "library/errors/errors.h"

namespace collector::executor::executorcmd {

namespace step {

using internal::tolmapi::Context;
using library::errors::ErrMsg;

// Substitutes the variables of one text of the step in the given context.
using Substitute = std::function<internal::tolmvariables::variable::collector::ReplaceResult(
    const Context&, const std::string&)>;

// What running the line gave: the client's result, or (ended) the step ends with its context and
// error as they stand, with no output.
struct [[nodiscard]] Run {
  client::connclient::ExecuteCommandResult result;
  bool ended = false;
};

// Runs the substituted line in the context that names it. client is the step's connection (it
// may be absent); a run that connects first replaces it.
using Runner = std::function<Run(const Context& ctx, const std::string& line,
                                 client::connclient::ExecuteCommandOption& opt,
                                 std::shared_ptr<client::connclient::ConnClient>& client)>;

// The block cut from the output and the rules that filter it.
struct Content {
  const std::string* start = nullptr;  // the block's first line; empty: from the start
  bool start_include = false;
  const std::string* end = nullptr;  // the block's last line; empty: to the end
  bool end_include = false;
  const std::vector<internal::messagetypes::contentfilter::FilterRule>* filters = nullptr;
  bool default_print = false;
  bool pretty_json = false;  // a block that is a JSON text is indented
};

struct Step {
  const std::string* command_line = nullptr;  // before substitution
  std::string_view timeout_type;              // "ignore": a time-out is not an error
  client::connclient::ExecuteCommandOption opt;
  std::shared_ptr<client::connclient::ConnClient> client;
  Substitute substitute;
  Runner run;
  const Content* content = nullptr;  // none: the output as the client gave it
  bool keep_raw = false;             // the unprocessed output is kept beside the content
};

struct [[nodiscard]] Result {
  Context ctx;
  std::string content;      // the block cut from the output and filtered
  std::string raw;          // the unprocessed output, when kept
  std::string commandLine;  // the line as run
  int64_t exitCode = 0;
  bool sudo = false;
  bool timedout = false;
  ErrMsg err;
};

Result RunStep(const Context& ctx, Step step);

}  // namespace step

}  // namespace collector::executor::executorcmd
