-- The configuration store: one definition per known key, the stored value of
-- each key somebody set, and an append-only history of changes; with the
-- first 43 definitions.

CREATE TABLE config_definitions (
  key           TEXT PRIMARY KEY,
  category      TEXT NOT NULL DEFAULT 'general',
  display_name  TEXT NOT NULL DEFAULT '',
  description   TEXT NOT NULL DEFAULT '',
  value_type    TEXT NOT NULL DEFAULT 'string'
                CHECK (value_type IN ('string', 'int', 'float', 'bool', 'duration', 'enum', 'secret', 'url', 'json')),
  default_value TEXT,
  validation    JSONB NOT NULL DEFAULT '{}',
  env_var       TEXT NOT NULL DEFAULT '',
  depends_on    TEXT[] NOT NULL DEFAULT '{}',
  read_only     BOOLEAN NOT NULL DEFAULT false,
  required      BOOLEAN NOT NULL DEFAULT false,
  sort_order    INTEGER NOT NULL DEFAULT 0,
  created_at    TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  updated_at    TIMESTAMPTZ NOT NULL DEFAULT NOW()
);
CREATE INDEX idx_config_definitions_category ON config_definitions (category);
CREATE TRIGGER set_config_definitions_updated_at
  BEFORE UPDATE ON config_definitions
  FOR EACH ROW EXECUTE FUNCTION trigger_set_updated_at();

CREATE TABLE config_values (
  key        TEXT PRIMARY KEY REFERENCES config_definitions (key) ON DELETE CASCADE,
  value      TEXT NOT NULL DEFAULT '',
  version    INTEGER NOT NULL DEFAULT 1,
  updated_by TEXT NOT NULL DEFAULT 'system',
  reason     TEXT NOT NULL DEFAULT '',
  created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW()
);
CREATE TRIGGER set_config_values_updated_at
  BEFORE UPDATE ON config_values
  FOR EACH ROW EXECUTE FUNCTION trigger_set_updated_at();

-- Every committed write of a value notifies "config_changed" with the key.
CREATE OR REPLACE FUNCTION notify_config_change() RETURNS TRIGGER AS $$
BEGIN
  PERFORM pg_notify('config_changed', NEW.key);
  RETURN NEW;
END;
$$ LANGUAGE plpgsql;
CREATE TRIGGER trigger_config_change
  AFTER INSERT OR UPDATE ON config_values
  FOR EACH ROW EXECUTE FUNCTION notify_config_change();

CREATE TABLE config_change_history (
  id         BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  key        TEXT NOT NULL REFERENCES config_definitions (key) ON DELETE CASCADE,
  old_value  TEXT,
  new_value  TEXT NOT NULL DEFAULT '',
  version    INTEGER NOT NULL,
  changed_by TEXT NOT NULL DEFAULT 'system',
  reason     TEXT NOT NULL DEFAULT '',
  created_at TIMESTAMPTZ NOT NULL DEFAULT NOW()
);
CREATE INDEX idx_config_change_history_key ON config_change_history (key);
CREATE INDEX idx_config_change_history_created_at ON config_change_history (created_at DESC);

INSERT INTO config_definitions
  (key, category, display_name, description, value_type, default_value, validation, env_var,
   depends_on, read_only, required, sort_order)
