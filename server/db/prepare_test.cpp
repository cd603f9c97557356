/*
 * Runs database preparation against a real PostgreSQL server and checks both its reports and the
 * schema it leaves. The PrepareTest fixture opens a pool per test for the code under test, while
 * db() from the base fixture is used to change and inspect the database from the side. The first
 * tests walk through the schema states (empty, behind, with a gap, ahead) and through failing
 * migrations. The later ones prepare the database, then compare the seeded configuration keys,
 * triggers, notifications, constraints and down files with what is written here.
 */
#include "server/db/prepare.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <pqxx/pqxx>
#include <set>
#include <string>
#include <vector>

#include "lib/runtime/context.h"
#include "server/db/errors.h"
#include "server/db/migrate.h"
#include "server/db/pool.h"
#include "testing/matchers.h"
#include "testing/pg.h"

namespace ostrel::db {
namespace {

using ::ostrel::testing::IsOk;
using ::ostrel::testing::IsOkAndHolds;
using namespace std::chrono_literals;

// The configuration keys as the migrations leave them.
struct CatalogueRow {
  // The catalogue test looks the database row up by this text, so each key may appear once in the
  // table below.
  const char* key;
  // The 17 distinct values are counted against the database at the end of the catalogue test.
  const char* category;
  // "secret" carries a second expectation: the row's sensitive column must be true for that type
  // and false for the others.
  const char* value_type;
  // Text in the database whatever the value type, for example "50" for an int. An empty string
  // expects an empty column, not NULL.
  const char* default_value;
  // Empty when no variable sets the key. Two keys may share one: agent.runner and coder.runner
  // both name OSTREL_IO_RUNNER.
  const char* env_var;
  // Compared after parsing, so spacing and the order of members do not matter; the numbers and the
  // order inside an "enum" list do.
  const char* validation;  // JSON
  // True for keys such as server.port, whose messages point to an environment variable instead.
  bool read_only;
  // False for each row of the table at present.
  bool required;
  // The deprecated flag has no field of its own: the test expects it to be true exactly when this
  // text is not empty.
  const char* deprecated_msg;  // empty: not deprecated
  // The JSON word null, an empty object, or an object with "key" and "values". The first two are
  // different JSON values, so a row seeded with {} does not match null.
  const char* depends_on;      // JSON
  // May be empty, as in the two scheduler.dlq rows.
  const char* display_name;
  // Need not be unique: agent.runner and coder.runner both have 300.
  int sort_order;
};

// A migration that adds, removes or changes a configuration key needs the same change here, and a
// new total in the catalogue test.
const CatalogueRow kCatalogue[] = {
    {"agent.runner", "agent", "enum", "coder", "OSTREL_IO_RUNNER", R"({"enum": ["coder", "loop"]})", false, false, "", R"(null)", "Runner Type", 300},
    {"agent.coder.enabled", "agent", "bool", "true", "OSTREL_IO_CODER", R"({})", false, false, "", R"(null)", "Coder Enabled", 310},
    {"agent.workspace_dir", "agent", "string", "", "OSTREL_IO_WORKSPACE_DIR", R"({})", false, false, "", R"(null)", "Workspace Directory", 320},
    {"agent.max_turns", "agent", "int", "50", "", R"({"min": 1, "max": 500})", false, false, "", R"(null)", "Max Turns", 330},
    {"agent.run_timeout", "agent", "duration", "5m", "", R"({})", false, false, "", R"(null)", "Run Timeout", 340},
    {"channel.telegram.enabled", "channels", "bool", "false", "", R"({})", false, false, "", R"(null)", "Telegram Enabled", 100},
    {"channel.telegram.webhook_base_url", "channels", "url", "", "", R"({})", false, false, "", R"(null)", "Webhook Base URL", 101},
    {"channel.telegram.webhook_path_prefix", "channels", "string", "/webhook/telegram/", "", R"({})", false, false, "", R"(null)", "Webhook Path Prefix", 102},
    {"channel.telegram.allowed_updates", "channels", "json", "[\"message\",\"edited_message\",\"callback_query\",\"channel_post\",\"my_chat_member\",\"message_reaction\"]", "", R"({})", false, false, "", R"(null)", "Allowed Update Types", 103},
    {"channel.telegram.parse_mode", "channels", "string", "HTML", "", R"({})", false, false, "", R"(null)", "Default Parse Mode", 104},
    {"channel.telegram.max_connections", "channels", "int", "40", "", R"({})", false, false, "", R"(null)", "Max Webhook Connections", 105},
    {"coder.runner", "coder", "enum", "coder", "OSTREL_IO_RUNNER", R"({"enum": ["coder", "loop"]})", false, false, "", R"(null)", "Coder Runner", 300},
    {"coder.workspace_dir", "coder", "string", "", "OSTREL_CODER_WORKSPACE", R"({})", false, false, "", R"(null)", "Coder Workspace", 305},
    {"coder.session_dir", "coder", "string", "", "OSTREL_CODER_SESSION_DIR", R"({})", false, false, "", R"(null)", "Coder Session Dir", 306},
    {"coder.exec_timeout_max", "coder", "int", "600", "", R"({"min": 1, "max": 3600})", false, false, "", R"(null)", "Command Time Limit", 307},
    {"coder.enabled", "coder", "bool", "true", "OSTREL_IO_CODER", R"({})", false, false, "", R"(null)", "Coder Enabled", 310},
    {"compaction.enabled", "compaction", "bool", "true", "OSTREL_IO_COMPACTION", R"({})", false, false, "", R"(null)", "Compaction Enabled", 400},
    {"compaction.reserve_tokens", "compaction", "int", "0", "OSTREL_IO_COMPACTION_RESERVE", R"({"min": 0})", false, false, "", R"(null)", "Reserve Tokens", 410},
    {"compaction.keep_turns", "compaction", "int", "0", "OSTREL_IO_COMPACTION_KEEP_TURNS", R"({"min": 0})", false, false, "", R"(null)", "Keep Turns", 420},
    {"compaction.context_window", "compaction", "int", "0", "OSTREL_IO_CONTEXT_WINDOW", R"({"min": 0})", false, false, "", R"(null)", "Context Window", 430},
    {"compaction.model", "compaction", "string", "", "OSTREL_IO_COMPACTION_MODEL", R"({})", false, false, "", R"(null)", "Compaction Model", 440},
    {"compaction.provider", "compaction", "string", "", "OSTREL_IO_COMPACTION_PROVIDER", R"({})", false, false, "", R"(null)", "Compaction Provider", 450},
    {"db.max_conns", "database", "int", "10", "OSTREL_IO_DB_MAX_CONNS", R"({"min": 1, "max": 100})", false, false, "", R"(null)", "Max Connections", 800},
    {"db.min_conns", "database", "int", "2", "OSTREL_IO_DB_MIN_CONNS", R"({"min": 0, "max": 100})", false, false, "", R"(null)", "Min Connections", 810},
    {"delivery.enabled", "delivery", "bool", "true", "OSTREL_IO_DELIVERY_ENABLED", R"({})", false, false, "", R"(null)", "Delivery Enabled", 900},
    {"delivery.max_retries", "delivery", "int", "3", "", R"({"min": 0, "max": 10})", false, false, "", R"(null)", "Max Retries", 901},
    {"delivery.retry_base_delay_sec", "delivery", "int", "60", "", R"({"min": 10})", false, false, "", R"(null)", "Retry Base Delay", 902},
    {"delivery.digest_schedule", "delivery", "string", "0 8 * * *", "", R"({})", false, false, "", R"(null)", "Digest Schedule", 903},
    {"delivery.escalation_timeout_sec", "delivery", "int", "300", "", R"({"min": 60, "max": 1800})", false, false, "", R"(null)", "Escalation Timeout", 904},
    {"delivery.rate_limit_hour", "delivery", "int", "20", "", R"({"min": 0})", false, false, "", R"(null)", "Hourly Rate Limit", 905},
    {"delivery.rate_limit_day", "delivery", "int", "100", "", R"({"min": 0})", false, false, "", R"(null)", "Daily Rate Limit", 906},
    {"delivery.batch_threshold", "delivery", "int", "3", "", R"({"min": 1})", false, false, "", R"(null)", "Batch Threshold", 907},
    {"presence.active_timeout_sec", "delivery", "int", "300", "", R"({"min": 30})", false, false, "", R"(null)", "Active Timeout", 910},
    {"presence.flush_interval_sec", "delivery", "int", "60", "", R"({"min": 10})", false, false, "", R"(null)", "Presence Flush Interval", 911},
    {"general.service_name", "general", "string", "ostrel", "", R"({})", true, false, "", R"(null)", "Service Name", 1},
    {"general.service_revision", "general", "string", "", "", R"({})", true, false, "", R"(null)", "Service Revision", 2},
    {"general.environment", "general", "enum", "development", "OSTREL_IO_ENV", R"({"enum": ["development", "staging", "production"]})", false, false, "", R"(null)", "Environment", 3},
    {"env", "general", "enum", "development", "OSTREL_IO_ENV", R"({"enum": ["development", "staging", "production"]})", false, false, "", R"(null)", "Environment", 5},
    {"log.level", "general", "enum", "info", "LOG_LEVEL", R"({"enum": ["trace", "debug", "info", "warn", "error", "fatal"]})", false, false, "", R"(null)", "Log Level", 10},
    {"server.port", "general", "int", "8080", "OSTREL_IO_PORT", R"({"min": 1, "max": 65535})", true, false, "Use OSTREL_IO_PORT env var instead", R"(null)", "Server Port", 20},
    {"server.read_timeout", "general", "duration", "30s", "OSTREL_IO_READ_TIMEOUT", R"({})", true, false, "Use OSTREL_IO_READ_TIMEOUT env var instead", R"(null)", "Read Timeout", 30},
    {"server.write_timeout", "general", "duration", "30s", "OSTREL_IO_WRITE_TIMEOUT", R"({})", true, false, "Use OSTREL_IO_WRITE_TIMEOUT env var instead", R"(null)", "Write Timeout", 40},
    {"server.idle_timeout", "general", "duration", "120s", "OSTREL_IO_IDLE_TIMEOUT", R"({})", true, false, "Use OSTREL_IO_IDLE_TIMEOUT env var instead", R"(null)", "Idle Timeout", 50},
    {"server.cors_origins", "general", "string", "", "OSTREL_IO_CORS_ORIGINS", R"({})", true, false, "Use http.cors_origins instead", R"(null)", "CORS Origins", 60},
    {"http.cors_origins", "http", "string", "", "OSTREL_IO_CORS_ORIGINS", R"({})", true, false, "", R"(null)", "CORS Origins", 60},
    {"judge.api_key", "judge", "secret", "", "JUDGE_API_KEY", R"({})", false, false, "", R"(null)", "Judge API Key", 500},
    {"judge.provider", "judge", "enum", "anthropic", "JUDGE_PROVIDER", R"({"enum": ["anthropic", "openai"]})", false, false, "", R"(null)", "Judge Provider", 510},
    {"judge.model", "judge", "string", "", "JUDGE_MODEL", R"({})", false, false, "", R"(null)", "Judge Model", 520},
    {"judge.base_url", "judge", "url", "", "JUDGE_BASE_URL", R"({})", false, false, "", R"(null)", "Judge Base URL", 530},
    {"judge.risk_overrides", "judge", "json", "{}", "JUDGE_RISK_OVERRIDES", R"({})", false, false, "", R"(null)", "Risk Overrides", 540},
    {"llm.provider", "llm", "enum", "anthropic", "", R"({"enum": ["anthropic", "openai", "gemini", "ollama"]})", false, false, "", R"(null)", "LLM Provider", 95},
    {"llm.anthropic.api_key", "llm", "secret", "", "ANTHROPIC_API_KEY", R"({})", false, false, "", R"({"key": "llm.provider", "values": ["anthropic"]})", "Anthropic API Key", 100},
    {"llm.anthropic.model", "llm", "string", "claude-sonnet-4-20250514", "ANTHROPIC_MODEL", R"({})", false, false, "", R"({"key": "llm.provider", "values": ["anthropic"]})", "Anthropic Model", 110},
    {"llm.anthropic.base_url", "llm", "url", "", "ANTHROPIC_BASE_URL", R"({})", false, false, "", R"({"key": "llm.provider", "values": ["anthropic"]})", "Anthropic Base URL", 120},
    {"llm.openai.api_key", "llm", "secret", "", "OPENAI_API_KEY", R"({})", false, false, "", R"({"key": "llm.provider", "values": ["openai"]})", "OpenAI API Key", 130},
    {"llm.openai.model", "llm", "string", "gpt-4o-mini", "OPENAI_MODEL", R"({})", false, false, "", R"({"key": "llm.provider", "values": ["openai"]})", "OpenAI Model", 140},
    {"llm.openai.base_url", "llm", "url", "", "OPENAI_BASE_URL", R"({})", false, false, "", R"({"key": "llm.provider", "values": ["openai"]})", "OpenAI Base URL", 150},
    {"llm.gemini.api_key", "llm", "secret", "", "GEMINI_API_KEY", R"({})", false, false, "", R"({"key": "llm.provider", "values": ["gemini"]})", "Gemini API Key", 160},
    {"llm.gemini.model", "llm", "string", "gemini-2.0-flash", "GEMINI_MODEL", R"({})", false, false, "", R"({"key": "llm.provider", "values": ["gemini"]})", "Gemini Model", 170},
    {"llm.ollama.base_url", "llm", "url", "", "OLLAMA_BASE_URL", R"({})", false, false, "", R"({"key": "llm.provider", "values": ["ollama"]})", "Ollama Base URL", 180},
    {"llm.ollama.model", "llm", "string", "llama3.2", "OLLAMA_MODEL", R"({})", false, false, "", R"({"key": "llm.provider", "values": ["ollama"]})", "Ollama Model", 190},
    {"llm.ollama.api_key", "llm", "string", "ollama", "OLLAMA_API_KEY", R"({})", false, false, "", R"({"key": "llm.provider", "values": ["ollama"]})", "Ollama API Key", 200},
    {"memory.consolidation_model", "memory", "string", "", "CONSOLIDATION_MODEL", R"({})", false, false, "", R"(null)", "Consolidation Model", 600},
    {"memory.embedding_api_key", "memory", "secret", "", "", R"({})", false, false, "", R"(null)", "Embedding API Key", 610},
    {"paths.workspace", "paths", "string", "", "OSTREL_IO_WORKSPACE_DIR", R"({})", false, false, "", R"(null)", "Workspace Path", 900},
    {"paths.sessions", "paths", "string", "", "OSTREL_IO_SESSION_DIR", R"({})", true, false, "", R"(null)", "Sessions Path", 910},
    {"paths.transcripts", "paths", "string", "", "OSTREL_IO_TRANSCRIPT_DIR", R"({})", true, false, "", R"(null)", "Transcripts Path", 920},
    {"persona.audience.default_rate_limit_rpm", "persona", "int", "10", "", R"({"min": 1, "max": 1000})", false, false, "", R"({})", "Audience Rate Limit (RPM)", 1000},
    {"persona.audience.default_rate_limit_rph", "persona", "int", "60", "", R"({"min": 1, "max": 10000})", false, false, "", R"({})", "Audience Rate Limit (RPH)", 1010},
    {"persona.audience.default_memory_access", "persona", "enum", "none", "", R"({"enum": ["none", "read_only"]})", false, false, "", R"({})", "Audience Memory Access", 1020},
    {"persona.audience.persist_memory", "persona", "bool", "false", "", R"({})", false, false, "", R"({})", "Audience Persist Memory", 1030},
    {"persona.audience.max_response_tokens", "persona", "int", "2000", "", R"({"min": 100, "max": 16000})", false, false, "", R"({})", "Audience Max Response Tokens", 1040},
    {"persona.audience.prompt_guard_modifier", "persona", "float", "-0.2", "", R"({"min": -1.0, "max": 0.0})", false, false, "", R"({})", "Audience Prompt Guard Mod", 1050},
    {"persona.operator.escalate_critical_to_owner", "persona", "bool", "true", "", R"({})", false, false, "", R"({})", "Escalate Critical to Owner", 1060},
    {"persona.resolution.cache_ttl_seconds", "persona", "int", "60", "", R"({"min": 5, "max": 3600})", false, false, "", R"({})", "Resolution Cache TTL", 1070},
    {"scheduler.dlq.auto_purge_days", "scheduler", "int", "30", "", R"({})", false, false, "", R"(null)", "", 0},
    {"scheduler.dlq.enabled", "scheduler", "bool", "true", "", R"({})", false, false, "", R"(null)", "", 0},
    {"scheduler.enabled", "scheduler", "bool", "true", "", R"({})", false, false, "", R"(null)", "Scheduler Enabled", 800},
    {"scheduler.max_active_per_user", "scheduler", "int", "100", "", R"({"min": 1})", false, false, "", R"(null)", "Max Active Per User", 801},
    {"scheduler.max_creates_per_hour", "scheduler", "int", "20", "", R"({"min": 1})", false, false, "", R"(null)", "Max Creates Per Hour", 802},
    {"scheduler.retry.max_attempts", "scheduler", "int", "3", "", R"({"min": 0})", false, false, "", R"(null)", "Max Retry Attempts", 803},
    {"scheduler.lane.concurrency", "scheduler", "int", "3", "", R"({"min": 1})", false, false, "", R"(null)", "Lane Concurrency", 804},
    {"scheduler.nl.model", "scheduler", "string", "claude-haiku", "", R"({})", false, false, "", R"(null)", "NL Parser Model", 810},
    {"scheduler.nl.max_input_length", "scheduler", "int", "1000", "", R"({"min": 100})", false, false, "", R"(null)", "NL Max Input Length", 811},
    {"scheduler.completed.retention", "scheduler", "duration", "2160h", "", R"({})", false, false, "", R"(null)", "Completed Retention", 820},
    {"scheduler.payload.max_size", "scheduler", "int", "65536", "", R"({"min": 1024})", false, false, "", R"(null)", "Max Payload Size", 821},
    {"scheduler.min_interval", "scheduler", "duration", "1m", "", R"({})", false, false, "", R"(null)", "Minimum Interval", 822},
    {"search.perplexity.api_key", "search", "secret", "", "PERPLEXITY_API_KEY", R"({})", false, false, "", R"(null)", "Perplexity API Key", 700},
    {"search.perplexity_api_key", "search", "secret", "", "PERPLEXITY_API_KEY", R"({})", false, false, "Use search.perplexity.api_key instead", R"(null)", "Perplexity API Key", 700},
    {"search.brave.api_key", "search", "secret", "", "BRAVE_SEARCH_API_KEY", R"({})", false, false, "", R"(null)", "Brave API Key", 710},
    {"search.brave_api_key", "search", "secret", "", "BRAVE_SEARCH_API_KEY", R"({})", false, false, "Use search.brave.api_key instead", R"(null)", "Brave API Key", 710},
    {"search.google.api_key", "search", "secret", "", "GOOGLE_API_KEY", R"({})", false, false, "", R"(null)", "Google API Key", 720},
    {"search.google_api_key", "search", "secret", "", "GOOGLE_API_KEY", R"({})", false, false, "Use search.google.api_key instead", R"(null)", "Google API Key", 720},
    {"search.google.engine_id", "search", "string", "", "GOOGLE_SEARCH_ENGINE_ID", R"({})", false, false, "", R"(null)", "Google Engine ID", 730},
    {"search.google_engine_id", "search", "string", "", "GOOGLE_SEARCH_ENGINE_ID", R"({})", false, false, "Use search.google.engine_id instead", R"(null)", "Google Search Engine ID", 730},
    {"search.default_engine", "search", "enum", "perplexity", "OSTREL_IO_DEFAULT_ENGINE", R"({"enum": ["perplexity", "brave", "google"]})", false, false, "", R"(null)", "Default Search Engine", 740},
    {"search.default_depth", "search", "enum", "medium", "", R"({"enum": ["basic", "medium", "deep"]})", false, false, "", R"(null)", "Default Search Depth", 741},
    {"search.default_recency", "search", "string", "any", "", R"({})", false, false, "", R"(null)", "Default Recency Filter", 742},
    {"search.max_budget_usd", "search", "float", "10.0", "", R"({"min": 0})", false, false, "", R"(null)", "Max Budget (USD)", 743},
    {"search.max_cost_per_call_usd", "search", "float", "1.0", "", R"({"min": 0})", false, false, "", R"(null)", "Max Cost Per Call", 744},
    {"search.cache.enabled", "search", "bool", "true", "", R"({})", false, false, "", R"(null)", "Search Cache Enabled", 745},
    {"search.cache.ttl_hours", "search", "int", "24", "", R"({"min": 1})", false, false, "", R"(null)", "Cache TTL (hours)", 746},
    {"search.perplexity.rpm", "search", "int", "50", "", R"({"min": 0})", false, false, "", R"(null)", "Perplexity RPM", 747},
    {"search.brave.rps", "search", "int", "1", "", R"({"min": 0})", false, false, "", R"(null)", "Brave RPS", 748},
    {"search.google.rpd", "search", "int", "100", "", R"({"min": 0})", false, false, "", R"(null)", "Google RPD", 749},
    {"search.default_channel", "search", "string", "cli", "OSTREL_IO_DEFAULT_CHANNEL", R"({})", false, false, "", R"(null)", "Default Search Channel", 750},
    {"skills.mode", "skills", "enum", "controlled", "", R"({"enum": ["auto-accept", "controlled"]})", false, false, "", R"({})", "Skills Mode", 900},
    {"skills.scan_interval", "skills", "duration", "30s", "", R"({})", false, false, "", R"({})", "Scan Interval", 910},
    {"skills.dir", "skills", "string", ".skills", "", R"({})", false, false, "", R"({})", "Skills Directory", 920},
    {"skills.max_total_chars", "skills", "int", "32000", "", R"({"min": 1000, "max": 200000})", false, false, "", R"({})", "Max Total Characters", 930},
    {"skills.plugin_always_active", "skills", "enum", "deny", "", R"({"enum": ["deny", "allow", "controlled"]})", false, false, "", R"({})", "Plugin Always-Active Policy", 940},
    {"workspace.mode", "workspace", "enum", "controlled", "", R"({"enum": ["auto-accept", "controlled"]})", false, false, "", R"({})", "Workspace Mode", 800},
    {"workspace.scan_interval", "workspace", "duration", "30s", "", R"({})", false, false, "", R"({})", "Scan Interval", 810},
    {"workspace.max_total_chars", "workspace", "int", "24000", "", R"({"min": 1000, "max": 200000})", false, false, "", R"({})", "Max Total Characters", 820},
};

// Makes NULL visible in a failed comparison, where it could otherwise not be told from an empty
// string.
std::string Text(const std::optional<std::string>& v) { return v.value_or("<null>"); }

// Shared ground of the database tests. pool_ is what the code under test receives; db() gives the
// test its own way to the same database, so checks do not depend on the functions being tested.
class PrepareTest : public ::ostrel::testing::PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    // A skip or a fatal failure in the base SetUp returns from that function alone, so it has to
    // be asked about here before the connection parameters are used.
    if (IsSkipped() || HasFatalFailure()) return;
    auto pool = NewPool(Context::Background(), params().ConnInfo());
    ASSERT_THAT(pool, IsOk());
    pool_ = std::move(*pool);
  }
  void TearDown() override {
    // Undoes SetUp in reverse: the pool goes first, then the base fixture. After a skipped SetUp
    // the pointer is null and reset() does nothing.
    pool_.reset();
    PgTest::TearDown();
  }

