#pragma once

// How the manager runs PostgreSQL's programs, and how their output is read
// back: the version, the postmaster's process id and the control file's
// fields.
//
// `CommandRunner` is the one seam through which every program runs, so tests
// can swap it. `ExecRunner` starts the program directly (no shell) with the
// arguments as separate strings, the server's environment plus its own
// entries, standard output and standard error in one buffer, and kills the
// program (with its process group) when the context ends.

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "lib/runtime/context.h"
#include "lib/runtime/error.h"

namespace ostrel::db::pgmanager {

// What a program printed and how it ended.
struct CommandResult {
  std::string output;  // standard output and standard error in the order written
  Status status;       // OK for exit status 0; else "exit status N", "signal: killed", ...
};

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // Runs `program` (an absolute path, or a name found in PATH) with `args`
  // to its end. May be called from several threads at once.
  [[nodiscard]] virtual CommandResult Run(const Context& ctx, const std::string& program,
                                          const std::vector<std::string>& args) = 0;
};

class ExecRunner final : public CommandRunner {
 public:
  // Every program sees the scrubbed environment of tool children (see
  // ostrel::ToolEnvironment) plus LD_LIBRARY_PATH when the server has one,
  // then `env`: "NAME=value" entries, a later entry for a name winning over
  // an inherited one.
  explicit ExecRunner(std::vector<std::string> env) : env_(std::move(env)) {}

  // CommandRunner
  [[nodiscard]] CommandResult Run(const Context& ctx, const std::string& program,
                                  const std::vector<std::string>& args) override;

 private:
  const std::vector<std::string> env_;
};

// At most 1024 bytes of `output`, with "... (truncated)" after a cut (made
// on bytes; it may split a character).
std::string TruncateOutput(std::string_view output);

// "<what> failed: <cause>\noutput: <truncated output>", `cause` reachable.
Error CommandError(std::string_view what, const Error& cause, std::string_view output);

// The version of the programs.
struct PGVersion {
  std::string text;  // "<major>.<minor>"
  int num = 0;       // major * 10000 + minor
  int major = 0;
};
// The first "<digits>.<digits>" in `output` ("pg_ctl (PostgreSQL) 17.6").
[[nodiscard]] Result<PGVersion> ParseVersion(std::string_view output);

// pg_controldata's "key: value" lines as a table (split at the first ":",
// both sides trimmed; lines without ":" or with an empty key skipped; a
// later key wins).
std::map<std::string, std::string> ParseControlData(std::string_view output);

// The postmaster's process id from the first line of <data_dir>/postmaster.pid:
// up to 3 reads with `pause` after each of the first two failures (a file
// being written can be empty for a moment). A line that is not a positive
// integer fails at once.
[[nodiscard]] Result<int> ReadPostmasterPID(const std::string& data_dir,
                                            std::chrono::nanoseconds pause);

}  // namespace ostrel::db::pgmanager
