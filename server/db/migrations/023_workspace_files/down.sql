ALTER TABLE workspace_files DROP CONSTRAINT IF EXISTS fk_workspace_files_approved_version;
DROP TABLE IF EXISTS workspace_file_versions;
DROP TABLE IF EXISTS workspace_files;
DELETE FROM config_definitions WHERE key IN ('workspace.mode', 'workspace.scan_interval', 'workspace.max_total_chars');
DELETE FROM schema_migrations WHERE version = '023_workspace_files';
