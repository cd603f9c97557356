DROP TABLE IF EXISTS plugin_tool_preferences;
DELETE FROM schema_migrations WHERE version = '021_plugin_tool_preferences';