  // The assertion leaves this helper, not the calling test. The test is marked as failed but goes
  // on with its next line.
  void PrepareOrFail() {
    auto prepared = PrepareDatabase(Context::Background(), *pool_);
    ASSERT_THAT(prepared.status, IsOk());
  }
  // Runs any query that yields one value, not just counts, and returns it as text: a number as
  // "43", a boolean as "t", NULL as "<null>". A failed query records a failure and gives an empty
  // string.
  std::string Count(const std::string& sql) {
    auto v = db().QueryValue(sql);
    EXPECT_THAT(v, IsOk());
    return v ? Text(*v) : "";
  }
  // The embedded tree without the migrations whose keys satisfy `drop`.
  static MigrationFiles Without(const std::function<bool(std::string_view key)>& drop) {
    MigrationFiles out;
    // A path is "<key>/up.sql" or "<key>/down.sql", so the text before the slash is the key:
    // "003_search/up.sql" gives "003_search". Both files of a dropped migration go together.
    for (const auto& [path, text] : EmbeddedMigrations()) {
      if (!drop(path.substr(0, path.find('/')))) out.emplace(path, text);
    }
    return out;
  }

  // Created in SetUp for each test, so no connection is carried from one test to the next.
  std::unique_ptr<Pool> pool_;
};

