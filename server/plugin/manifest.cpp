#include "server/plugin/manifest.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "lib/runtime/gotext.h"
#include "lib/runtime/hex.h"
#include "lib/runtime/json.h"
#include "lib/runtime/log.h"
#include "lib/runtime/process.h"
#include "server/plugin/jsonrpc/client.h"
#include "server/plugin/plugin_internal.h"

namespace ostrel::plugin {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

// The decoder's complaint about one field, wrapped as an invalid manifest.
Error BadField(std::string_view field, std::string_view want, const Json& got) {
  return Error::FromSentinel(kErrInvalidManifest,
                             std::string(kErrInvalidManifest.text()) + ": field " + Quote(field) +
                                 ": expected " + std::string(want) + ", got " +
                                 std::string(JsonTypeName(got)));
}

Status GetString(const Json& obj, std::string_view key, std::string& out, std::string_view field) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return OkStatus();
  if (!it->is_string()) return Fail(BadField(field, "string", *it));
  out = it->get<std::string>();
  return OkStatus();
}

Status GetBool(const Json& obj, std::string_view key, bool& out, std::string_view field) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return OkStatus();
  if (!it->is_boolean()) return Fail(BadField(field, "boolean", *it));
  out = it->get<bool>();
  return OkStatus();
}

// The manifest's members, by kind; ManifestKeys lists them, so a member read
// here is one the plugin guide names.
constexpr std::pair<std::string_view, std::string Manifest::*> kTextMembers[] = {
    {"name", &Manifest::name},       {"version", &Manifest::version},
    {"description", &Manifest::description}, {"author", &Manifest::author},
    {"license", &Manifest::license}, {"protocolVersion", &Manifest::protocol_version},
    {"interpreter", &Manifest::interpreter}, {"main", &Manifest::main},
};
constexpr std::pair<std::string_view, bool Manifest::*> kFlagMembers[] = {
    {"eager", &Manifest::eager},
    {"skills", &Manifest::skills},
};
constexpr std::pair<std::string_view, std::string ToolSpec::*> kToolTextMembers[] = {
    {"name", &ToolSpec::name},
    {"description", &ToolSpec::description},
    {"risk_level", &ToolSpec::risk_level},
};
constexpr std::string_view kToolSchemaMember = "parameters";
constexpr std::string_view kCapabilitiesMember = "capabilities";
constexpr std::string_view kToolsMember = "tools";
constexpr std::string_view kConfigMember = "config";
constexpr std::string_view kEnvMember = "env";
constexpr std::pair<std::string_view, bool EnvVar::*> kEnvFlagMembers[] = {{"required", &EnvVar::required}};
constexpr std::pair<std::string_view, std::string EnvVar::*> kEnvTextMembers[] = {
    {"description", &EnvVar::description}};

