DROP FUNCTION IF EXISTS session_save_changes(TEXT, TEXT, BOOLEAN, TEXT, TEXT[], INT, TEXT[], TEXT[], TEXT[],
                                             TEXT[], TEXT[], TEXT[], TEXT[], BIGINT[]);
DELETE FROM schema_migrations WHERE version = '034_session_save_changes';
