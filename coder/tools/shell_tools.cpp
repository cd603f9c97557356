// The exec tool.

#include <algorithm>
#include <chrono>

#include "coder/tools/internal.h"
#include "coder/tools/tools.h"
#include "lib/runtime/process.h"
#include "lib/runtime/utf8.h"

namespace ostrel::coder::tools {

namespace {
constexpr std::string_view kTruncatedNotice = "\n... [truncated]";
}  // namespace

ToolResult ExecTool(const Context& ctx, const afs::Policy& policy, std::string_view /*call_id*/,
                    std::string_view args, Options options) {
  std::string command;
  int64_t timeout = 0;
  Result<nlohmann::json> parsed = internal::ParseArgs(args);
  if (!parsed) return ErrResultf("invalid args: {}", parsed.error().message());
  for (Status s : {internal::GetString(*parsed, "command", command), internal::GetInt(*parsed, "timeout", timeout)}) {
    if (!s) return ErrResultf("invalid args: {}", s.error().message());
  }
  if (command.empty()) return ErrResult("command is required");
  ApplyDefaults(options);
  if (static_cast<int64_t>(command.size()) > options.max_command_len) {
    return ErrResultf("command exceeds maximum length of {} characters", options.max_command_len);
  }
  if (auto err = ctx.Err()) return ErrResult(err->message());

  // The model picks the time limit; capped, so no approved command can hold
  // the run (and a shutdown waiting for it) for hours.
  const int64_t seconds =
      std::min(timeout > 0 ? timeout : options.exec_timeout_default_sec, options.exec_timeout_max_sec);
  auto [run_ctx, cancel] = WithTimeout(ctx, std::chrono::seconds(seconds));
  const size_t limit = static_cast<size_t>(options.max_exec_output_len);

  ProcessOptions process;
  process.argv = {options.shell, "-c", command};
  process.env = ToolEnvironment();
  process.dir = policy.WorkspaceRoot();
  process.stdin_mode = Stdio::kNull;
  process.stderr_to_stdout = true;
  process.new_process_group = true;
  RunOptions run;
  // One byte more than the cut keeps is enough to know whether to cut (and a
  // final line feed dropped before the cut cannot matter then); the rest is
  // read and thrown away, so a chatty command costs no memory.
  run.max_output = limit + 1;
  // At the time limit RunProcess kills the whole process group and returns,
  // even when a background child still holds the output pipe.
  Result<RunOutput> ran = RunProcess(run_ctx, std::move(process), run);

  std::string output;
  std::optional<std::string> failure;
  if (!ran) {
    failure = ran.error().message();
  } else {
    output = std::move(ran->out);
    if (!ran->out_truncated && output.ends_with('\n')) output.pop_back();
    if (!ran->status.success()) failure = ran->status.ToString();
  }
  if (failure) output.append("\nEXIT: ").append(*failure);
  if (output.size() > limit) {
    const size_t keep = limit > kTruncatedNotice.size() ? limit - kTruncatedNotice.size() : 0;
    output = std::string(utf8::TruncateBytes(output, keep));
    output.append(kTruncatedNotice);
  }
  ToolResult r;
  r.output = std::move(output);
  return r;
}

}  // namespace ostrel::coder::tools
