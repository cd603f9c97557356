// The registry of the nine built-in tools and their definitions.

#include <cstdlib>

#include "coder/schema/schema.h"
#include "coder/tools/tools.h"

namespace ostrel::coder::tools {
namespace {

using schema::Property;

// Leaves the default absent, so the schema has no "default" key: Str("Replacement text") becomes
// {"type":"string","description":"Replacement text"}.
Property Str(std::string description) { return Property{"string", std::move(description), std::nullopt, {}}; }
// The default is written even when it is 0. It goes into the schema text only: ValidateArgs does
// not fill it in for an argument the call leaves out.
Property Int(std::string description, int64_t def) {
  return Property{"integer", std::move(description), nlohmann::json(def), {}};
}
// A default of false is written too, because Object tests whether a default is present, not
// whether it is true.
Property Bool(std::string description, bool def) {
  return Property{"boolean", std::move(description), nlohmann::json(def), {}};
}

// Pairs a definition with a plain function pointer. The shared signature is what lets one loop in
// NewDefaultRegistry register every entry.
struct Builtin {
  ToolDef def;
  ToolResult (*run)(const Context&, const afs::Policy&, std::string_view, std::string_view, Options);
};

// Builds a new list on each call, so the caller may move the definitions out of it. A tool whose
// function has the common signature needs only another entry here.
std::vector<Builtin> Builtins() {
  std::vector<Builtin> b;
  // Each entry gives the name, the description, the schema text and then the function. The braced
  // list after the properties holds the required names; offset and limit are not in it, so a call
  // with just a path passes the schema check.
  b.push_back({{"read",
                "Read the contents of a file. Supports text files (use offset/limit for large files) and images "
                "(JPEG, PNG, GIF). Images are returned for the model to view. Paths can be absolute, relative to "
                "the workspace root, or use tilde (~) for the home directory.",
                schema::Object(
                    {{"path", Str("File path to read. Accepts an absolute path (e.g. /home/user/project/main.py), "
                                  "a path relative to the workspace root (e.g. src/main.py) or a tilde path for "
                                  "the home directory (e.g. ~/notes.txt). Use workspace_info to discover the "
                                  "workspace root.")},
                     {"offset", Int("Line offset (0-based)", 0)},
                     {"limit", Int("Max lines to return", 2000)}},
                    {"path"})},
               &ReadTool});
  // Both names are required, so ValidateArgs answers {"path":"a"} with: missing required parameter
  // "content". An empty string for content passes, since only presence and kind are tested.
  b.push_back({{"write",
                "Create or overwrite a file. You must provide both path and content in a single call; content is "
                "the full file body (required). Writing is restricted to the workspace root directory.",
                schema::Object(
                    {{"path", Str("File path to write. Must be within the workspace root. Supports relative paths "
                                  "(resolved against workspace root) and absolute paths (must be inside "
                                  "workspace). Writing outside the workspace is not permitted.")},
                     {"content", Str("Full file contents (required; include the entire file body in this call)")}},
                    {"path", "content"})},
               &WriteTool});
  // Argument names are matched by exact spelling: with "oldtext" the call counts as missing
  // "oldText", and the misspelt name itself is ignored as undeclared.
  b.push_back({{"edit",
                "Edit a file by replacing exact text. oldText must match exactly (including whitespace). Editing "
                "is restricted to files within the workspace root.",
                schema::Object(
                    {{"path", Str("File path to edit. Must be within the workspace root. Supports relative paths "
                                  "and absolute paths inside the workspace.")},
                     {"oldText", Str("Exact text to replace (must match the file content precisely, including "
                                     "whitespace and indentation)")},
                     {"newText", Str("Replacement text")}},
                    {"path", "oldText", "newText"})},
               &EditTool});
  // The schema states no range for the timeout, and ValidateArgs tests only that it is a number,
  // so 0, -1 and 1.5 all get past that check.
  b.push_back({{"exec",
                "Execute a shell command and return stdout and stderr. Commands run with the workspace root as "
                "the working directory. Use absolute paths or workspace-relative paths when referencing files in "
                "the command.",
                schema::Object(
                    {{"command", Str("Shell command to execute. The command runs in the workspace root directory.")},
                     {"timeout", Int("Timeout in seconds", 60)}},
                    {"command"})},
               &ExecTool});
  // The order of the properties here has no effect on the output. Object sorts them, so the model
  // reads context, glob, ignoreCase, limit, literal, path, pattern.
  b.push_back({{"grep",
                "Search file contents for a pattern (regex or literal). Returns matching lines with file path and "
                "line number. Skips .git and node_modules directories.",
                schema::Object(
                    {{"pattern", Str("Search pattern (regex or literal string)")},
                     {"path", Str("Directory or file to search. Supports absolute, workspace-relative, and tilde "
                                  "paths. Defaults to the workspace root when omitted.")},
                     {"glob", Str("Filter files by glob, e.g. *.py or **/*_test.py")},
                     {"ignoreCase", Bool("Case-insensitive search", false)},
                     {"literal", Bool("Treat pattern as literal string instead of regex", false)},
                     {"context", Int("Lines to show before and after each match", 0)},
                     {"limit", Int("Maximum number of matches to return", 100)}},
                    {"pattern"})},
               &GrepTool});
  // The optional path has no "default" key, as Str never sets one; the description alone tells the
  // model that the workspace root is used.
  b.push_back({{"find",
                "Search for files by glob pattern. Returns paths relative to the search directory. Skips .git and "
                "node_modules. Use ** for recursive matching, e.g. **/*.py for every Python file at any depth.",
                schema::Object(
                    {{"pattern", Str("Glob pattern, e.g. *.md, **/*.json or src/**/*.py")},
                     {"path", Str("Directory to search in. Supports absolute, workspace-relative, and tilde paths. "
                                  "Defaults to the workspace root when omitted.")},
                     {"limit", Int("Maximum number of results", 1000)}},
                    {"pattern"})},
               &FindTool});
  // An empty required list makes Object leave out the "required" key, so a call with {} or null as
  // its arguments passes ValidateArgs.
  b.push_back({{"ls",
                "List directory contents. Returns entries sorted alphabetically with '/' suffix for directories. "
                "Supports absolute, workspace-relative, and tilde paths.",
                schema::Object(
                    {{"path", Str("Directory to list. Supports absolute, workspace-relative, and tilde (~) paths. "
                                  "Defaults to the workspace root when omitted.")},
                     {"limit", Int("Maximum number of entries to return", 500)}},
                    {})},
               &LsTool});
  // The schema cannot express that exactly one of lines and bytes is needed: neither is required
  // and both show a default of 0, so the description carries the rule. The two mode words are
  // likewise given as text and not as an enum.
  b.push_back({{"truncate",
                "Truncate a file to the first or last N lines or N bytes. Mode 'head' keeps the start, 'tail' "
                "keeps the end. Exactly one of lines or bytes must be set. Restricted to files within the "
                "workspace root.",
                schema::Object(
                    {{"path", Str("File path within the workspace root. Supports relative and absolute paths "
                                  "inside the workspace.")},
                     {"mode", Str("'head' (keep start) or 'tail' (keep end)")},
                     {"lines", Int("Keep first or last N lines", 0)},
                     {"bytes", Int("Keep first or last N bytes", 0)}},
                    {"path", "mode"})},
               &TruncateFileTool});
  return b;
}

}  // namespace

namespace {

// The link between WithWorkspace, which stores under this key, and PolicyFor, which looks it up.
// The value is a shared pointer, so the context shares ownership of the policy it carries.
const ContextKey<std::shared_ptr<const afs::Policy>> kWorkspacePolicy;

// The run's own workspace when it named one, else the registry's.
const afs::Policy& PolicyFor(const Context& ctx, const afs::Policy& fallback) {
  const std::shared_ptr<const afs::Policy>* own = ctx.Value(kWorkspacePolicy);
  // Two cases fall back to the registry's policy: a context without the key, and one where a null
  // pointer was stored. The result is a reference, valid only while the context's policy or the
  // fallback lives.
  return own != nullptr && *own != nullptr ? **own : fallback;
}

}  // namespace

// Leaves ctx as it is and returns a derived context. Built-in tools called with that context work
// in the given workspace, so one registry can serve runs in different workspaces.
Context WithWorkspace(const Context& ctx, std::shared_ptr<const afs::Policy> policy) {
  return WithValue(ctx, kWorkspacePolicy, std::move(policy));
}

// The handlers keep a reference to policy, so it must outlive the returned registry.
Result<std::unique_ptr<Registry>> NewDefaultRegistry(const afs::Policy& policy, Options options) {
  // Has to come before the loop, because each handler takes its own copy of options when it is
  // registered.
  ApplyDefaults(options);
  const char* home_env = std::getenv("HOME");
  // HOME is read once, when the registry is built, so later changes do not reach workspace_info.
  // An unset variable becomes an empty string, as a std::string must not be built from a null
  // pointer.
  const std::string home = home_env == nullptr ? "" : home_env;
  auto registry = std::make_unique<Registry>();
  for (Builtin& b : Builtins()) {
    // The list of built-ins is gone once the loop ends, so the handler captures a copy of the
    // function pointer and not a reference to b.
    auto run = b.run;
    Status s = registry->Register(
        std::move(b.def), ResultRunFunc([&policy, options, run](const Context& ctx, std::string_view call_id,
                                                                std::string_view args) {
          // The policy is looked up on every call, not at registration, since the workspace may
          // differ from one context to the next.
          return run(ctx, PolicyFor(ctx, policy), call_id, args, options);
        }));
    // The first failure ends the build, and the partly filled registry is destroyed on return.
    if (!s) return Fail(s.error());
  }
  // Registered apart from the others because its function takes the platform, home and root
  // instead of a policy and options, which does not fit the pointer type in Builtin.
  Status s = registry->Register(
      ToolDef{"workspace_info",
              "Returns the current workspace root directory, home directory, and platform (OS). Takes no "
              "arguments. Use this to orient yourself when unsure about file locations or the working directory.",
              schema::Object({}, {})},
      ResultRunFunc([home, &policy](const Context& ctx, std::string_view call_id, std::string_view args) {
        // The root follows the calling context's workspace, while home stays the value captured
        // when the registry was built.
        return WorkspaceInfoTool(ctx, afs::PlatformName(), home, PolicyFor(ctx, policy).WorkspaceRoot(), call_id,
                                 args);
      }));
  if (!s) return Fail(s.error());
  return registry;
}

}  // namespace ostrel::coder::tools
