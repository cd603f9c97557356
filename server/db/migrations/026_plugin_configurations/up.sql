-- Each plugin's configuration values as one JSON object (secret fields
-- arrive encrypted).

CREATE TABLE plugin_configurations (
  plugin_name TEXT PRIMARY KEY,
  config      JSONB NOT NULL DEFAULT '{}',
  updated_at  TIMESTAMPTZ NOT NULL DEFAULT NOW()
);

INSERT INTO schema_migrations (version) VALUES ('026_plugin_configurations') ON CONFLICT (version) DO NOTHING;
