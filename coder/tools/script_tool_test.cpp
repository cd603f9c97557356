/*
 * Exercises script tools end to end: real bash and python3 child processes run small scripts
 * written into a temporary workspace, and the tests compare the resulting text, details and error
 * flag. One fixture supplies the workspace, the path policy and a registry, and helpers build a
 * tool, run it or send a creation request. The later tests follow a tool from registration through
 * the copied script and the manifest into a fresh registry, which stands for the next run. The
 * rest cover refused requests, skipped or broken manifest entries, parallel manifest updates and a
 * tools directory that links out of the workspace.
 */
#include "coder/tools/script_tool.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "coder/tools/tools.h"
#include "testing/deep_json.h"
#include "testing/matchers.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace ostrel::coder::tools {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Each test gets its own fixture object, so the workspace, the manifest and the registered names
// start empty and nothing carries over between tests.
class ScriptToolTest : public ::testing::Test {
 protected:
  // Reads dir_ while building policy_, so dir_ has to stay declared before policy_: members are
  // initialised in declaration order, whatever the order written here.
  ScriptToolTest() : policy_(dir_.path().string()) {}

  // A bash script tool whose body is `body`.
  ScriptTool Bash(const std::string& body) {
    // The counter gives each script its own file (t0.sh, t1.sh, ...), so a test can build several
    // tools without one overwriting another's body.
    const std::string path = dir_.WriteFile("scripts/t" + std::to_string(n_++) + ".sh", body).string();
    return ScriptTool{"bash", path, policy_.WorkspaceRoot()};
  }
  // Calls the tool directly, without a registry. The fixed id call_7 is what the protocol test
  // expects back from the environment, and the default context has no deadline.
  ToolResult Run(const ScriptTool& tool, std::string_view args = "{}", const Context& ctx = Context::Background()) {
    return tool.Execute(ctx, "call_7", "t", args);
  }
  // The result refers to the fixture's registry and policy rather than owning them, so
  // registrations made through separate Opts() calls pile up in the same mutable_. An empty list
  // selects the default interpreters.
  CreateAgentToolOpts Opts(std::vector<std::string> allowed = {}) {
    return CreateAgentToolOpts{mutable_, policy_, std::move(allowed), false};
  }
  // Hands the serialised request straight to the run function. No registry checks it against the
  // tool's schema first, so refusals seen through this helper come from CreateAgentToolExecute
  // itself.
  ToolResult Create(const nlohmann::json& args, const CreateAgentToolOpts& opts) {
    return CreateAgentToolExecute(Context::Background(), "c", args.dump(), opts);
  }

  testing::TempDir dir_;
  afs::Policy policy_;
  Registry mutable_;
  int n_ = 0;
};

TEST_F(ScriptToolTest, ProtocolStdinEnvironmentAndOutput) {
  // Set in the test's own process; the script would print its value instead of "none" if the child
  // inherited the full environment. The ${NAME-word} form falls back only when the variable is
  // unset, so an empty value would show up too.
  testing::ScopedEnv token("OSTREL_IO_AUTH_TOKEN", "must-not-reach-scripts");
  // The arguments arrive on standard input and come back as the details.
  ScriptTool tool = Bash(
      "input=$(cat)\n"
      "echo \"{\\\"output\\\": \\\"$OSTREL_TOOL_CALL_ID|${OSTREL_TIMEOUT_SEC-unset}|${OSTREL_IO_AUTH_TOKEN-none}\\\", "
      "\\\"details\\\": $input}\"\n");
  ToolResult r = Run(tool, R"({"q":1})");
  EXPECT_FALSE(r.error) << r.output;
  EXPECT_EQ(r.output, "call_7|unset|none");
  EXPECT_EQ(r.details, nlohmann::json({{"q", 1}}));

  // Whole seconds are rounded down, so 90.7 seconds gives 90. The extra 700 ms absorbs the time
  // spent before the value is computed; with exactly 90 seconds the script would see 89.
  auto [soon, cancel_soon] = WithTimeout(Context::Background(), std::chrono::milliseconds(90700));
  EXPECT_THAT(Run(tool, "{}", soon).output, HasSubstr("|90|"));
  cancel_soon();
  // Half a second is below the one-second minimum, so the variable is left out instead of being
  // passed as 0. The script still has to finish within those 500 ms.
  auto [short_ctx, cancel_short] = WithTimeout(Context::Background(), std::chrono::milliseconds(500));
  EXPECT_THAT(Run(tool, "{}", short_ctx).output, HasSubstr("|unset|"));
  cancel_short();
}

