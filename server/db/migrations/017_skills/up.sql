-- Metadata of the skills found in workspaces or provided by plugins (the
-- files themselves stay authoritative), and the skills settings.

DROP TABLE IF EXISTS skills;
CREATE TABLE skills (
  workspace_dir TEXT NOT NULL DEFAULT '',
  name          TEXT NOT NULL,
  path          TEXT NOT NULL,
  description   TEXT NOT NULL DEFAULT '',
  content_hash  TEXT NOT NULL,
  file_size     INT NOT NULL DEFAULT 0,
  always_active BOOLEAN NOT NULL DEFAULT false,
  status        TEXT NOT NULL DEFAULT 'active' CHECK (status IN ('active', 'pending', 'disabled', 'removed')),
  source        TEXT NOT NULL DEFAULT 'workspace' CHECK (source IN ('workspace', 'plugin')),
  plugin_name   TEXT NOT NULL DEFAULT '',
  discovered_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  updated_at    TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  PRIMARY KEY (workspace_dir, name)
);
CREATE INDEX idx_skills_workspace ON skills (workspace_dir);
CREATE INDEX idx_skills_status ON skills (status);
CREATE INDEX idx_skills_source ON skills (source);
CREATE INDEX idx_skills_plugin ON skills (plugin_name) WHERE plugin_name <> '';
CREATE TRIGGER set_skills_updated_at
  BEFORE UPDATE ON skills
  FOR EACH ROW EXECUTE FUNCTION trigger_set_updated_at();

INSERT INTO config_definitions
  (key, category, display_name, description, value_type, default_value, validation, depends_on, sort_order)
VALUES
  ('skills.mode', 'skills', 'Skills Mode', 'Whether new or changed skills need approval (auto-accept, controlled)',
   'enum', 'auto-accept', '{"enum": ["auto-accept", "controlled"]}', '{}', 900),
  ('skills.scan_interval', 'skills', 'Scan Interval', 'How often the skills directory is scanned for changes',
   'duration', '30s', '{}', '{}', 910),
  ('skills.dir', 'skills', 'Skills Directory', 'Directory name for skills (relative)',
   'string', '.skills', '{}', '{}', 920),
  ('skills.max_total_chars', 'skills', 'Max Total Characters', 'Total character budget for all skills',
   'int', '32000', '{"min": 1000, "max": 200000}', '{}', 930),
  ('skills.plugin_always_active', 'skills', 'Plugin Always-Active Policy',
   'Whether plugin skills can be always-active (deny, allow, controlled)',
   'enum', 'deny', '{"enum": ["deny", "allow", "controlled"]}', '{}', 940)
ON CONFLICT (key) DO NOTHING;
