-- The final shape of the configuration tables: sensitivity and deprecation
-- flags, dependencies as JSON, the version and source of each change; and 26
-- more definitions, the provider dependencies and the deprecations.

ALTER TABLE config_definitions ADD COLUMN sensitive BOOLEAN NOT NULL DEFAULT false;
ALTER TABLE config_definitions ADD COLUMN deprecated BOOLEAN NOT NULL DEFAULT false;
ALTER TABLE config_definitions ADD COLUMN deprecated_msg TEXT NOT NULL DEFAULT '';

-- depends_on becomes JSON: null (no dependency) or {"key": ..., "values": [...]}.
ALTER TABLE config_definitions ADD COLUMN depends_on_jsonb JSONB NOT NULL DEFAULT 'null';
UPDATE config_definitions SET depends_on_jsonb = 'null'
 WHERE depends_on IS NULL OR cardinality(depends_on) = 0;
ALTER TABLE config_definitions DROP COLUMN depends_on;
ALTER TABLE config_definitions RENAME COLUMN depends_on_jsonb TO depends_on;

ALTER TABLE config_change_history ADD COLUMN old_version INTEGER;
ALTER TABLE config_change_history ADD COLUMN change_source TEXT NOT NULL DEFAULT 'system';

UPDATE config_definitions SET sensitive = true WHERE value_type = 'secret';

INSERT INTO config_definitions
  (key, category, display_name, description, value_type, default_value, validation, env_var,
   depends_on, read_only, required, sort_order, sensitive)
VALUES
  ('general.service_name', 'general', 'Service Name', 'Name of this Ostrel instance', 'string', 'ostrel', '{}', '', 'null', true, false, 1, false),
  ('general.service_revision', 'general', 'Service Revision', 'Build revision (set at compile time)', 'string', '', '{}', '', 'null', true, false, 2, false),
  ('general.environment', 'general', 'Environment', 'Deployment environment (development, staging, production)', 'enum', 'development', '{"enum": ["development", "staging", "production"]}', 'OSTREL_ENV', 'null', false, false, 3, false),
  ('http.cors_origins', 'http', 'CORS Origins', 'Comma-separated allowed origins (empty = localhost only)', 'string', '', '{}', 'CORS_ORIGINS', 'null', false, false, 60, false),
  ('llm.provider', 'llm', 'LLM Provider', 'LLM provider the agent uses (anthropic, openai, gemini, ollama)', 'enum', 'anthropic', '{"enum": ["anthropic", "openai", "gemini", "ollama"]}', '', 'null', false, false, 95, false),
  ('coder.runner', 'coder', 'Coder Runner', 'Runner backend of the coding agent (coder, loop)', 'enum', 'coder', '{"enum": ["coder", "loop"]}', 'OSTREL_RUNNER', 'null', false, false, 300, false),
  ('coder.workspace_dir', 'coder', 'Coder Workspace', 'Workspace directory of the coding agent', 'string', '', '{}', 'OSTREL_CODER_WORKSPACE', 'null', false, false, 305, false),
  ('coder.session_dir', 'coder', 'Coder Session Dir', 'Directory of the coding agent''s session files', 'string', '', '{}', 'OSTREL_CODER_SESSION_DIR', 'null', false, false, 306, false),
  ('coder.enabled', 'coder', 'Coder Enabled', 'Whether the coding agent is available', 'bool', 'true', '{}', 'OSTREL_CODER', 'null', false, false, 310, false),
  ('memory.embedding_api_key', 'memory', 'Embedding API Key', 'API key for embedding provider (defaults to OpenAI key)', 'secret', '', '{}', '', 'null', false, false, 610, true),
  ('search.perplexity.api_key', 'search', 'Perplexity API Key', 'API key for Perplexity search', 'secret', '', '{}', 'PERPLEXITY_API_KEY', 'null', false, false, 700, true),
  ('search.brave.api_key', 'search', 'Brave API Key', 'API key for Brave search', 'secret', '', '{}', 'BRAVE_SEARCH_API_KEY', 'null', false, false, 710, true),
  ('search.google.api_key', 'search', 'Google API Key', 'API key for Google Custom Search', 'secret', '', '{}', 'GOOGLE_API_KEY', 'null', false, false, 720, true),
  ('search.google.engine_id', 'search', 'Google Engine ID', 'Google Custom Search engine ID', 'string', '', '{}', 'GOOGLE_SEARCH_ENGINE_ID', 'null', false, false, 730, false),
  ('search.default_depth', 'search', 'Default Search Depth', 'Default search depth (basic, medium, deep)', 'enum', 'medium', '{"enum": ["basic", "medium", "deep"]}', '', 'null', false, false, 741, false),
  ('search.default_recency', 'search', 'Default Recency Filter', 'Default recency filter of searches (any, hour, day, week, month)', 'string', 'any', '{}', '', 'null', false, false, 742, false),
  ('search.max_budget_usd', 'search', 'Max Budget (USD)', 'Monthly search budget limit (0 = unlimited)', 'float', '10.0', '{"min": 0}', '', 'null', false, false, 743, false),
  ('search.max_cost_per_call_usd', 'search', 'Max Cost Per Call', 'Maximum cost per single search call', 'float', '1.0', '{"min": 0}', '', 'null', false, false, 744, false),
  ('search.cache.enabled', 'search', 'Search Cache Enabled', 'Whether search results are cached', 'bool', 'true', '{}', '', 'null', false, false, 745, false),
  ('search.cache.ttl_hours', 'search', 'Cache TTL (hours)', 'Search cache time-to-live in hours', 'int', '24', '{"min": 1}', '', 'null', false, false, 746, false),
  ('search.perplexity.rpm', 'search', 'Perplexity RPM', 'Perplexity requests per minute limit', 'int', '50', '{"min": 0}', '', 'null', false, false, 747, false),
  ('search.brave.rps', 'search', 'Brave RPS', 'Brave requests per second limit', 'int', '1', '{"min": 0}', '', 'null', false, false, 748, false),
  ('search.google.rpd', 'search', 'Google RPD', 'Google requests per day limit', 'int', '100', '{"min": 0}', '', 'null', false, false, 749, false),
  ('paths.workspace', 'paths', 'Workspace Path', 'Directory of the workspace', 'string', '', '{}', 'OSTREL_WORKSPACE_DIR', 'null', false, false, 900, false),
  ('paths.sessions', 'paths', 'Sessions Path', 'Directory of the session files', 'string', '', '{}', 'OSTREL_SESSION_DIR', 'null', false, false, 910, false),
  ('paths.transcripts', 'paths', 'Transcripts Path', 'Directory of the transcripts', 'string', '', '{}', 'OSTREL_TRANSCRIPT_DIR', 'null', false, false, 920, false)