TEST_F(ScriptToolTest, AnswersAndFailures) {
  struct Case {
    std::string name, body, want;
    bool error;
  };
  // The rows fix the order of the checks. Empty standard output is reported as such whatever the
  // exit status, a JSON object wins even over exit status 2, and only other text makes the exit
  // status matter. Output that is not a string becomes JSON text: 1.50 keeps its final zero, and
  // object keys come out sorted, a before b. Text after the first object is ignored.
  const Case cases[] = {
      {"number output and string error flag", R"(echo '{"output": 42, "error": "TRUE"}')", "42", true},
      {"literal float kept", R"(echo '{"output": 1.50}')", "1.50", false},
      {"object output as JSON", R"(echo '  {"output": {"b": 1, "a": [true]}} trailing')", R"({"a":[true],"b":1})",
       false},
      {"byte order mark ignored", R"(printf '\357\273\277{"output": "bom", "error": 1}')", "bom", true},
      {"nothing, exit 0", "true", "error: script produced no output", true},
      {"nothing, exit 1", "echo 'only stderr' >&2; exit 1", "error: script produced no output", true},
      {"plain text, exit 0", "echo hello",
       R"(error: script output must be JSON: {"output": "...", "details": {}, "error": false})", true},
      {"plain text and stderr, exit 1", "echo hello; echo 'went wrong' >&2; exit 1",
       "error: script failed: exit status 1\nstderr: went wrong", true},
      {"valid answer despite failure", R"(echo '{"output": "partial"}'; exit 2)", "partial", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ToolResult r = Run(Bash(c.body + "\n"));
    EXPECT_EQ(r.output, c.want);
    EXPECT_EQ(r.error, c.error);
  }
  // Long standard error is cut to 500 bytes.
  ToolResult noisy = Run(Bash("echo oops; head -c 2000 /dev/zero | tr '\\0' e >&2; exit 1\n"));
  // Of the 2000 bytes written, 500 are kept and the marker is added after them, so the marker does
  // not count towards the limit. The "oops" on standard output is needed: without it the answer
  // would be the no-output error.
  EXPECT_EQ(noisy.output, "error: script failed: exit status 1\nstderr: " + std::string(500, 'e') + "... [truncated]");
}

TEST_F(ScriptToolTest, PythonScriptAndCancellation) {
  const std::string py = dir_.WriteFile("tool.py",
                                        "import json, sys\n"
                                        "args = json.load(sys.stdin)\n"
                                        "print(json.dumps({'output': args['x'] * 2, 'details': {'ok': True}}))\n")
                             .string();
  // The script doubles 21 and prints a JSON number, which arrives as the text "42".
  ToolResult r = ScriptTool{"python3", py, policy_.WorkspaceRoot()}.Execute(Context::Background(), "c", "t",
                                                                           R"({"x": 21})");
  EXPECT_EQ(r.output, "42");
  EXPECT_FALSE(r.error);

  // The 300 ms deadline ends the 60-second sleep; cancel() runs only after the call has returned.
  // The word already printed does not turn the result into a complaint about non-JSON output,
  // because the cancellation is reported first.
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(300));
  ToolResult slow = Run(Bash("echo working; sleep 60\n"), "{}", ctx);
  cancel();
  EXPECT_EQ(slow.output, "error: script failed: script cancelled (context cancelled)");
}

