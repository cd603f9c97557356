-- The function this migration defines gives the results of the one before
-- it: going back lets the server's settings choose its plans again and
-- forgets the version.
ALTER FUNCTION session_save_changes(TEXT, TEXT, BOOLEAN, TEXT, TEXT[], INT, TEXT[], TEXT[], TEXT[], TEXT[], TEXT[],
                                    TEXT[], TEXT[], BIGINT[]) RESET plan_cache_mode;
DELETE FROM schema_migrations WHERE version = '036_session_save_plans';