Result<Manifest> DecodeManifest(const Json& j) {
  if (!j.is_object()) return Fail(BadField("", "object", j));
  Manifest m;
  for (auto [key, member] : kTextMembers) {
    if (auto st = GetString(j, key, m.*member, key); !st) return Fail(st.error());
  }
  for (auto [key, member] : kFlagMembers) {
    if (auto st = GetBool(j, key, m.*member, key); !st) return Fail(st.error());
  }
  if (auto caps = j.find(kCapabilitiesMember); caps != j.end() && !caps->is_null()) {
    if (!caps->is_object()) return Fail(BadField("capabilities", "object", *caps));
    if (auto tools = caps->find(kToolsMember); tools != caps->end() && !tools->is_null()) {
      if (!tools->is_array()) return Fail(BadField("capabilities.tools", "array", *tools));
      for (const Json& t : *tools) {
        if (!t.is_object()) return Fail(BadField("capabilities.tools", "object", t));
        ToolSpec spec;
        for (auto [key, member] : kToolTextMembers) {
          if (auto st = GetString(t, key, spec.*member, "capabilities.tools." + std::string(key)); !st) {
            return Fail(st.error());
          }
        }
        if (auto p = t.find(kToolSchemaMember); p != t.end()) spec.parameters = *p;
        m.capabilities.tools.push_back(std::move(spec));
      }
    }
  }
  if (auto cfg = j.find(kConfigMember); cfg != j.end() && !cfg->is_null()) {
    auto schema = DecodeConfigSchema(*cfg);
    if (!schema) {
      return Fail(Error::FromSentinel(kErrInvalidManifest, std::string(kErrInvalidManifest.text()) +
                                                               ": " + schema.error().message()));
    }
    m.config = std::move(*schema);
  }
  if (auto env = j.find(kEnvMember); env != j.end() && !env->is_null()) {
    if (!env->is_object()) return Fail(BadField("env", "object", *env));
    for (const auto& [name, spec] : env->items()) {
      EnvVar var;
      if (!spec.is_null()) {
        if (!spec.is_object()) return Fail(BadField("env." + name, "object", spec));
        for (auto [key, member] : kEnvFlagMembers) {
          if (auto st = GetBool(spec, key, var.*member, "env." + name + "." + std::string(key)); !st) {
            return Fail(st.error());
          }
        }
        for (auto [key, member] : kEnvTextMembers) {
          if (auto st = GetString(spec, key, var.*member, "env." + name + "." + std::string(key)); !st) {
            return Fail(st.error());
          }
        }
      }
      m.env[name] = std::move(var);
    }
  }
  return m;
}

// The whole file, or an OS error ("open <path>: no such file or directory").
Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(OsError("open", path, errno));
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return Fail(OsError("read", path, errno == 0 ? EIO : errno));
  return out.str();
}

std::string JoinList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? " " : "") + items[i];
  return out + "]";
}

Error WithSentinel(const Sentinel& s, const std::string& detail) {
  return Error::FromSentinel(s, std::string(s.text()) + ": " + detail);
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.emplace_back("..");
      }
      continue;
    }
    parts.emplace_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) out += (k ? "/" : "") + parts[k];
  return out.empty() ? "." : out;
}