// The full path from nothing: the first inspection finds no schema_migrations table, Migrate
// applies the embedded set, and the second inspection must count all of it as applied.
TEST_F(PrepareTest, FreshDatabaseGetsEveryMigration) {
  auto prepared = PrepareDatabase(Context::Background(), *pool_);
  ASSERT_THAT(prepared.status, IsOk());
  const DBPrepareResult& r = prepared.value;
  // The same limit that ValidateRequirements enforces; an older server would have failed the
  // status assertion above.
  EXPECT_GE(r.capabilities.server_version_num, 170000);
  EXPECT_FALSE(r.capabilities.server_version.empty());
  // Proves that the packaging suffix, as in "17.2 (Debian ...)", was cut off.
  EXPECT_EQ(r.capabilities.server_version.find_first_of(" ("), std::string::npos);
  EXPECT_TRUE(r.capabilities.has_pgvector);
  EXPECT_TRUE(r.capabilities.has_uuid_ossp);

  EXPECT_EQ(r.schema_before.state, "empty");
  // The number of embedded migrations. A new migration changes it here and in the other tests that
  // name 43, together with the expected last key.
  EXPECT_EQ(r.schema_before.pending, 43);
  EXPECT_EQ(r.schema_before.applied, 0);
  // An assertion rather than an expectation, because front() on an empty vector in the next line
  // would be undefined.
  ASSERT_EQ(r.schema_before.pending_versions.size(), 43u);
  EXPECT_EQ(r.schema_before.pending_versions.front(), "001_initial");
  EXPECT_EQ(r.migrations_run, 43);

  EXPECT_EQ(r.schema_after.state, "current");
  EXPECT_EQ(r.schema_after.applied, 43);
  EXPECT_EQ(r.schema_after.available, 43);
  EXPECT_EQ(r.schema_after.pending, 0);
  EXPECT_EQ(r.schema_after.current_version, "043_telegram_base_optional");
  // Asks the table itself, so the reported numbers are not checked against each other alone.
  EXPECT_EQ(Count("SELECT count(*) FROM schema_migrations"), "43");

  const nlohmann::ordered_json j = ToJson(r);
  // Comparing the dumped text pins the order of the keys as well as their values. It also shows
  // that pending_versions and unknown_versions are left out when empty.
  EXPECT_EQ(j["schema_after"].dump(),
            R"({"state":"current","applied":43,"available":43,"pending":0,"current_version":"043_telegram_base_optional"})");
  EXPECT_EQ(j["migrations_run"], 43);
  EXPECT_TRUE(j["capabilities"].contains("ssl_in_use"));
}

