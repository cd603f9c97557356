-- Whether each plugin is approved to run, by whom, when and with what notes.

CREATE TABLE plugin_approvals (
  plugin_name TEXT PRIMARY KEY,
  approved    BOOLEAN NOT NULL DEFAULT false,
  approved_at TIMESTAMPTZ,
  approved_by TEXT NOT NULL DEFAULT '',
  notes       TEXT NOT NULL DEFAULT '',
  created_at  TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  updated_at  TIMESTAMPTZ NOT NULL DEFAULT NOW()
);

INSERT INTO schema_migrations (version) VALUES ('020_plugin_approvals') ON CONFLICT (version) DO NOTHING;