namespace {

// Where Python keeps a module's compiled form beside its source, unless told
// to keep it elsewhere.
constexpr std::string_view kCompiledModulesFolder = "__pycache__";

// The top-level folders a plugin keeps what it writes as it runs in.
bool IsDataFolder(std::string_view name) { return name == "data"; }

// Generated folders, at any depth: the interpreter's compiled modules and
// tools' caches.
bool IsGeneratedFolder(std::string_view name) { return name == kCompiledModulesFolder || name == ".cache"; }

// Whether `rel` (relative, "/"-separated) is a place the plugin writes in as
// it runs: in one of the folders above, or a file whose name ends in ".log".
bool InRunTimePlace(std::string_view rel, bool is_dir) {
  size_t begin = 0;
  for (bool top = true;; top = false) {
    const size_t slash = rel.find('/', begin);
    const std::string_view part = rel.substr(begin, slash == std::string_view::npos ? rel.npos : slash - begin);
    const bool last = slash == std::string_view::npos;
    if (!last || is_dir) {
      if (IsGeneratedFolder(part) || (top && IsDataFolder(part))) return true;
    }
    if (last) return !is_dir && part.ends_with(".log");
    begin = slash + 1;
  }
}

// The name endings of files the interpreters a plugin runs under load as
// code: Python's modules, compiled modules, path files and importable
// archives; Node's and Deno's modules and native addons; Go sources; shell
// scripts; shared libraries. Kept in step with the plugin page's approval
// text.
constexpr std::string_view kCodeSuffixes[] = {
    ".py", ".pyw", ".pyc", ".pyo", ".pyd", ".pth", ".zip", ".egg", ".whl",
    ".js", ".mjs", ".cjs", ".jsx", ".ts", ".mts", ".cts", ".tsx", ".node", ".wasm",
    ".go", ".sh", ".bash", ".so",
};

// Whether the file `name` (no folder) is named as code; "libx.so.1" is.
bool IsCodeName(std::string_view name) {
  if (name.find(".so.") != std::string_view::npos) return true;
  return std::any_of(std::begin(kCodeSuffixes), std::end(kCodeSuffixes),
                     [&](std::string_view suffix) { return name.size() > suffix.size() && name.ends_with(suffix); });
}

std::string_view BaseName(std::string_view rel) {
  const size_t slash = rel.rfind('/');
  return slash == std::string_view::npos ? rel : rel.substr(slash + 1);
}

// Whether the entry at `rel` with lstat mode `mode` is code wherever it
// lies: a file or link named as code, or a file anyone may execute.
bool IsCode(std::string_view rel, mode_t mode) {
  if (!S_ISREG(mode) && !S_ISLNK(mode)) return false;
  return IsCodeName(BaseName(rel)) || (S_ISREG(mode) && (mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0);
}

// Whether `rel` is, or lies in, a folder of compiled modules.
bool InCompiledModules(std::string_view rel) {
  for (size_t begin = 0;;) {
    const size_t slash = rel.find('/', begin);
    if (rel.substr(begin, slash == std::string_view::npos ? rel.npos : slash - begin) == kCompiledModulesFolder) {
      return true;
    }
    if (slash == std::string_view::npos) return false;
    begin = slash + 1;
  }
}

// Whether CodeHash leaves out the entry at `rel` with mode `mode`: what lies
// in a run-time place and is not code, and all compiled modules beside
// their sources (RemoveCompiledModules clears them before each start).
bool LeftOut(std::string_view rel, mode_t mode) {
  if (InCompiledModules(rel)) return true;
  return InRunTimePlace(rel, S_ISDIR(mode)) && !IsCode(rel, mode);
}

}  // namespace

Status Manifest::Validate(const std::vector<std::string>& allowed) const {
  if (name.empty()) return Fail(kErrNameRequired);
  if (name.find_first_of("/\\: \t\n") != std::string::npos || name.find("..") != std::string::npos) {
    return Fail(WithSentinel(kErrInvalidName, Quote(name)));
  }
  if (version.empty()) return Fail(kErrVersionRequired);
  if (main.empty()) return Fail(kErrMainRequired);
  // Only the first two characters are looked at, so a cleaned path that
  // begins with a file named "..x" is refused along with real traversal.
  if (const std::string cleaned = CleanPath(main); cleaned.starts_with("..") || cleaned.starts_with("/")) {
    return Fail(WithSentinel(kErrPathTraversal, Quote(main)));
  }
  // The approval's hash leaves out what a plugin writes as it runs; an entry
  // point there could be changed after the approval and still run.
  // That holds even for an entry named as code: the interpreter runs main
  // whatever its name.
  if (InRunTimePlace(CleanPath(main), /*is_dir=*/false)) return Fail(WithSentinel(kErrMainUncovered, Quote(main)));
  if (!allowed.empty() && std::find(allowed.begin(), allowed.end(), interpreter) == allowed.end()) {
    return Fail(WithSentinel(kErrUnsupportedInterpreter,
                             Quote(interpreter) + " (allowed: " + JoinList(allowed) + ")"));
  }
  if (capabilities.tools.empty() && !skills) return Fail(kErrNoCapabilities);
  for (const ToolSpec& tool : capabilities.tools) {
    if (tool.name.find('/') != std::string::npos) {
      return Fail(WithSentinel(kErrInvalidManifest, "tool name " + Quote(tool.name) + " contains '/'"));
    }
  }
  if (!protocol_version.empty() && protocol_version != kProtocolVersion) {
    return Fail(WithSentinel(kErrUnsupportedProtocol,
                             Quote(protocol_version) + " (supported: " + Quote(kProtocolVersion) + ")"));
  }
  if (config) {
    if (auto problems = ValidateConfigSchema(*config); !problems.empty()) {
      return Fail(WithSentinel(kErrInvalidManifest, "config schema: " + problems.front().message));
    }
  }
  return OkStatus();
}

std::string Manifest::MainAbsPath() const { return CleanPath(dir + "/" + main); }

std::string Manifest::InterpreterProgram() const {
  if (interpreter.empty() || interpreter == "executable") return "";
  if (interpreter == "python3") {
    for (const char* venv : {".venv", "venv"}) {
      const fs::path env = fs::path(dir) / venv;
      std::error_code ec;
      // The venv's interpreter is a link to the system's (covered by the
      // approval as a link to a file); pyvenv.cfg beside it makes the
      // interpreter take the venv's packages.
      if (fs::is_regular_file(env / "pyvenv.cfg", ec) && fs::is_regular_file(env / "bin" / "python3", ec)) {
        return (env / "bin" / "python3").string();
      }
    }
  }
  return interpreter;
}

Result<std::map<std::string, std::string>> Manifest::ResolveEnv(
    const std::set<std::string>& refused) const {
  std::map<std::string, std::string> resolved;
  std::vector<std::string> missing;
  for (const auto& [var, spec] : env) {
    // The server's own settings and secrets never reach a plugin, whatever
    // its manifest asks for.
    if (var.starts_with(kServerEnvPrefix) || refused.contains(var)) {
      log::ForComponent("plugin").Warn("plugin env variable refused",
                                       {{"plugin", name}, {"variable", var}});
      if (spec.required) missing.push_back(var);
      continue;
    }
    if (const char* value = std::getenv(var.c_str())) {
      resolved[var] = value;
    } else if (spec.required) {
      missing.push_back(var);
    }
  }
  if (!missing.empty()) {
    std::string names;
    for (size_t i = 0; i < missing.size(); ++i) names += (i ? ", " : "") + missing[i];
    return Fail("missing required environment variables: " + names);
  }
  return resolved;
}

std::vector<std::string> PluginEnvironment(const std::map<std::string, std::string>& resolved,
                                           const std::string& bytecode_dir) {
  std::vector<std::string> extra;
  extra.reserve(resolved.size() + 2);
  for (const auto& [k, v] : resolved) extra.push_back(k + "=" + v);
  // With a cache prefix set, Python looks for compiled modules only below
  // it, never in a "__pycache__" beside the source. "/dev/null" is no
  // folder, so nothing is ever found or kept there.
  if (bytecode_dir.empty()) {
    extra.emplace_back("PYTHONPYCACHEPREFIX=/dev/null");
    extra.emplace_back("PYTHONDONTWRITEBYTECODE=1");
  } else {
    extra.push_back("PYTHONPYCACHEPREFIX=" + bytecode_dir);
  }
  return ToolEnvironment(extra);
}

const std::vector<std::string>& ManifestKeys() {
  static const auto* keys = [] {
    auto* k = new std::vector<std::string>();
    for (auto [key, member] : kTextMembers) k->emplace_back(key);
    for (auto [key, member] : kFlagMembers) k->emplace_back(key);
    const std::string tool = std::string(kCapabilitiesMember) + "." + std::string(kToolsMember) + "[].";
    for (auto [key, member] : kToolTextMembers) k->push_back(tool + std::string(key));
    k->push_back(tool + std::string(kToolSchemaMember));
    for (const std::string& key : ConfigSchemaKeys()) k->push_back(std::string(kConfigMember) + "." + key);
    const std::string var = std::string(kEnvMember) + ".<NAME>.";
    for (auto [key, member] : kEnvFlagMembers) k->push_back(var + std::string(key));
    for (auto [key, member] : kEnvTextMembers) k->push_back(var + std::string(key));
    return k;
  }();
  return *keys;
}

Result<Manifest> LoadManifest(const std::string& dir) {
  const std::string path = (fs::path(dir) / kManifestFile).string();
  auto data = ReadFile(path);
  if (!data) {
    if (Is(data.error(), kErrNotExist)) return Fail(WithSentinel(kErrManifestNotFound, path));
    return Fail(Wrap(data.error(), "reading manifest"));
  }
  if (Status within = ostrel::json::CheckBounds(*data, {jsonrpc::kMaxNestingDepth, kMaxManifestBytes}); !within) {
    if (!Is(within.error(), ostrel::json::kErrTooDeep)) {
      return Fail(WithSentinel(kErrInvalidManifest, within.error().message()));
    }
    return Fail(WithSentinel(kErrInvalidManifest,
                             "nested deeper than " + std::to_string(jsonrpc::kMaxNestingDepth) + " levels"));
  }
  Json j;
  try {
    j = Json::parse(*data);
  } catch (const Json::exception& e) {
    return Fail(WithSentinel(kErrInvalidManifest, e.what()));
  }
  auto m = DecodeManifest(j);
  if (!m) return Fail(m.error());
  std::error_code ec;
  const fs::path abs = fs::absolute(dir, ec);
  if (ec) return Fail(Wrap(Error(ec.message()), "resolving plugin dir"));
  m->dir = CleanPath(abs.string());
  m->text = std::move(*data);
  return m;
}

Result<std::vector<Manifest>> Discover(const std::vector<std::string>& paths) {
  std::set<std::string> taken;
  std::vector<Manifest> found;
  for (const std::string& root : paths) {
    std::error_code ec;
    fs::directory_iterator it(root, ec);
    if (ec == std::errc::no_such_file_or_directory) continue;
    if (ec) {
      return Fail(Wrap(OsError("open", root, ec.value()), "reading plugin directory " + Quote(root)));
    }
    std::vector<fs::path> dirs;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      // symlink_status: a link is never followed, even to a directory.
      std::error_code sec;
      if (fs::is_directory(it->symlink_status(sec)) && !sec) dirs.push_back(it->path());
    }
    if (ec) {
      return Fail(Wrap(OsError("readdirent", root, ec.value()), "reading plugin directory " + Quote(root)));
    }
    std::sort(dirs.begin(), dirs.end(),
              [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
    for (const fs::path& d : dirs) {
      auto m = LoadManifest(d.string());
      if (!m) continue;  // not a plugin, or a broken one: left out here
      if (!taken.insert(m->name).second) continue;
      found.push_back(std::move(*m));
    }
  }
  std::sort(found.begin(), found.end(),
            [](const Manifest& a, const Manifest& b) { return a.name < b.name; });
  return found;
}

namespace {

// Feeds SHA-256 and counts the content bytes against the bound.
class TreeDigest {
 public:
  TreeDigest() : ctx_(EVP_MD_CTX_new()) { ok_ = ctx_ != nullptr && EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) == 1; }
  ~TreeDigest() { EVP_MD_CTX_free(ctx_); }
  TreeDigest(const TreeDigest&) = delete;
  TreeDigest& operator=(const TreeDigest&) = delete;

  // A field of an entry: its bytes and a NUL, so no two entries run together.
  void Field(std::string_view bytes) {
    ok_ = ok_ && EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()) == 1 && EVP_DigestUpdate(ctx_, "", 1) == 1;
  }
  // The size and bytes of the file at `path`, read in pieces.
  Status File(const fs::path& path) {
    std::error_code ec;
    const uintmax_t size = fs::file_size(path, ec);
    if (ec) return Fail(OsError("stat", path.string(), ec.value()));
    if (size > kMaxHashedBytes - bytes_) return Fail(Error("more than " + std::to_string(kMaxHashedBytes) + " bytes"));
    std::ifstream in(path, std::ios::binary);
    if (!in) return Fail(OsError("open", path.string(), errno));
    Field(std::to_string(size));
    char chunk[65536];
    uint64_t read = 0;
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
      read += static_cast<uint64_t>(in.gcount());
      // A file that grows while it is read counts only as far as its size.
      if (read > size) return Fail(Error("file changed while hashing: " + path.string()));
      ok_ = ok_ && EVP_DigestUpdate(ctx_, chunk, static_cast<size_t>(in.gcount())) == 1;
    }
    if (in.bad()) return Fail(OsError("read", path.string(), errno));
    bytes_ += size;
    return OkStatus();
  }
  std::optional<std::string> Hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!ok_ || EVP_DigestFinal_ex(ctx_, digest, &len) != 1) return std::nullopt;
    return HexLower(std::span(digest, len));
  }

 private:
  EVP_MD_CTX* ctx_;
  bool ok_ = false;
  uint64_t bytes_ = 0;
};

}  // namespace