// Migrate reads what is applied on the connection it holds: on a pool of
// one connection a second acquisition would wait for ever.
TEST_F(PrepareTest, PoolOfOneConnectionIsEnough) {
  // With a maximum of one connection, code that asks the pool again while still holding a lease
  // cannot be served. Each step of the preparation therefore has to give its lease back first.
  auto one = NewPool(Context::Background(), params().ConnInfo(), {[](PoolConfig& c) {
                       c.min_conns = 0;
                       c.max_conns = 1;
                     }});
  ASSERT_THAT(one, IsOk());
  // Turns such a wait into a failed test after 20 seconds instead of a test run that hangs.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20s);
  auto prepared = PrepareDatabase(ctx, **one);
  ASSERT_THAT(prepared.status, IsOk());
  EXPECT_EQ(prepared.value.schema_after.state, "current");
  // PrepareDatabase skips Migrate when the schema is current, so this direct call covers Migrate
  // with nothing left to do on a single connection.
  ASSERT_THAT(Migrate(ctx, **one), IsOk());
}

// Preparing twice has to be harmless, as a restarted server does it again. The first inspection
// now reports "current", Migrate is skipped and migrations_run keeps its default of 0.
TEST_F(PrepareTest, SecondPreparationRunsNothing) {
  PrepareOrFail();
  auto again = PrepareDatabase(Context::Background(), *pool_);
  ASSERT_THAT(again.status, IsOk());
  EXPECT_EQ(again.value.schema_before.state, "current");
  EXPECT_EQ(again.value.migrations_run, 0);
  EXPECT_EQ(again.value.schema_after.state, "current");
  EXPECT_EQ(Count("SELECT count(*) FROM schema_migrations"), "43");
}

TEST_F(PrepareTest, BehindDatabaseGetsOnlyTheMissingMigration) {
  // Migrate is called with a file set that lacks the last key, which leaves the database as a
  // program with 42 migrations would. PrepareDatabase then compares it with the full set.
  ASSERT_THAT(Migrate(Context::Background(), *pool_,
                      Without([](std::string_view key) { return key == "043_telegram_base_optional"; })),
              IsOk());
  auto prepared = PrepareDatabase(Context::Background(), *pool_);
  ASSERT_THAT(prepared.status, IsOk());
  EXPECT_EQ(prepared.value.schema_before.state, "behind");
  EXPECT_EQ(prepared.value.schema_before.pending_versions, std::vector<std::string>{"043_telegram_base_optional"});
  // The last key applied so far, while the missing 043 appears in pending_versions.
  EXPECT_EQ(prepared.value.schema_before.current_version, "042_scheduler_duration_types");
  EXPECT_EQ(prepared.value.migrations_run, 1);
  EXPECT_EQ(prepared.value.schema_after.state, "current");
}

// Migrations are tracked by key, not by a highest number. With 003 absent and 004 to 043 applied,
// a check of the newest key alone would call this database current.
TEST_F(PrepareTest, GapIsFilledAfterLaterMigrations) {
  ASSERT_THAT(Migrate(Context::Background(), *pool_,
                      Without([](std::string_view key) { return key == "003_search"; })),
              IsOk());
  auto prepared = PrepareDatabase(Context::Background(), *pool_);
  ASSERT_THAT(prepared.status, IsOk());
  EXPECT_EQ(prepared.value.schema_before.state, "behind");
  EXPECT_EQ(prepared.value.schema_before.pending_versions, std::vector<std::string>{"003_search"});
  // Still the last key although 003 is missing: current_version says how far the order reaches,
  // not that all before it is there.
  EXPECT_EQ(prepared.value.schema_before.current_version, "043_telegram_base_optional");
  EXPECT_EQ(prepared.value.migrations_run, 1);
  // Looks for a table itself, since a row in schema_migrations would not show that the migration's
  // SQL took effect.
  EXPECT_EQ(Count("SELECT to_regclass('public.search_cache') IS NOT NULL"), "t");
}

