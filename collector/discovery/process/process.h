// The classifier function interpreter and the precondition test.
//
// A classifier function is a list of commands, each a command line and a parser. RunFunction
// runs them in order on the device behind the context's connection client: it reuses outputs
// that earlier commands (of any function of the same classification run) produced, switches an
// SSH connection's mode when the classify map asks for it, parses every output with the
// command's extractor, copies named results into the classify map, records every output in the
// command output map and in the step log, and tells the caller how to go on (the next state).
//
//   ClassifyMap facts;
//   CommandOutputMap outputs;
//   auto r = RunFunction(ctx, f, classifier, facts, nullptr, {}, "", &outputs);
//   ctx = r.ctx;                    // may hold a reconnected client
//   if (r.err) ...; if (r.next == "done") ...;
//
// Command lines reach the device through the connection client, which substitutes variables
// and wraps every line for the shell it runs in; nothing here builds a shell line of its own.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "internal/messagetypes/class/class.h"
#include "internal/tolmapi/context.h"
#include "library/errors/errors.h"
#include "library/rawk/rawk_types.h"

namespace collector::discovery::process {

using internal::tolmapi::Context;
using library::errors::ErrMsg;
using Classifier = internal::messagetypes::class_::Classifier;
using CommandOutput = internal::messagetypes::class_::CommandOutput;
using Function = internal::messagetypes::class_::Function;
using Preconditions = internal::messagetypes::class_::Preconditions;
using library::rawk::NextState;
using library::rawk::ResultList;
using library::rawk::ResultMap;
using library::rawk::ResultMapRef;

// The facts found about one device during one classification run: keys trimmed and
// lower-case, values lower-case.
using ClassifyMap = std::map<std::string, std::string>;
// Command key (function name ":" command name) to the output obtained under it during one
// classification run; an entry is never replaced.
using CommandOutputMap = std::map<std::string, CommandOutput>;

struct [[nodiscard]] RunFunctionResult {
  Context ctx;         // the context to go on with
  bool found = false;  // a command copied classify fields into the classify map
  ResultMapRef outResultMap;
  ResultList outResultList;
  std::string outResultString;
  NextState next;
  bool timedout = false;  // of the last command executed
  ErrMsg err;
};

// Runs one function; see the file comment. The result map, list and string handed in are the
// parser state of the function before; the handed-in map is not changed. cmd_output_map may be
// null (nothing is recorded then).
RunFunctionResult RunFunction(const Context& parent, const Function& f,
                              const Classifier& classifier, ClassifyMap& classify_map,
                              const ResultMapRef& in_result_map, const ResultList& in_result_list,
                              const std::string& in_result_string,
                              CommandOutputMap* cmd_output_map);

// The context and parser state that a list of functions hands from one function to the next.
struct FunctionChain {
  Context ctx;
  ResultMapRef resultMap;
  ResultList resultList;
  std::string resultString;

  // Runs f on the chain's state and takes over the context and state it returns (moved out of
  // the result); the outcome (found, next, timedout, err) is the call's.
  RunFunctionResult Run(const Function& f, const Classifier& classifier, ClassifyMap& classify_map,
                        CommandOutputMap* cmd_output_map);
};

struct [[nodiscard]] SwitchResult {
  Context ctx;
  bool switched = false;  // a reconnection was made (its outcome is err)
  ErrMsg err;
};
// Reconnects the context's SSH client in the shell ("shell") or exec ("command") mode, logging
// "Classifier switching from <current> to SSHShell|SSHCommand"; any other type does nothing.
SwitchResult SwitchSSHConnType(const Context& ctx, const std::string& to,
                               const std::string& current);

struct [[nodiscard]] PreconditionResult {
  bool ok = false;
  ErrMsg err;
};

// Whether the conditions hold for the classify map: all of them, or any of them for the type
// "or"; a condition naming a missing key fails either way. "regex" conditions match when the
// leftmost match of the pattern (as written) in the lower-cased value is not empty; the others
// when the value contains the expected text, ignoring case.
PreconditionResult CheckPrecondition(const Preconditions& p, const ClassifyMap& classify_map);

}  // namespace collector::discovery::process