namespace {

// One entry below the plugin directory, with what lstat says of it: the
// metadata tells whether the entry changed since it was last hashed.
struct TreeEntry {
  std::string rel;  // relative path, "/"-separated
  fs::file_type type = fs::file_type::none;
  std::string link_target;  // for a link: its target text
  struct stat st {};        // lstat of the entry; for a link, stat of its target (zero when dangling)
};

struct Tree {
  std::vector<TreeEntry> entries;  // sorted by rel
  std::string fingerprint;          // SHA-256 of the entries' metadata
  bool settled = true;              // no entry changed within kSettleTime of the listing
};

// A change this close to a listing may not show in the metadata (clocks
// and file times are coarse), so such a tree is hashed again next time.
constexpr std::chrono::seconds kSettleTime{2};

int64_t Nanos(const struct timespec& ts) { return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec; }

// Whether the lexically normal absolute `path` is `root` or below it.
bool Within(const fs::path& root, const fs::path& path) {
  auto r = root.begin(), p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // the trailing "" of a path ending in "/"
    if (p == path.end() || *r != *p) return false;
  }
  return true;
}

// Lists the tree without reading any file. Links are checked here: one that
// leads out of the plugin directory, or into what the hash leaves out, is
// refused, since what it reaches would run unapproved.
Result<Tree> ListTree(const Manifest& manifest, size_t max_entries = kMaxHashedEntries) {
  std::error_code ec;
  const fs::path root = fs::canonical(manifest.dir, ec);
  if (ec) return Fail(OsError("realpath", manifest.dir, ec.value()));
  const auto listed_at = std::chrono::system_clock::now();
  Tree tree;
  fs::recursive_directory_iterator it(root, fs::directory_options::none, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (tree.entries.size() >= max_entries) {
      return Fail(Error("more than " + std::to_string(max_entries) + " files"));
    }
    TreeEntry e;
    e.rel = it->path().lexically_relative(root).generic_string();
    if (::lstat(it->path().c_str(), &e.st) != 0) return Fail(OsError("lstat", it->path().string(), errno));
    if (S_ISDIR(e.st.st_mode)) {
      e.type = fs::file_type::directory;
    } else if (S_ISREG(e.st.st_mode)) {
      e.type = fs::file_type::regular;
    } else if (S_ISLNK(e.st.st_mode)) {
      e.type = fs::file_type::symlink;
    } else {
      e.type = fs::file_type::unknown;
    }
    if (e.type == fs::file_type::directory && BaseName(e.rel) == kCompiledModulesFolder) {
      it.disable_recursion_pending();  // emptied before each start: nothing in it runs
      continue;
    }
    const bool left_out = LeftOut(e.rel, e.st.st_mode);
    // A folder among what the plugin writes is still walked, for the code
    // in it.
    if (left_out && e.type != fs::file_type::symlink) continue;
    if (e.type == fs::file_type::symlink) {
      std::error_code lec;
      e.link_target = fs::read_symlink(it->path(), lec).string();
      if (lec) return Fail(OsError("readlink", it->path().string(), lec.value()));
      // From the target text, so that a dangling link is judged by where it
      // points too.
      const fs::path target_path = fs::path(e.link_target).is_absolute()
                                       ? fs::path(e.link_target)
                                       : it->path().parent_path() / e.link_target;
      const fs::path resolved = fs::weakly_canonical(target_path, lec);
      if (lec) return Fail(OsError("realpath", it->path().string(), lec.value()));
      struct stat target {};
      const bool exists = ::stat(it->path().c_str(), &target) == 0;
      if (left_out) {
        // A link the plugin keeps among what it writes, not named as code:
        // only a folder out of the plugin could hold code the walk never
        // sees (imported through the link's path); a folder of the plugin is
        // walked under its own path.
        if (exists && S_ISDIR(target.st_mode) && !Within(root, resolved)) {
          return Fail(Error::FromSentinel(kErrUncoveredLink, "link " + Quote(e.rel) + " leads out of the plugin directory"));
        }
        continue;
      }
      if (!Within(root, resolved)) {
        // A link out to a file runs only that file, whose bytes the hash
        // takes as the plugin's own (a virtual environment's interpreter,
        // linked to the system's). Out to a folder, or to nothing yet, it
        // could reach code the hash never sees.
        if (!exists || !S_ISREG(target.st_mode)) {
          return Fail(Error::FromSentinel(kErrUncoveredLink, "link " + Quote(e.rel) + " leads out of the plugin directory"));
        }
      } else if (const std::string target_rel = resolved.lexically_relative(root).generic_string();
                 exists && target_rel != "." && LeftOut(target_rel, target.st_mode)) {
        return Fail(Error::FromSentinel(kErrUncoveredLink,
                                        "link " + Quote(e.rel) + " leads into files the approval does not cover"));
      }
      e.st = exists ? target : (struct stat){};
    }
    const auto changed = std::max(Nanos(e.st.st_mtim), Nanos(e.st.st_ctim));
    if (changed >= std::chrono::duration_cast<std::chrono::nanoseconds>(
                       (listed_at - kSettleTime).time_since_epoch()).count()) {
      tree.settled = false;
    }
    tree.entries.push_back(std::move(e));
  }
  if (ec) return Fail(OsError("readdirent", root.string(), ec.value()));
  std::sort(tree.entries.begin(), tree.entries.end(),
            [](const TreeEntry& a, const TreeEntry& b) { return a.rel < b.rel; });
  TreeDigest meta;
  meta.Field(root.string());
  for (const TreeEntry& e : tree.entries) {
    meta.Field(e.rel);
    meta.Field(e.link_target);
    for (int64_t v : {int64_t(e.st.st_mode), int64_t(e.st.st_dev), int64_t(e.st.st_ino), int64_t(e.st.st_size),
                      Nanos(e.st.st_mtim), Nanos(e.st.st_ctim)}) {
      meta.Field(std::to_string(v));
    }
  }
  auto fingerprint = meta.Hex();
  if (!fingerprint) return Fail(Error("sha256 failed"));
  tree.fingerprint = std::move(*fingerprint);
  return tree;
}