// Combines two conditions on purpose: keys this program does not know, and one embedded migration
// that seems not to be applied. The unknown keys must win, or the pending one would be run on a
// newer schema.
TEST_F(PrepareTest, AheadDatabaseIsRefusedUntouched) {
  PrepareOrFail();
  // The rows are edited directly; the tables that the migrations made are left alone. Two unknown
  // keys are added so that their order and the separator show in the message.
  ASSERT_THAT(db().Exec("INSERT INTO schema_migrations (version) VALUES ('090_future'), ('091_later');"
                        "DELETE FROM schema_migrations WHERE version = '033_memories_fillfactor'"),
              IsOk());
  auto state = InspectSchema(Context::Background(), *pool_);
  ASSERT_THAT(state, IsOk());
  EXPECT_EQ(state->state, "ahead");
  EXPECT_EQ(state->unknown_versions, (std::vector<std::string>{"090_future", "091_later"}));
  // The removed 033 row counts as pending even though the state is "ahead".
  EXPECT_EQ(state->pending, 1);

  auto prepared = PrepareDatabase(Context::Background(), *pool_);
  ASSERT_FALSE(prepared.status.has_value());
  EXPECT_EQ(prepared.status.error().message(),
            "database schema is newer than this server version (unknown migrations: 090_future, 091_later); "
            "upgrade the server binary");
  // The refusal comes after the inspection was stored, so the caller can still see why it was
  // refused.
  EXPECT_EQ(prepared.value.schema_before.state, "ahead");
  EXPECT_EQ(prepared.value.migrations_run, 0);
  // The capabilities were filled in an earlier step and must survive the failure as well.
  EXPECT_TRUE(prepared.value.capabilities.has_pgvector);
  // Nothing was migrated: 029's row is still missing.
  EXPECT_EQ(Count("SELECT count(*) FROM schema_migrations WHERE version = '033_memories_fillfactor'"), "0");
}

// "empty" is reached in two ways: there is no schema_migrations table, or the table exists without
// a row. InspectSchema handles them in separate branches, so both are tried.
TEST_F(PrepareTest, InspectionOfEmptyStates) {
  auto none = InspectSchema(Context::Background(), *pool_);
  ASSERT_THAT(none, IsOk());
  EXPECT_EQ(none->state, "empty");
  EXPECT_EQ(none->available, 43);
  EXPECT_EQ(none->pending, 43);
  EXPECT_EQ(none->current_version, "");
  // With nothing applied there is no current version, and the key is left out of the JSON rather
  // than shown as an empty string.
  EXPECT_EQ(ToJson(*none).contains("current_version"), false);

  // Made by hand, with no migration run. The inspection now passes the existence check, finds 0
  // applied out of 43, and has to look for rows to tell "empty" from "behind".
  ASSERT_THAT(db().Exec("CREATE TABLE schema_migrations (version TEXT PRIMARY KEY, applied_at TIMESTAMPTZ NOT NULL DEFAULT NOW())"),
              IsOk());
  auto table_only = InspectSchema(Context::Background(), *pool_);
  ASSERT_THAT(table_only, IsOk());
  EXPECT_EQ(table_only->state, "empty");
}

// Each migration stands or falls alone: the ones before a failure stay applied, the failing one
// leaves no trace, the ones after it are not tried, and a later call continues from there.
TEST_F(PrepareTest, FailingMigrationKeepsEarlierOnesAndIsRetried) {
  // Keys begin with zero-padded numbers, so comparing text follows their order: "003_search" is
  // less than "004" and stays, while "004_" and later keys are dropped.
  MigrationFiles files = Without([](std::string_view key) { return key >= "004"; });
  // The first statement works and the second fails, which shows whether the table made by the
  // first is rolled back with it.
  files["004_broken/up.sql"] = "CREATE TABLE half_done (a int); SELECT * FROM no_such_table;";
  // Valid on its own, so its absence afterwards proves that Migrate stopped at the failure.
  files["005_later/up.sql"] = "CREATE TABLE later (a int);";
  Status st = Migrate(Context::Background(), *pool_, files);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().message().starts_with("apply migration 004_broken: ")) << st.error().message();
  // SQLSTATE 42P01 is "undefined table", raised by no_such_table. The code must still be readable
  // after Migrate put its own words in front of the message.
  EXPECT_EQ(SqlState(st.error()), "42P01");
  EXPECT_EQ(Count("SELECT string_agg(version, ',' ORDER BY version) FROM schema_migrations"),
            "001_initial,002_memory,003_search");
  // If half_done were still there, the corrected file below would fail because its table already
  // exists.
  EXPECT_EQ(Count("SELECT to_regclass('public.half_done') IS NULL"), "t");
  EXPECT_EQ(Count("SELECT to_regclass('public.later') IS NULL"), "t");

  files["004_broken/up.sql"] = "CREATE TABLE half_done (a int);";
  ASSERT_THAT(Migrate(Context::Background(), *pool_, files), IsOk());
  // The three migrations recorded earlier plus 004_broken and 005_later, which now both run.
  EXPECT_EQ(Count("SELECT count(*) FROM schema_migrations"), "5");
  EXPECT_EQ(Count("SELECT to_regclass('public.later') IS NOT NULL"), "t");
}

// A directory with just a down file still counts as a migration, and the error names its key.
// Skipping it silently would hide an incomplete migration.
TEST_F(PrepareTest, MissingUpFileIsReported) {
  MigrationFiles files = {{"001_only_down/down.sql", "SELECT 1"}};
  Status st = Migrate(Context::Background(), *pool_, files);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().message().starts_with("read migration 001_only_down: ")) << st.error().message();
}

TEST_F(PrepareTest, VerifySchemaNamesEveryMissingTable) {
  // Nothing has been migrated yet, so the message lists the whole set of required tables.
  Status empty = VerifySchema(Context::Background(), *pool_);
  ASSERT_FALSE(empty.has_value());
  // The exact text also pins the order of the names, which is neither alphabetical nor sorted in
  // another way by this test.
  EXPECT_EQ(empty.error().message(),
            "missing required tables: [schema_migrations runs idempotency sessions session_messages memories "
            "config_definitions config_values config_change_history channel_accounts escalations "
            "scheduled_tasks schedule_executions scheduler_dlq] (run migrations: ostrel db migrate)");

  // The same check must pass once the migrations have run, which ties its list of tables to what
  // they create.
  PrepareOrFail();
  EXPECT_THAT(VerifySchema(Context::Background(), *pool_), IsOk());
  // Dropping tables leaves schema_migrations as it was. An inspection would still say "current",
  // so this is the damage that VerifySchema alone detects.
  ASSERT_THAT(db().Exec("DROP TABLE memories; DROP TABLE scheduler_dlq"), IsOk());
  Status two = VerifySchema(Context::Background(), *pool_);
  ASSERT_FALSE(two.has_value());
  EXPECT_EQ(two.error().message(), "missing required tables: [memories scheduler_dlq] (run migrations: ostrel db migrate)");

  // Cancelled before the call. The caller must be able to recognise a cancellation and not mistake
  // it for missing tables.
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_THAT(VerifySchema(ctx, *pool_), ::ostrel::testing::ErrorIs(kErrCanceled));
}

