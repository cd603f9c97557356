#include "server/config/pg_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "server/config/pg_fixture_test.h"
#include "server/config/store/pg_store.h"
#include "server/config/store/validators.h"

namespace ostrel::config {
namespace {

using ::ostrel::testing::ErrorIs;
using ::ostrel::testing::IsOk;
using ::ostrel::testing::IsOkAndHolds;
using store::ConfigState;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// The keys the migrations define, as they stand after the last one.
struct CatalogueRow {
  const char* key;
  const char* category;
  const char* type;
  const char* default_value;
  const char* env_var;
  const char* rules;  // the validation object
  bool read_only;
  bool required;
  struct {
    const char* key;
    const char* value;
  } depends_on;               // {} for none
  const char* deprecated_msg;  // "" unless deprecated
  const char* display_name;
  int sort_order;
};

const CatalogueRow kCatalogue[] = {
    {"agent.runner", "agent", "enum", "coder", "OSTREL_IO_RUNNER", R"({"enum":["coder","loop"]})", false, false, {}, "", "Runner Type", 300},
    {"agent.coder.enabled", "agent", "bool", "true", "OSTREL_IO_CODER", R"({})", false, false, {}, "", "Coder Enabled", 310},
    {"agent.workspace_dir", "agent", "string", "", "OSTREL_IO_WORKSPACE_DIR", R"({})", false, false, {}, "", "Workspace Directory", 320},
    {"agent.max_turns", "agent", "int", "50", "", R"({"min":1,"max":500})", false, false, {}, "", "Max Turns", 330},
    {"agent.run_timeout", "agent", "duration", "5m", "", R"({})", false, false, {}, "", "Run Timeout", 340},
    {"channel.telegram.enabled", "channels", "bool", "false", "", R"({})", false, false, {}, "", "Telegram Enabled", 100},
    {"channel.telegram.webhook_base_url", "channels", "url", "", "", R"({})", false, false, {}, "", "Webhook Base URL", 101},
    {"channel.telegram.webhook_path_prefix", "channels", "string", "/webhook/telegram/", "", R"({})", false, false, {}, "", "Webhook Path Prefix", 102},
    {"channel.telegram.allowed_updates", "channels", "json", "[\"message\",\"edited_message\",\"callback_query\",\"channel_post\",\"my_chat_member\",\"message_reaction\"]", "", R"({})", false, false, {}, "", "Allowed Update Types", 103},
    {"channel.telegram.parse_mode", "channels", "string", "HTML", "", R"({})", false, false, {}, "", "Default Parse Mode", 104},
    {"channel.telegram.max_connections", "channels", "int", "40", "", R"({})", false, false, {}, "", "Max Webhook Connections", 105},
    {"coder.runner", "coder", "enum", "coder", "OSTREL_IO_RUNNER", R"({"enum":["coder","loop"]})", false, false, {}, "", "Coder Runner", 300},
    {"coder.workspace_dir", "coder", "string", "", "OSTREL_CODER_WORKSPACE", R"({})", false, false, {}, "", "Coder Workspace", 305},
    {"coder.session_dir", "coder", "string", "", "OSTREL_CODER_SESSION_DIR", R"({})", false, false, {}, "", "Coder Session Dir", 306},
    {"coder.exec_timeout_max", "coder", "int", "600", "", R"({"min":1,"max":3600})", false, false, {}, "", "Command Time Limit", 307},
    {"coder.enabled", "coder", "bool", "true", "OSTREL_IO_CODER", R"({})", false, false, {}, "", "Coder Enabled", 310},
    {"compaction.enabled", "compaction", "bool", "true", "OSTREL_IO_COMPACTION", R"({})", false, false, {}, "", "Compaction Enabled", 400},
    {"compaction.reserve_tokens", "compaction", "int", "0", "OSTREL_IO_COMPACTION_RESERVE", R"({"min":0})", false, false, {}, "", "Reserve Tokens", 410},
    {"compaction.keep_turns", "compaction", "int", "0", "OSTREL_IO_COMPACTION_KEEP_TURNS", R"({"min":0})", false, false, {}, "", "Keep Turns", 420},
    {"compaction.context_window", "compaction", "int", "0", "OSTREL_IO_CONTEXT_WINDOW", R"({"min":0})", false, false, {}, "", "Context Window", 430},
    {"compaction.model", "compaction", "string", "", "OSTREL_IO_COMPACTION_MODEL", R"({})", false, false, {}, "", "Compaction Model", 440},
    {"compaction.provider", "compaction", "string", "", "OSTREL_IO_COMPACTION_PROVIDER", R"({})", false, false, {}, "", "Compaction Provider", 450},
    {"db.max_conns", "database", "int", "10", "OSTREL_IO_DB_MAX_CONNS", R"({"min":1,"max":100})", false, false, {}, "", "Max Connections", 800},
    {"db.min_conns", "database", "int", "2", "OSTREL_IO_DB_MIN_CONNS", R"({"min":0,"max":100})", false, false, {}, "", "Min Connections", 810},
    {"delivery.enabled", "delivery", "bool", "true", "OSTREL_IO_DELIVERY_ENABLED", R"({})", false, false, {}, "", "Delivery Enabled", 900},
    {"delivery.max_retries", "delivery", "int", "3", "", R"({"min":0,"max":10})", false, false, {}, "", "Max Retries", 901},
    {"delivery.retry_base_delay_sec", "delivery", "int", "60", "", R"({"min":10})", false, false, {}, "", "Retry Base Delay", 902},
    {"delivery.digest_schedule", "delivery", "string", "0 8 * * *", "", R"({})", false, false, {}, "", "Digest Schedule", 903},
    {"delivery.escalation_timeout_sec", "delivery", "int", "300", "", R"({"min":60,"max":1800})", false, false, {}, "", "Escalation Timeout", 904},
    {"delivery.rate_limit_hour", "delivery", "int", "20", "", R"({"min":0})", false, false, {}, "", "Hourly Rate Limit", 905},
    {"delivery.rate_limit_day", "delivery", "int", "100", "", R"({"min":0})", false, false, {}, "", "Daily Rate Limit", 906},
    {"delivery.batch_threshold", "delivery", "int", "3", "", R"({"min":1})", false, false, {}, "", "Batch Threshold", 907},
    {"presence.active_timeout_sec", "delivery", "int", "300", "", R"({"min":30})", false, false, {}, "", "Active Timeout", 910},
    {"presence.flush_interval_sec", "delivery", "int", "60", "", R"({"min":10})", false, false, {}, "", "Presence Flush Interval", 911},
    {"general.service_name", "general", "string", "ostrel", "", R"({})", true, false, {}, "", "Service Name", 1},
    {"general.service_revision", "general", "string", "", "", R"({})", true, false, {}, "", "Service Revision", 2},
    {"general.environment", "general", "enum", "development", "OSTREL_IO_ENV", R"({"enum":["development","staging","production"]})", false, false, {}, "", "Environment", 3},
    {"env", "general", "enum", "development", "OSTREL_IO_ENV", R"({"enum":["development","staging","production"]})", false, false, {}, "", "Environment", 5},
    {"log.level", "general", "enum", "info", "LOG_LEVEL", R"({"enum":["trace","debug","info","warn","error","fatal"]})", false, false, {}, "", "Log Level", 10},
    {"server.port", "general", "int", "8080", "OSTREL_IO_PORT", R"({"min":1,"max":65535})", true, false, {}, "Use OSTREL_IO_PORT env var instead", "Server Port", 20},
    {"server.read_timeout", "general", "duration", "30s", "OSTREL_IO_READ_TIMEOUT", R"({})", true, false, {}, "Use OSTREL_IO_READ_TIMEOUT env var instead", "Read Timeout", 30},
    {"server.write_timeout", "general", "duration", "30s", "OSTREL_IO_WRITE_TIMEOUT", R"({})", true, false, {}, "Use OSTREL_IO_WRITE_TIMEOUT env var instead", "Write Timeout", 40},
    {"server.idle_timeout", "general", "duration", "120s", "OSTREL_IO_IDLE_TIMEOUT", R"({})", true, false, {}, "Use OSTREL_IO_IDLE_TIMEOUT env var instead", "Idle Timeout", 50},
    {"server.cors_origins", "general", "string", "", "OSTREL_IO_CORS_ORIGINS", R"({})", true, false, {}, "Use http.cors_origins instead", "CORS Origins", 60},
    {"http.cors_origins", "http", "string", "", "OSTREL_IO_CORS_ORIGINS", R"({})", true, false, {}, "", "CORS Origins", 60},
    {"judge.api_key", "judge", "secret", "", "JUDGE_API_KEY", R"({})", false, false, {}, "", "Judge API Key", 500},
    {"judge.provider", "judge", "enum", "anthropic", "JUDGE_PROVIDER", R"({"enum":["anthropic","openai"]})", false, false, {}, "", "Judge Provider", 510},
    {"judge.model", "judge", "string", "", "JUDGE_MODEL", R"({})", false, false, {}, "", "Judge Model", 520},
    {"judge.base_url", "judge", "url", "", "JUDGE_BASE_URL", R"({})", false, false, {}, "", "Judge Base URL", 530},
    {"judge.risk_overrides", "judge", "json", "{}", "JUDGE_RISK_OVERRIDES", R"({})", false, false, {}, "", "Risk Overrides", 540},
    {"llm.provider", "llm", "enum", "anthropic", "", R"({"enum":["anthropic","openai","gemini","ollama"]})", false, false, {}, "", "LLM Provider", 95},
    {"llm.anthropic.api_key", "llm", "secret", "", "ANTHROPIC_API_KEY", R"({})", false, false, {"llm.provider", "anthropic"}, "", "Anthropic API Key", 100},
    {"llm.anthropic.model", "llm", "string", "claude-sonnet-4-20250514", "ANTHROPIC_MODEL", R"({})", false, false, {"llm.provider", "anthropic"}, "", "Anthropic Model", 110},
    {"llm.anthropic.base_url", "llm", "url", "", "ANTHROPIC_BASE_URL", R"({})", false, false, {"llm.provider", "anthropic"}, "", "Anthropic Base URL", 120},
    {"llm.openai.api_key", "llm", "secret", "", "OPENAI_API_KEY", R"({})", false, false, {"llm.provider", "openai"}, "", "OpenAI API Key", 130},
    {"llm.openai.model", "llm", "string", "gpt-4o-mini", "OPENAI_MODEL", R"({})", false, false, {"llm.provider", "openai"}, "", "OpenAI Model", 140},
    {"llm.openai.base_url", "llm", "url", "", "OPENAI_BASE_URL", R"({})", false, false, {"llm.provider", "openai"}, "", "OpenAI Base URL", 150},
    {"llm.gemini.api_key", "llm", "secret", "", "GEMINI_API_KEY", R"({})", false, false, {"llm.provider", "gemini"}, "", "Gemini API Key", 160},
    {"llm.gemini.model", "llm", "string", "gemini-2.0-flash", "GEMINI_MODEL", R"({})", false, false, {"llm.provider", "gemini"}, "", "Gemini Model", 170},
    {"llm.ollama.base_url", "llm", "url", "", "OLLAMA_BASE_URL", R"({})", false, false, {"llm.provider", "ollama"}, "", "Ollama Base URL", 180},
    {"llm.ollama.model", "llm", "string", "llama3.2", "OLLAMA_MODEL", R"({})", false, false, {"llm.provider", "ollama"}, "", "Ollama Model", 190},
    {"llm.ollama.api_key", "llm", "string", "ollama", "OLLAMA_API_KEY", R"({})", false, false, {"llm.provider", "ollama"}, "", "Ollama API Key", 200},
    {"memory.consolidation_model", "memory", "string", "", "CONSOLIDATION_MODEL", R"({})", false, false, {}, "", "Consolidation Model", 600},
    {"memory.embedding_api_key", "memory", "secret", "", "", R"({})", false, false, {}, "", "Embedding API Key", 610},
    {"paths.workspace", "paths", "string", "", "OSTREL_IO_WORKSPACE_DIR", R"({})", false, false, {}, "", "Workspace Path", 900},
    {"paths.sessions", "paths", "string", "", "OSTREL_IO_SESSION_DIR", R"({})", true, false, {}, "", "Sessions Path", 910},
    {"paths.transcripts", "paths", "string", "", "OSTREL_IO_TRANSCRIPT_DIR", R"({})", true, false, {}, "", "Transcripts Path", 920},
    {"persona.audience.default_rate_limit_rpm", "persona", "int", "10", "", R"({"min":1,"max":1000})", false, false, {}, "", "Audience Rate Limit (RPM)", 1000},
    {"persona.audience.default_rate_limit_rph", "persona", "int", "60", "", R"({"min":1,"max":10000})", false, false, {}, "", "Audience Rate Limit (RPH)", 1010},
    {"persona.audience.default_memory_access", "persona", "enum", "none", "", R"({"enum":["none","read_only"]})", false, false, {}, "", "Audience Memory Access", 1020},
    {"persona.audience.persist_memory", "persona", "bool", "false", "", R"({})", false, false, {}, "", "Audience Persist Memory", 1030},
    {"persona.audience.max_response_tokens", "persona", "int", "2000", "", R"({"min":100,"max":16000})", false, false, {}, "", "Audience Max Response Tokens", 1040},
    {"persona.audience.prompt_guard_modifier", "persona", "float", "-0.2", "", R"({"min":-1.0,"max":0.0})", false, false, {}, "", "Audience Prompt Guard Mod", 1050},
    {"persona.operator.escalate_critical_to_owner", "persona", "bool", "true", "", R"({})", false, false, {}, "", "Escalate Critical to Owner", 1060},
    {"persona.resolution.cache_ttl_seconds", "persona", "int", "60", "", R"({"min":5,"max":3600})", false, false, {}, "", "Resolution Cache TTL", 1070},
    {"scheduler.dlq.auto_purge_days", "scheduler", "int", "30", "", R"({})", false, false, {}, "", "", 0},
    {"scheduler.dlq.enabled", "scheduler", "bool", "true", "", R"({})", false, false, {}, "", "", 0},
    {"scheduler.enabled", "scheduler", "bool", "true", "", R"({})", false, false, {}, "", "Scheduler Enabled", 800},
    {"scheduler.max_active_per_user", "scheduler", "int", "100", "", R"({"min":1})", false, false, {}, "", "Max Active Per User", 801},
    {"scheduler.max_creates_per_hour", "scheduler", "int", "20", "", R"({"min":1})", false, false, {}, "", "Max Creates Per Hour", 802},
    {"scheduler.retry.max_attempts", "scheduler", "int", "3", "", R"({"min":0})", false, false, {}, "", "Max Retry Attempts", 803},
    {"scheduler.lane.concurrency", "scheduler", "int", "3", "", R"({"min":1})", false, false, {}, "", "Lane Concurrency", 804},
    {"scheduler.nl.model", "scheduler", "string", "claude-haiku", "", R"({})", false, false, {}, "", "NL Parser Model", 810},
    {"scheduler.nl.max_input_length", "scheduler", "int", "1000", "", R"({"min":100})", false, false, {}, "", "NL Max Input Length", 811},
    {"scheduler.completed.retention", "scheduler", "duration", "2160h", "", R"({})", false, false, {}, "", "Completed Retention", 820},
    {"scheduler.payload.max_size", "scheduler", "int", "65536", "", R"({"min":1024})", false, false, {}, "", "Max Payload Size", 821},
    {"scheduler.min_interval", "scheduler", "duration", "1m", "", R"({})", false, false, {}, "", "Minimum Interval", 822},
    {"search.perplexity.api_key", "search", "secret", "", "PERPLEXITY_API_KEY", R"({})", false, false, {}, "", "Perplexity API Key", 700},
    {"search.perplexity_api_key", "search", "secret", "", "PERPLEXITY_API_KEY", R"({})", false, false, {}, "Use search.perplexity.api_key instead", "Perplexity API Key", 700},
    {"search.brave.api_key", "search", "secret", "", "BRAVE_SEARCH_API_KEY", R"({})", false, false, {}, "", "Brave API Key", 710},
    {"search.brave_api_key", "search", "secret", "", "BRAVE_SEARCH_API_KEY", R"({})", false, false, {}, "Use search.brave.api_key instead", "Brave API Key", 710},
    {"search.google.api_key", "search", "secret", "", "GOOGLE_API_KEY", R"({})", false, false, {}, "", "Google API Key", 720},
    {"search.google_api_key", "search", "secret", "", "GOOGLE_API_KEY", R"({})", false, false, {}, "Use search.google.api_key instead", "Google API Key", 720},
    {"search.google.engine_id", "search", "string", "", "GOOGLE_SEARCH_ENGINE_ID", R"({})", false, false, {}, "", "Google Engine ID", 730},
    {"search.google_engine_id", "search", "string", "", "GOOGLE_SEARCH_ENGINE_ID", R"({})", false, false, {}, "Use search.google.engine_id instead", "Google Search Engine ID", 730},
    {"search.default_engine", "search", "enum", "perplexity", "OSTREL_IO_DEFAULT_ENGINE", R"({"enum":["perplexity","brave","google"]})", false, false, {}, "", "Default Search Engine", 740},
    {"search.default_depth", "search", "enum", "medium", "", R"({"enum":["basic","medium","deep"]})", false, false, {}, "", "Default Search Depth", 741},
    {"search.default_recency", "search", "string", "any", "", R"({})", false, false, {}, "", "Default Recency Filter", 742},
    {"search.max_budget_usd", "search", "float", "10.0", "", R"({"min":0})", false, false, {}, "", "Max Budget (USD)", 743},
    {"search.max_cost_per_call_usd", "search", "float", "1.0", "", R"({"min":0})", false, false, {}, "", "Max Cost Per Call", 744},
    {"search.cache.enabled", "search", "bool", "true", "", R"({})", false, false, {}, "", "Search Cache Enabled", 745},
    {"search.cache.ttl_hours", "search", "int", "24", "", R"({"min":1})", false, false, {}, "", "Cache TTL (hours)", 746},
    {"search.perplexity.rpm", "search", "int", "50", "", R"({"min":0})", false, false, {}, "", "Perplexity RPM", 747},
    {"search.brave.rps", "search", "int", "1", "", R"({"min":0})", false, false, {}, "", "Brave RPS", 748},
    {"search.google.rpd", "search", "int", "100", "", R"({"min":0})", false, false, {}, "", "Google RPD", 749},
    {"search.default_channel", "search", "string", "cli", "OSTREL_IO_DEFAULT_CHANNEL", R"({})", false, false, {}, "", "Default Search Channel", 750},
    {"skills.mode", "skills", "enum", "controlled", "", R"({"enum":["auto-accept","controlled"]})", false, false, {}, "", "Skills Mode", 900},
    {"skills.scan_interval", "skills", "duration", "30s", "", R"({})", false, false, {}, "", "Scan Interval", 910},
    {"skills.dir", "skills", "string", ".skills", "", R"({})", false, false, {}, "", "Skills Directory", 920},
    {"skills.max_total_chars", "skills", "int", "32000", "", R"({"min":1000,"max":200000})", false, false, {}, "", "Max Total Characters", 930},
    {"skills.plugin_always_active", "skills", "enum", "deny", "", R"({"enum":["deny","allow","controlled"]})", false, false, {}, "", "Plugin Always-Active Policy", 940},
    {"workspace.mode", "workspace", "enum", "controlled", "", R"({"enum":["auto-accept","controlled"]})", false, false, {}, "", "Workspace Mode", 800},
    {"workspace.scan_interval", "workspace", "duration", "30s", "", R"({})", false, false, {}, "", "Scan Interval", 810},
    {"workspace.max_total_chars", "workspace", "int", "24000", "", R"({"min":1000,"max":200000})", false, false, {}, "", "Max Total Characters", 820},
};

// Descriptions that carry facts the other columns do not.
const std::pair<const char*, const char*> kDescriptions[] = {
    {"env", "Deployment environment (development, staging, production)"},
    {"general.service_name", "Name of this Ostrel instance"},
    {"general.service_revision", "Build revision (set at compile time)"},
    {"server.cors_origins", "Comma-separated allowed origins (empty = localhost only)"},
    {"http.cors_origins", "Comma-separated allowed origins (empty = localhost only)"},
    {"agent.runner", "Agent runner backend (coder, loop)"},
    {"compaction.reserve_tokens", "Tokens to reserve for new content (0 = auto from model)"},
    {"compaction.keep_turns", "Recent turns to keep verbatim"},
    {"compaction.context_window", "Override model context window (0 = auto)"},
    {"compaction.model", "Model for summarisation (empty = main model)"},
    {"compaction.provider", "Provider for compaction (empty = main provider)"},
    {"judge.provider", "LLM provider for judge (anthropic, openai)"},
    {"judge.risk_overrides", "JSON map of tool risk overrides"},
    {"memory.embedding_api_key", "API key for embedding provider (defaults to OpenAI key)"},
    {"search.default_depth", "Default search depth (basic, medium, deep)"},
    {"search.max_budget_usd", "Monthly search budget limit (0 = unlimited)"},
    {"search.max_cost_per_call_usd", "Maximum cost per single search call"},
    {"search.cache.ttl_hours", "Search cache time-to-live in hours"},
    {"search.perplexity.rpm", "Perplexity requests per minute limit"},
    {"search.brave.rps", "Brave requests per second limit"},
    {"search.google.rpd", "Google requests per day limit"},
    {"channel.telegram.allowed_updates", "Telegram update types to subscribe to (JSON array)"},
    {"channel.telegram.parse_mode", "Default message parse mode (HTML or MarkdownV2)"},
    {"channel.telegram.max_connections", "Max simultaneous HTTPS connections for webhooks (1-100)"},
    {"delivery.retry_base_delay_sec", "Base delay in seconds for exponential backoff"},
    {"delivery.digest_schedule", "Cron expression for digest delivery (user TZ)"},
    {"delivery.escalation_timeout_sec", "Seconds to wait before escalating to next channel"},
    {"delivery.batch_threshold", "Held message count before auto-batching"},
    {"presence.active_timeout_sec", "Seconds of inactivity before active→away"},
    {"presence.flush_interval_sec", "Seconds between PostgreSQL presence flushes"},
    {"scheduler.dlq.auto_purge_days", "Auto-purge DLQ entries older than N days (0 = disabled)"},
    {"scheduler.nl.max_input_length", "Maximum character length for NL schedule input"},
    {"scheduler.payload.max_size", "Maximum payload size in bytes"},
    {"skills.dir", "Directory name for skills (relative)"},
    {"skills.max_total_chars", "Total character budget for all skills"},
    {"skills.plugin_always_active", "Whether plugin skills can be always-active (deny, allow, controlled)"},
    {"workspace.max_total_chars", "Total character budget for all files"},
    {"persona.audience.default_memory_access", "Default memory access for audience (none or read_only)"},
    {"persona.audience.prompt_guard_modifier", "Sensitivity modifier for prompt guard on audience messages"},
    {"persona.resolution.cache_ttl_seconds", "Fallback TTL for persona resolution cache (seconds)"},
};

// An environment for the managers: a table the test fills.
class TestEnv {
 public:
  void Set(const std::string& name, const std::string& value) {
    std::lock_guard lock{mu_};
    vars_[name] = value;
  }
  EnvLookup Lookup() {
    return [this](const std::string& name) -> std::optional<std::string> {
      std::lock_guard lock{mu_};
      auto it = vars_.find(name);
      if (it == vars_.end()) return std::nullopt;
      return it->second;
    };
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> vars_;  // guarded by mu_
};

class PgManagerTest : public ConfigPgTest {
 protected:
  std::unique_ptr<Manager> Open(const Encryptor* enc, NotifierOptions notifier = FastNotifier()) {
    PgManagerOptions options;
    options.manager.getenv = env_.Lookup();
    options.notifier = notifier;
    return NewManager(pool(), enc, log::Default(), options);
  }
  static NotifierOptions FastNotifier() {
    NotifierOptions o;
    o.tick = std::chrono::hours(1);  // reloads come from notifications only
    o.wait_timeout = std::chrono::milliseconds(50);
    o.initial_backoff = std::chrono::milliseconds(10);
    o.max_backoff = std::chrono::milliseconds(40);
    return o;
  }
  // True once `n` sessions of this database have executed LISTEN.
  [[nodiscard]] ::testing::AssertionResult WaitForListeners(int n) {
    const std::string sql =
        "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
        "AND query ILIKE 'LISTEN%config_changed%'";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      Result<std::optional<std::string>> count = db().QueryValue(sql);
      if (count && *count == std::to_string(n)) return ::testing::AssertionSuccess();
      (void)SleepFor(ctx_, std::chrono::milliseconds(10));
    }
    return ::testing::AssertionFailure() << "no " << n << " listener(s) within 10 s";
  }