// The hash of the listed tree's names and contents.
Result<std::string> DigestTree(const Manifest& manifest, const Tree& tree) {
  const fs::path root(manifest.dir);
  TreeDigest digest;
  for (const TreeEntry& e : tree.entries) {
    const fs::path path = root / e.rel;
    switch (e.type) {
      case fs::file_type::directory:
        digest.Field("d");
        digest.Field(e.rel);
        break;
      case fs::file_type::regular:
        digest.Field("f");
        digest.Field(e.rel);
        if (auto st = digest.File(path); !st) return Fail(st.error());
        break;
      case fs::file_type::symlink:
        digest.Field("l");
        digest.Field(e.rel);
        digest.Field(e.link_target);
        // A link to a file runs that file's content; a link to a folder of
        // the plugin runs files the walk hashes under their own paths.
        if (S_ISREG(e.st.st_mode)) {
          if (auto st = digest.File(path); !st) return Fail(st.error());
        }
        break;
      default:  // a pipe, socket or device: its name only; it is never read
        digest.Field("o");
        digest.Field(e.rel);
        break;
    }
  }
  auto hex = digest.Hex();
  if (!hex) return Fail(Error("sha256 failed"));
  return *hex;
}

Result<std::string> HashTree(const Manifest& manifest, const Tree& tree) {
  // The entry file must be there and readable, whatever else the tree holds.
  if (auto entry = ReadFile(manifest.MainAbsPath()); !entry) return Fail(entry.error());
  return DigestTree(manifest, tree);
}

