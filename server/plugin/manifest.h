#pragma once

// A plugin is a directory holding "plugin.json" (its manifest) and an entry
// file. This file reads and checks manifests, finds the plugins under the
// plugin paths, resolves the environment a plugin asks for and fingerprints
// its code. The manifest's "name" is the plugin's identity everywhere; the
// directory's own name does not matter. Manifest is a plain value; the free
// functions are safe from any thread (ResolveEnv reads the process
// environment).

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/runtime/error.h"
#include "server/plugin/config_schema.h"

namespace ostrel::plugin {

inline constexpr std::string_view kManifestFile = "plugin.json";
inline constexpr std::string_view kProtocolVersion = "1.0";

// LoadManifest: the directory has no "plugin.json".
inline constexpr Sentinel kErrManifestNotFound{"plugin.json not found"};
// LoadManifest: bad JSON or a field of the wrong type; Validate: a bad tool
// name or configuration schema.
inline constexpr Sentinel kErrInvalidManifest{"invalid plugin manifest"};
inline constexpr Sentinel kErrNameRequired{"manifest: name is required"};
inline constexpr Sentinel kErrVersionRequired{"manifest: version is required"};
inline constexpr Sentinel kErrMainRequired{"manifest: main entry point is required"};
inline constexpr Sentinel kErrUnsupportedInterpreter{"manifest: unsupported interpreter"};
inline constexpr Sentinel kErrInvalidName{"manifest: name contains invalid characters"};
inline constexpr Sentinel kErrPathTraversal{"manifest: main path contains directory traversal"};
inline constexpr Sentinel kErrMainUncovered{"manifest: main is in files the approval does not cover"};
inline constexpr Sentinel kErrNoCapabilities{
    "manifest: must declare at least one tool or set skills: true"};
inline constexpr Sentinel kErrUnsupportedProtocol{"manifest: unsupported protocol version"};

// The interpreters the server runs plugins with.
inline const std::vector<std::string>& DefaultInterpreters() {
  static const auto* list = new std::vector<std::string>{"node", "python3", "deno", "go",
                                                         "bash", "sh",      "executable"};
  return *list;
}

// The prefix of the server's own variables, never passed to a plugin.
inline constexpr std::string_view kServerEnvPrefix = "OSTREL_IO_";

struct ToolSpec {
  std::string name;         // exposed as "<plugin>/<name>"
  std::string description;
  nlohmann::json parameters;  // JSON Schema, passed on unchanged (null when absent)
  std::string risk_level;   // "low", "medium", "high"; anything else counts as "critical"
};

struct Capabilities {
  std::vector<ToolSpec> tools;
};

struct EnvVar {
  bool required = false;
  std::string description;
};

struct Manifest {
  std::string name;
  std::string version;
  std::string description;
  std::string author;
  std::string license;
  std::string protocol_version;
  std::string interpreter;
  std::string main;
  bool eager = false;
  bool skills = false;
  Capabilities capabilities;
  std::optional<ConfigSchema> config;
  std::map<std::string, EnvVar> env;

  // The plugin directory's absolute path; set by LoadManifest, not JSON.
  std::string dir;
  // The bytes of "plugin.json" as read; set by LoadManifest. Tells whether
  // the manifest changed since it was read.
  std::string text;

  // The checks in a fixed order; the first failure is returned. An empty
  // `allowed` list accepts any interpreter.
  [[nodiscard]] Status Validate(const std::vector<std::string>& allowed) const;

  // dir joined with main, lexically cleaned.
  std::string MainAbsPath() const;
  // What a start runs the entry file with: for "python3", the interpreter
  // of the plugin's own virtual environment (a folder ".venv" or "venv" of
  // its directory, as `python3 -m venv` makes it) when it has one, so that
  // the packages installed there are the ones the plugin imports; otherwise
  // the interpreter's name, found on PATH. Empty for "executable" and no
  // interpreter: the entry file runs itself.
  std::string InterpreterProgram() const;