  TestEnv env_;
};

TEST_F(PgManagerTest, MigratedCatalogueMatches) {
  store::PgStore s(pool());
  Result<std::vector<store::Definition>> defs = s.ListDefinitions(ctx_);
  ASSERT_THAT(defs, IsOk());
  std::map<std::string, store::Definition> by_key;
  for (const store::Definition& d : *defs) by_key[d.key] = d;
  ASSERT_EQ(by_key.size(), std::size(kCatalogue));
  for (const CatalogueRow& want : kCatalogue) {
    SCOPED_TRACE(want.key);
    auto it = by_key.find(want.key);
    ASSERT_NE(it, by_key.end());
    const store::Definition& got = it->second;
    EXPECT_EQ(got.category, want.category);
    EXPECT_EQ(got.value_type, want.type);
    EXPECT_EQ(got.default_value, std::optional<std::string>(want.default_value));
    EXPECT_EQ(got.env_var, want.env_var);
    EXPECT_EQ(nlohmann::json(got.validation), nlohmann::json::parse(want.rules));
    EXPECT_EQ(got.read_only, want.read_only);
    EXPECT_EQ(got.required, want.required);
    if (want.depends_on.key == nullptr) {
      EXPECT_FALSE(got.depends_on);
    } else {
      ASSERT_TRUE(got.depends_on);
      EXPECT_EQ(got.depends_on->key, want.depends_on.key);
      EXPECT_THAT(got.depends_on->values, ElementsAre(want.depends_on.value));
    }
    EXPECT_EQ(got.deprecated, std::string_view(want.deprecated_msg) != "");
    EXPECT_EQ(got.deprecated_msg, want.deprecated_msg);
    EXPECT_EQ(got.sensitive, std::string_view(want.type) == "secret");
    EXPECT_EQ(got.display_name, want.display_name);
    EXPECT_EQ(got.sort_order, want.sort_order);
    // Every seeded default passes its own checks (empty values are not checked).
    if (*want.default_value != '\0') {
      EXPECT_THAT(store::ValidateValue(want.default_value, got), IsOk());
    }
  }
  for (const auto& [key, description] : kDescriptions) {
    SCOPED_TRACE(key);
    EXPECT_EQ(by_key[key].description, description);
  }
}

TEST_F(PgManagerTest, FreshDatabaseResolvesDefaults) {
  auto m = Open(nullptr);
  ASSERT_THAT(m->Load(ctx_), IsOk());
  HealthSummary h = m->Health();
  EXPECT_EQ(h.status, "ok");
  EXPECT_EQ(h.total_keys, 114);
  EXPECT_EQ(h.configured, 114);
  EXPECT_EQ(h.from_default, 106);
  EXPECT_EQ(h.from_db, 0);
  EXPECT_EQ(h.from_env, 0);
  EXPECT_EQ(h.missing, 0);
  EXPECT_EQ(h.invalid, 0);
  EXPECT_FALSE(h.stale_cache);

  std::set<std::string> dep_missing;
  for (const auto& [key, rv] : m->GetSnapshot()->values) {
    if (rv.state == ConfigState::kDepMissing) dep_missing.insert(key);
  }
  EXPECT_THAT(dep_missing,
              ElementsAre("llm.gemini.api_key", "llm.gemini.model", "llm.ollama.api_key",
                          "llm.ollama.base_url", "llm.ollama.model", "llm.openai.api_key",
                          "llm.openai.base_url", "llm.openai.model"));
  // They keep their values.
  EXPECT_EQ(m->GetString("llm.ollama.api_key"), "ollama");
  EXPECT_EQ(m->Get("channel.telegram.webhook_base_url")->state, ConfigState::kDefault);
  EXPECT_TRUE(m->Validate(ctx_).size() == 8);
}

TEST_F(PgManagerTest, EnvironmentWinsWhileNotEmpty) {
  auto m = Open(nullptr);
  ASSERT_THAT(m->Load(ctx_), IsOk());
  ASSERT_THAT(m->Set(ctx_, "log.level", "debug", "u", ""), IsOk());
  env_.Set("OSTREL_IO_ENV", "production");  // feeds two keys
  env_.Set("LOG_LEVEL", "warn");
  ASSERT_THAT(m->Reload(ctx_), IsOk());
  EXPECT_EQ(m->Get("log.level")->state, ConfigState::kEnv);
  EXPECT_EQ(m->GetString("log.level"), "warn");
  EXPECT_EQ(m->Get("log.level")->version, 1);
  EXPECT_EQ(m->GetString("env"), "production");
  EXPECT_EQ(m->GetString("general.environment"), "production");
  EXPECT_EQ(m->Health().from_env, 3);

  env_.Set("LOG_LEVEL", "");
  ASSERT_THAT(m->Reload(ctx_), IsOk());
  EXPECT_EQ(m->Get("log.level")->state, ConfigState::kDB);
  EXPECT_EQ(m->GetString("log.level"), "debug");

  env_.Set("LOG_LEVEL", "warning");  // not one of the allowed levels
  ASSERT_THAT(m->Reload(ctx_), IsOk());
  EXPECT_EQ(m->Get("log.level")->state, ConfigState::kInvalid);
  EXPECT_EQ(m->Health().status, "unhealthy");
}

TEST_F(PgManagerTest, SetCoercesEncryptsRecordsAndNotifiesOncePerWrite) {
  Result<Encryptor> enc = Encryptor::FromKey(std::string(32, 'k'));
  ASSERT_THAT(enc, IsOk());
  auto m = Open(&*enc);
  ASSERT_THAT(m->Load(ctx_), IsOk());
  ChangeListener listener(*this);

  ASSERT_THAT(m->Set(ctx_, "compaction.enabled", "TRUE", "alice", "tidy"), IsOk());
  ASSERT_THAT(m->Set(ctx_, "agent.max_turns", "+42", "alice", ""), IsOk());
  ASSERT_THAT(m->Set(ctx_, "llm.anthropic.api_key", "sk-ant-123", "alice", ""), IsOk());
  EXPECT_FALSE(m->Set(ctx_, "agent.max_turns", "0", "alice", ""));  // invalid: nothing written
  EXPECT_THAT(listener.Collect(),
              ElementsAre("compaction.enabled", "agent.max_turns", "llm.anthropic.api_key"));

  store::PgStore s(pool());
  EXPECT_EQ((*s.GetValue(ctx_, "compaction.enabled"))->value, "true");
  EXPECT_EQ((*s.GetValue(ctx_, "agent.max_turns"))->value, "42");
  const std::string sealed = (*s.GetValue(ctx_, "llm.anthropic.api_key"))->value;
  EXPECT_THAT(sealed, StartsWith("enc:v1:"));
  EXPECT_THAT(enc->Decrypt(sealed), IsOkAndHolds("sk-ant-123"));
  EXPECT_EQ(m->GetSecret("llm.anthropic.api_key"), "sk-ant-123");
  EXPECT_EQ(m->GetInt("agent.max_turns"), 42);
  EXPECT_EQ(m->Health().from_db, 3);

  Result<std::vector<store::ChangeRecord>> h = m->History(ctx_, "compaction.enabled", 0);
  ASSERT_THAT(h, IsOk());
  ASSERT_EQ(h->size(), 1u);
  EXPECT_EQ((*h)[0].new_value, "true");
  EXPECT_EQ((*h)[0].changed_by, "alice");
  EXPECT_EQ((*h)[0].reason, "tidy");
  Result<std::vector<store::ChangeRecord>> secret = m->History(ctx_, "llm.anthropic.api_key", 0);
  ASSERT_THAT(secret, IsOk());
  EXPECT_EQ((*secret)[0].new_value, "[REDACTED]");

  ASSERT_THAT(m->Set(ctx_, "agent.max_turns", "60", "bob", ""), IsOk());
  ASSERT_THAT(m->Rollback(ctx_, "agent.max_turns", 1, "bob"), IsOk());
  EXPECT_EQ(m->GetInt("agent.max_turns"), 42);
  EXPECT_EQ((*m->History(ctx_, "agent.max_turns", 1))[0].reason, "rollback to version 1");
}

TEST_F(PgManagerTest, ReadOnlyAndUnknownKeysAreRefused) {
  Result<Encryptor> enc = Encryptor::FromKey(std::string(32, 'k'));
  ASSERT_THAT(enc, IsOk());
  auto m = Open(&*enc);
  ASSERT_THAT(m->Load(ctx_), IsOk());
  for (const char* key : {"general.service_name", "paths.sessions", "http.cors_origins",
                          "server.port", "server.read_timeout"}) {
    SCOPED_TRACE(key);
    EXPECT_THAT(m->Set(ctx_, key, "1", "u", ""), ErrorIs(store::kErrReadOnly));
  }
  EXPECT_THAT(m->Set(ctx_, "no.such.key", "1", "u", ""), ErrorIs(store::kErrUnknownKey));
  EXPECT_THAT(db().QueryValue("SELECT count(*) FROM config_values"),
              IsOkAndHolds(::testing::Optional(std::string("0"))));

  // The Telegram base address can be withdrawn: the empty value clears it.
  ASSERT_THAT(m->Set(ctx_, "channel.telegram.webhook_base_url", "https://bot.example.com", "u", ""), IsOk());
  ASSERT_THAT(m->Set(ctx_, "channel.telegram.webhook_base_url", "", "u", ""), IsOk());
  EXPECT_EQ(m->GetString("channel.telegram.webhook_base_url"), "");

  EXPECT_THAT(m->Set(ctx_, "paths.workspace", "/srv/ws", "u", ""), IsOk());
  EXPECT_THAT(m->Set(ctx_, "db.max_conns", "20", "u", ""), IsOk());
  EXPECT_THAT(m->Set(ctx_, "channel.telegram.max_connections", "500", "u", ""), IsOk());
}

TEST_F(PgManagerTest, ChangeFromAnotherConnectionReachesASecondManager) {
  auto writer = Open(nullptr);
  auto reader = Open(nullptr);
  ASSERT_THAT(writer->Load(ctx_), IsOk());
  ASSERT_THAT(reader->Load(ctx_), IsOk());
  ASSERT_TRUE(WaitForListeners(2));

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> calls;  // guarded by mu
  reader->OnChange("agent.", [&](const std::string& key, const std::string& value) {
    std::lock_guard lock{mu};
    calls.push_back(key + "=" + value);
    cv.notify_all();
  });
  ASSERT_THAT(writer->Set(ctx_, "agent.max_turns", "77", "other", ""), IsOk());
  {
    std::unique_lock lock{mu};
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return !calls.empty(); }));
  }
  EXPECT_EQ(reader->GetInt("agent.max_turns"), 77);
  // Later reloads find nothing new.
  ASSERT_THAT(reader->Reload(ctx_), IsOk());
  std::lock_guard lock{mu};
  EXPECT_THAT(calls, ElementsAre("agent.max_turns=77"));
}