Error HashError(const Manifest& manifest, const Error& cause) {
  return Wrap(cause, "hashing plugin " + Quote(manifest.name));
}

}  // namespace

Result<std::string> CodeHash(const Manifest& manifest) {
  return CodeHashWithEntryLimitForTest(manifest, kMaxHashedEntries);
}

Result<std::string> CodeHashWithEntryLimitForTest(const Manifest& manifest, size_t max_entries) {
  auto tree = ListTree(manifest, max_entries);
  if (!tree) return Fail(HashError(manifest, tree.error()));
  auto hash = HashTree(manifest, *tree);
  if (!hash) return Fail(HashError(manifest, hash.error()));
  return *hash;
}

Status RemoveCompiledModules(const Manifest& manifest, const std::string& bytecode_dir) {
  const std::string what = "removing compiled modules of plugin " + Quote(manifest.name);
  std::error_code ec;
  const fs::path root = fs::canonical(manifest.dir, ec);
  if (ec) return Fail(Wrap(OsError("realpath", manifest.dir, ec.value()), what));
  std::vector<fs::path> found;
  fs::recursive_directory_iterator it(root, fs::directory_options::none, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code sec;
    // symlink_status: a link of that name is no folder of the plugin's, and
    // what it leads to is never removed.
    if (it->path().filename() == kCompiledModulesFolder && fs::is_directory(it->symlink_status(sec)) && !sec) {
      it.disable_recursion_pending();
      found.push_back(it->path());
    }
  }
  if (ec) return Fail(Wrap(OsError("readdirent", root.string(), ec.value()), what));
  if (!bytecode_dir.empty()) {
    // The interpreter keeps a source's compiled module under the folder at
    // the source's own absolute path: the plugin's path as given, and as
    // its links resolve.
    found.push_back(fs::path(bytecode_dir) / root.relative_path());
    if (const fs::path given = fs::absolute(manifest.dir, ec); !ec) {
      found.push_back(fs::path(bytecode_dir) / given.relative_path());
    }
    ec.clear();
  }
  for (const fs::path& dir : found) {
    if (fs::remove_all(dir, ec); ec) return Fail(Wrap(OsError("remove", dir.string(), ec.value()), what));
  }
  return OkStatus();
}

Result<std::string> CodeHashCache::Get(const Manifest& manifest) {
  auto tree = ListTree(manifest);
  if (!tree) return Fail(HashError(manifest, tree.error()));
  {
    std::lock_guard lock{mu_};
    auto it = known_.find(manifest.dir);
    if (it != known_.end() && it->second.fingerprint == tree->fingerprint) return it->second.hash;
  }
  auto hash = HashTree(manifest, *tree);
  if (!hash) return Fail(HashError(manifest, hash.error()));
  std::lock_guard lock{mu_};
  if (tree->settled) {
    known_[manifest.dir] = Known{.fingerprint = tree->fingerprint, .hash = *hash};
  } else {
    known_.erase(manifest.dir);
  }
  return *hash;
}

}  // namespace ostrel::plugin
