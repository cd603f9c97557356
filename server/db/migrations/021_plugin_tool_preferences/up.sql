-- The user's per-tool switches for plugin tools.

CREATE TABLE plugin_tool_preferences (
  id          UUID PRIMARY KEY DEFAULT gen_random_uuid(),
  plugin_name TEXT NOT NULL,
  tool_name   TEXT NOT NULL,
  risk_level  TEXT NOT NULL CHECK (risk_level IN ('low', 'medium', 'high', 'critical')),
  enabled     BOOLEAN NOT NULL DEFAULT true,
  updated_at  TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  CONSTRAINT plugin_tool_preferences_tool_unique UNIQUE (plugin_name, tool_name)
);

INSERT INTO schema_migrations (version) VALUES ('021_plugin_tool_preferences') ON CONFLICT (version) DO NOTHING;
