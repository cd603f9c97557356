ALTER TABLE plugin_approvals DROP COLUMN IF EXISTS code_hash;
DELETE FROM schema_migrations WHERE version = '027_plugin_approval_hash';
