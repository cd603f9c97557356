/*
 * Lets a running session turn a script into a tool, and brings such tools back in later sessions.
 * A request is checked, the script is registered behind a closure that starts its interpreter, and
 * on demand the script is copied into the tools directory and entered in a JSON manifest. A call
 * sends its arguments to the script's standard input and reads a JSON object from its standard
 * output. Loading the manifest registers the stored entries again after checking paths and
 * interpreters anew. Changes made through AddPersistedTool are serialized by a lock per manifest
 * path, which covers threads of this process.
 */
#include "coder/tools/script_tool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>

#include "coder/schema/schema.h"
#include "coder/tools/internal.h"
#include "lib/afs/atomic_file.h"
#include "lib/runtime/gotext.h"
#include "lib/runtime/json.h"
#include "lib/runtime/process.h"
#include "lib/runtime/text.h"
#include "lib/runtime/utf8.h"

namespace ostrel::coder::tools {
namespace {

constexpr std::string_view kToolsDir = ".ostrel-coder/tools";
constexpr std::string_view kManifestName = "manifest.json";
constexpr std::string_view kBom = "\xEF\xBB\xBF";
// Counts the bytes kept before the marker is added, so a shortened text can reach 500 + 15 = 515
// bytes.
constexpr size_t kMaxStderrBytes = 500;

ToolResult Ok(std::string output) {
  ToolResult r;
  r.output = std::move(output);
  return r;
}

bool Reserved(std::string_view name) {
  return std::find(std::begin(kReservedToolNames), std::end(kReservedToolNames), name) !=
         std::end(kReservedToolNames);
}

// ^[a-z][a-z0-9_]*$
bool ValidToolName(std::string_view name) {
  if (name.empty() || name[0] < 'a' || name[0] > 'z') return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

// The extension of the path's last segment, from its last "." on; empty
// when it has none.
std::string Extension(std::string_view path) {
  // Only the last segment is searched, so a dot in a directory name does not count: "a.b/run"
  // gives an empty extension. "x.tar.gz" gives ".gz", and ".profile" gives the whole name.
  const size_t slash = path.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = base.rfind('.');
  return dot == std::string_view::npos ? "" : std::string(base.substr(dot));
}

// The match is case-sensitive, so "run.PY" is not recognized. An empty answer means that nothing
// could be inferred, and both callers then decline the script.
std::string InterpreterFor(std::string_view path) {
  const std::string ext = Extension(path);
  if (ext == ".js" || ext == ".mjs") return "node";
  if (ext == ".py") return "python3";
  if (ext == ".sh" || ext == ".bash") return "bash";
  return "";
}

// An empty list means the defaults, not that nothing is allowed. The result refers to the argument
// itself when that is not empty, so the list passed in must outlive the reference.
const std::vector<std::string>& Allowed(const std::vector<std::string>& list) {
  return list.empty() ? kDefaultAllowedInterpreters : list;
}

// One lock per manifest path, for the life of the process.
std::mutex& ManifestLock(const std::string& path) {
  // Both objects are created once and never deleted, so no destructor runs at exit while another
  // thread may still hold a lock. The outer mutex guards the map alone; the returned reference
  // stays valid because entries are never erased and each mutex has its own allocation.
  static auto* mu = new std::mutex;
  static auto* locks = new std::map<std::string, std::unique_ptr<std::mutex>>;
  std::lock_guard lock{*mu};
  std::unique_ptr<std::mutex>& m = (*locks)[path];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

// Finds the literal text of a floating-point "output" member at the top
// level of the first JSON value of `text`, which a decoded double would lose
// ("1.50", "1e3").
class OutputLiteral : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::optional<std::string> literal;

  bool null() override { return Scalar(); }
  bool boolean(bool) override { return Scalar(); }
  bool number_integer(number_integer_t) override { return Scalar(); }
  bool number_unsigned(number_unsigned_t) override { return Scalar(); }
  bool number_float(number_float_t, const string_t& s) override {
    // In {"output": 1.50} the object opens at depth 1 and the key is "output", so the literal is
    // "1.50". In {"output": [1.5]} or {"a": {"output": 1.5}} the number arrives at depth 2 and is
    // passed over.
    if (depth_ == 1 && key_ == "output") literal = s;
    return Scalar();
  }
  bool string(string_t&) override { return Scalar(); }
  bool binary(binary_t&) override { return Scalar(); }
  bool start_object(std::size_t) override { return Open(); }
  bool key(string_t& k) override {
    // Nested keys are not recorded, so key_ goes on naming the top-level member that is being
    // read.
    if (depth_ == 1) key_ = k;
    return true;
  }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(); }
  bool end_array() override { return Close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool Scalar() { return depth_ > 0; }  // a top-level scalar ends the parse
  bool Open() {
    ++depth_;
    return true;
  }
  // Returning false tells the parser to stop. When the outermost object closes, depth_ falls from
  // 1 to 0, so text after it is not looked at.
  bool Close() { return --depth_ > 0; }  // stop after the first value
  int depth_ = 0;
  std::string key_;
};

// The script's answer, or nullopt when its output does not parse.
std::optional<ToolResult> ParseScriptOutput(std::string_view out) {
  std::string_view text = TrimSpace(out);
  // Removed after trimming, so output made of nothing but the mark counts as empty below.
  if (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  if (text.empty()) return ErrResult("script produced no output");
  nlohmann::json value;
  try {
    // Extraction from a stream is used because parsing the string directly would reject text after
    // the value. {"output": "a"} followed by a stray log line is thus accepted, while a log line
    // ahead of the JSON makes the parse fail.
    std::istringstream in{std::string(text)};
    in >> value;  // reads the first value only
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  // Valid JSON of another kind, such as 42 or a list, is no answer either and is treated like text
  // that does not parse.
  if (!value.is_object()) return std::nullopt;
  ToolResult r;
  // A missing or null output matches no branch and leaves the text at its initial value. The other
  // kinds become text, so the model is given something readable whatever type the script chose.
  if (auto it = value.find("output"); it != value.end()) {
    const nlohmann::json& o = *it;
    if (o.is_string()) {
      r.output = o.get<std::string>();
    } else if (o.is_boolean()) {
      r.output = o.get<bool>() ? "true" : "false";
    } else if (o.is_number_float()) {
      OutputLiteral sax;
      // The text is read a second time just for the spelling of the number: 1.50 is already
      // decoded by now and would be dumped as 1.5. Non-strict mode tolerates trailing text, as the
      // first read does.
      nlohmann::json::sax_parse(text, &sax, nlohmann::json::input_format_t::json, /*strict=*/false);
      r.output = sax.literal.value_or(o.dump());
    } else if (o.is_number()) {
      r.output = o.dump();
    } else if (o.is_object() || o.is_array()) {
      r.output = json::MarshalGo(o);
    }
  }
  if (auto it = value.find("details"); it != value.end()) r.details = *it;
  // Scripts in different languages express a flag differently, so several forms are accepted:
  // true, a number other than 0, "1", and "true" in either case. A string such as "yes" counts as
  // false, and other kinds leave the flag as it was.
  if (auto it = value.find("error"); it != value.end()) {
    const nlohmann::json& e = *it;
    if (e.is_boolean()) {
      r.error = e.get<bool>();
    } else if (e.is_number()) {
      r.error = e.get<double>() != 0;
    } else if (e.is_string()) {
      const std::string s = e.get<std::string>();
      r.error = EqualFoldAscii(s, "true") || s == "1";
    }
  }
  return r;
}

std::string StderrPart(std::string err) {
  if (err.size() > kMaxStderrBytes) {
    // Keeps the start of the text. The cut can fall inside a character, so bytes are then taken
    // off the end until the rest is valid UTF-8: a two-byte character whose first byte is the
    // 500th loses that byte, leaving 499.
    err.resize(kMaxStderrBytes);
    while (!err.empty() && !utf8::Valid(err)) err.pop_back();
    err += "... [truncated]";
  }
  return std::string(TrimSpace(err));
}

Result<std::string> ResolveToolsDir(const afs::Policy& policy) {
  // Resolved once before anything is made, so a path the policy refuses is not created.
  Result<std::string> dir = internal::ResolveForWrite(policy, kToolsDir);
  if (!dir) return Fail(dir.error());
  if (Status s = internal::MkdirAll(*dir, 0755); !s) return Fail(s.error());
  // Made now: look again, so a link that appeared in between is caught.
  return internal::ResolveForWrite(policy, kToolsDir);
}

std::string EncodeManifest(const PersistedManifest& m) {
  // The ordered type writes members in the order they are set here, so the file keeps a stable,
  // readable layout instead of an alphabetical one.
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["version"] = m.version;
  doc["tools"] = nlohmann::ordered_json::array();
  for (const PersistedToolEntry& e : m.tools) {
    nlohmann::ordered_json t = nlohmann::ordered_json::object();
    t["name"] = e.name;
    t["scriptPath"] = e.script_path;
    t["description"] = e.description;
    // Parameters are held as JSON text but written as nested JSON. The third argument turns
    // exceptions off, so text that does not parse gives a discarded value, which is written as
    // null.
    nlohmann::ordered_json params = nlohmann::ordered_json::parse(e.parameters, nullptr, false);
    t["parameters"] = params.is_discarded() ? nlohmann::ordered_json() : params;
    if (!e.interpreter.empty()) t["interpreter"] = e.interpreter;
    if (!e.version.empty()) t["version"] = e.version;
    doc["tools"].push_back(std::move(t));
  }
  // Under the default handling, a description with invalid UTF-8 would make dump throw. With
  // replace, the bad bytes become replacement characters and the manifest can still be saved.
  return doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<PersistedManifest> DecodeManifest(std::string_view text) {
  // The manifest is a file anyone with the workspace may have written.
  Result<nlohmann::ordered_json> parsed =
      json::ParseBounded<nlohmann::ordered_json>(text, {json::kMaxOutsideDepth, size_t{16} << 20});
  // Exceeding the bounds is reported with its own reason, while other parse failures share one
  // fixed message.
  if (!parsed && json::IsOverBounds(parsed.error())) return Fail(Wrap(parsed.error(), "invalid manifest"));
  if (!parsed) return Fail("invalid manifest: not valid JSON");
  nlohmann::ordered_json& doc = *parsed;
  if (!doc.is_object()) return Fail("invalid manifest: not a JSON object");
  PersistedManifest m;
  // Clears the struct's initial version, so a manifest without one comes back with an empty
  // version instead of appearing to state it.
  m.version.clear();
  // A missing or null member leaves `out` untouched and is no error, so required fields have to be
  // checked by whoever uses the entry. A member of another type fails the whole manifest.
  const auto text_of = [](const nlohmann::ordered_json& obj, const char* key, std::string& out) -> Status {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return OkStatus();
    if (!it->is_string()) return Fail(std::string("invalid manifest: ") + Quote(key) + " is not a string");
    out = it->get<std::string>();
    return OkStatus();
  };
  if (Status s = text_of(doc, "version", m.version); !s) return Fail(s.error());
  if (auto it = doc.find("tools"); it != doc.end() && !it->is_null()) {
    if (!it->is_array()) return Fail("invalid manifest: \"tools\" is not a list");
    for (const nlohmann::ordered_json& t : *it) {
      if (!t.is_object()) return Fail("invalid manifest: a tool entry is not an object");
      PersistedToolEntry e;
      // Pairs each key with the field it fills, so adding a text field to the manifest takes one
      // more pair here and a matching line in EncodeManifest.
      for (auto [key, out] : {std::pair{"name", &e.name}, std::pair{"scriptPath", &e.script_path},
                              std::pair{"description", &e.description}, std::pair{"interpreter", &e.interpreter},
                              std::pair{"version", &e.version}}) {
        if (Status s = text_of(t, key, *out); !s) return Fail(s.error());
      }
      // Turned back into text, the form in which a ToolDef carries its schema. A missing member
      // leaves the entry's initial value.
      if (auto p = t.find("parameters"); p != t.end()) e.parameters = p->dump();
      m.tools.push_back(std::move(e));
    }
  }
  return m;
}

std::string JoinNames(const std::vector<std::string>& names) {
  std::string out;
  for (size_t k = 0; k < names.size(); ++k) out += (k > 0 ? ", " : "") + names[k];
  return out;
}

// The closure owns its ScriptTool, so the registered function does not depend on the caller's
// copy. The name is passed empty because Execute ignores it. The error half stays unset, so a
// script's failure is seen in the result only.
RunFunc ScriptRunFunc(ScriptTool tool) {
  return [tool = std::move(tool)](const Context& ctx, std::string_view call_id, std::string_view args) {
    return ToolOutcome{tool.Execute(ctx, call_id, "", args), std::nullopt};
  };
}

}  // namespace

// Runs the script once in the workspace directory. The arguments go in as JSON on standard input,
// not on the command line, and the call id and remaining time go in as environment variables.
// Whatever happens to the process is turned into a ToolResult.
ToolResult ScriptTool::Execute(const Context& ctx, std::string_view call_id, std::string_view /*name*/,
                               std::string_view args) const {
  std::vector<std::string> extra = {"OSTREL_TOOL_CALL_ID=" + std::string(call_id)};
  if (std::optional<SteadyTime> deadline = ctx.Deadline()) {
    // The cast drops fractions, so 2.9s left is passed as 2 and the script is not promised more
    // time than there is. With less than a second left the variable is not set, so the script does
    // not see 0 or a negative number.
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(*deadline - std::chrono::steady_clock::now());
    if (left.count() >= 1) extra.push_back("OSTREL_TIMEOUT_SEC=" + std::to_string(left.count()));
  }
  ProcessOptions process;
  // The path is an argument of its own, so spaces or shell characters in it need no quoting.
  process.argv = {interpreter, script_path};
  process.env = ToolEnvironment(extra);
  process.dir = workspace;
  RunOptions run;
  run.stdin_data = std::string(args);
  Result<RunOutput> ran = RunProcess(ctx, std::move(process), std::move(run));

  std::string out, err, failure;
  bool failed = true;
  if (!ran) {
    failure = ran.error().message();
  } else {
    out = std::move(ran->out);
    err = std::move(ran->err);
    // Tested ahead of the exit status, so a cancelled script is named as such and not by the
    // status it ended with.
    if (ran->interrupted) {
      failure = "script cancelled (context cancelled)";
    } else if (!ran->status.success()) {
      failure = ran->status.ToString();
    } else {
      failed = false;
    }
  }
  // What the script printed comes before how it ended: one that prints {"output": "no match",
  // "error": true} and exits with 1 is answered with "no match". The messages below are used when
  // the output is not a JSON object.
  std::optional<ToolResult> parsed = ParseScriptOutput(out);
  if (parsed) return std::move(*parsed);
  // The process succeeded, so only the form of its output is at fault, and the reply shows the
  // expected shape. Printing plain "hello" with exit status 0 ends up here.
  if (!failed) {
    return ErrResult(R"(script output must be JSON: {"output": "...", "details": {}, "error": false})");
  }
  std::string text = "script failed: " + failure;
  if (std::string tail = StderrPart(std::move(err)); !tail.empty()) text += "\nstderr: " + tail;
  return ErrResult(std::move(text));
}

// The schema demands that the required members are present, but an empty string still meets that.
// CreateAgentToolExecute therefore checks name, description and scriptPath for emptiness itself.
ToolDef CreateAgentToolDef() {
  using schema::Property;
  return ToolDef{
      "create_agent_tool",
      "Register a new tool that runs a script. Use when you need a capability not provided by built-in tools. "
      "First create the script with write, then call this to register it. You must always pass 'parameters': a "
      "JSON Schema object for the new tool's arguments; use {} for no arguments.",
      schema::Object(
          {{"name", Property{"string", "Tool name (lowercase, underscores, e.g. fetch_weather)", std::nullopt, {}}},
           {"description", Property{"string", "What the tool does (shown to the LLM)", std::nullopt, {}}},
           {"scriptPath",
            Property{"string", "Path to script relative to workspace (e.g. scripts/fetch.sh)", std::nullopt, {}}},
           {"parameters",
            Property{"object", "Required. JSON Schema for the new tool's input; use {} for no arguments",
                     std::nullopt, {}}},
           {"interpreter",
            Property{"string", "Optional: bash, python3, node. Default: infer from script extension", std::nullopt,
                     {}}},
           {"persist", Property{"boolean", "If true, save to .ostrel-coder/tools/ for future sessions",
                                nlohmann::json(false), {}}}},
          {"name", "description", "scriptPath", "parameters"})};
}

// The request is checked in full before Register is called, so a refusal up to that point leaves
// the registry unchanged. Saving comes afterwards, so an error from that stage leaves the tool
// registered for this session.
ToolResult CreateAgentToolExecute(const Context& /*ctx*/, std::string_view /*call_id*/, std::string_view args,
                                  const CreateAgentToolOpts& opts) {
  std::string name, description, script_path, interpreter, parameters;
  bool persist = false;
  Result<nlohmann::json> parsed = internal::ParseArgs(args);
  if (!parsed) return ErrResultf("invalid args: {}", parsed.error().message());
  // The list is built first, so the five getters have all run before a status is looked at. The
  // first failure in list order is the one reported.
  for (Status s : {internal::GetString(*parsed, "name", name), internal::GetString(*parsed, "description", description),
                   internal::GetString(*parsed, "scriptPath", script_path),
                   internal::GetString(*parsed, "interpreter", interpreter), internal::GetBool(*parsed, "persist", persist)}) {
    if (!s) return ErrResultf("invalid args: {}", s.error().message());
  }
  // Kept as JSON text, the form that the schema check, the ToolDef and the manifest entry take.
  // When the member is missing, the text stays empty.
  if (auto p = parsed->find("parameters"); p != parsed->end()) parameters = p->dump();

  // Trimmed before the checks, so " fetch " is registered as "fetch" and a name of blanks counts
  // as missing. The description is used as given.
  name = std::string(TrimSpace(name));
  script_path = std::string(TrimSpace(script_path));
  if (name.empty()) return ErrResult("name is required");
  if (!ValidToolName(name)) return ErrResult("name must be lowercase with underscores only (e.g. fetch_weather)");
  if (description.empty()) return ErrResult("description is required");
  if (script_path.empty()) return ErrResult("scriptPath is required");
  // Refused by name alone, even when no tool of that name is registered at the moment.
  if (Reserved(name)) return ErrResult("tool name reserved");

  Result<std::string> resolved = internal::ResolveForWrite(opts.policy, script_path);
  if (!resolved) return ErrResult("scriptPath must be inside workspace: " + resolved.error().message());
  interpreter = std::string(TrimSpace(interpreter));
  // An inferred interpreter gets no exemption from the allowed list below: a .py script is refused
  // when the list holds only bash.
  if (interpreter.empty()) interpreter = InterpreterFor(*resolved);
  if (interpreter.empty()) {
    return ErrResult("could not infer interpreter from script extension; set interpreter (bash, python3, or node)");
  }
  const std::vector<std::string>& allowed = Allowed(opts.allowed_interpreters);
  if (std::find(allowed.begin(), allowed.end(), interpreter) == allowed.end()) {
    return ErrResult("interpreter not allowed; use one of: " + JoinNames(allowed));
  }
  if (Status s = schema::ValidateSchemaObject(parameters); !s) return ErrResult(s.error().message());
  // Register alone is not enough when the registry is layered: it refuses duplicates within its
  // own layer and would accept a name held by an earlier one. The new tool would then be shadowed
  // and never run, so the merged definitions are searched first.
  for (const ToolDef& def : opts.registry.Definitions()) {
    if (def.name == name) return ErrResult("tool name already in use");
  }
  const std::string root = opts.policy.WorkspaceRoot();
  // The tool gets the resolved path and the root as they are now, so later calls do not depend on
  // `opts`.
  if (Status s = opts.registry.Register(ToolDef{name, description, parameters},
                                         ScriptRunFunc(ScriptTool{interpreter, *resolved, root}));
      !s) {
    return ErrResult("failed to register tool: " + s.error().message());
  }
  std::string answer = "Registered tool " + name;
  if (persist) {
    if (opts.require_approval_for_persist) {
      return ErrResult(
          "persist requires host approval; set RequireApprovalForPersist=false or implement approval flow");
    }
    // The copy is made before the manifest is changed, so the manifest does not gain an entry
    // whose script could not be copied. The tool registered above goes on running the original
    // script; the copy is what a later load of the manifest uses.
    Result<std::string> copy = CopyScriptIntoToolsDir(opts.policy, name, *resolved);
    if (!copy) return ErrResult("registered but failed to persist: " + copy.error().message());
    if (Status s = AddPersistedTool(opts.policy, {name, *copy, description, parameters, interpreter, "1.0"}); !s) {
      return ErrResult("registered but failed to save manifest: " + s.error().message());
    }
    answer += "; saved to " + *copy;
  }
  return Ok(std::move(answer));
}

// "/w" and "/w/" both give "/w/.ostrel-coder/tools/manifest.json". The result also serves as the
// key of the lock, so two spellings of one path would take two different locks.
std::string ManifestPath(std::string_view workspace_root) {
  std::string p(workspace_root);
  if (!p.ends_with('/')) p.push_back('/');
  return p.append(kToolsDir).append("/").append(kManifestName);
}

// Tells three cases apart: no manifest yet is a success with an empty optional, a readable one is
// a success with a value, and the rest is a failure.
Result<std::optional<PersistedManifest>> LoadPersistedManifest(const afs::Policy& policy) {
  const std::string path = ManifestPath(policy.WorkspaceRoot());
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    // The same code comes back when the tools directory itself does not exist, so a fresh
    // workspace counts as having no manifest.
    if (errno == ENOENT) return std::optional<PersistedManifest>();
    return Fail(OsError("open", path, errno));
  }
  Result<std::string> text = internal::ReadAll(fd.get(), path);
  if (!text) return Fail(text.error());
  Result<PersistedManifest> m = DecodeManifest(*text);
  if (!m) return Fail(m.error());
  return std::optional<PersistedManifest>(std::move(*m));
}

Status SavePersistedManifest(const afs::Policy& policy, const PersistedManifest& manifest) {
  Result<std::string> dir = ResolveToolsDir(policy);
  if (!dir) return Fail(dir.error());
  // Resolved like every other write: a manifest.json planted as a link to
  // somewhere outside is refused; a rename replaces a link inside.
  Result<std::string> target =
      internal::ResolveForWrite(policy, std::string(kToolsDir) + "/" + std::string(kManifestName));
  if (!target) return Fail(target.error());
  return afs::WriteFileAtomic(*dir + "/" + std::string(kManifestName), EncodeManifest(manifest), 0644);
}

Status AddPersistedTool(const afs::Policy& policy, const PersistedToolEntry& entry) {
  // Held from the load to the end of the save. Otherwise two threads could load the same list, and
  // the later save would drop the tool added by the earlier one.
  std::lock_guard lock{ManifestLock(ManifestPath(policy.WorkspaceRoot()))};
  Result<std::optional<PersistedManifest>> loaded = LoadPersistedManifest(policy);
  // A manifest that cannot be read or decoded stops the change here; going on with an empty list
  // would overwrite the entries it holds.
  if (!loaded) return Fail(loaded.error());
  PersistedManifest m = loaded->value_or(PersistedManifest{});
  auto same = std::find_if(m.tools.begin(), m.tools.end(),
                           [&](const PersistedToolEntry& e) { return e.name == entry.name; });
  // An entry of the same name is replaced where it stands, so the order of the others is kept and
  // saving a tool again does not list it twice.
  if (same != m.tools.end()) {
    *same = entry;
  } else {
    m.tools.push_back(entry);
  }
  return SavePersistedManifest(policy, m);
}

// Names the copy after the tool, not after the script: scripts/fetch.py saved as fetch_weather
// becomes .ostrel-coder/tools/fetch_weather.py. The returned path is relative to the workspace, so
// the manifest entry still fits when the workspace is moved.
Result<std::string> CopyScriptIntoToolsDir(const afs::Policy& policy, std::string_view name,
                                           const std::string& script_path) {
  std::string ext = Extension(script_path);
  // This only names the file. The entry saved by CreateAgentToolExecute states the interpreter, so
  // a script without an extension run by python3 is not taken for a shell script later.
  if (ext.empty()) ext = ".sh";
  Result<std::string> dir = ResolveToolsDir(policy);
  if (!dir) return Fail(dir.error());
  const std::string relative = std::string(kToolsDir) + "/" + std::string(name) + ext;
  Result<std::string> target = internal::ResolveForWrite(policy, relative);
  if (!target) return Fail(target.error());

  Result<UniqueFd> in = internal::OpenNoFollow(script_path, O_RDONLY);
  if (!in) return Fail(in.error());
  // The source is read in full before the target is written, so a script that already lies at the
  // target path is not emptied before it is read.
  Result<std::string> data = internal::ReadAll(in->get(), script_path);
  if (!data) return Fail(data.error());
  struct stat st {};
  // Looked up before the write, because afterwards the file exists in either case. A file that was
  // already there keeps its permissions. A new one gets a chmod, since the umask can narrow a
  // creation mode: 0755 under 077 becomes 0700.
  const bool existed = ::lstat(target->c_str(), &st) == 0;
  if (Status s = internal::WriteInPlace(*target, *data, 0755); !s) return Fail(s.error());
  if (!existed && ::chmod(target->c_str(), 0755) != 0) return Fail(OsError("chmod", *target, errno));
  return relative;
}

// Registers the manifest's tools in file order; no manifest means nothing to do. Entries that
// cannot be used are passed over silently, so one stale entry does not cost the session the
// others.
Status LoadPersistedTools(const afs::Policy& policy, Registry& registry,
                          const std::vector<std::string>& allowed_interpreters) {
  Result<std::optional<PersistedManifest>> loaded = LoadPersistedManifest(policy);
  if (!loaded) return Fail(loaded.error());
  if (!*loaded) return OkStatus();
  const std::vector<std::string>& allowed = Allowed(allowed_interpreters);
  std::set<std::string, std::less<>> seen;
  for (const PersistedToolEntry& e : (*loaded)->tools) {
    // Reserved names are tested again because the file may have been edited since it was saved. Of
    // several entries with one name, the first usable one counts.
    if (e.name.empty() || e.script_path.empty() || Reserved(e.name) || seen.contains(e.name)) continue;
    // The stored path is resolved again under the current policy, not taken over from the time of
    // saving.
    Result<std::string> script = internal::ResolveForWrite(policy, e.script_path);
    if (!script) continue;
    const std::string interpreter = e.interpreter.empty() ? InterpreterFor(e.script_path) : e.interpreter;
    if (interpreter.empty()) continue;
    if (std::find(allowed.begin(), allowed.end(), interpreter) == allowed.end()) continue;
    // Recorded only after the checks above, so an entry that was passed over does not block a
    // later usable one of the same name.
    seen.insert(e.name);
    if (Status s = registry.Register(ToolDef{e.name, e.description, e.parameters},
                                     ScriptRunFunc(ScriptTool{interpreter, *script, policy.WorkspaceRoot()}));
        !s) {
      // In contrast to an unusable entry, a refused registration ends the load. Tools registered
      // before it stay in the registry.
      return Fail(Error::WithCause("persisted tool " + Quote(e.name) + ": " + s.error().message(), s.error()));
    }
  }
  return OkStatus();
}

}  // namespace ostrel::coder::tools
