-- The workspace context files (SOUL.md, OWNER.md, AGENTS.md): one row per
-- tracked file, every captured content as a version, and the approved
-- version in force; with the workspace settings.

CREATE TABLE workspace_files (
  name                TEXT PRIMARY KEY,
  path                TEXT NOT NULL,
  content_hash        TEXT NOT NULL,
  file_size           INT NOT NULL DEFAULT 0,
  status              TEXT NOT NULL DEFAULT 'active' CHECK (status IN ('active', 'pending', 'disabled', 'removed')),
  approved_version_id BIGINT,
  discovered_at       TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  updated_at          TIMESTAMPTZ NOT NULL DEFAULT NOW()
);
COMMENT ON TABLE workspace_files IS 'Tracked workspace context files: SOUL.md, OWNER.md, AGENTS.md';
CREATE INDEX idx_workspace_files_status ON workspace_files (status);
CREATE TRIGGER set_workspace_files_updated_at
  BEFORE UPDATE ON workspace_files
  FOR EACH ROW EXECUTE FUNCTION trigger_set_updated_at();

CREATE TABLE workspace_file_versions (
  id           BIGSERIAL PRIMARY KEY,
  file_name    TEXT NOT NULL REFERENCES workspace_files (name) ON DELETE CASCADE,
  content_hash TEXT NOT NULL,
  content      TEXT NOT NULL,
  file_size    INT NOT NULL DEFAULT 0,
  approved     BOOLEAN NOT NULL DEFAULT false,
  created_at   TIMESTAMPTZ NOT NULL DEFAULT NOW()
);
CREATE INDEX idx_wsfile_versions_name ON workspace_file_versions (file_name);
CREATE INDEX idx_wsfile_versions_hash ON workspace_file_versions (file_name, content_hash);

-- The tables refer to each other; this link is made once both exist.
ALTER TABLE workspace_files
  ADD CONSTRAINT fk_workspace_files_approved_version
  FOREIGN KEY (approved_version_id) REFERENCES workspace_file_versions (id);

INSERT INTO config_definitions
  (key, category, display_name, description, value_type, default_value, validation, depends_on, sort_order)
VALUES
  ('workspace.mode', 'workspace', 'Workspace Mode',
   'Whether changes of the context files need approval (auto-accept, controlled)',
   'enum', 'auto-accept', '{"enum": ["auto-accept", "controlled"]}', '{}', 800),
  ('workspace.scan_interval', 'workspace', 'Scan Interval', 'How often the context files are checked for changes',
   'duration', '30s', '{}', '{}', 810),
  ('workspace.max_total_chars', 'workspace', 'Max Total Characters', 'Total character budget for all files',
   'int', '24000', '{"min": 1000, "max": 200000}', '{}', 820)
ON CONFLICT (key) DO NOTHING;

INSERT INTO schema_migrations (version) VALUES ('023_workspace_files') ON CONFLICT (version) DO NOTHING;
