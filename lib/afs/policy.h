#pragma once

// The workspace path policy every file and command tool resolves model-given
// paths through. `Policy::Resolve` turns a raw path into a clean absolute path,
// refuses credential and system paths (and the server's own secrets) for every
// operation, and confines writes and command execution to the workspace root.
//
// The lexical rules come first: the path is cleaned without touching the disk
// and compared byte for byte. Then the path's real location (symbolic links
// resolved; for a path that does not exist yet, through its deepest existing
// ancestor) must also stay outside the blocklist, and for write and exec
// inside the real workspace root, so a link planted in the workspace cannot
// lead a write to a file outside it. The check runs before the caller opens the
// file; a link swapped in between is not caught.
//
// A Policy is immutable after construction and safe from any thread.
//
// Also here: `ResolveWorkspace`, which finds (and on request creates) the
// workspace directory, and `FormatSystemContext`, the environment block of the
// system prompt.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/runtime/error.h"

namespace ostrel::afs {

// The kind of access a tool asks for.
enum class Op : int { kRead = 0, kWrite = 1, kExec = 2 };

// "read", "write", "exec"; "unknown" for any other value.
std::string_view OpName(Op op);

inline constexpr Sentinel kErrEmptyPath{"afs: path is empty"};
inline constexpr Sentinel kErrNullByte{"afs: path contains null byte"};
inline constexpr Sentinel kErrSensitivePath{"afs: access to sensitive path is blocked"};
inline constexpr Sentinel kErrOutsideWorkspace{"afs: path is outside workspace"};
// The home directory is needed (a leading tilde) but $HOME is empty or unset.
inline constexpr Sentinel kErrNoHomeDir{"$HOME is not defined"};
// ResolveWorkspace failures a caller can act on.
inline constexpr Sentinel kErrWorkspaceRequired{"afs: workspace directory is required"};
inline constexpr Sentinel kErrWorkspaceNotFound{"afs: workspace directory not found"};
inline constexpr Sentinel kErrWorkspaceNotDirectory{"afs: workspace path is not a directory"};

// A refused path, attached to the error `Resolve` returns (find it with
// `err.As<ResolveError>()`); the error also answers `Is(err, *sentinel)`.
struct ResolveError final : ErrorDetail {
  const Sentinel* sentinel = nullptr;  // kErrSensitivePath or kErrOutsideWorkspace
  std::string raw_path;                // as the caller passed it
  std::string resolved_path;           // the path that was refused
  std::string workspace_root;
  Op op = Op::kRead;
  std::string guidance;  // a sentence for the model

  // The sentinel's text, then "\n  resolved: ...", "\n  workspace: ...",
  // "\n  operation: ..." and "\n  hint: ..." (empty parts left out); without a
  // sentinel "path resolution error (unknown)". This is also the message of
  // the error that carries it.
  std::string Text() const;
};

// The default location of the configuration key file: .ostrel/config.key in
// the user's home directory ($HOME), or in the working directory when $HOME is
// empty. Empty only when neither is known.
std::string DefaultConfigKeyFile();

// Looks up an environment variable; nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The desktop application's data directory,
// $XDG_DATA_HOME/io.ostrel.desktop ($XDG_DATA_HOME unset or relative:
// $HOME/.local/share). Empty when $HOME is unset.
std::string DesktopDataDir(const EnvLookup& lookup);

// The base directory of the managed PostgreSQL instance, the one resolution
// its manager and the path policy share: $OSTREL_IO_PG_DATA_DIR (cleaned)
// when set, else $OSTREL_IO_HOME/postgres, else the desktop application's
// data directory, DesktopDataDir/postgres. Empty when $HOME is needed and
// unset.
std::string ManagedPgBaseDir(const EnvLookup& lookup);

// The default data directory of the managed PostgreSQL instance:
// <ManagedPgBaseDir of the process environment>/data, made absolute. Empty
// when the base is unknown.
std::string DefaultManagedPgDataDir();

struct PolicyOptions {
  // The server's own secrets, refused like the default sensitive paths. Empty
  // means the default location (DefaultConfigKeyFile, DefaultManagedPgDataDir);
  // the server passes the paths its configuration and PostgreSQL manager use.
  std::string config_key_file;
  std::string pg_data_dir;
  // Further refused paths; relative ones are taken against the working
  // directory.
  std::vector<std::string> additional_blocklist;
};

class Policy {
 public:
  // Requires: `workspace_root` is not empty (the process aborts otherwise).
  // The root is made absolute against the working directory (only cleaned
  // when that is unknown). The default sensitive paths are read from $HOME now.
  explicit Policy(std::string_view workspace_root, PolicyOptions options = {});

  // The clean absolute path for `raw_path`, or:
  //   kErrEmptyPath, kErrNullByte;
  //   kErrNoHomeDir for a leading tilde without a known home directory;
  //   kErrSensitivePath (any operation) and kErrOutsideWorkspace (write and
  //   exec) with a ResolveError attached;
  //   a plain error when the real location of the path cannot be determined
  //   (a loop of links, a directory that cannot be searched).
  // A relative path is taken against the workspace root; "~" and "~/..."
  // against the home directory. Reads may leave the workspace.
  [[nodiscard]] Result<std::string> Resolve(std::string_view raw_path, Op op) const;

  const std::string& WorkspaceRoot() const { return workspace_root_; }
  // The default sensitive paths followed by the server's secrets, clean and
  // absolute, in the order they are checked.
  const std::vector<std::string>& sensitive_blocklist() const { return sensitive_blocklist_; }
  const std::vector<std::string>& additional_blocklist() const { return additional_blocklist_; }

 private:
  std::string workspace_root_;
  std::vector<std::string> sensitive_blocklist_;
  std::vector<std::string> additional_blocklist_;
};

// The absolute path of the workspace directory `path` (a leading tilde
// expanded). Errors: kErrWorkspaceRequired for an empty path;
// kErrWorkspaceNotFound ("afs: workspace directory not found: <path>") when it
// is missing and `create` is false; kErrWorkspaceNotDirectory; otherwise the
// wrapped failure ("afs: expand workspace path: ...", "afs: stat workspace
// directory: ...", "afs: create workspace directory <path>: ..."). With
// `create`, missing directories are made with mode 0750 (less the umask).
[[nodiscard]] Result<std::string> ResolveWorkspace(std::string_view path, bool create);

// Whether ResolveWorkspace(path, /*create=*/true) could succeed, changing
// nothing: `path` (a leading tilde expanded) is a directory, or is missing
// below a nearest existing ancestor that is a directory. Errors: those of
// ResolveWorkspace, and kErrWorkspaceNotDirectory naming that ancestor.
[[nodiscard]] Status CheckWorkspaceCanBeMade(std::string_view path);

// `path` cleaned lexically, as the policy compares paths: repeated and
// trailing separators, "." and ".." resolved ("" becomes ".", "/.." is "/").
std::string CleanPath(std::string_view path);

// The facts the environment block of the system prompt shows.
struct EnvContext {
  std::string platform;  // as PlatformName() reports it: "linux", "darwin", ...
  std::string home_dir;
  std::string workspace_root;
};

// The operating system this binary was built for, in the usual short form
// ("linux", "darwin", "windows", "freebsd").
std::string_view PlatformName();

// "## Environment\n\n- Platform: linux (Linux)\n- Home directory: ...\n
// - Workspace root: ...\n"; empty home and root lines are left out.
std::string FormatSystemContext(const EnvContext& env);

}  // namespace ostrel::afs
