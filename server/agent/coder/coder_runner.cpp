#include "server/agent/coder/coder_runner.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <format>
#include <tuple>
#include <utility>
#include <vector>

#include <openssl/evp.h>

#include "coder/tools/tools.h"
#include "lib/afs/policy.h"
#include "lib/runtime/channel.h"
#include "lib/runtime/gotext.h"
#include "lib/runtime/worker_threads.h"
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

std::string Rfc3339Seconds(std::chrono::system_clock::time_point t) {
  return std::format("{:%Y-%m-%dT%H:%M:%S}Z", std::chrono::floor<std::chrono::seconds>(t));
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

// The result of work started on a worker thread, for the run to take when
// it needs it. The work runs under a context derived from the run's; when
// the Early goes, it ends that context and waits for the work, so the work
// never outlives the run that started it (it may borrow what the host owns),
// nor holds it up. An exception from the work is thrown again where the
// result is taken, as if the work had run there.
template <typename T>
class Early {
 public:
  Early(const Context& ctx, std::function<T(const Context&)> work) {
    auto [work_ctx, cancel] = WithCancel(ctx);
    cancel_ = std::move(cancel);
    try {
      SharedWorkerThreads().Run([state = state_, work_ctx, work = std::move(work)]() mutable {
        try {
          (void)state->result.TrySend(work(work_ctx));
        } catch (...) {
          state->failed = std::current_exception();  // read after the close below
        }
        work = nullptr;  // what it holds goes before the run may end
        state->result.Close();
      });
    } catch (...) {
      // No thread could be started: nothing will close the result, and the
      // destructor must not wait for it.
      state_->result.Close();
      throw;
    }
  }
  Early(const Early&) = delete;
  Early& operator=(const Early&) = delete;
  ~Early() {
    cancel_();  // work not taken is not needed any more
    (void)state_->result.Recv(Context::Background());  // the result, or the close after it was taken
  }

  // The result, once: waits for it, or for the end of `ctx`.
  Result<T> Take(const Context& ctx) const {
    Result<T> got = state_->result.Recv(ctx);
    if (!got && state_->failed && Is(got.error(), kErrChannelClosed)) std::rethrow_exception(state_->failed);
    return got;
  }

 private:
  // Shared with the work, which closes `result` as its last step.
  struct State {
    Channel<T> result{1};
    std::exception_ptr failed;  // written before `result` closes
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  CancelFunc cancel_;
};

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
class LoadedEarlyStore final : public ostrel::coder::agent::SessionStore {
 public:
  LoadedEarlyStore(std::shared_ptr<ostrel::coder::agent::SessionStore> inner, const Context& ctx, std::string id,
                   session::Message prompt)
      : inner_(std::move(inner)),
        id_(std::move(id)),
        prompt_(prompt),
        loaded_(ctx, [inner = inner_, id = id_, prompt = std::move(prompt)](const Context& work_ctx) {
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
  std::string recipient = task.message.Meta("origin_sender_id");
  if (recipient.empty()) recipient = task.message.Meta("origin_chat_id");
  if (!recipient.empty()) run = runctx::WithRecipientID(run, std::move(recipient));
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

  const std::string& session_key = task.message.session_key;
  Result<std::string> workspace = ResolveWorkspace(task);
  if (!workspace) {
    log_.Warn("coder run refused: workspace outside the root",
              {{"run_id", task.run_id}, {"error", workspace.error()}});
    return Fail(workspace.error());
  }
  const std::string session_file = config_.session_store ? session_key : SessionFilePath(session_key);
  log_.Info("starting coder run", {{"run_id", task.run_id},
                                   {"session_key", session_key},
                                   {"workspace", *workspace},
                                   {"session_file", session_file}});

  Context run_ctx = RunContext(ctx, task);
  // The run's time limit starts here: the session's load and the early
  // hooks below come before the run proper and count against it.
  Context limited = run_ctx;
  CancelFunc end_limit;
  if (config_.timeout_sec > 0) {
    std::tie(limited, end_limit) = WithTimeout(run_ctx, std::chrono::seconds(config_.timeout_sec));
  }
  // The session loads (storing the user's message) on a worker thread while
  // the early hooks (a recall: a round trip of its own) run here, so the run
  // waits for the longer of the two rather than for both, and the hooks for
  // no thread to start.
  std::shared_ptr<ostrel::coder::agent::SessionStore> store;
  if (config_.session_store) {
    store = std::make_shared<LoadedEarlyStore>(
        config_.session_store, limited, session_file,
        session::Message{.role = "user", .content = session::ContentFromUser(task.message.body, {})});
  }
  std::vector<embed::BeforeRun> early_hooks;
  for (const embed::BeforeRun& hook : config_.early_before_run_hooks) {
    if (hook) early_hooks.push_back(RunEarly(limited, hook, task.message.body));
  }
  // A workspace named by the message narrows the tools to it, as the prompt
  // below tells the model.
  if (!task.message.Meta("workspace").empty()) {
    auto policy = std::make_shared<const afs::Policy>(*workspace);
    run_ctx = ::ostrel::coder::tools::WithWorkspace(run_ctx, policy);
    limited = ::ostrel::coder::tools::WithWorkspace(limited, policy);
  }

  std::string prompt = config_.system_prompt;
  if (!config_.system_prompt_extra.empty()) {
    if (!prompt.empty()) prompt += "\n";
    prompt += config_.system_prompt_extra;
  }
  prompt += "\n" + afs::FormatSystemContext(afs::EnvContext{
                       .platform = std::string(afs::PlatformName()), .home_dir = HomeDir(), .workspace_root = *workspace});
  prompt += "\n" + gateway::prompt::FormatRequestTimestamp(std::chrono::system_clock::now());
  if (const persona::Context* sender = runctx::PersonaContextFromContext(run_ctx)) {
    if (sender->tier.String() == persona::kTierOperator) prompt += "\n\n" + std::string(kOperatorParagraph);
    if (sender->tier.String() == persona::kTierAudience) prompt += "\n\n" + std::string(kAudienceParagraph);
  }

  embed::RunConfig rc;
  rc.run_id = task.run_id;
  rc.llm_provider = config_.llm_provider;
  rc.provider = config_.provider_name;
  rc.model = config_.model;
  rc.workspace_dir = *workspace;
  rc.session_file = session_file;
  rc.session_id = session_key;
  rc.system_prompt = std::move(prompt);
  rc.max_steps = config_.max_steps;
  rc.timeout_seconds = config_.timeout_sec;
  rc.thinking_level = config_.thinking_level;
  rc.before_run_hooks = config_.before_run_hooks;
  for (embed::BeforeRun& hook : early_hooks) rc.before_run_hooks.push_back(std::move(hook));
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
  rc.session_store = std::move(store);
  rc.defer_last_save = rc.session_store != nullptr && static_cast<bool>(config_.save_with_outcome);

  std::vector<std::function<void(const std::vector<embed::TranscriptLine>&)>> transcript_hooks;
  for (const TranscriptHookFn& fn : config_.transcript_hook_fns) {
    if (!fn) continue;
    if (auto hook = fn(run_ctx, session_key, task.run_id)) transcript_hooks.push_back(std::move(hook));
  }
  if (!transcript_hooks.empty()) {
    auto hooks = std::make_shared<embed::Hooks>();
    hooks->on_transcript_lines = [transcript_hooks](const std::vector<embed::TranscriptLine>& lines) {
      for (const auto& hook : transcript_hooks) embed::SafeCall([&] { hook(lines); });
    };
    rc.hooks = std::move(hooks);
  }

  // The run goes on this thread, its events straight to the bus.
  EventPublisher publisher(run_ctx, session_key, task.run_id, bus_, log_);
  Result<std::shared_ptr<embed::RunResult>> ran = embed::RunAgent(
      limited, task.message.body, {}, std::move(rc),
      [&publisher](embed::EventEnvelope envelope) { publisher.Publish(envelope); });
  if (!ran) {
    log_.Error("coder run setup failed", {{"error", ran.error()}, {"run_id", task.run_id}});
    return Fail(Wrap(ran.error(), "coder runner: start"));
  }

  embed::RunResult& result = **ran;
  if (result.unsaved) {
    // The session is stored with the run's outcome, in one write.
    Result<std::shared_ptr<const gateway::domain::OutcomeWrite>> write = config_.save_with_outcome(*result.unsaved);
    result.unsaved.reset();
    if (write) {
      task.outcome_write = std::move(*write);
    } else {
      result.err = Wrap(write.error(), "embed: save session");
    }
  }
  PopulateResult(task, result, std::chrono::system_clock::now());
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

void PopulateResult(gateway::domain::Task& task, const embed::RunResult& result,
                    std::chrono::system_clock::time_point now) {
  if (!task.result.is_object()) task.result = nlohmann::json::object();
  nlohmann::json& r = task.result;
  r["outputText"] = result.final_text;
  r["toolsUsed"] = result.tools_used;
  r["sessionID"] = result.session_id;
  r["runID"] = result.run_id;
  r["inputTokens"] = result.cumulative_usage.input_tokens;
  r["outputTokens"] = result.cumulative_usage.output_tokens;
  if (result.cumulative_usage.cost.total > 0) r["cost"] = result.cumulative_usage.cost.total;
  if (result.err) r["error"] = result.err->message();
  r["completedAt"] = Rfc3339Seconds(now);
}

}  // namespace ostrel::agent::coder