// Calls the requirements check by itself, on a database without any migration: it asks about the
// server and needs no schema.
TEST_F(PrepareTest, RequirementsReportTheServer) {
  Partial<DBCapabilities> caps = ValidateRequirements(Context::Background(), *pool_);
  ASSERT_THAT(caps.status, IsOk());
  EXPECT_GE(caps.value.server_version_num, 170000);
  EXPECT_TRUE(caps.value.has_pgvector);
  // ValidateRequirements has already applied this rule; repeating it on the returned text shows
  // that the version was handed back as well.
  EXPECT_THAT(CheckPgvectorVersion(caps.value.pgvector_version), IsOk()) << caps.value.pgvector_version;
  EXPECT_TRUE(caps.value.has_uuid_ossp);
  EXPECT_FALSE(caps.value.ssl_in_use);  // the test cluster runs without TLS
}

// Plain TEST without the fixture, as the version check works on text and needs no server.
TEST(PgvectorVersionTest, NeedsTheIterativeIndexScan) {
  // "0.10.0" fails if parts are compared as text, because "1" sorts before "8". "1.0" and "0.8"
  // have two parts and are filled up to {1, 0, 0} and {0, 8, 0}.
  for (const char* ok : {"0.8.0", "0.8.1", "0.10.0", "1.0", "0.8"}) {
    EXPECT_THAT(CheckPgvectorVersion(ok), IsOk()) << ok;
  }
  // The first three are numbers below the minimum, with "0.7" read as {0, 7, 0}. The others cannot
  // be read: no text, a letter, an empty middle part and a dot at the end. All get the same
  // message, so an unreadable version is refused like an old one.
  for (const char* old : {"0.7.4", "0.5.1", "0.7", "", "0.8.x", "0..8", "0.8."}) {
    Status st = CheckPgvectorVersion(old);
    // Must stop here on a success, since error() below is meaningful just for a failed status.
    ASSERT_FALSE(st) << old;
    EXPECT_EQ(st.error().message(),
              "pgvector 0.8.0 or later required, got " + std::string(old) + "; update pgvector on this PostgreSQL server");
  }
}

// Compares the configuration definitions left by all the migrations with kCatalogue, column by
// column, so that a later migration cannot change a key unnoticed.
TEST_F(PrepareTest, CatalogueHoldsEveryKeyAsSeeded) {
  PrepareOrFail();
  // Held until the test ends, because the transaction below works on its connection. It is
  // declared first and so is destroyed last.
  auto lease = pool_->Acquire(Context::Background());
  ASSERT_THAT(lease, IsOk());
  pqxx::nontransaction tx(lease->get());
  // The numbers used with got[...] below are positions in this select list. A column added in the
  // middle shifts all that follow it.
  pqxx::result rows = tx.exec(
      "SELECT key, category, value_type, default_value, env_var, validation::text, read_only, required, "
      "deprecated, deprecated_msg, depends_on::text, display_name, sort_order, sensitive, description "
      "FROM config_definitions ORDER BY key");
  // Rows are found by key, so the order in which the database sorts them plays no part.
  std::map<std::string, pqxx::row> by_key;
  for (const pqxx::row& row : rows) by_key.emplace(row[0].as<std::string>(), row);
  // Equal sizes find keys that the table here does not know; the lookups in the loop find keys
  // that the database lacks.
  EXPECT_EQ(by_key.size(), std::size(kCatalogue));
  // Written as a number too, so that shortening the catalogue and the migrations together still
  // needs a deliberate change.
  EXPECT_EQ(std::size(kCatalogue), 114u);

  for (const CatalogueRow& want : kCatalogue) {
    // Names the key in each failure inside the loop; without it the values alone would not tell
    // which of the 114 rows is meant.
    SCOPED_TRACE(want.key);
    auto it = by_key.find(want.key);
    // Stops the test when a key is missing, as the iterator could not be followed.
    ASSERT_NE(it, by_key.end());
    const pqxx::row& got = it->second;
    EXPECT_EQ(got[1].as<std::string>(), want.category);
    EXPECT_EQ(got[2].as<std::string>(), want.value_type);
    // as<std::string>() throws on NULL, so this gives a readable failure before the value is read.
    ASSERT_FALSE(got[3].is_null());
    EXPECT_EQ(got[3].as<std::string>(), want.default_value);
    EXPECT_EQ(got[4].as<std::string>(), want.env_var);
    // Both sides are parsed because the database prints JSON with its own spacing and order of
    // members, which need not match the text written here.
    EXPECT_EQ(nlohmann::json::parse(got[5].as<std::string>()), nlohmann::json::parse(want.validation));
    EXPECT_EQ(got[6].as<bool>(), want.read_only);
    EXPECT_EQ(got[7].as<bool>(), want.required);
    EXPECT_EQ(got[8].as<bool>(), std::string_view(want.deprecated_msg) != "");
    EXPECT_EQ(got[9].as<std::string>(), want.deprecated_msg);
    // The JSON word null comes back as the text "null" and parses; an SQL NULL would throw
    // instead. The two are therefore not interchangeable in this column.
    EXPECT_EQ(nlohmann::json::parse(got[10].as<std::string>()), nlohmann::json::parse(want.depends_on));
    EXPECT_EQ(got[11].as<std::string>(), want.display_name);
    EXPECT_EQ(got[12].as<int>(), want.sort_order);
    // For example judge.api_key has the type "secret" and must be sensitive, while judge.model is
    // a "string" and must not be.
    EXPECT_EQ(got[13].as<bool>(), std::string_view(want.value_type) == "secret");
    // The wording of descriptions is free, but each key needs one.
    EXPECT_FALSE(got[14].as<std::string>().empty());
  }
  // Migrations seed definitions and their defaults, not values: a row here would look like a
  // setting somebody had chosen.
  EXPECT_EQ(tx.exec("SELECT count(*) FROM config_values").one_field().as<int>(), 0);
  EXPECT_EQ(tx.exec("SELECT count(DISTINCT category) FROM config_definitions").one_field().as<int>(), 17);
}

TEST_F(PrepareTest, TriggersAreInPlace) {
  PrepareOrFail();
  // Triggers that PostgreSQL makes itself, such as those behind foreign keys, are marked internal
  // and left out. Each of the others is written as "table:trigger" and sorted.
  auto names = db().Query(
      "SELECT tgrelid::regclass::text || ':' || tgname FROM pg_trigger WHERE NOT tgisinternal ORDER BY 1");
  ASSERT_THAT(names, IsOk());
  std::vector<std::string> got;
  for (const auto& row : *names) got.push_back(Text(row[0]));
  // The complete list in the order of the query. A new trigger has to be added at its sorted
  // place, and an unexpected one fails the test just as a missing one does.
  const std::vector<std::string> want = {
      "audience_policies:audience_policy_changed_notify",
      "audience_policies:set_audience_policies_updated_at",
      "channel_accounts:channel_account_notify",
      "channel_accounts:set_channel_accounts_updated_at",
      "channel_presence:set_channel_presence_updated_at",
      "config_definitions:set_config_definitions_updated_at",
      "config_values:set_config_values_updated_at",
      "config_values:trigger_config_change",
      "delivery_preferences:set_delivery_preferences_updated_at",
      "escalations:escalation_resolved_notify",
      "idempotency:set_idempotency_updated_at",
      "identity_links:identity_link_changed_notify",
      "memories:set_memories_updated_at",
      "notification_outbox:outbox_after_insert",
      "notification_outbox:set_notification_outbox_updated_at",
      "personas:persona_changed_notify",
      "personas:set_personas_updated_at",
      "plugin_approvals:set_plugin_approvals_updated_at",
      "plugin_configurations:set_plugin_configurations_updated_at",
      "plugin_tool_preferences:set_plugin_tool_preferences_updated_at",
      "runs:set_runs_updated_at",
      "runs:trigger_run_completion",
      "scheduled_tasks:set_scheduled_tasks_updated_at",
      "search_preferences:set_search_preferences_updated_at",
      "sessions:set_sessions_updated_at",
      "skills:set_skills_updated_at",
      "workspace_files:set_workspace_files_updated_at",
  };
  EXPECT_EQ(got, want);

  // Every table with an updated_at column has the trigger that keeps it.
  EXPECT_EQ(Count("SELECT COALESCE(string_agg(c.table_name, ','), '') FROM information_schema.columns c "
                  "WHERE c.table_schema = 'public' AND c.column_name = 'updated_at' AND NOT EXISTS ("
                  "SELECT 1 FROM pg_trigger t WHERE t.tgrelid = ('public.' || c.table_name)::regclass "
                  "AND t.tgname = 'set_' || c.table_name || '_updated_at')"),
            "");
}