ON CONFLICT (key) DO NOTHING;

-- Provider settings apply only to the provider in use.
UPDATE config_definitions SET depends_on = '{"key": "llm.provider", "values": ["anthropic"]}'
 WHERE key IN ('llm.anthropic.api_key', 'llm.anthropic.model', 'llm.anthropic.base_url');
UPDATE config_definitions SET depends_on = '{"key": "llm.provider", "values": ["openai"]}'
 WHERE key IN ('llm.openai.api_key', 'llm.openai.model', 'llm.openai.base_url');
UPDATE config_definitions SET depends_on = '{"key": "llm.provider", "values": ["gemini"]}'
 WHERE key IN ('llm.gemini.api_key', 'llm.gemini.model');
UPDATE config_definitions SET depends_on = '{"key": "llm.provider", "values": ["ollama"]}'
 WHERE key IN ('llm.ollama.base_url', 'llm.ollama.model', 'llm.ollama.api_key');

UPDATE config_definitions SET deprecated = true, deprecated_msg = 'Use search.perplexity.api_key instead'
 WHERE key = 'search.perplexity_api_key';
UPDATE config_definitions SET deprecated = true, deprecated_msg = 'Use search.brave.api_key instead'
 WHERE key = 'search.brave_api_key';
UPDATE config_definitions SET deprecated = true, deprecated_msg = 'Use search.google.api_key instead'
 WHERE key = 'search.google_api_key';
UPDATE config_definitions SET deprecated = true, deprecated_msg = 'Use search.google.engine_id instead'
 WHERE key = 'search.google_engine_id';
UPDATE config_definitions SET deprecated = true, deprecated_msg = 'Use http.cors_origins instead'
 WHERE key = 'server.cors_origins';

INSERT INTO schema_migrations (version) VALUES ('005_config_final') ON CONFLICT (version) DO NOTHING;
