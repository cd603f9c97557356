-- The skill source columns (source, plugin_name) are part of the skills table
-- as 017_skills creates it; this migration only records itself.

INSERT INTO schema_migrations (version) VALUES ('022_skill_sources') ON CONFLICT (version) DO NOTHING;