TEST_F(ScriptToolTest, CreateAgentToolChecks) {
  // Empty files are enough here, since both requests are refused on the extension before anything
  // runs: .rb maps to no interpreter, while .js maps to one outside the default list.
  dir_.WriteFile("scripts/run.rb", "");
  dir_.WriteFile("scripts/tool.js", "");
  dir_.WriteFile("scripts/ok.sh", "echo '{\"output\": \"made\"}'\n");
  const nlohmann::json base = {{"name", "fetch_weather"}, {"description", "d"}, {"scriptPath", "scripts/ok.sh"},
                               {"parameters", nlohmann::json::object()}};
  // Changes one key of a valid request, so each row can fail for one reason only.
  const auto with = [&](const char* key, nlohmann::json v) {
    nlohmann::json a = base;
    a[key] = std::move(v);
    return a;
  };
  struct Case {
    std::string name;
    nlohmann::json args;
    std::string want;
  };
  const Case cases[] = {
      {"upper case", with("name", "Fetch"), "error: name must be lowercase with underscores only (e.g. fetch_weather)"},
      {"dash", with("name", "fetch-weather"),
       "error: name must be lowercase with underscores only (e.g. fetch_weather)"},
      {"empty name", with("name", "  "), "error: name is required"},
      {"reserved", with("name", "read"), "error: tool name reserved"},
      {"no description", with("description", ""), "error: description is required"},
      {"outside", with("scriptPath", "/tmp/elsewhere.sh"), "error: scriptPath must be inside workspace: afs: "},
      {"no interpreter for .rb", with("scriptPath", "scripts/run.rb"),
       "error: could not infer interpreter from script extension; set interpreter (bash, python3, or node)"},
      {"node not allowed", with("scriptPath", "scripts/tool.js"),
       "error: interpreter not allowed; use one of: bash, python3"},
      {"array schema", with("parameters", {{"type", "array"}}),
       "error: parameters schema must have type \"object\" (got \"array\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ToolResult r = Create(c.args, Opts());
    EXPECT_TRUE(r.error);
    // Only the start is compared because the row for the outside path continues with the policy's
    // own wording.
    EXPECT_THAT(r.output, StartsWith(c.want));
  }
  // A refused request must leave no trace in the registry; otherwise the registrations below could
  // meet names already taken.
  EXPECT_TRUE(mutable_.Definitions().empty());

  // workspace_info is not reserved: it registers, and a host layer keeps it.
  EXPECT_EQ(Create(with("name", "workspace_info"), Opts()).output, "Registered tool workspace_info");
  // The same request succeeds once and is then refused, because both calls reach the shared
  // mutable_.
  ToolResult made = Create(base, Opts());
  EXPECT_EQ(made.output, "Registered tool fetch_weather");
  EXPECT_EQ(Create(base, Opts()).output, "error: tool name already in use");
  EXPECT_EQ(mutable_.Execute(Context::Background(), "c", "fetch_weather", "{}").result->output, "made");

  // Without "parameters" the registry's schema test stops the call first.
  Registry host;
  // Goes through a registry, unlike Create, so that the schema check runs before the lambda. The
  // lambda refers to the fixture and builds its options afresh on each call.
  ASSERT_THAT(host.Register(CreateAgentToolDef(),
                            ResultRunFunc([&](const Context& ctx, std::string_view id, std::string_view args) {
                              return CreateAgentToolExecute(ctx, id, args, Opts());
                            })),
              testing::IsOk());
  nlohmann::json no_params = base;
  no_params.erase("parameters");
  EXPECT_EQ(host.Execute(Context::Background(), "c", "create_agent_tool", no_params.dump()).result->output,
            "error: missing required parameter \"parameters\"");
}

TEST_F(ScriptToolTest, PersistingTwiceKeepsOneEntryThatTheNextRunLoads) {
  dir_.WriteFile("scripts/greet.py", "import json\nprint(json.dumps({'output': 'hi'}))\n");
  const nlohmann::json args = {{"name", "greet"},
                               {"description", "says hi"},
                               {"scriptPath", "scripts/greet.py"},
                               {"parameters", nlohmann::json::object()},
                               {"persist", true}};
  ToolResult first = Create(args, Opts());
  EXPECT_EQ(first.output, "Registered tool greet; saved to .ostrel-coder/tools/greet.py");
  struct stat st {};
  ASSERT_EQ(::stat(dir_.Path(".ostrel-coder/tools/greet.py").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions, which must include execute
  // although the source was written as an ordinary file.
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // A later run re-creates the same tool in its own mutable layer.
  Registry second_run;
  // A fresh registry is needed: the first one already holds greet and would answer that the name
  // is in use before reaching the persisting step.
  ToolResult again = CreateAgentToolExecute(Context::Background(), "c", args.dump(),
                                            CreateAgentToolOpts{second_run, policy_, {}, false});
  EXPECT_FALSE(again.error) << again.output;
  // Comparing the whole text fixes the key order, the indentation and the missing final line feed,
  // as well as the single entry. The path is that of the copy, not scripts/greet.py, and python3
  // was inferred from the extension.
  EXPECT_EQ(dir_.ReadFile(".ostrel-coder/tools/manifest.json"),
            "{\n"
            "  \"version\": \"1.0\",\n"
            "  \"tools\": [\n"
            "    {\n"
            "      \"name\": \"greet\",\n"
            "      \"scriptPath\": \".ostrel-coder/tools/greet.py\",\n"
            "      \"description\": \"says hi\",\n"
            "      \"parameters\": {},\n"
            "      \"interpreter\": \"python3\",\n"
            "      \"version\": \"1.0\"\n"
            "    }\n"
            "  ]\n"
            "}");

  Registry loaded;
  ASSERT_THAT(LoadPersistedTools(policy_, loaded, {}), testing::IsOk());
  ASSERT_EQ(loaded.Definitions().size(), 1u);
  EXPECT_EQ(loaded.Execute(Context::Background(), "c", "greet", "{}").result->output, "hi");

  // Approval required: registered for the run, not persisted.
  Registry third;
  nlohmann::json other = args;
  other["name"] = "greet_again";
  // Registration comes before the approval check, so the call returns an error and yet leaves one
  // definition in the registry.
  ToolResult refused = CreateAgentToolExecute(Context::Background(), "c", other.dump(),
                                              CreateAgentToolOpts{third, policy_, {}, true});
  EXPECT_EQ(refused.output,
            "error: persist requires host approval; set RequireApprovalForPersist=false or implement approval flow");
  EXPECT_EQ(third.Definitions().size(), 1u);
}

TEST_F(ScriptToolTest, LoaderSkipsUnusableEntries) {
  dir_.WriteFile("t/a.sh", "echo '{\"output\": \"a\"}'\n");
  dir_.WriteFile("t/b.pl", "print qq({\"output\": \"b\"});\n");
  // Each entry after the first breaks one loading rule. The first names no interpreter and gets
  // bash from .sh, whereas noext has neither a stored interpreter nor an extension to infer one
  // from. Manifest version 0.9 does not stop the loading.
  dir_.WriteFile(".ostrel-coder/tools/manifest.json", R"({"version": "0.9", "tools": [
    {"name": "a", "scriptPath": "t/a.sh", "description": "first a", "parameters": {}},
    {"name": "a", "scriptPath": "t/a.sh", "description": "second a", "parameters": {}},
    {"name": "perl_tool", "scriptPath": "t/b.pl", "description": "", "parameters": {}, "interpreter": "perl"},
    {"name": "outside", "scriptPath": "/etc/hostname", "description": "", "parameters": {}, "interpreter": "bash"},
    {"name": "ls", "scriptPath": "t/a.sh", "description": "", "parameters": {}},
    {"name": "noext", "scriptPath": "t/script", "description": "", "parameters": {}},
    {"name": "", "scriptPath": "t/a.sh", "description": "", "parameters": {}}
  ]})");
  Registry reg;
  ASSERT_THAT(LoadPersistedTools(policy_, reg, {"bash", "python3"}), testing::IsOk());
  const std::vector<ToolDef> defs = reg.Definitions();
  ASSERT_EQ(defs.size(), 1u);
  EXPECT_EQ(defs[0].name, "a");
  EXPECT_EQ(defs[0].description, "first a");
  // perl is loaded only where the run allows it.
  Registry with_perl;
  ASSERT_THAT(LoadPersistedTools(policy_, with_perl, {"bash", "perl"}), testing::IsOk());
  // The two are a and perl_tool; the other entries stay skipped whatever the allowed list holds.
  EXPECT_EQ(with_perl.Definitions().size(), 2u);

  dir_.WriteFile(".ostrel-coder/tools/manifest.json", "{broken");
  // Text that does not parse is an error for the whole manifest, unlike a single unusable entry,
  // which is passed over.
  Status bad = LoadPersistedTools(policy_, reg, {});
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().message(), StartsWith("invalid manifest: "));
  // Parameters nested 200,000 levels deep, which the registry writes out
  // again, are refused with the manifest.
  for (auto shape : {::ostrel::testing::DeepShape::kArrays, ::ostrel::testing::DeepShape::kObjects}) {
    // The entry is otherwise usable, so only the nesting can cause the refusal. Both arrays and
    // objects are tried, and the limit of 256 levels applies while the manifest is read, before
    // anything is registered.
    dir_.WriteFile(".ostrel-coder/tools/manifest.json",
                   R"({"tools": [{"name": "deep", "scriptPath": "t/a.sh", "description": "", "parameters": )" +
                       ::ostrel::testing::DeepJson(::ostrel::testing::kHostileLevels, shape) + "}]}");
    Registry fresh;
    Status deep = LoadPersistedTools(policy_, fresh, {"bash"});
    ASSERT_FALSE(deep.has_value());
    EXPECT_EQ(deep.error().message(), "invalid manifest: JSON nested deeper than 256 levels");
    EXPECT_TRUE(fresh.Definitions().empty());
  }
  // A name the target registry already holds stops the loading.
  dir_.WriteFile(".ostrel-coder/tools/manifest.json",
                 R"({"tools": [{"name": "a", "scriptPath": "t/a.sh", "description": "", "parameters": {}}]})");
  // This relies on reg still holding a from the first load. A repeat inside one manifest is
  // skipped, but a clash with a name already in the target registry is an error, and it can still
  // be matched by its kind behind the added prefix.
  Status dup = LoadPersistedTools(policy_, reg, {});
  EXPECT_THAT(dup, testing::ErrorIs(kErrDuplicateToolName));
  EXPECT_THAT(dup.error().message(), StartsWith("persisted tool \"a\": duplicate tool name"));
}

