/*
 * Supplies the gateway's built-in tools in two matching halves: definitions that describe a tool
 * to the model (name, text, parameter schema, risk level) and executors that do the work, joined
 * by the tool's name. A file tool's call checks the context, takes its path from the JSON
 * arguments, has the policy resolve it and touches only the resolved path from then on. Shell
 * commands run in the policy's workspace root under a time limit. Failures come back as error
 * results, with system errors wrapped under a short prefix for the step that failed. Executors
 * hold copies of what they need and share no mutable state.
 */
#include "server/gateway/bootstrap/bootstrap.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <utility>

#include "lib/afs/regular_file.h"
#include "lib/runtime/gotext.h"
#include "lib/runtime/json.h"
#include "lib/runtime/process.h"

namespace ostrel::gateway::bootstrap {
namespace {

using llm::tools::ExecutorFunc;
using nlohmann::json;

// ASCII whitespace only: an argument made of other Unicode spaces counts as text in TextArg.
constexpr std::string_view kBlanks = " \t\n\r\v\f";

json StringParam(std::string_view description) {
  return json{{"type", "string"}, {"description", description}};
}

// An object schema with the given string parameters, all required.
json Schema(std::vector<std::pair<std::string, std::string_view>> params) {
  // nlohmann's default object sorts its keys while the array keeps insertion order. For
  // write_file's parameters, path then content, the properties come out as content, path and the
  // required list as path, content.
  json properties = json::object();
  json required = json::array();
  for (auto& [name, description] : params) {
    properties[name] = StringParam(description);
    required.push_back(name);
  }
  json schema = {{"type", "object"}, {"properties", properties}};
  // A tool without parameters gets an empty properties object and no required key at all.
  if (!required.empty()) schema["required"] = required;
  return schema;
}

// Copies the views, so the definition owns its text and does not depend on the caller's storage.
loop::ToolDef Def(std::string_view name, std::string_view description, json schema, std::string_view risk) {
  return loop::ToolDef{.name = std::string(name),
                       .description = std::string(description),
                       .params_schema = std::move(schema),
                       .risk_level = std::string(risk)};
}

// A text argument; absent when missing, not a string, or blank.
std::optional<std::string> TextArg(const json& args, const char* key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  std::string value = it->get<std::string>();
  // Blanks only decide whether there is a value; the value itself is returned untrimmed, so "  ls"
  // keeps its two leading blanks.
  if (value.find_first_not_of(kBlanks) == std::string::npos) return std::nullopt;
  return value;
}

// Holds at most 127 characters, and snprintf cuts what is longer. The arguments go through C
// varargs, so pass only plain numbers and pointers, never a std::string.
std::string Printf(const char* format, auto... args) {
  char buf[128];
  std::snprintf(buf, sizeof buf, format, args...);
  return buf;
}

// Removes line feeds only: "a \n\n" becomes "a " with its blank kept, and text of nothing but
// newlines becomes empty.
std::string TrimTrailingNewlines(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// Units step by 1024 and stop at MB. 1023 gives "1023 B" and 1536 gives "1.5 KB". The unit is
// chosen before rounding, so 1048575 prints as "1024.0 KB" and 1048576 as "1.0 MB".
std::string SizeText(int64_t size) {
  if (size < 1024) return std::to_string(size) + " B";
  if (size < 1048576) return Printf("%.1f KB", static_cast<double>(size) / 1024.0);
  return Printf("%.1f MB", static_cast<double>(size) / 1048576.0);
}

// An empty HOME counts as unset and falls back to the password database. The result is empty when
// neither source names a directory, so callers must accept that.
std::string HomeDir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
  return "";
}

// Creates `dir` and its missing parents with mode 0750 (less the umask), as
// Go's MkdirAll does; an existing directory is fine.
Status MakeDirs(const std::string& dir) {
  struct stat st {};
  // An empty path is what parent_path gives for a bare relative name, and it stands for the
  // current directory, so there is nothing to create. The inner test asks for it first because st
  // is not filled in then. Any stat failure, not just a missing entry, goes on to mkdir, which
  // reports the real cause.
  if (dir.empty() || ::stat(dir.c_str(), &st) == 0) {
    if (dir.empty() || S_ISDIR(st.st_mode)) return OkStatus();
    return Fail(OsError("mkdir", dir, ENOTDIR));
  }
  const std::string parent = std::filesystem::path(dir).parent_path().string();
  // Parents come first, since mkdir creates one level only: for /w/a/b with only /w present, the
  // recursion stops at /w, then makes /w/a, then /w/a/b. The comparison ends the recursion at the
  // root, which is its own parent.
  if (parent != dir) {
    if (Status s = MakeDirs(parent); !s) return s;
  }
  // EEXIST is accepted because someone else may have created the directory since the stat above.
  if (::mkdir(dir.c_str(), 0750) != 0 && errno != EEXIST) return Fail(OsError("mkdir", dir, errno));
  return OkStatus();
}

// A path argument resolved for reading and its stat: where ReadFile and
// ListDirectory begin. `kind` ("file", "directory") names what was not found.
struct ReadTarget {
  std::string path;      // as the arguments gave it
  std::string resolved;  // as the policy resolved it
  struct stat st {};
};

// The steps shared by reading and listing, in a fixed order: the policy must agree before the file
// system is asked about the path, so a refused path yields the policy's error and not whether it
// exists. The stat follows symbolic links and is a snapshot, so callers that open the path later
// have to check again.
Result<ReadTarget> StatForRead(const Context& ctx, const afs::Policy& policy, const json& args,
                               std::string_view kind) {
  if (Status live = ctx.Check(); !live) return Fail(live.error());
  std::optional<std::string> path = TextArg(args, "path");
  if (!path) return Fail("path is required");
  Result<std::string> resolved = policy.Resolve(*path, afs::Op::kRead);
  if (!resolved) return Fail(resolved.error());
  ReadTarget target{.path = std::move(*path), .resolved = std::move(*resolved)};
  if (::stat(target.resolved.c_str(), &target.st) != 0) {
    // The everyday failure quotes the path as the caller wrote it; the rarer ones below name the
    // resolved path.
    if (errno == ENOENT) return Fail(std::string(kind) + " not found: " + target.path);
    Error cause = OsError("stat", target.resolved, errno);
    return Fail(Error::WithCause("stat: " + cause.message(), cause));
  }
  return target;
}

// Returns the file's bytes as they are, with no check or conversion of their encoding. Both size
// checks let a file of exactly kMaxFileBytes through.
Result<std::string> ReadFile(const Context& ctx, const afs::Policy& policy, const json& args) {
  Result<ReadTarget> target = StatForRead(ctx, policy, args, "file");
  if (!target) return Fail(target.error());
  const std::string& path = target->path;
  const std::string& resolved = target->resolved;
  const struct stat& st = target->st;
  if (S_ISDIR(st.st_mode)) return Fail("path is a directory, not a file: " + path);
  // Turns away large files before opening them. The size is only what stat reported, and some
  // regular files, such as those under /proc, report 0 and still have content, so the loop below
  // counts for itself.
  if (static_cast<uint64_t>(st.st_size) > kMaxFileBytes) {
    return Fail("file too large (" + std::to_string(st.st_size) + " bytes, limit " +
                std::to_string(kMaxFileBytes) + ")");
  }
  // A FIFO or a device would hold the open or the read, or never end it.
  Result<UniqueFd> fd = afs::OpenRegularFile(resolved, O_RDONLY);
  if (!fd) return Fail(Error::WithCause("read: " + fd.error().message(), fd.error()));
  std::string data;
  std::array<char, 65536> buf;
  for (;;) {
    // Reads at most 64 KiB at a time, so data can pass the limit by less than one buffer before
    // the call fails.
    const ssize_t n = ::read(fd->get(), buf.data(), buf.size());
    if (n > 0) {
      data.append(buf.data(), static_cast<size_t>(n));
      // A file that grew since the check must not be read without end.
      if (data.size() > kMaxFileBytes) {
        return Fail("file too large (" + std::to_string(data.size()) + " bytes, limit " +
                    std::to_string(kMaxFileBytes) + ")");
      }
      continue;
    }
    if (n == 0) break;
    // A signal interrupted the read before any byte came; nothing is lost by trying again.
    if (errno == EINTR) continue;
    Error cause = OsError("read", resolved, errno);
    return Fail(Error::WithCause("read: " + cause.message(), cause));
  }
  return data;
}

// Replaces the file's whole content. Arguments and size are checked before the policy is asked,
// and nothing on disk changes until the policy has resolved the path.
Result<std::string> WriteFile(const Context& ctx, const afs::Policy& policy, const json& args) {
  if (Status live = ctx.Check(); !live) return Fail(live.error());
  std::optional<std::string> path = TextArg(args, "path");
  if (!path) return Fail("path is required");
  std::string content;
  // Missing or non-string content counts as empty, and the call then leaves an empty file. Calling
  // find is fine here because TextArg has already established that args is an object.
  if (auto it = args.find("content"); it != args.end() && it->is_string()) content = it->get<std::string>();
  if (content.size() > kMaxFileBytes) {
    return Fail("content too large (" + std::to_string(content.size()) + " bytes, limit " +
                std::to_string(kMaxFileBytes) + ")");
  }
  Result<std::string> resolved = policy.Resolve(*path, afs::Op::kWrite);
  if (!resolved) return Fail(resolved.error());

  // Runs after the policy's answer and on the resolved path, so no directory is made for a path
  // that was refused.
  if (Status made = MakeDirs(std::filesystem::path(*resolved).parent_path().string()); !made) {
    return Fail(Error::WithCause("mkdir: " + made.error().message(), made.error()));
  }
  // Opened without O_TRUNC, which a device would see before the refusal.
  Result<UniqueFd> fd = afs::OpenRegularFile(*resolved, O_WRONLY | O_CREAT, 0600);
  if (!fd) return Fail(Error::WithCause("write: " + fd.error().message(), fd.error()));
  // Does the work of O_TRUNC now that the descriptor is known to be a regular file. Without it,
  // writing 3 bytes over a 10-byte file would leave the old last 7 in place.
  if (::ftruncate(fd->get(), 0) != 0) {
    Error cause = OsError("truncate", *resolved, errno);
    return Fail(Error::WithCause("write: " + cause.message(), cause));
  }
  std::string_view rest = content;
  // One write may take only part of the data, so the loop advances by what was accepted: 100 bytes
  // of which 60 are taken leave 40 for the next round.
  while (!rest.empty()) {
    const ssize_t n = ::write(fd->get(), rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      Error cause = OsError("write", *resolved, errno);
      return Fail(Error::WithCause("write: " + cause.message(), cause));
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // Some file systems report a failed write only at close, so the result is checked before
  // claiming success. The release hands the descriptor over, which keeps UniqueFd's destructor
  // from closing it a second time.
  if (::close(fd->release()) != 0) {
    Error cause = OsError("close", *resolved, errno);
    return Fail(Error::WithCause("write: " + cause.message(), cause));
  }
  return "wrote " + std::to_string(content.size()) + " bytes to " + *path;
}

// Collects all names first, then sorts, then looks up each entry for its line of output. The
// directory stream must stay open through all of it, because the lookups use its descriptor, and
// each return after opendir succeeds has to close it.
Result<std::string> ListDirectory(const Context& ctx, const afs::Policy& policy, const json& args) {
  Result<ReadTarget> target = StatForRead(ctx, policy, args, "directory");
  if (!target) return Fail(target.error());
  const std::string& path = target->path;
  const std::string& resolved = target->resolved;
  const struct stat& st = target->st;
  if (!S_ISDIR(st.st_mode)) return Fail("path is a file, not a directory: " + path);

  DIR* dir = ::opendir(resolved.c_str());
  if (dir == nullptr) {
    Error cause = OsError("open", resolved, errno);
    return Fail(Error::WithCause("readdir: " + cause.message(), cause));
  }
  struct Entry {
    std::string name;
    unsigned char type;
  };
  std::vector<Entry> entries;
  errno = 0;
  while (const dirent* d = ::readdir(dir)) {
    std::string_view name = d->d_name;
    if (name != "." && name != "..") entries.push_back(Entry{std::string(name), d->d_type});
    // A null from readdir means either the end or an error, and only errno tells them apart. It is
    // cleared before each call so that a value left by the code in between is not taken for a read
    // error.
    errno = 0;
  }
  // Saved at once, before dirfd or closedir can change it.
  const int read_errno = errno;
  // Borrowed from the stream: closedir closes it, so it must not be closed separately.
  const int dir_fd = ::dirfd(dir);
  if (read_errno != 0) {
    ::closedir(dir);
    Error cause = OsError("readdirent", resolved, read_errno);
    return Fail(Error::WithCause("readdir: " + cause.message(), cause));
  }
  // readdir gives no particular order. Sorting by bytes, which puts "B" before "a", makes the
  // output repeatable and settles which entries a cut listing shows.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });

  std::string out;
  size_t written = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    // Checked for each entry, so a cancelled call does not go on through a huge directory.
    if (Status live = ctx.Check(); !live) {
      ::closedir(dir);
      return Fail(live.error());
    }
    // Each pass adds one line, failed lookups included, so written equals i here. With a limit of
    // 500 and 503 entries, the note appears at i = 500 and reports 3 more.
    if (written == kMaxListEntries) {
      out += "... (" + std::to_string(entries.size() - i) + " more entries truncated)\n";
      break;
    }
    const Entry& e = entries[i];
    struct stat info {};
    // Looks the name up relative to the open directory and does not follow links, so a link shows
    // as a link even when its target is gone. An entry removed since the scan gets an error line
    // and the rest of the listing goes on.
    if (::fstatat(dir_fd, e.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      out += e.name + " [error: " + OsError("lstat", resolved + "/" + e.name, errno).message() + "]\n";
    } else if (S_ISDIR(info.st_mode)) {
      out += e.name + "/\n";
    } else if (S_ISLNK(info.st_mode)) {
      out += e.name + " -> (symlink)\n";
    } else {
      out += e.name + "  (" + SizeText(info.st_size) + ")\n";
    }
    ++written;
  }
  ::closedir(dir);
  if (out.empty()) return "(empty directory)";
  return TrimTrailingNewlines(std::move(out));
}

// A command that runs and exits with a failure is still a successful result: its output and exit
// code go back as text for the model to read. Only a bad argument, a finished context or the time
// limit makes the call fail.
Result<std::string> RunCommand(const Context& ctx, const afs::Policy& policy,
                               const RunCommandOptions& options, const json& args) {
  if (Status live = ctx.Check(); !live) return Fail(live.error());
  std::optional<std::string> command = TextArg(args, "command");
  if (!command) return Fail("command is required");
  // Derived from the caller's context, so the run is bound by that context as well as by
  // options.timeout.
  auto [run_ctx, cancel] = WithTimeout(ctx, options.timeout);

  ProcessOptions process;
  // The command is a single argument to the shell, which does the splitting, quoting, pipes and
  // expansions itself.
  process.argv = {"sh", "-c", *command};
  process.env = ToolEnvironment();
  process.dir = policy.WorkspaceRoot();
  // The command's own process group dies with it when the time is up, so a
  // background child holding the output open cannot delay the answer.
  process.new_process_group = true;
  // The collection limit below never falls under 1 MiB: a max_output of 64 KiB gives 16 * 65536 =
  // 1048576, exactly that floor, and larger values scale it up.
  RunOptions collect;
  // Output past this is read and dropped: the text is cut far below it, and
  // a chatty command cannot fill memory.
  collect.max_output = std::max<size_t>(options.max_output * 16, 1 << 20);
  Result<RunOutput> ran = RunProcess(run_ctx, std::move(process), collect);
  // Read right after the run, so time spent putting the text together cannot turn a finished
  // command into a timeout.
  const bool expired = run_ctx.Done();

  // Joins the parts in a fixed order, with a newline only between parts that are there. Output
  // "a", error output "b" and exit code 2 give three lines: a, [stderr] b, [exit code 2].
  std::string text;
  if (ran) {
    if (!ran->out.empty()) text = TrimTrailingNewlines(ran->out);
    if (!ran->err.empty()) {
      if (!text.empty()) text += "\n";
      text += "[stderr] " + TrimTrailingNewlines(ran->err);
    }
    if (!ran->status.success()) {
      if (!text.empty()) text += "\n";
      text += "[exit code " + std::to_string(ran->status.code) + "]";
    }
  } else if (text.empty()) {
    text = "error: " + ran.error().message();
  }
  // Reached when the command succeeded and printed nothing, or only newlines on its standard
  // output.
  if (text.empty()) text = "(no output)";
  // The limit counts bytes of text; the note is added after the cut, so a truncated result is
  // slightly longer than max_output.
  if (text.size() > options.max_output) {
    text.resize(options.max_output);
    text += "\n... [output truncated]";
  }
  // A timeout takes precedence over whatever was gathered: the text is dropped and the caller gets
  // the error alone.
  if (expired) return Fail("command timed out after " + FormatDuration(options.timeout));
  return text;
}

}  // namespace

// Each name here needs an executor under the same key in DefaultToolFuncs.
std::vector<loop::ToolDef> DefaultToolDefs() {
  return {
      Def(kGetTime, "Returns the current server time in RFC3339 format.", Schema({}), "low"),
      Def(kEcho, "Echoes back the given message. Useful for testing.",
          Schema({{"message", "Message to echo back"}}), "low"),
      Def(kDangerousEcho, "Echoes back the message; high-risk for judge gating demo.",
          Schema({{"message", "Message to echo back"}}), "high"),
  };
}

// The 512 KB in the text is typed out, not taken from kMaxFileBytes, so a change to the constant
// has to be made here and in WriteFileDef too.
loop::ToolDef ReadFileDef() {
  return Def(
      kReadFile,
      "Read the contents of a file. Returns file content as text (limited to 512 KB). Paths can be absolute, "
      "relative to the workspace root, or use tilde (~) for the home directory. Read operations work on any "
      "accessible path except sensitive paths (e.g. ~/.ssh).",
      Schema(
          {{"path",
            "File path. Absolute paths are used as-is. Relative paths resolve against the workspace root. "
            "Tilde (~) expands to the home directory. Use workspace_info to discover paths when unsure."}}),
      "medium");
}

loop::ToolDef WriteFileDef() {
  return Def(
      kWriteFile,
      "Write content to a file. Creates the file if it doesn't exist, overwrites if it does. Creates parent "
      "directories as needed. Limited to 512 KB. Writing is restricted to files within the workspace root "
      "directory.",
      Schema(
          {{"path",
            "File path to write. Must be within the workspace root. Relative paths resolve against the "
            "workspace root. Absolute paths must be inside the workspace. Writing outside the workspace is "
            "not permitted."},
           {"content", "Content to write to the file (full file body)"}}),
      "high");
}

// The 500 entries are likewise plain text and have to be kept in step with kMaxListEntries.
loop::ToolDef ListDirectoryDef() {
  return Def(
      kListDirectory,
      "List the contents of a directory. Returns file and directory names with type indicators and sizes. "
      "Limited to 500 entries. Supports absolute, workspace-relative, and tilde (~) paths.",
      Schema({{"path",
               "Directory path. Absolute paths are used as-is. Relative paths resolve against the workspace "
               "root. Tilde (~) expands to the home directory. Use workspace_info to discover paths when "
               "unsure."}}),
      "low");
}

// The timeout and output limit named here are fixed text, while the executor goes by its
// RunCommandOptions. Other options given to RunCommandFunc do not alter what the model is told.
loop::ToolDef RunCommandDef() {
  return Def(
      kRunCommand,
      "Execute a shell command and return its stdout and stderr. Commands run in the workspace root as the "
      "working directory, with a 30-second timeout. Output is truncated to 64 KB. Use absolute paths or "
      "workspace-relative paths when referencing files.",
      Schema({{"command",
               "Shell command to execute (passed to /bin/sh -c). The command runs with the workspace root as "
               "its working directory."}}),
      "critical");
}

loop::ToolDef WorkspaceInfoDef() {
  return Def(
      kWorkspaceInfo,
      "Returns the current workspace root directory, home directory, and platform (OS). Takes no arguments. "
      "Use this to orient yourself when unsure about file locations or the working directory.",
      Schema({}), "low");
}

// Adding a tool takes an entry here and one of the same name in AllToolFuncs.
std::vector<loop::ToolDef> AllToolDefs() {
  std::vector<loop::ToolDef> defs = DefaultToolDefs();
  defs.push_back(ReadFileDef());
  defs.push_back(WriteFileDef());
  defs.push_back(ListDirectoryDef());
  defs.push_back(RunCommandDef());
  defs.push_back(WorkspaceInfoDef());
  return defs;
}

FuncMap DefaultToolFuncs() {
  // Unlike TextArg, this lets a blank message through unchanged and answers a missing or
  // non-string one with an empty string, not an error. Both echo tools share it; they differ only
  // in their definitions, where one carries the high risk level.
  ExecutorFunc echo = [](const Context&, const json& args) -> Result<std::string> {
    if (args.is_object()) {
      if (auto it = args.find("message"); it != args.end() && it->is_string()) return it->get<std::string>();
    }
    return std::string();
  };
  return {
      {std::string(kGetTime),
       [](const Context&, const json&) -> Result<std::string> {
         return FormatRFC3339(std::chrono::system_clock::now());
       }},
      {std::string(kEcho), echo},
      {std::string(kDangerousEcho), echo},
  };
}

// The policy is captured by value, here and in the functions below, so the executor may outlive
// the reference it was made from.
ExecutorFunc ReadFileFunc(const afs::Policy& policy) {
  return [policy](const Context& ctx, const json& args) { return ReadFile(ctx, policy, args); };
}

ExecutorFunc WriteFileFunc(const afs::Policy& policy) {
  return [policy](const Context& ctx, const json& args) { return WriteFile(ctx, policy, args); };
}

ExecutorFunc ListDirectoryFunc(const afs::Policy& policy) {
  return [policy](const Context& ctx, const json& args) { return ListDirectory(ctx, policy, args); };
}

ExecutorFunc RunCommandFunc(const afs::Policy& policy, RunCommandOptions options) {
  return [policy, options](const Context& ctx, const json& args) {
    return RunCommand(ctx, policy, options, args);
  };
}

ExecutorFunc WorkspaceInfoFunc(afs::EnvContext env) {
  // The record is fixed when the executor is made, and calls only format it. MarshalGo supplies
  // the quotes around each value, which is why the literals here have none.
  return [env = std::move(env)](const Context&, const json&) -> Result<std::string> {
    // Go's indented form of a flat record, with its string escapes.
    return "Current environment:\n{\n  \"home_dir\": " + ostrel::json::MarshalGo(env.home_dir) +
           ",\n  \"platform\": " + ostrel::json::MarshalGo(env.platform) +
           ",\n  \"workspace_root\": " + ostrel::json::MarshalGo(env.workspace_root) + "\n}";
  };
}

FuncMap AllToolFuncs(const afs::Policy& policy) {
  FuncMap funcs = DefaultToolFuncs();
  funcs[std::string(kReadFile)] = ReadFileFunc(policy);
  funcs[std::string(kWriteFile)] = WriteFileFunc(policy);
  funcs[std::string(kListDirectory)] = ListDirectoryFunc(policy);
  funcs[std::string(kRunCommand)] = RunCommandFunc(policy);
  // Home directory and platform are looked up once, now, so a later change of HOME does not show.
  // The root comes from the same policy that gives commands their working directory, so the two
  // agree.
  funcs[std::string(kWorkspaceInfo)] = WorkspaceInfoFunc(afs::EnvContext{
      .platform = std::string(afs::PlatformName()),
      .home_dir = HomeDir(),
      .workspace_root = policy.WorkspaceRoot(),
  });
  return funcs;
}

}  // namespace ostrel::gateway::bootstrap
