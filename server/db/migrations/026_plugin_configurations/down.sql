DROP TABLE IF EXISTS plugin_configurations;
DELETE FROM schema_migrations WHERE version = '026_plugin_configurations';
