DROP TABLE IF EXISTS plugin_approvals;
DELETE FROM schema_migrations WHERE version = '020_plugin_approvals';
