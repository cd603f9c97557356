DELETE FROM config_definitions WHERE key IN (
  'general.service_name', 'general.service_revision', 'general.environment', 'http.cors_origins',
  'llm.provider', 'coder.runner', 'coder.workspace_dir', 'coder.session_dir', 'coder.enabled',
  'memory.embedding_api_key', 'search.perplexity.api_key', 'search.brave.api_key',
  'search.google.api_key', 'search.google.engine_id', 'search.default_depth',
  'search.default_recency', 'search.max_budget_usd', 'search.max_cost_per_call_usd',
  'search.cache.enabled', 'search.cache.ttl_hours', 'search.perplexity.rpm', 'search.brave.rps',
  'search.google.rpd', 'paths.workspace', 'paths.sessions', 'paths.transcripts');
UPDATE config_definitions SET deprecated = false, deprecated_msg = '' WHERE deprecated;
UPDATE config_definitions SET depends_on = 'null' WHERE key LIKE 'llm.%';

ALTER TABLE config_definitions ADD COLUMN depends_on_array TEXT[] NOT NULL DEFAULT '{}';
ALTER TABLE config_definitions DROP COLUMN depends_on;
ALTER TABLE config_definitions RENAME COLUMN depends_on_array TO depends_on;

ALTER TABLE config_change_history DROP COLUMN IF EXISTS change_source;
ALTER TABLE config_change_history DROP COLUMN IF EXISTS old_version;
ALTER TABLE config_definitions DROP COLUMN IF EXISTS deprecated_msg;
ALTER TABLE config_definitions DROP COLUMN IF EXISTS deprecated;
ALTER TABLE config_definitions DROP COLUMN IF EXISTS sensitive;
DELETE FROM schema_migrations WHERE version = '005_config_final';
