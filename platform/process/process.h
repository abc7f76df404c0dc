// Running a program on this host: standard input from a buffer, standard output and standard
// error into one buffer in the order they are written, an optional time limit at which the
// whole process group is killed, and reaping in every case.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace platform::process {

struct SpawnRequest {
  std::string executable;               // looked up on PATH when it names no directory
  std::vector<std::string> arguments;   // passed as they are, without quoting
  std::optional<std::vector<std::string>> env;  // replaces the environment when set
  std::string dir;                      // working directory; empty: ours
  std::string stdin_data;               // written to standard input, which is then closed
  bool discard_output = false;          // standard output and error go to /dev/null
  // Time limit; none: wait as long as it takes.
  std::optional<std::chrono::nanoseconds> timeout;
};

struct SpawnResult {
  bool started = false;
  std::string start_error;  // why it could not be started
  std::string output;       // standard output and standard error, interleaved
  bool timed_out = false;   // the limit passed and the process group was killed
  bool exited = false;      // ended by exit (else by a signal)
  int exit_status = 0;      // exit status, or 128 + signal number when killed by a signal
  std::string kill_error;   // set when the kill at the limit failed
};

// Runs the program to its end (or until the limit, when the whole process group is killed),
// collecting its output. Called with on_timeout, that callback runs once just before the kill.
SpawnResult Execute(const SpawnRequest& request, void (*on_timeout)(void*) = nullptr,
                void* on_timeout_arg = nullptr);

// Starts the program and returns at once; a background task drains its output and reaps it.
// Returns an error text, empty on success.
std::string Start(const SpawnRequest& request);

// The command interpreter of this host and its arguments for one command line: "/bin/sh" and
// "-c" here.
struct Interpreter {
  std::string executable;
  std::vector<std::string> arguments;
};
Interpreter ShellFor(const std::string& command_line);

}  // namespace platform::process