// An update that leaves updated_at alone gets the time of the update; one
// that sets it keeps its value.
TEST_F(PrepareTest, UpdatedAtFollowsEveryUpdate) {
  PrepareOrFail();
  // The row starts a day old, so a changed time can be told from one left as it was.
  ASSERT_THAT(db().Exec("INSERT INTO plugin_configurations (plugin_name, config, updated_at) "
                        "VALUES ('p', '{}', NOW() - INTERVAL '1 day')"),
              IsOk());
  // Does not mention updated_at. The trigger has to move it from yesterday to now, which the check
  // below allows a minute for.
  ASSERT_THAT(db().Exec("UPDATE plugin_configurations SET config = '{\"a\": 1}' WHERE plugin_name = 'p'"), IsOk());
  EXPECT_EQ(Count("SELECT updated_at > NOW() - INTERVAL '1 minute' FROM plugin_configurations"), "t");
  // Sets the column itself, to a time far in the past, so that a trigger overwriting it would show
  // at once.
  ASSERT_THAT(db().Exec("UPDATE plugin_configurations SET updated_at = '2001-02-03T04:05:06Z' WHERE plugin_name = 'p'"),
              IsOk());
  EXPECT_EQ(Count("SELECT updated_at = '2001-02-03T04:05:06Z' FROM plugin_configurations"), "t");
}

// Collects the notifications of one channel while the test writes.
class Notices {
 public:
  // Listening starts in the constructor, so an object must be made before the statements it is to
  // observe: PostgreSQL delivers a notification to sessions that are listening when it is sent,
  // and keeps none for later ones.
  Notices(Pool& pool, std::string channel) : channel_(std::move(channel)) {
    auto listener = pool.AcquireListener(Context::Background());
    // A constructor cannot use the ASSERT macros, because they return a value-less result, so a
    // failure is recorded here without leaving.
    EXPECT_THAT(listener, IsOk());
    // The optional allows the listener to be filled in after the acquisition was checked, as it
    // has no value before that.
    listener_.emplace(std::move(*listener));
    EXPECT_THAT(listener_->Listen(Context::Background(), channel_), IsOk());
  }
  // Every notification that arrives within a short quiet period.
  std::vector<std::string> Drain() {
    // Payloads in order of arrival. What is returned is taken off the connection, so a second
    // Drain shows what came after the first.
    std::vector<std::string> out;
    for (;;) {
      // The 300 ms begin anew after each notification; the loop ends at the first wait that brings
      // none. Expecting no notification therefore costs one such wait.
      auto n = listener_->Wait(Context::Background(), 300ms);
      // A failed wait ends the collection too and shows up as missing payloads in the caller's
      // comparison.
      if (!n || !n->has_value()) return out;
      out.push_back((*n)->payload);
    }
  }

 private:
  std::string channel_;
  std::optional<Listener> listener_;
};

// Each block listens on one subject, writes rows, and compares the complete list of payloads.
// Statements that must stay silent are mixed in, since a superfluous notification would appear in
// the list. The listeners of a block end with it.
TEST_F(PrepareTest, TriggersSendTheirNotifications) {
  PrepareOrFail();
  using V = std::vector<std::string>;
  // One transaction per statement: PostgreSQL folds equal notifications of
  // one transaction into one.
  auto exec_each = [&](const V& statements) {
    for (const std::string& sql : statements) ASSERT_THAT(db().Exec(sql), IsOk()) << sql;
  };
  {
    Notices runs(*pool_, "run_completed");
    // Seven statements, two notifications. r1 is reported once although it is written again after
    // completing, r2 is reported although it was inserted as already failed, and r3, which is
    // merely paused, is not reported.
    exec_each({"INSERT INTO runs (run_id) VALUES ('r1')",
               "UPDATE runs SET status = 'running' WHERE run_id = 'r1'",
               "UPDATE runs SET status = 'completed' WHERE run_id = 'r1'",
               "UPDATE runs SET status = 'completed', error = 'again' WHERE run_id = 'r1'",
               "UPDATE runs SET status = 'failed' WHERE run_id = 'r1'",
               "INSERT INTO runs (run_id, status) VALUES ('r2', 'failed')",
               "INSERT INTO runs (run_id, status) VALUES ('r3', 'paused_escalation')"});
    EXPECT_EQ(runs.Drain(), (V{"r1", "r2"}));
  }
  {
    Notices config(*pool_, "config_changed");
    // Insert and update each send the key; the delete adds no third entry.
    exec_each({"INSERT INTO config_values (key, value) VALUES ('log.level', 'debug')",
               "UPDATE config_values SET value = 'warn', version = 2 WHERE key = 'log.level'",
               "DELETE FROM config_values"});
    EXPECT_EQ(config.Drain(), (V{"log.level", "log.level"}));
    // A notification belongs to its transaction and is sent at commit, so a rolled back write must
    // not be announced.
    ASSERT_THAT(db().Exec("BEGIN; INSERT INTO config_values (key, value) VALUES ('env', 'x'); ROLLBACK"), IsOk());
    EXPECT_EQ(config.Drain(), V{});
  }
  {
    Notices accounts(*pool_, "channel_account_changed");
    // Here, unlike for config_values, the delete is announced as well. The three equal payloads
    // arrive separately because each statement is its own transaction.
    exec_each({"INSERT INTO channel_accounts (id, channel_type) VALUES ('telegram:main', 'telegram')",
               "UPDATE channel_accounts SET messages_in = 1 WHERE id = 'telegram:main'",
               "DELETE FROM channel_accounts WHERE id = 'telegram:main'"});
    EXPECT_EQ(accounts.Drain(), (V{"telegram:main", "telegram:main", "telegram:main"}));
  }
  {
    Notices escalations(*pool_, "escalation_resolved");
    // The escalation belongs to run r3, inserted by the first block. Of the four statements one is
    // announced: noting a message id does not resolve it, and the change from approved to denied
    // is not a second resolution.
    exec_each({"INSERT INTO escalations (id, run_id, session_id, tool_name, reason, expires_at) "
               "VALUES ('e1', 'r3', 's', 'exec', 'risky', NOW() + interval '1 hour')",
               "UPDATE escalations SET notify_msg_id = 'm' WHERE id = 'e1'",
               "UPDATE escalations SET status = 'approved' WHERE id = 'e1'",
               "UPDATE escalations SET status = 'denied' WHERE id = 'e1'"});
    EXPECT_EQ(escalations.Drain(), (V{"e1"}));
  }
  {
    Notices outbox(*pool_, "outbox_new");
    // One insert with two rows sends two payloads: they differ, so they are not folded into one.
    // The row held for a digest is announced like the pending one, and the later change of state
    // sends nothing.
    exec_each({"INSERT INTO notification_outbox (id, idempotency_key, category, body, state) VALUES "
               "('00000000-0000-0000-0000-000000000001', 'k1', 'alert', 'hi', 'pending'),"
               "('00000000-0000-0000-0000-000000000002', 'k2', 'digest', 'held', 'held_for_digest')",
               "UPDATE notification_outbox SET state = 'routing'"});
    EXPECT_EQ(outbox.Drain(),
              (V{"00000000-0000-0000-0000-000000000001", "00000000-0000-0000-0000-000000000002"}));
  }
  {
    // Three listeners at once, because deleting the persona at the end affects two subjects: the
    // persona and the link that hangs on it.
    Notices personas(*pool_, "persona_changed");
    Notices policies(*pool_, "audience_policy_changed");
    Notices links(*pool_, "identity_link_changed");
    // Fixed ids, so that the payloads can be compared with known text. They differ in the last
    // digit, which shows whose id a notification carries.
    const std::string p = "00000000-0000-0000-0000-00000000000a";
    const std::string a = "00000000-0000-0000-0000-00000000000b";
    const std::string l = "00000000-0000-0000-0000-00000000000c";
    exec_each({"INSERT INTO personas (id, tier) VALUES ('" + p + "', 'operator')",
               "UPDATE personas SET display_name = 'Op' WHERE id = '" + p + "'",
               "INSERT INTO audience_policies (id, channel_type, account_id) VALUES ('" + a + "', 'telegram', 'main')",
               "UPDATE audience_policies SET enabled = false WHERE id = '" + a + "'",
               "INSERT INTO identity_links (id, persona_id, channel_type, account_id, sender_id) VALUES ('" + l +
                   "', '" + p + "', 'slack', 'T1', 'U1')",
               "DELETE FROM personas WHERE id = '" + p + "'"});
    // One each for the insert, the update and the delete.
    EXPECT_EQ(personas.Drain(), (V{p, p, p}));
    // The policy is inserted and then disabled; deleting the persona does not add a third entry.
    EXPECT_EQ(policies.Drain(), (V{a, a}));
    EXPECT_EQ(links.Drain(), (V{p, p}));  // made, then removed with its persona
  }
}