TEST_F(ScriptToolTest, ConcurrentAddsToOneManifestLoseNoEntry) {
  constexpr int kThreads = 8;
  {
    // The inner block matters: std::jthread joins in its destructor, so all eight adds have
    // finished before the manifest is read below.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // t is captured by value because the loop changes it while earlier threads may still be
      // starting.
      threads.emplace_back([&, t] {
        const std::string name = "tool_" + std::to_string(t);
        // Each add loads, changes and saves the whole manifest. Without one lock around all three
        // steps, two threads could load the same list and the later save would drop the other's
        // entry. The scripts named here do not exist, and adding an entry does not require them
        // to.
        EXPECT_THAT(AddPersistedTool(policy_, {name, "t/" + name + ".sh", "", "{}", "bash", "1.0"}),
                    testing::IsOk());
      });
    }
  }
  Result<std::optional<PersistedManifest>> m = LoadPersistedManifest(policy_);
  ASSERT_THAT(m, testing::IsOk());
  ASSERT_TRUE(m->has_value());
  EXPECT_EQ((*m)->tools.size(), static_cast<size_t>(kThreads));
}

TEST_F(ScriptToolTest, PersistingThroughALinkedToolsDirectoryIsRefused) {
  testing::TempDir outside;
  // The link replaces the parent of the tools directory, so a path that looks local would really
  // end up in the other temporary directory.
  std::filesystem::create_directory_symlink(outside.path(), dir_.Path(".ostrel-coder"));
  dir_.WriteFile("scripts/x.sh", "echo '{}'\n");
  // The script itself lies inside the workspace, so validation and registration succeed and only
  // the persisting step is refused, as the message says.
  ToolResult r = Create({{"name", "x"}, {"description", "d"}, {"scriptPath", "scripts/x.sh"},
                         {"parameters", nlohmann::json::object()}, {"persist", true}},
                        Opts());
  EXPECT_TRUE(r.error);
  EXPECT_THAT(r.output, StartsWith("error: registered but failed to persist: afs: path is outside workspace"));
  // Empty means that not even a tools directory was created through the link before the refusal.
  EXPECT_TRUE(std::filesystem::is_empty(outside.path()));
  // Adding an entry directly involves no script copy, which shows that the manifest's own path is
  // checked as well.
  EXPECT_THAT(AddPersistedTool(policy_, {"x", "scripts/x.sh", "d", "{}", "bash", "1.0"}),
              testing::ErrorIs(afs::kErrOutsideWorkspace));
  EXPECT_TRUE(std::filesystem::is_empty(outside.path()));
}

}  // namespace
}  // namespace ostrel::coder::tools
