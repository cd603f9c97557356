#include "server/agent/coder/coder_runner.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <format>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "coder/tools/tools.h"
#include "lib/afs/policy.h"
#include "lib/runtime/early.h"
#include "lib/runtime/gotext.h"
#include "lib/session/content.h"
#include "server/gateway/loop/runctx/runctx.h"
#include "server/gateway/prompt/prompt.h"

namespace ostrel::agent::coder {
namespace {

namespace embed = ostrel::coder::embed;
namespace runctx = gateway::loop::runctx;

std::string HomeDir() {
  const char* home = std::getenv("HOME");
  return home == nullptr ? std::string() : std::string(home);
}

std::string WorkingDirectory() {
  char* cwd = ::getcwd(nullptr, 0);
  if (cwd == nullptr) return ".";
  std::string dir(cwd);
  std::free(cwd);
  return dir;
}

std::string TempDir() {
  const char* tmp = std::getenv("TMPDIR");
  return (tmp == nullptr || *tmp == '\0') ? std::string("/tmp") : std::string(tmp);
}

std::string JoinNames(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : ",") + n;
  return out;
}

// Creates `dir` and its missing parents, each the owner's alone (0700), and
// makes `dir` itself so when it was there already. Failures are ignored.
void CreatePrivateDirectories(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> missing;
  std::error_code ec;
  for (std::filesystem::path p = dir; !p.empty() && !std::filesystem::exists(p, ec); p = p.parent_path()) {
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0) return;
    std::filesystem::permissions(*it, std::filesystem::perms::owner_all, ec);  // whatever the umask left
  }
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
}

// Runs `hook` for `prompt` now, with the system prompt and the history
// length it does not read left empty, and returns the hook the run calls
// instead: it gives that result.
embed::BeforeRun RunEarly(const Context& ctx, const embed::BeforeRun& hook, std::string_view prompt) {
  using Outcome = Result<std::optional<embed::BeforeRunResult>>;
  auto outcome = std::make_shared<const Outcome>(embed::SafeBeforeRun(hook, ctx, prompt, "", 0));
  return [outcome](const Context&, std::string_view, std::string_view, int) -> Outcome { return *outcome; };
}

// The run's view of the session store: the run's session is loaded, with
// the user's message stored in it, as the run starts, beside the prompt's
// assembly, and the run's load of it with that message takes the result.
// Everything else goes to the store.
// The metadata key of a stored question that names where it came from: a
// platform's update, or a scheduled execution; each is run again after a
// crash (see OriginOf).
constexpr std::string_view kMetaOrigin = "origin";

// Where a message that may be run again after a crash came from: the
// channel and the platform's update id, or the scheduled execution; "" for
// a message that is run once (a chat.send).
std::string OriginOf(const gateway::domain::Task& task) {
  if (std::string update = task.message.Meta("inbound_update"); !update.empty()) {
    return task.message.channel + ":" + update;
  }
  if (std::string exec = task.message.Meta("scheduler_exec_id"); !exec.empty()) return "scheduler:" + exec;
  return {};
}

// True when the active message of `session` is the question `prompt` stored
// by an earlier run of the same origin, one a crash cut short.
bool HoldsQuestion(session::Session& session, const session::Message& prompt) {
  if (!prompt.meta.is_object() || !prompt.meta.contains(kMetaOrigin)) return false;
  const session::Message* active = session.Find(session.active_id);
  // The origin names one platform update or execution: the stored form of
  // the content may be spelled differently.
  return active != nullptr && active->role == prompt.role && active->meta.is_object() &&
         active->meta.value(kMetaOrigin, nlohmann::json()) == prompt.meta[kMetaOrigin];
}

class LoadedEarlyStore final : public ostrel::coder::agent::SessionStore {
 public:
  LoadedEarlyStore(std::shared_ptr<ostrel::coder::agent::SessionStore> inner, const Context& ctx, std::string id,
                   session::Message prompt)
      : inner_(std::move(inner)),
        id_(std::move(id)),
        prompt_(prompt),
        loaded_(ctx, [inner = inner_, id = id_, prompt = std::move(prompt)](const Context& work_ctx)
                         -> Result<session::Session> {
          // A run made again after a crash finds the question its first run
          // stored, rather than storing it a second time below it.
          if (prompt.meta.is_object() && prompt.meta.contains(kMetaOrigin)) {
            Result<session::Session> stored = inner->Load(work_ctx, id);
            if (stored && HoldsQuestion(*stored, prompt)) return stored;
          }
          return inner->LoadAdding(work_ctx, id, prompt);
        }) {}

