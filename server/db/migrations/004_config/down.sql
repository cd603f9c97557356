DROP TRIGGER IF EXISTS trigger_config_change ON config_values;
DROP FUNCTION IF EXISTS notify_config_change();
DROP TABLE IF EXISTS config_change_history;
DROP TABLE IF EXISTS config_values;
DROP TRIGGER IF EXISTS set_config_definitions_updated_at ON config_definitions;
DROP TABLE IF EXISTS config_definitions;
DELETE FROM schema_migrations WHERE version = '004_config';