  // The declared variables that are set in this process's environment (an
  // empty value counts as set). A declared name starting with "OSTREL_IO_"
  // or listed in `refused` (the server's secrets) is never passed on: it is
  // logged as "plugin env variable refused" and counts as unset. Fails with
  // "missing required environment variables: A, B" when a required one is
  // unset.
  [[nodiscard]] Result<std::map<std::string, std::string>> ResolveEnv(
      const std::set<std::string>& refused = {}) const;
};

// Every member of "plugin.json" that LoadManifest reads, as a path from the
// top: "name", "capabilities.tools[].risk_level", "env.<NAME>.required",
// "config.properties[].show_when.eq" and so on, in the decoder's order.
// Members not listed are ignored.
const std::vector<std::string>& ManifestKeys();

// The longest "plugin.json" read: a name, tools and a configuration schema
// stay far below it.
inline constexpr size_t kMaxManifestBytes = size_t{1} << 20;

// Reads "plugin.json" in `dir` (without validating it): kErrManifestNotFound
// with the path when absent, "reading manifest: ..." on other read errors,
// kErrInvalidManifest with the decoder's text for bad JSON or wrong types,
// or for a manifest over kMaxManifestBytes or nested deeper than
// jsonrpc::kMaxNestingDepth.
[[nodiscard]] Result<Manifest> LoadManifest(const std::string& dir);

// The manifests of the plugin directories under `paths`, sorted by name.
// A missing path is skipped; entries that are not directories (symbolic
// links included) and directories whose manifest does not load are left
// out; of several with one name, the first path and then the first
// directory name wins. Fails only when a path cannot be listed:
// "reading plugin directory \"p\": ...".
[[nodiscard]] Result<std::vector<Manifest>> Discover(const std::vector<std::string>& paths);

// CodeHash met a symbolic link whose target no approval could cover: it
// leads out of the plugin directory, or into files the hash leaves out.
inline constexpr Sentinel kErrUncoveredLink{"plugin: link not covered by an approval"};

// The most a plugin directory may hold for CodeHash: files and links, and
// bytes of file content. A plugin with its dependencies beside it (a
// node_modules folder) stays well below both; CodeHashCache keeps the cost
// of hashing that much to once per change.
inline constexpr size_t kMaxHashedEntries = 500000;
inline constexpr uint64_t kMaxHashedBytes = uint64_t{4} << 30;

// The fingerprint approvals are tied to, in lower-case hex: the SHA-256 of
// the plugin's code, that is every entry below the plugin directory but
// what the plugin writes as it runs, in byte order of their relative paths,
// so that no file the plugin can load or run changes without a new
// approval. What the plugin writes is what lies in folders named ".cache"
// at any depth or in the top-level folder "data", and files whose name ends
// in ".log"; yet code there is covered all the same: files and links whose
// name ends as the interpreters' code does (".py", ".pyc", ".so", ".pth",
// ".zip", ".js", ".mjs", ".node", ".ts", ".wasm", ".go", ".sh" and the like;
// "libx.so.1" too), and files anyone may execute. Folders named
// "__pycache__", at any depth, are left out whole: RemoveCompiledModules
// empties them before each start. A directory adds its path; a file its
// path, size and bytes; a symbolic link its path and target, and the bytes
// of the file it names (a link to a folder of the plugin adds nothing more:
// that folder's files are hashed under their own paths). Fails when the
// entry file or any entry cannot be read; with "hashing plugin \"p\": link
// \"l\" leads out of the plugin directory" (or "... leads into files the
// approval does not cover") for a link whose code would run unapproved (a
// link among what the plugin writes, not named as code, only when it leads
// to a folder out of the plugin); and with "... more than N files" or
// "... more than N bytes" past the bounds above.
[[nodiscard]] Result<std::string> CodeHash(const Manifest& manifest);
// CodeHash with another bound on the entries: a test of the bound itself
// would otherwise write half a million files.
[[nodiscard]] Result<std::string> CodeHashWithEntryLimitForTest(const Manifest& manifest, size_t max_entries);

// Removes every folder named "__pycache__" below the plugin directory (a
// link of that name is left as it is), so that what runs next is compiled
// from the approved sources: an interpreter that ignores PluginEnvironment
// (Python in isolated mode) reads compiled modules there before the sources,
// and a planted one would run in place of what was approved. The server
// calls it after each start's hash check. With `bytecode_dir` (the folder
// PluginEnvironment points the interpreter's compiled modules to), the
// plugin's part of that folder goes too: it lies outside what the approval
// hashes, so a module planted there would run just the same. Fails with
// "removing compiled modules of plugin \"p\": ..." and the OS error of what
// could not be listed or removed.
[[nodiscard]] Status RemoveCompiledModules(const Manifest& manifest, const std::string& bytecode_dir = "");

// CodeHash, remembered per plugin directory until one of its entries
// changes: each call still lists the tree and reads every entry's metadata
// (size, times, inode), but reads file contents only when they differ from
// the last time. Safe from any thread; calls for different plugins never
// wait on each other's hashing.
class CodeHashCache {
 public:
  CodeHashCache() = default;
  CodeHashCache(const CodeHashCache&) = delete;
  CodeHashCache& operator=(const CodeHashCache&) = delete;

  // CodeHash(manifest), with its errors.
  [[nodiscard]] Result<std::string> Get(const Manifest& manifest);

 private:
  struct Known {
    std::string fingerprint;  // of the entries' metadata when hashed
    std::string hash;
  };
  std::mutex mu_;
  std::map<std::string, Known> known_;  // guarded by mu_; by plugin directory
};

// The environment of a plugin's process: the scrubbed allowlist of this
// process's environment plus the resolved variables, "KEY=value" each. A
// Python plugin's compiled modules never come from or go to its own folder,
// where no approval covers them (a planted ".pyc" would run in place of the
// approved source): they are kept below `bytecode_dir`, a folder of the
// server's, or, with none, not read or written at all. No resolved variable
// overrides that.
std::vector<std::string> PluginEnvironment(const std::map<std::string, std::string>& resolved,
                                           const std::string& bytecode_dir);

// Go's path.Clean: collapses separators, drops "." elements, resolves ".."
// against the element before it; "" becomes ".".
std::string CleanPath(std::string_view path);

}  // namespace ostrel::plugin