VALUES
  ('env', 'general', 'Environment', 'Deployment environment (development, staging, production)', 'enum', 'development', '{"enum": ["development", "staging", "production"]}', 'OSTREL_ENV', '{}', false, false, 5),
  ('log.level', 'general', 'Log Level', 'Minimum level of log records (trace, debug, info, warn, error, fatal)', 'enum', 'info', '{"enum": ["trace", "debug", "info", "warn", "error", "fatal"]}', 'LOG_LEVEL', '{}', false, false, 10),
  ('server.port', 'general', 'Server Port', 'TCP port of the HTTP server', 'int', '8080', '{"min": 1, "max": 65535}', '', '{}', false, false, 20),
  ('server.read_timeout', 'general', 'Read Timeout', 'Longest time to read a whole HTTP request', 'duration', '30s', '{}', '', '{}', false, false, 30),
  ('server.write_timeout', 'general', 'Write Timeout', 'Longest time to write an HTTP response', 'duration', '30s', '{}', '', '{}', false, false, 40),
  ('server.idle_timeout', 'general', 'Idle Timeout', 'Longest time an idle keep-alive connection stays open', 'duration', '120s', '{}', '', '{}', false, false, 50),
  ('server.cors_origins', 'general', 'CORS Origins', 'Comma-separated allowed origins (empty = localhost only)', 'string', '', '{}', 'CORS_ORIGINS', '{}', false, false, 60),
  ('llm.anthropic.api_key', 'llm', 'Anthropic API Key', 'API key for the Anthropic API', 'secret', '', '{}', 'ANTHROPIC_API_KEY', '{}', false, false, 100),
  ('llm.anthropic.model', 'llm', 'Anthropic Model', 'Anthropic model used by the agent', 'string', 'claude-sonnet-4-20250514', '{}', 'ANTHROPIC_MODEL', '{}', false, false, 110),
  ('llm.anthropic.base_url', 'llm', 'Anthropic Base URL', 'Base URL of the Anthropic API (empty = the public endpoint)', 'url', '', '{}', 'ANTHROPIC_BASE_URL', '{}', false, false, 120),
  ('llm.openai.api_key', 'llm', 'OpenAI API Key', 'API key for the OpenAI API', 'secret', '', '{}', 'OPENAI_API_KEY', '{}', false, false, 130),
  ('llm.openai.model', 'llm', 'OpenAI Model', 'OpenAI model used by the agent', 'string', 'gpt-4o-mini', '{}', 'OPENAI_MODEL', '{}', false, false, 140),
  ('llm.openai.base_url', 'llm', 'OpenAI Base URL', 'Base URL of an OpenAI-compatible API (empty = the public endpoint)', 'url', '', '{}', 'OPENAI_BASE_URL', '{}', false, false, 150),
  ('llm.gemini.api_key', 'llm', 'Gemini API Key', 'API key for the Google Gemini API', 'secret', '', '{}', 'GEMINI_API_KEY', '{}', false, false, 160),
  ('llm.gemini.model', 'llm', 'Gemini Model', 'Gemini model used by the agent', 'string', 'gemini-2.0-flash', '{}', 'GEMINI_MODEL', '{}', false, false, 170),
  ('llm.ollama.base_url', 'llm', 'Ollama Base URL', 'Base URL of the Ollama server', 'url', '', '{}', 'OLLAMA_BASE_URL', '{}', false, false, 180),
  ('llm.ollama.model', 'llm', 'Ollama Model', 'Ollama model used by the agent', 'string', 'llama3.2', '{}', 'OLLAMA_MODEL', '{}', false, false, 190),
  ('llm.ollama.api_key', 'llm', 'Ollama API Key', 'API key sent to Ollama (usually "ollama")', 'string', 'ollama', '{}', 'OLLAMA_API_KEY', '{}', false, false, 200),
  ('agent.runner', 'agent', 'Runner Type', 'Agent runner backend (coder, loop)', 'enum', 'coder', '{"enum": ["coder", "loop"]}', 'OSTREL_RUNNER', '{}', false, false, 300),
  ('agent.coder.enabled', 'agent', 'Coder Enabled', 'Whether the coding agent is available', 'bool', 'true', '{}', 'OSTREL_CODER', '{}', false, false, 310),
  ('agent.workspace_dir', 'agent', 'Workspace Directory', 'Directory the agent works in', 'string', '', '{}', 'OSTREL_WORKSPACE_DIR', '{}', false, false, 320),
  ('agent.max_turns', 'agent', 'Max Turns', 'Maximum model turns in one run', 'int', '50', '{"min": 1, "max": 500}', '', '{}', false, false, 330),
  ('agent.run_timeout', 'agent', 'Run Timeout', 'Longest time one run may take', 'duration', '5m', '{}', '', '{}', false, false, 340),
  ('compaction.enabled', 'compaction', 'Compaction Enabled', 'Whether long conversations are compacted', 'bool', 'true', '{}', 'OSTREL_COMPACTION', '{}', false, false, 400),
  ('compaction.reserve_tokens', 'compaction', 'Reserve Tokens', 'Tokens to reserve for new content (0 = auto from model)', 'int', '0', '{"min": 0}', 'OSTREL_COMPACTION_RESERVE', '{}', false, false, 410),
  ('compaction.keep_turns', 'compaction', 'Keep Turns', 'Recent turns to keep verbatim', 'int', '0', '{"min": 0}', 'OSTREL_COMPACTION_KEEP_TURNS', '{}', false, false, 420),
  ('compaction.context_window', 'compaction', 'Context Window', 'Override model context window (0 = auto)', 'int', '0', '{"min": 0}', 'OSTREL_CONTEXT_WINDOW', '{}', false, false, 430),
  ('compaction.model', 'compaction', 'Compaction Model', 'Model for summarisation (empty = main model)', 'string', '', '{}', 'OSTREL_COMPACTION_MODEL', '{}', false, false, 440),
  ('compaction.provider', 'compaction', 'Compaction Provider', 'Provider for compaction (empty = main provider)', 'string', '', '{}', 'OSTREL_COMPACTION_PROVIDER', '{}', false, false, 450),
  ('judge.api_key', 'judge', 'Judge API Key', 'API key for the safety judge''s provider', 'secret', '', '{}', 'JUDGE_API_KEY', '{}', false, false, 500),
  ('judge.provider', 'judge', 'Judge Provider', 'LLM provider for judge (anthropic, openai)', 'enum', 'anthropic', '{"enum": ["anthropic", "openai"]}', 'JUDGE_PROVIDER', '{}', false, false, 510),
  ('judge.model', 'judge', 'Judge Model', 'Model used by the safety judge', 'string', '', '{}', 'JUDGE_MODEL', '{}', false, false, 520),
  ('judge.base_url', 'judge', 'Judge Base URL', 'Base URL of the safety judge''s provider', 'url', '', '{}', 'JUDGE_BASE_URL', '{}', false, false, 530),
  ('judge.risk_overrides', 'judge', 'Risk Overrides', 'JSON map of tool risk overrides', 'json', '{}', '{}', 'JUDGE_RISK_OVERRIDES', '{}', false, false, 540),
  ('memory.consolidation_model', 'memory', 'Consolidation Model', 'Model used to consolidate memories', 'string', '', '{}', 'CONSOLIDATION_MODEL', '{}', false, false, 600),
  ('search.perplexity_api_key', 'search', 'Perplexity API Key', 'API key for Perplexity search', 'secret', '', '{}', 'PERPLEXITY_API_KEY', '{}', false, false, 700),
  ('search.brave_api_key', 'search', 'Brave API Key', 'API key for Brave search', 'secret', '', '{}', 'BRAVE_SEARCH_API_KEY', '{}', false, false, 710),
  ('search.google_api_key', 'search', 'Google API Key', 'API key for Google Custom Search', 'secret', '', '{}', 'GOOGLE_API_KEY', '{}', false, false, 720),
  ('search.google_engine_id', 'search', 'Google Search Engine ID', 'Google Custom Search engine ID', 'string', '', '{}', 'GOOGLE_SEARCH_ENGINE_ID', '{}', false, false, 730),
  ('search.default_engine', 'search', 'Default Search Engine', 'Search engine used when none is chosen', 'enum', 'perplexity', '{"enum": ["perplexity", "brave", "google"]}', 'OSTREL_DEFAULT_ENGINE', '{}', false, false, 740),
  ('search.default_channel', 'search', 'Default Search Channel', 'Channel whose format search results take by default', 'string', 'cli', '{}', 'OSTREL_DEFAULT_CHANNEL', '{}', false, false, 750),
  ('db.max_conns', 'database', 'Max Connections', 'Maximum connections in the database pool', 'int', '10', '{"min": 1, "max": 100}', '', '{}', false, false, 800),
  ('db.min_conns', 'database', 'Min Connections', 'Connections the database pool keeps open', 'int', '2', '{"min": 0, "max": 100}', '', '{}', false, false, 810)
ON CONFLICT (key) DO NOTHING;

INSERT INTO schema_migrations (version) VALUES ('004_config') ON CONFLICT (version) DO NOTHING;