// Tries rules that the database itself has to enforce. Each case names the SQLSTATE it expects, so
// a statement refused for another reason, such as a misspelt column, does not pass as the intended
// refusal.
TEST_F(PrepareTest, ConstraintsTheStoresRelyOn) {
  PrepareOrFail();
  struct Case {
    // Shown by SCOPED_TRACE when the case fails.
    std::string name;
    // May hold several statements. They share one transaction, so a refusal in the last also
    // undoes the ones before it.
    std::string sql;
    std::string sqlstate;  // empty: must succeed
  };
  // 23514 is a violated check, 23505 a violated unique rule and 22000 a general data error, here
  // from the wrong vector length. Accepted cases are committed and stay, so later cases need ids
  // of their own, as with the runs er and er2.
  const Case cases[] = {
      {"paused_escalation is a run status", "INSERT INTO runs (run_id, status) VALUES ('p', 'paused_escalation')", ""},
      {"other run statuses are refused", "INSERT INTO runs (run_id, status) VALUES ('c', 'cancelled')", "23514"},
      {"persona binding with NULLs counted as equal",
       "INSERT INTO personas (tier, channel_type, account_id) VALUES ('audience', 'slack', 'T1'), "
       "('operator', 'slack', 'T1')",
       "23505"},
      {"owner is no storable tier", "INSERT INTO personas (tier) VALUES ('owner')", "23514"},
      {"account-wide audience policy once",
       "INSERT INTO audience_policies (channel_type, account_id) VALUES ('slack', 'T1'), ('slack', 'T1')", "23505"},
      {"audience may not write memories",
       "INSERT INTO audience_policies (channel_type, account_id, memory_access) VALUES ('slack', 'T2', 'read_write')",
       "23514"},
      {"two pending escalations for one tool call",
       "INSERT INTO runs (run_id) VALUES ('er');"
       "INSERT INTO escalations (id, run_id, session_id, tool_name, tool_call_id, reason, expires_at) VALUES "
       "('a', 'er', 's', 't', 'call', 'r', NOW()), ('b', 'er', 's', 't', 'call', 'r', NOW())",
       "23505"},
      {"a resolved escalation frees its tool call",
       "INSERT INTO runs (run_id) VALUES ('er2');"
       "INSERT INTO escalations (id, run_id, session_id, tool_name, tool_call_id, reason, expires_at, status) VALUES "
       "('c', 'er2', 's', 't', 'call', 'r', NOW(), 'approved'), ('d', 'er2', 's', 't', 'call', 'r', NOW(), DEFAULT)",
       ""},
      {"one delivery preferences row", "INSERT INTO delivery_preferences (id) VALUES (2)", "23514"},
      {"memory embeddings have 384 dimensions",
       "INSERT INTO memories (content, embedding) VALUES ('x', array_fill(0.1, ARRAY[1024])::vector)", "22000"},
      {"dead letters need a known error category",
       "INSERT INTO scheduler_dlq (notification_id, task_id, error_category) VALUES ('n', 't', 'odd')", "23514"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A lease for each case, so that a refused statement has no bearing on the connection state
    // the next case starts with.
    auto lease = pool_->Acquire(Context::Background());
    ASSERT_THAT(lease, IsOk());
    try {
      // If exec throws, the transaction is destroyed without a commit and rolls back before the
      // handler runs.
      pqxx::work tx(lease->get());
      tx.exec(c.sql);
      // Part of what is tested: a rule that is checked at the end of a transaction would be
      // reported here and not by exec.
      tx.commit();
      // Reached when nothing was thrown, so a case that expected a refusal fails on this line.
      EXPECT_EQ(c.sqlstate, "");
    } catch (const std::exception& e) {
      // For a case that should have succeeded the expected code is empty, so the refusal's own
      // code makes the comparison fail, and the message is printed with it.
      EXPECT_EQ(SqlState(ToError(e)), c.sqlstate) << e.what();
    }
  }
  // The migrations seed the single preferences row, and the refused second one has left no trace.
  // min() merely lets the two columns stand beside count(*); with one row it returns that row's
  // value.
  EXPECT_EQ(Count("SELECT count(*) || ':' || min(timezone) || ':' || min(origin_channel_policy) FROM delivery_preferences"),
            "1:UTC:origin_only");
}

// Takes the whole schema down again with the embedded down files and looks for leftovers.
TEST_F(PrepareTest, DownFilesUndoTheirUpFiles) {
  PrepareOrFail();
  auto migrations = DiscoverMigrations(EmbeddedMigrations());
  ASSERT_THAT(migrations, IsOk());
  // From last to first, because a migration may build on tables made by an earlier one, which must
  // still exist when it is undone.
  for (auto it = migrations->rbegin(); it != migrations->rend(); ++it) {
    SCOPED_TRACE(it->Key());
    // at() throws when a migration has no down.sql, so a missing file fails the test. The SQL is
    // executed directly, without a function of the program that would keep schema_migrations in
    // step.
    ASSERT_THAT(db().Exec(EmbeddedMigrations().at(it->Key() + "/down.sql")), IsOk());
  }
  // A table left behind is named in the failure. schema_migrations itself is not removed by the
  // down files.
  EXPECT_EQ(Count("SELECT string_agg(tablename, ',') FROM pg_tables WHERE schemaname = 'public'"),
            "schema_migrations");
  // Of 43 rows 9 remain, so the down files removed 34. The number depends on which of them delete
  // their own row, and a new migration can change it.
  EXPECT_EQ(Count("SELECT count(*) FROM schema_migrations"), "9");
  // Counts PL/pgSQL functions alone, the language of trigger functions. C functions that
  // extensions may have put into the same schema are not counted.
  EXPECT_EQ(Count("SELECT count(*) FROM pg_proc WHERE pronamespace = 'public'::regnamespace AND prolang = "
                  "(SELECT oid FROM pg_language WHERE lanname = 'plpgsql')"),
            "0");
}

}  // namespace
}  // namespace ostrel::db