// Counts the runs of a notifier's action and lets a test wait for a total.
class ActionCounter {
 public:
  std::function<void()> Action() {
    return [this] {
      std::lock_guard lock{mu_};
      ++runs_;
      cv_.notify_all();
    };
  }
  [[nodiscard]] ::testing::AssertionResult WaitFor(int n) {
    std::unique_lock lock{mu_};
    if (cv_.wait_for(lock, std::chrono::seconds(10), [&] { return runs_ >= n; }))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "only " << runs_ << " of " << n << " runs";
  }
  int runs() {
    std::lock_guard lock{mu_};
    return runs_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int runs_ = 0;  // guarded by mu_
};

TEST_F(PgManagerTest, NotifierRunsOncePerNotification) {
  ActionCounter counter;
  auto notifier = StartNotifier(ctx_, pool(), counter.Action(), log::Default(), FastNotifier());
  ASSERT_TRUE(WaitForListeners(1));
  store::PgStore s(pool());
  for (int i = 1; i <= 10; ++i)
    ASSERT_THAT(s.SetValue(ctx_, "agent.max_turns", std::to_string(i), "u", ""), IsOk());
  ASSERT_TRUE(counter.WaitFor(10));
  // A marker after the ten: once it is seen, no further run may follow.
  ASSERT_THAT(db().Exec("NOTIFY config_changed, 'marker'"), IsOk());
  ASSERT_TRUE(counter.WaitFor(11));
  EXPECT_EQ(counter.runs(), 11);
}

TEST_F(PgManagerTest, NotifierTicksWithoutNotifications) {
  ActionCounter counter;
  NotifierOptions options = FastNotifier();
  options.tick = std::chrono::milliseconds(30);
  options.wait_timeout = std::chrono::milliseconds(10);
  auto notifier = StartNotifier(ctx_, pool(), counter.Action(), log::Default(), options);
  EXPECT_TRUE(counter.WaitFor(3));
}

TEST_F(PgManagerTest, StoppingDuringAWaitGivesTheConnectionBack) {
  ActionCounter counter;
  NotifierOptions options = FastNotifier();
  options.wait_timeout = std::chrono::hours(1);
  auto notifier = StartNotifier(ctx_, pool(), counter.Action(), log::Default(), options);
  ASSERT_TRUE(WaitForListeners(1));
  EXPECT_EQ(pool().Stats().listener_conns, 1);
  const auto started = std::chrono::steady_clock::now();
  notifier.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_EQ(pool().Stats().listener_conns, 0);
  EXPECT_EQ(counter.runs(), 0);
}

// Keeps the backoffs of the listen loop's records about a lost connection
// (the first loss's warning and the failed attempts after it), and forwards
// nothing.
class RecordingSink final : public log::Sink {
 public:
  void Write(log::Level level, std::string_view message, const log::Fields& fields) override {
    if (message != "LISTEN connection lost, reconnecting" && message != "LISTEN reconnection failed") return;
    std::lock_guard lock{mu_};
    if (level == log::Level::kWarn) ++warnings_;
    for (const log::Field& f : fields) {
      if (f.key == "backoff") backoffs_.push_back(std::get<std::string>(f.value));
    }
    cv_.notify_all();
  }
  int warnings() {
    std::lock_guard lock{mu_};
    return warnings_;
  }
  std::vector<std::string> WaitForBackoffs(size_t n) {
    std::unique_lock lock{mu_};
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return backoffs_.size() >= n; });
    return {backoffs_.begin(), backoffs_.begin() + static_cast<long>(std::min(n, backoffs_.size()))};
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> backoffs_;  // guarded by mu_
  int warnings_ = 0;                   // guarded by mu_
};

TEST_F(PgManagerTest, NotifierBacksOffWhileTheDatabaseIsGoneAndWarnsOnce) {
  auto sink = std::make_shared<RecordingSink>();
  log::SetSink(sink);
  const log::Level level = log::MinLevel();
  log::SetMinLevel(log::Level::kDebug);
  ActionCounter counter;
  pool().Close();  // every acquisition now fails
  auto notifier = StartNotifier(ctx_, pool(), counter.Action(), log::Default(), FastNotifier());
  EXPECT_THAT(sink->WaitForBackoffs(5), ElementsAre("10ms", "20ms", "40ms", "40ms", "40ms"));
  notifier.reset();
  log::SetMinLevel(level);
  EXPECT_EQ(sink->warnings(), 1) << "one outage, one warning";
  EXPECT_EQ(counter.runs(), 0);
}

}  // namespace
}  // namespace ostrel::config