  Result<session::Session> Load(const Context& ctx, std::string_view id) override { return inner_->Load(ctx, id); }
  Result<session::Session> LoadAdding(const Context& ctx, std::string_view id, session::Message message) override {
    if (taken_ || id != id_ || message.role != prompt_.role || message.content != prompt_.content) {
      return inner_->LoadAdding(ctx, id, std::move(message));
    }
    taken_ = true;
    Result<Result<session::Session>> got = loaded_.Take(ctx);
    if (!got) return Fail(got.error());
    return std::move(*got);
  }
  Status Append(const Context& ctx, std::string_view id, const std::vector<session::Message>& messages) override {
    return inner_->Append(ctx, id, messages);
  }
  Status Save(const Context& ctx, std::string_view id, const session::Session& session) override {
    return inner_->Save(ctx, id, session);
  }
  Status SaveChanges(const Context& ctx, std::string_view id, const session::Session& base,
                     const session::Session& session) override {
    return inner_->SaveChanges(ctx, id, base, session);
  }

 private:
  std::shared_ptr<ostrel::coder::agent::SessionStore> inner_;
  std::string id_;
  session::Message prompt_;  // as the run will store it
  Early<Result<session::Session>> loaded_;
  bool taken_ = false;  // the run's thread's only
};

Context RunContext(const Context& ctx, const gateway::domain::Task& task) {
  Context run = runctx::WithSessionID(ctx, task.message.session_key);
  run = runctx::WithRunID(run, task.run_id);
  run = runctx::WithChannelName(run, task.message.channel);
  const gateway::domain::ReplyAddress reply = task.message.Reply();
  if (!reply.AskTo().empty()) run = runctx::WithRecipientID(run, reply.AskTo());
  return run;
}

}  // namespace

CoderRunner::CoderRunner(CoderConfig config, events::Bus* bus, log::Logger logger)
    : config_(std::move(config)), bus_(bus), log_(logger.Component("coder-runner")) {}

std::unique_ptr<CoderRunner> NewCoderRunner(CoderConfig config, events::Bus* bus, log::Logger logger) {
  return std::make_unique<CoderRunner>(std::move(config), bus, std::move(logger));
}

Result<std::string> CoderRunner::ResolveWorkspace(const gateway::domain::Task& task) const {
  Result<std::string> root = config_.workspace_dir.empty()
                                 ? Result<std::string>(Fail(Error("no workspace configured")))
                                 : afs::ResolveWorkspace(config_.workspace_dir, /*create=*/false);
  if (const std::string requested = task.message.Meta("workspace"); !requested.empty()) {
    if (Result<std::string> dir = afs::ResolveWorkspace(requested, /*create=*/false); dir) {
      // Links resolved, the directory must lie within the configured root:
      // the same test the tools' writes pass.
      Result<std::string> inside = root ? afs::Policy(*root).Resolve(*dir, afs::Op::kWrite) : root;
      if (!inside) {
        return Fail(Error::WithCause(
            std::format("coder runner: workspace {} is outside the workspace root {}", Quote(requested),
                        Quote(root ? *root : config_.workspace_dir)),
            inside.error()));
      }
      return *inside;
    }
  }
  if (root) return *root;
  const std::string cwd = WorkingDirectory();
  if (!config_.workspace_dir.empty()) {
    // The owner named a workspace that is not there: say so, since the
    // tools then work in the server's own directory.
    log_.Warn("coder workspace not found; using the server's working directory",
              {{"workspace_dir", config_.workspace_dir}, {"working_directory", cwd}, {"error", root.error()}});
  }
  return cwd;
}

