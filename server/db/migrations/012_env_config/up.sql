-- Settings that only take effect at start-up come from the environment:
-- they become read-only with their variables, their stored values go, and
-- the old server keys are deprecated in favour of the variables.

UPDATE config_definitions SET read_only = true, env_var = 'OSTREL_IO_CORS_ORIGINS'
 WHERE key = 'http.cors_origins';
UPDATE config_definitions SET read_only = true, env_var = 'OSTREL_IO_WORKSPACE_DIR'
 WHERE key = 'paths.workspace';
UPDATE config_definitions SET read_only = true, env_var = 'OSTREL_IO_SESSION_DIR'
 WHERE key = 'paths.sessions';
UPDATE config_definitions SET read_only = true, env_var = 'OSTREL_IO_TRANSCRIPT_DIR'
 WHERE key = 'paths.transcripts';
DELETE FROM config_values
 WHERE key IN ('http.cors_origins', 'paths.workspace', 'paths.sessions', 'paths.transcripts');

UPDATE config_definitions SET env_var = 'OSTREL_IO_DB_MAX_CONNS' WHERE key = 'db.max_conns';
UPDATE config_definitions SET env_var = 'OSTREL_IO_DB_MIN_CONNS' WHERE key = 'db.min_conns';

UPDATE config_definitions
   SET read_only = true, deprecated = true, env_var = 'OSTREL_IO_PORT',
       deprecated_msg = 'Use OSTREL_IO_PORT env var instead'
 WHERE key = 'server.port';
UPDATE config_definitions
   SET read_only = true, deprecated = true, env_var = 'OSTREL_IO_READ_TIMEOUT',
       deprecated_msg = 'Use OSTREL_IO_READ_TIMEOUT env var instead'
 WHERE key = 'server.read_timeout';
UPDATE config_definitions
   SET read_only = true, deprecated = true, env_var = 'OSTREL_IO_WRITE_TIMEOUT',
       deprecated_msg = 'Use OSTREL_IO_WRITE_TIMEOUT env var instead'
 WHERE key = 'server.write_timeout';
UPDATE config_definitions
   SET read_only = true, deprecated = true, env_var = 'OSTREL_IO_IDLE_TIMEOUT',
       deprecated_msg = 'Use OSTREL_IO_IDLE_TIMEOUT env var instead'
 WHERE key = 'server.idle_timeout';
UPDATE config_definitions SET read_only = true, env_var = 'OSTREL_IO_CORS_ORIGINS'
 WHERE key = 'server.cors_origins';

INSERT INTO schema_migrations (version) VALUES ('012_env_config') ON CONFLICT (version) DO NOTHING;
