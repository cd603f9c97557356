DROP FUNCTION IF EXISTS session_load_adding(TEXT, TEXT, TEXT, TEXT, TEXT, TEXT, TEXT, BIGINT);
DELETE FROM schema_migrations WHERE version = '040_session_load_adding';
