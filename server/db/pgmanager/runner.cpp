/*
 * Runs a program as a child process and turns what it prints, and what the postmaster writes, into
 * values the manager can use. Run hands back the output together with a status, so a caller can
 * still quote the text of a failed program through CommandError, which cuts it to a bounded
 * length. The parsers work on plain text and keep no state between calls; ParseVersion and
 * ReadPostmasterPID share the strict Atoi, so trailing characters or an oversized number become
 * errors, not a wrong value.
 */
#include "server/db/pgmanager/runner.h"

#include <charconv>
#include <limits>
#include <thread>

#include "lib/runtime/gotext.h"
#include "lib/runtime/process.h"
#include "lib/runtime/text.h"
#include "server/db/pgmanager/fsutil.h"

namespace ostrel::db::pgmanager {
namespace {

// Output of exactly this size passes uncut. One byte more yields the first 1024 bytes plus the
// 15-byte mark, 1039 in all.
constexpr size_t kMaxOutputInError = 1024;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Go's strconv.Atoi: an optional sign and decimal digits that fit an int.
Result<int> Atoi(std::string_view s) {
  const std::string quoted = Quote(s);
  std::string_view digits = s;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return Fail("strconv.Atoi: parsing " + quoted + ": invalid syntax");
  for (char c : digits) {
    if (!IsDigit(c)) return Fail("strconv.Atoi: parsing " + quoted + ": invalid syntax");
  }
  long long v = 0;
  // from_chars accepts a leading minus but not a plus, so the plus is stepped over. The front is
  // there to read because the digits were found non-empty above.
  const char* b = s.data() + (s.front() == '+' ? 1 : 0);
  auto [ptr, ec] = std::from_chars(b, s.data() + s.size(), v);
  // Two limits apply: a number too long for long long sets ec, while 99999999999 fits long long
  // and is caught by the comparison with int.
  if (ec != std::errc{} || ptr != s.data() + s.size() || v > std::numeric_limits<int>::max() ||
      v < std::numeric_limits<int>::min()) {
    return Fail("strconv.Atoi: parsing " + quoted + ": value out of range");
  }
  return static_cast<int>(v);
}

}  // namespace

CommandResult ExecRunner::Run(const Context& ctx, const std::string& program,
                              const std::vector<std::string>& args) {
  ProcessOptions opts;
  opts.argv.reserve(args.size() + 1);
  opts.argv.push_back(program);
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  // The programs (the postmaster among them) get the scrubbed environment of
  // tool children, so no token, key or password of the server reaches them,
  // plus what PostgreSQL's own programs may need of ours.
  std::vector<std::string> extra;
  for (const std::string& entry : Environ()) {
    const std::string_view key = std::string_view(entry).substr(0, entry.find('='));
    if (key == "LD_LIBRARY_PATH") extra.push_back(entry);
  }
  // An entry without "=" is dropped. Ours go in after the inherited library path, because the
  // later entry for a name wins.
  for (const std::string& entry : env_) {
    if (entry.find('=') != std::string::npos) extra.push_back(entry);
  }
  opts.env = ToolEnvironment(extra);
  opts.stderr_to_stdout = true;
  Result<RunOutput> out = RunProcess(ctx, std::move(opts));
  // Here there is no exit status to report, so the output stays empty and only the error tells
  // what happened.
  if (!out) return CommandResult{"", Fail(out.error())};
  CommandResult result{std::move(out->out), OkStatus()};
  // Tested before the exit status, so a run cut short by its context reports that cause, which
  // callers can match, with the exit status as added text. The output gathered so far is kept.
  if (out->interrupted) {
    result.status = Fail(Wrap(*out->interrupted, out->status.ToString()));
  } else if (!out->status.success()) {
    result.status = Fail(out->status.ToString());
  }
  return result;
}

std::string TruncateOutput(std::string_view output) {
  if (output.size() <= kMaxOutputInError) return std::string(output);
  std::string out(output.substr(0, kMaxOutputInError));
  out += "... (truncated)";
  return out;
}

Error CommandError(std::string_view what, const Error& cause, std::string_view output) {
  return Error::WithCause(std::string(what) + " failed: " + cause.message() +
                              "\noutput: " + TruncateOutput(output),
                          cause);
}

Result<PGVersion> ParseVersion(std::string_view output) {
  // The first run of digits followed by "." and another run of digits.
  for (size_t i = 0; i < output.size(); ++i) {
    // A run is tried only from its first digit. Otherwise "118.3" could be entered halfway once an
    // earlier start had been turned down.
    if (!IsDigit(output[i]) || (i > 0 && IsDigit(output[i - 1]))) continue;
    size_t j = i;
    while (j < output.size() && IsDigit(output[j])) ++j;
    // In "18" or "18." nothing follows that could be a minor number; the length test comes first
    // so that neither index runs past the end.
    if (j + 1 >= output.size() || output[j] != '.' || !IsDigit(output[j + 1])) continue;
    size_t k = j + 1;
    while (k < output.size() && IsDigit(output[k])) ++k;
    Result<int> major = Atoi(output.substr(i, j - i));
    // A pair with a number too large for int ends the search; later pairs are not tried.
    if (!major) return Fail(Wrap(major.error(), "parse major version"));
    Result<int> minor = Atoi(output.substr(j + 1, k - j - 1));
    if (!minor) return Fail(Wrap(minor.error(), "parse minor version"));
    PGVersion v;
    v.major = *major;
    // Built from the parsed numbers, so leading zeros vanish: "17.06" becomes "17.6".
    v.text = std::to_string(*major) + "." + std::to_string(*minor);
    v.num = *major * 10000 + *minor;
    return v;
  }
  return Fail("cannot parse version from: " + TruncateOutput(output));
}

std::map<std::string, std::string> ParseControlData(std::string_view output) {
  std::map<std::string, std::string> table;
  size_t start = 0;
  // With "<=" an output ending in a line feed gets one last empty line, which has no colon and is
  // skipped. Setting start past the end then stops the loop.
  while (start <= output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = output.substr(start, end - start);
    start = end + 1;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = TrimAsciiSpace(line.substr(0, colon));
    if (key.empty()) continue;
    table[std::string(key)] = std::string(TrimAsciiSpace(line.substr(colon + 1)));
  }
  return table;
}

Result<int> ReadPostmasterPID(const std::string& data_dir, std::chrono::nanoseconds pause) {
  const std::string path = data_dir + "/postmaster.pid";
  Error last("postmaster.pid is empty");
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(pause);
    Result<std::string> content = ReadFileWhole(path);
    if (!content) {
      last = content.error();
      continue;
    }
    std::string_view text = TrimAsciiSpace(*content);
    // The whole text is trimmed first, so blank lines ahead of the number are passed over as well.
    std::string_view first = TrimAsciiSpace(text.substr(0, text.find('\n')));
    if (first.empty()) {
      last = Error("postmaster.pid is empty");
      continue;
    }
    Result<int> pid = Atoi(first);
    if (!pid) return Fail("invalid PID in postmaster.pid: " + Quote(first));
    // To kill(2) zero or a negative number means a process group, so such a value must not leave
    // here as a process id.
    if (*pid <= 0) return Fail("invalid PID " + std::to_string(*pid) + " in postmaster.pid");
    return *pid;
  }
  return Fail(Wrap(last, "read postmaster.pid after retries"));
}

}  // namespace ostrel::db::pgmanager
