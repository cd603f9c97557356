/*
 * Decides which paths tools may touch and where the workspace lies. Construction of a Policy
 * collects clean blocklist entries from the home directory, fixed system paths, the server's own
 * files and the caller's additions. Resolve then expands a raw path, judges its written form, and
 * judges it again by its real location, so both the text and the links on disk must pass. The
 * workspace functions share the same tilde and cleaning helpers, but report failures as workspace
 * errors. Comparisons work on whole path components and expect cleaned input, which is why nearly
 * every helper ends in CleanPath.
 */
#include "lib/afs/policy.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace ostrel::afs {
namespace {

constexpr std::string_view kSensitiveGuidance =
    "this path is blocked for security reasons (e.g. SSH keys, credentials). Choose a "
    "different path.";

// Home-relative sensitive paths, then absolute ones.
constexpr std::string_view kHomeSensitive[] = {
    ".ssh",
    ".gnupg",
    ".env",
    ".aws/credentials",
    ".config/gcloud/credentials.db",
    ".config/gcloud/application_default_credentials.json",
    ".azure",
    // Whole folders: their tokens and caches sit beside the config file.
    ".kube",
    ".docker",
    ".npmrc",
    ".netrc",
    ".password-store",
    ".local/share/keyrings",
    // Tokens of version control and package tools.
    ".git-credentials",
    ".config/git/credentials",
    ".config/gh",
    ".config/hub",
    ".pgpass",
    ".pypirc",
    ".cargo/credentials",
    ".cargo/credentials.toml",
    ".vault-token",
    // The browsers' and mail clients' profiles: saved passwords, cookies.
    ".mozilla",
    ".thunderbird",
    ".config/google-chrome",
    ".config/chromium",
    ".config/BraveSoftware",
    ".config/microsoft-edge",
    ".config/vivaldi",
    ".config/opera",
    "snap/firefox",
    "snap/chromium",
    ".var/app/org.mozilla.firefox",
    ".var/app/com.google.Chrome",
    ".var/app/org.chromium.Chromium",
    // The other system keyrings' files.
    ".local/share/kwalletd",
    ".kde/share/apps/kwallet",
    ".kde4/share/apps/kwallet",
};
// Whole subtrees are covered: "/proc" also blocks "/proc/self/environ".
constexpr std::string_view kSystemSensitive[] = {
    "/etc/shadow", "/etc/gshadow", "/etc/master.passwd", "/etc/security", "/proc", "/sys",
};

// Links followed by hand before giving up, as the kernel does.
constexpr int kMaxLinkHops = 40;

std::string ErrnoMessage(int err) { return std::strerror(err); }

// Plain concatenation, then cleaning. An absolute `b` does not replace `a`: "/ws" and "/etc" give
// "/ws/etc", so callers test for a leading slash first. A ".." in `b` can climb out of `a`.
std::string Join(std::string_view a, std::string_view b) {
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string joined(a);
  joined.push_back('/');
  joined.append(b);
  return CleanPath(joined);
}

// The process environment as an EnvLookup.
std::optional<std::string> ProcessEnv(std::string_view name) {
  // The copy supplies the terminating null that getenv needs and a string_view does not promise.
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// $HOME, or nullopt when empty or unset.
std::optional<std::string> HomeDir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return std::nullopt;
  return std::string(home);
}

std::optional<std::string> WorkingDir() {
  char buf[PATH_MAX];
  // errno stays set on failure; ResolveWorkspace puts it into its message.
  if (::getcwd(buf, sizeof buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

// "~" and "~/rest" (or "~\rest") against the home directory; other paths,
// "~user" included, unchanged.
Result<std::string> ExpandTilde(std::string_view path) {
  if (path.empty() || path.front() != '~') return std::string(path);
  const bool lone = path.size() == 1;
  if (!lone && path[1] != '/' && path[1] != '\\') return std::string(path);
  std::optional<std::string> home = HomeDir();
  if (!home) return Fail(kErrNoHomeDir);
  if (lone) return *home;
  return Join(*home, path.substr(2));
}

// Resolves against the working directory, not the workspace. When that directory is unknown the
// result may still be relative.
std::string Absolute(std::string_view path) {
  if (!path.empty() && path.front() == '/') return CleanPath(path);
  std::optional<std::string> cwd = WorkingDir();
  if (!cwd) return CleanPath(path);
  return Join(*cwd, path);
}

// Whether `path` is `dir` or lies below it, by text alone; both must be clean. The character after
// the prefix must be a slash, so "/a/b/c" is within "/a/b" but "/a/bc" is not.
bool Within(std::string_view path, std::string_view dir) {
  // The root already ends in a slash, so the test below would look one character too far: for
  // "/etc" it would find "e".
  if (dir == "/") return !path.empty() && path.front() == '/';
  if (path.size() < dir.size() || path.compare(0, dir.size(), dir) != 0) return false;
  return path.size() == dir.size() || path[dir.size()] == '/';
}

// The result may point into `path`, which must outlive it. "/a/b" gives "/a", "/a" gives "/", and
// "a" gives ".".
std::string_view DirOf(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The real location of the absolute path `path`: every symbolic link
// resolved, including one at the end that points nowhere (a write through it
// would create its target). For a path that does not exist, the real path of
// its deepest existing ancestor followed by the missing components.
Result<std::string> RealPath(const std::string& path) {
  // `cur` is the part still being looked up and `rest` what has been cut from its end. If /ws
  // links to /data and /ws/a/b is missing, `rest` grows to "b", then "a/b", while `cur` shrinks to
  // /ws; that link leads to /data, and the result is /data/a/b.
  std::string cur = path;
  std::string rest;  // missing trailing components, no links among them
  int hops = 0;
  while (true) {
    struct stat st{};
    // lstat follows links in the leading directories but not in the last component, so a dangling
    // final link is seen as a link and not as a missing file.
    if (::lstat(cur.c_str(), &st) == 0) {
      if (S_ISLNK(st.st_mode)) {
        // Without this limit two links that point at each other would loop forever. Forty hops are
        // allowed and the next one fails.
        if (++hops > kMaxLinkHops) {
          return Fail("afs: resolve real path " + path + ": " + ErrnoMessage(ELOOP));
        }
        char target[PATH_MAX];
        ssize_t n = ::readlink(cur.c_str(), target, sizeof target - 1);
        if (n < 0) return Fail("afs: read link " + cur + ": " + ErrnoMessage(errno));
        // readlink does not terminate the buffer, so the length comes from its return value.
        std::string_view t(target, static_cast<size_t>(n));
        // Not cleaned: ".." after a link must be resolved by the kernel.
        cur = (!t.empty() && t.front() == '/') ? std::string(t)
                                               : std::string(DirOf(cur)) + "/" + std::string(t);
        continue;
      }
      char resolved[PATH_MAX];
      // `cur` exists and does not end in a link; realpath settles the links and ".." in its
      // leading directories.
      if (::realpath(cur.c_str(), resolved) == nullptr) {
        return Fail("afs: resolve real path " + path + ": " + ErrnoMessage(errno));
      }
      return rest.empty() ? std::string(resolved) : Join(resolved, rest);
    }
    // ENOTDIR means a component above is not a directory. It counts as missing too, so the walk
    // climbs on to what exists. Other errors, such as a directory without search permission, leave
    // the location unknown and must fail.
    if (errno != ENOENT && errno != ENOTDIR) {
      return Fail("afs: resolve real path " + path + ": " + ErrnoMessage(errno));
    }
    size_t slash = cur.rfind('/');
    if (slash == std::string::npos) {
      return Fail("afs: resolve real path " + path + ": not an absolute path");
    }
    std::string base = cur.substr(slash + 1);
    // Components are cut from the right, so each new one goes in front.
    rest = rest.empty() ? base : base + "/" + rest;
    cur = slash == 0 ? "/" : cur.substr(0, slash);
  }
}

// Keeps a pointer to `sentinel`, so it must outlive the error; the callers pass the constants from
// the header. `resolved` is the form that was refused, either the written path or its real
// location.
Error Refuse(const Sentinel& sentinel, std::string_view raw, std::string resolved,
             const std::string& root, Op op, std::string guidance) {
  auto detail = std::make_shared<ResolveError>();
  detail->sentinel = &sentinel;
  detail->raw_path = std::string(raw);
  detail->resolved_path = std::move(resolved);
  detail->workspace_root = root;
  detail->op = op;
  detail->guidance = std::move(guidance);
  // Must be built before `detail` is moved into the error.
  std::string text = detail->Text();
  Error cause(sentinel);
  // The cause is what lets Is() match the sentinel on the returned error.
  return Error::WithDetail(std::move(text), std::move(detail), &cause);
}

std::string OutsideGuidance(Op op, const std::string& root) {
  std::string g(OpName(op));
  g.append(" operations are restricted to the workspace root and its subdirectories. Use a "
           "path relative to ")
      .append(root)
      .append(" or an absolute path within it.");
  return g;
}

// The blocklist entry `path` falls under, compared lexically; nullptr if none.
const std::string* BlockedBy(std::string_view path, const std::vector<std::string>& list) {
  for (const std::string& entry : list) {
    // An empty entry would match every absolute path, since an empty prefix is followed by the
    // leading slash.
    if (!entry.empty() && Within(path, entry)) return &entry;
  }
  return nullptr;
}

// Like BlockedBy, but also against each entry's own real location, so an entry
// reached through a link in its own path (a home directory under a linked
// mount, a linked ~/.ssh) still matches.
bool RealBlocked(std::string_view real, const std::vector<std::string>& list) {
  for (const std::string& entry : list) {
    if (entry.empty()) continue;
    if (Within(real, entry)) return true;
    // Looked up on every call, so links that changed after the Policy was built are taken into
    // account.
    Result<std::string> entry_real = RealPath(entry);
    if (entry_real && Within(real, *entry_real)) return true;
  }
  return false;
}

// Creates `path` and its missing parents, returning 0 or an errno value. Parents come first by
// recursion: with only /a present, /a/b/c makes /a/b and then /a/b/c. An existing non-directory
// gives ENOTDIR.
int MkdirAll(const std::string& path, mode_t mode) {
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  std::string_view parent = DirOf(path);
  if (parent != path && parent != "/" && parent != ".") {
    if (int err = MkdirAll(std::string(parent), mode); err != 0) return err;
  }
  // EEXIST is accepted because another process may have created the directory since the stat. It
  // does not prove a directory, so ResolveWorkspace checks the type afterwards.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return errno;
  return 0;
}

}  // namespace

// Keeps a stack of components: "/a/./b/../c//" pushes a and b, drops b, pushes c and yields
// "/a/c". Links are not consulted, so the result can name a different file than the kernel would
// reach when b is a link.
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." cancels the name before it. With nothing to cancel it is kept in a relative path,
      // so "a/../../b" becomes "../b", and dropped at the root, so "/../b" becomes "/b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  // Everything may have cancelled out, as in "a/..".
  return out.empty() ? "." : out;
}


std::string_view OpName(Op op) {
  switch (op) {
    case Op::kRead:
      return "read";
    case Op::kWrite:
      return "write";
    case Op::kExec:
      return "exec";
  }
  return "unknown";
}

std::string ResolveError::Text() const {
  if (sentinel == nullptr) return "path resolution error (unknown)";
  std::string text(sentinel->text());
  if (!resolved_path.empty()) text.append("\n  resolved: ").append(resolved_path);
  if (!workspace_root.empty()) text.append("\n  workspace: ").append(workspace_root);
  text.append("\n  operation: ").append(OpName(op));
  if (!guidance.empty()) text.append("\n  hint: ").append(guidance);
  return text;
}

std::string DefaultConfigKeyFile() {
  std::optional<std::string> base = HomeDir();
  if (!base) base = WorkingDir();
  if (!base) return "";
  return Join(*base, ".ostrel/config.key");
}

std::string DesktopDataDir(const EnvLookup& lookup) {
  // Treats an unset variable and an empty one alike.
  auto get = [&](std::string_view name) {
    std::optional<std::string> v = lookup(name);
    return v ? *v : std::string();
  };
  const std::string user_home = get("HOME");
  if (user_home.empty()) return "";
  std::string data_home = get("XDG_DATA_HOME");
  // A relative value is ignored in favour of the default under the home directory.
  if (data_home.empty() || data_home.front() != '/') data_home = Join(user_home, ".local/share");
  return Join(data_home, "io.ostrel.desktop");
}

std::string ManagedPgBaseDir(const EnvLookup& lookup) {
  auto get = [&](std::string_view name) {
    std::optional<std::string> v = lookup(name);
    return v ? *v : std::string();
  };
  // The first variable that is set wins. With only OSTREL_IO_HOME=/srv/o the base is
  // /srv/o/postgres, and DefaultManagedPgDataDir adds "data" to it.
  if (std::string dir = get("OSTREL_IO_PG_DATA_DIR"); !dir.empty()) return CleanPath(dir);
  if (std::string home = get("OSTREL_IO_HOME"); !home.empty()) return Join(home, "postgres");
  const std::string desktop = DesktopDataDir(lookup);
  return desktop.empty() ? "" : Join(desktop, "postgres");
}

std::string DefaultManagedPgDataDir() {
  const std::string base = ManagedPgBaseDir(ProcessEnv);
  if (base.empty()) return "";
  // The variables may hold relative paths, while the blocklist is compared with absolute ones.
  return Absolute(Join(base, "data"));
}

// All entries are fixed here: a later change of $HOME or of the working directory does not alter
// the lists.
Policy::Policy(std::string_view workspace_root, PolicyOptions options) {
  if (workspace_root.empty()) {
    std::fputs("afs.NewPolicy: workspaceRoot must not be empty\n", stderr);
    std::abort();
  }
  workspace_root_ = Absolute(workspace_root);

  // Without a home directory these entries are left out and the absolute ones still apply.
  if (std::optional<std::string> home = HomeDir()) {
    for (std::string_view rel : kHomeSensitive) sensitive_blocklist_.push_back(Join(*home, rel));
  }
  for (std::string_view p : kSystemSensitive) sensitive_blocklist_.emplace_back(p);
  std::string key_file =
      options.config_key_file.empty() ? DefaultConfigKeyFile() : options.config_key_file;
  std::string pg_data =
      options.pg_data_dir.empty() ? DefaultManagedPgDataDir() : options.pg_data_dir;
  // Empty must be skipped: Absolute("") is the working directory, and listing it would block
  // everything below it. The same holds for the additional entries.
  if (!key_file.empty()) sensitive_blocklist_.push_back(Absolute(key_file));
  if (!pg_data.empty()) sensitive_blocklist_.push_back(Absolute(pg_data));
  // The desktop application's own files: its logs, state and PostgreSQL.
  if (std::string desktop = DesktopDataDir(ProcessEnv); !desktop.empty()) {
    sensitive_blocklist_.push_back(Absolute(desktop));
  }

  for (const std::string& p : options.additional_blocklist) {
    if (!p.empty()) additional_blocklist_.push_back(Absolute(p));
  }
}

Result<std::string> Policy::Resolve(std::string_view raw_path, Op op) const {
  if (raw_path.empty()) return Fail(kErrEmptyPath);
  // System calls stop at the first null byte, so the path looked up on disk would be shorter than
  // the one compared here.
  if (raw_path.find('\0') != std::string_view::npos) return Fail(kErrNullByte);

  Result<std::string> expanded = ExpandTilde(raw_path);
  if (!expanded) return Fail(expanded.error());
  // "../x" under the root /ws/p becomes /ws/x, which a read may use but a write may not.
  std::string resolved = (!expanded->empty() && expanded->front() == '/')
                             ? CleanPath(*expanded)
                             : Join(workspace_root_, *expanded);

  // Tested before the workspace rule, so a blocked path outside the root is reported as sensitive.
  if (BlockedBy(resolved, sensitive_blocklist_) || BlockedBy(resolved, additional_blocklist_)) {
    return Fail(Refuse(kErrSensitivePath, raw_path, resolved, workspace_root_, op,
                       std::string(kSensitiveGuidance)));
  }
  const bool confined = op == Op::kWrite || op == Op::kExec;
  if (confined && !Within(resolved, workspace_root_)) {
    return Fail(Refuse(kErrOutsideWorkspace, raw_path, resolved, workspace_root_, op,
                       OutsideGuidance(op, workspace_root_)));
  }

  // The lexical answer holds; now the place the path really leads to.
  Result<std::string> real = RealPath(resolved);
  if (!real) return Fail(real.error());
  // Catches links: /ws/k may look harmless yet lead to ~/.ssh/id_rsa.
  if (RealBlocked(*real, sensitive_blocklist_) || RealBlocked(*real, additional_blocklist_)) {
    return Fail(Refuse(kErrSensitivePath, raw_path, *real, workspace_root_, op,
                       std::string(kSensitiveGuidance)));
  }
  if (confined) {
    // The root may itself be reached through a link. If /ws links to /data/ws, the file /ws/f
    // really lies at /data/ws/f and must be compared with /data/ws, not /ws.
    Result<std::string> real_root = RealPath(workspace_root_);
    if (!real_root) return Fail(real_root.error());
    if (!Within(*real, *real_root)) {
      return Fail(Refuse(kErrOutsideWorkspace, raw_path, *real, workspace_root_, op,
                         "The path leads through a symbolic link to a place outside the "
                         "workspace. " +
                             OutsideGuidance(op, workspace_root_)));
    }
  }
  // Callers get the cleaned path as written, not the real location, so links in it are followed
  // again when it is opened.
  return resolved;
}

Status CheckWorkspaceCanBeMade(std::string_view path) {
  Result<std::string> resolved = ResolveWorkspace(path, /*create=*/false);
  if (resolved) return OkStatus();
  // These two are final: creating directories cannot cure an empty path or an existing
  // non-directory.
  if (Is(resolved.error(), kErrWorkspaceRequired) || Is(resolved.error(), kErrWorkspaceNotDirectory)) {
    return Fail(resolved.error());
  }
  Result<std::string> expanded = ExpandTilde(path);
  if (!expanded) return Fail(Wrap(expanded.error(), "afs: expand workspace path"));
  // The nearest ancestor that exists decides: a directory can hold what is
  // missing below it, anything else cannot.
  for (std::string at = Absolute(*expanded); at != "/";) {
    const size_t slash = at.rfind('/');
    at = slash == 0 || slash == std::string::npos ? "/" : at.substr(0, slash);
    struct stat st{};
    if (::stat(at.c_str(), &st) != 0) continue;  // missing too: made with the rest
    if (!S_ISDIR(st.st_mode)) {
      return Fail(Error::FromSentinel(kErrWorkspaceNotDirectory,
                                      std::string(kErrWorkspaceNotDirectory.text()) + ": " + at));
    }
    break;
  }
  // Missing below a directory is the one failure that creation can cure; others, such as a failed
  // stat, are passed on.
  if (Is(resolved.error(), kErrWorkspaceNotFound)) return OkStatus();
  return Fail(resolved.error());
}

Result<std::string> ResolveWorkspace(std::string_view path, bool create) {
  if (path.empty()) return Fail(kErrWorkspaceRequired);
  Result<std::string> expanded = ExpandTilde(path);
  if (!expanded) return Fail(Wrap(expanded.error(), "afs: expand workspace path"));
  std::string abs;
  if (!expanded->empty() && expanded->front() == '/') {
    abs = CleanPath(*expanded);
  } else {
    std::optional<std::string> cwd = WorkingDir();
    // Unlike Absolute, an unknown working directory is an error here, since the caller is promised
    // an absolute path.
    if (!cwd) {
      return Fail(Wrap(Error("getwd: " + ErrnoMessage(errno)), "afs: resolve workspace path"));
    }
    abs = Join(*cwd, *expanded);
  }

  struct stat st{};
  if (::stat(abs.c_str(), &st) != 0) {
    int err = errno;
    // Only a missing path may lead to creation. Anything else, such as ENOTDIR or EACCES, is
    // reported as it is.
    if (err != ENOENT) {
      return Fail(Wrap(Error("stat " + abs + ": " + ErrnoMessage(err)),
                       "afs: stat workspace directory"));
    }
    if (!create) {
      return Fail(Error::FromSentinel(kErrWorkspaceNotFound,
                                      std::string(kErrWorkspaceNotFound.text()) + ": " + abs));
    }
    if (int mk = MkdirAll(abs, 0750); mk != 0) {
      return Fail(Wrap(Error("mkdir " + abs + ": " + ErrnoMessage(mk)),
                       "afs: create workspace directory " + abs));
    }
    // Fills `st` for the new directory, so the type check below covers created and existing paths
    // alike.
    if (::stat(abs.c_str(), &st) != 0) {
      return Fail(Wrap(Error("stat " + abs + ": " + ErrnoMessage(errno)),
                       "afs: stat after create " + abs));
    }
  }
  // stat follows links, so a link to a directory is accepted, and the path returned is still the
  // link's.
  if (!S_ISDIR(st.st_mode)) {
    return Fail(Error::FromSentinel(kErrWorkspaceNotDirectory,
                                    std::string(kErrWorkspaceNotDirectory.text()) + ": " + abs));
  }
  return abs;
}

std::string_view PlatformName() {
#if defined(__APPLE__)
  return "darwin";
#elif defined(__linux__)
  return "linux";
#elif defined(_WIN32)
  return "windows";
#elif defined(__FreeBSD__)
  return "freebsd";
#else
  return "unknown";
#endif
}

std::string FormatSystemContext(const EnvContext& env) {
  // Names without a special form, such as "freebsd", are shown unchanged.
  std::string platform = env.platform;
  if (platform == "darwin") {
    platform = "darwin (macOS)";
  } else if (platform == "linux") {
    platform = "linux (Linux)";
  } else if (platform == "windows") {
    platform = "windows (Windows)";
  }
  std::string out = "## Environment\n\n- Platform: " + platform + "\n";
  if (!env.home_dir.empty()) out.append("- Home directory: ").append(env.home_dir).append("\n");
  if (!env.workspace_root.empty()) {
    out.append("- Workspace root: ").append(env.workspace_root).append("\n");
  }
  return out;
}

}  // namespace ostrel::afs