std::string CoderRunner::SessionFilePath(std::string_view session_key) const {
  const std::filesystem::path dir =
      config_.session_dir.empty() ? std::filesystem::path(TempDir()) / "ostrel-coder-sessions"
                                   : std::filesystem::path(config_.session_dir);
  CreatePrivateDirectories(dir);  // failures show at load or save

  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_Digest(session_key.data(), session_key.size(), digest.data(), &length, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name;
  for (unsigned int i = 0; i < 16 && i < length; ++i) {
    name += kHex[digest[i] >> 4];
    name += kHex[digest[i] & 0x0f];
  }
  return (dir / (name + ".jsonl")).string();
}

Status CoderRunner::Run(const Context& ctx, gateway::domain::Task& task) {
  if (task.message.body.empty()) return Fail("coder runner: empty prompt");
  if (config_.llm_provider == nullptr) return Fail("coder runner: LLMProvider is required");
  Result<Place> place = ResolveWorkspaceAndSession(task);
  if (!place) return Fail(place.error());
  RunContexts contexts = StartContexts(ctx, task);
  EarlyWork early = StartEarlyWork(contexts.limited, task, place->session_file);
  // A workspace named by the message narrows the tools to it, as the prompt
  // tells the model.
  if (!task.message.Meta("workspace").empty()) contexts.NarrowToolsTo(place->workspace);
  embed::RunConfig rc =
      ToRunConfig(task, *place, ComposeSystemPrompt(contexts.run, place->workspace), std::move(early));
  rc.hooks = TranscriptHooks(contexts.run, task);

  // The run goes on this thread, its events straight to the bus.
  EventPublisher publisher(contexts.run, task.message.session_key, task.run_id, bus_, log_);
  Result<std::shared_ptr<embed::RunResult>> ran = embed::RunAgent(
      contexts.limited, task.message.body, {}, std::move(rc),
      [&publisher](embed::EventEnvelope envelope) { publisher.Publish(envelope); });
  if (!ran) {
    log_.Error("coder run setup failed", {{"error", ran.error()}, {"run_id", task.run_id}});
    return Fail(Wrap(ran.error(), "coder runner: start"));
  }
  return Finish(task, **ran);
}

Result<CoderRunner::Place> CoderRunner::ResolveWorkspaceAndSession(const gateway::domain::Task& task) const {
  Result<std::string> workspace = ResolveWorkspace(task);
  if (!workspace) {
    log_.Warn("coder run refused: workspace outside the root",
              {{"run_id", task.run_id}, {"error", workspace.error()}});
    return Fail(workspace.error());
  }
  const std::string& session_key = task.message.session_key;
  Place place{.workspace = std::move(*workspace),
              .session_file = config_.session_store ? session_key : SessionFilePath(session_key)};
  log_.Info("starting coder run", {{"run_id", task.run_id},
                                   {"session_key", session_key},
                                   {"workspace", place.workspace},
                                   {"session_file", place.session_file}});
  return place;
}

CoderRunner::RunContexts CoderRunner::StartContexts(const Context& ctx, const gateway::domain::Task& task) const {
  Context run = RunContext(ctx, task);
  // The run's time limit starts here: the session's load and the early
  // hooks come before the run proper and count against it.
  if (config_.timeout_sec <= 0) return RunContexts{.run = run, .limited = run};
  auto [limited, end_limit] = WithTimeout(run, std::chrono::seconds(config_.timeout_sec));
  return RunContexts{.run = std::move(run), .limited = std::move(limited), .end_limit = std::move(end_limit)};
}

void CoderRunner::RunContexts::NarrowToolsTo(const std::string& workspace) {
  auto policy = std::make_shared<const afs::Policy>(workspace);
  run = ::ostrel::coder::tools::WithWorkspace(run, policy);
  limited = ::ostrel::coder::tools::WithWorkspace(limited, policy);
}

CoderRunner::EarlyWork CoderRunner::StartEarlyWork(const Context& limited, const gateway::domain::Task& task,
                                                   const std::string& session_file) const {
  // The session loads (storing the user's message) on a worker thread while
  // the early hooks (a recall: a round trip of its own) run here, so the run
  // waits for the longer of the two rather than for both, and the hooks for
  // no thread to start.
  EarlyWork early;
  if (config_.session_store) {
    session::Message prompt{.role = "user", .content = session::ContentFromUser(task.message.body, {})};
    if (std::string origin = OriginOf(task); !origin.empty()) {
      prompt.meta = nlohmann::json{{std::string(kMetaOrigin), std::move(origin)}};
    }
    early.store = std::make_shared<LoadedEarlyStore>(config_.session_store, limited, session_file, std::move(prompt));
  }
  for (const embed::BeforeRun& hook : config_.early_before_run_hooks) {
    if (hook) early.hooks.push_back(RunEarly(limited, hook, task.message.body));
  }
  return early;
}

std::string CoderRunner::ComposeSystemPrompt(const Context& run_ctx, const std::string& workspace) const {
  std::string prompt = config_.system_prompt;
  if (!config_.system_prompt_extra.empty()) {
    if (!prompt.empty()) prompt += "\n";
    prompt += config_.system_prompt_extra;
  }
  prompt += "\n" + afs::FormatSystemContext(afs::EnvContext{
                       .platform = std::string(afs::PlatformName()), .home_dir = HomeDir(), .workspace_root = workspace});
  prompt += "\n" + gateway::prompt::FormatRequestTimestamp(std::chrono::system_clock::now());
  if (const persona::Context* sender = runctx::PersonaContextFromContext(run_ctx)) {
    if (sender->tier.String() == persona::kTierOperator) prompt += "\n\n" + std::string(kOperatorParagraph);
    if (sender->tier.String() == persona::kTierAudience) prompt += "\n\n" + std::string(kAudienceParagraph);
  }
  return prompt;
}

embed::RunConfig CoderRunner::ToRunConfig(const gateway::domain::Task& task, const Place& place,
                                          std::string system_prompt, EarlyWork early) const {
  embed::RunConfig rc;
  rc.run_id = task.run_id;
  rc.llm_provider = config_.llm_provider;
  rc.provider = config_.provider_name;
  rc.model = config_.model;
  rc.workspace_dir = place.workspace;
  rc.session_file = place.session_file;
  rc.session_id = task.message.session_key;
  rc.system_prompt = std::move(system_prompt);
  rc.max_steps = config_.max_steps;
  rc.timeout_seconds = config_.timeout_sec;
  rc.thinking_level = config_.thinking_level;
  rc.before_run_hooks = config_.before_run_hooks;
  for (embed::BeforeRun& hook : early.hooks) rc.before_run_hooks.push_back(std::move(hook));
  rc.context_hooks = config_.context_hooks;
  if (config_.tools_from_host) {
    rc.tools_from_host = config_.tools_from_host;
  } else if (config_.tool_registry) {
    rc.tool_registry = config_.tool_registry;
  } else {
    rc.custom_tools = config_.custom_tools;
    rc.custom_tool_executor = config_.custom_tool_executor;
  }
  if (config_.compaction) config_.compaction->ApplyToRunConfig(rc);
  rc.session_store = std::move(early.store);
  rc.defer_last_save = rc.session_store != nullptr && config_.leave_last_save;
  return rc;
}

std::shared_ptr<embed::Hooks> CoderRunner::TranscriptHooks(const Context& run_ctx,
                                                           const gateway::domain::Task& task) const {
  std::vector<std::function<void(const std::vector<embed::TranscriptLine>&)>> transcript_hooks;
  for (const TranscriptHookFn& fn : config_.transcript_hook_fns) {
    if (!fn) continue;
    if (auto hook = fn(run_ctx, task.message.session_key, task.run_id)) transcript_hooks.push_back(std::move(hook));
  }
  if (transcript_hooks.empty()) return nullptr;
  auto hooks = std::make_shared<embed::Hooks>();
  hooks->on_transcript_lines = [transcript_hooks](const std::vector<embed::TranscriptLine>& lines) {
    for (const auto& hook : transcript_hooks) embed::SafeCall([&] { hook(lines); });
  };
  return hooks;
}

Status CoderRunner::Finish(gateway::domain::Task& task, embed::RunResult& result) const {
  task.output = ToRunOutput(result, std::chrono::system_clock::now());
  // Left for the done hook, which stores it with the run's outcome.
  task.last_save = std::move(result.unsaved);
  if (result.err) {
    log_.Warn("coder run completed with error", {{"error", *result.err},
                                                 {"run_id", task.run_id},
                                                 {"input_tokens", result.cumulative_usage.input_tokens},
                                                 {"output_tokens", result.cumulative_usage.output_tokens}});
    return Fail(Wrap(*result.err, "coder runner"));
  }
  log_.Info("coder run completed", {{"run_id", task.run_id},
                                    {"input_tokens", result.cumulative_usage.input_tokens},
                                    {"output_tokens", result.cumulative_usage.output_tokens},
                                    {"tools_used", static_cast<int64_t>(result.tools_used.size())},
                                    {"tool_names", JoinNames(result.tools_used)}});
  return OkStatus();
}

gateway::domain::RunOutput ToRunOutput(const embed::RunResult& result, std::chrono::system_clock::time_point now) {
  gateway::domain::RunOutput out{.output_text = result.final_text,
                                 .input_tokens = result.cumulative_usage.input_tokens,
                                 .output_tokens = result.cumulative_usage.output_tokens,
                                 .tools_used = result.tools_used,
                                 .session_id = result.session_id,
                                 .run_id = result.run_id,
                                 .completed_at = now};
  if (result.cumulative_usage.cost.total > 0) out.cost = result.cumulative_usage.cost.total;
  if (result.err) out.error = result.err->message();
  return out;
}

}  // namespace ostrel::agent::coder
