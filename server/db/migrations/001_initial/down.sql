DROP TABLE IF EXISTS session_messages;
DROP TABLE IF EXISTS sessions;
DROP TABLE IF EXISTS idempotency;
DROP TRIGGER IF EXISTS trigger_run_completion ON runs;
DROP FUNCTION IF EXISTS notify_run_completion();
DROP TABLE IF EXISTS runs;
DROP FUNCTION IF EXISTS trigger_set_updated_at();
DELETE FROM schema_migrations WHERE version = '001_initial';
