-- The fingerprint of the plugin code each approval was given for; an
-- approval without one approves no code.

ALTER TABLE plugin_approvals ADD COLUMN IF NOT EXISTS code_hash TEXT NOT NULL DEFAULT '';

INSERT INTO schema_migrations (version) VALUES ('027_plugin_approval_hash') ON CONFLICT (version) DO NOTHING;
