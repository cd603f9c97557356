UPDATE config_definitions SET read_only = false, env_var = 'CORS_ORIGINS' WHERE key = 'http.cors_origins';
UPDATE config_definitions SET read_only = false, env_var = ''
 WHERE key IN ('paths.workspace', 'paths.sessions', 'paths.transcripts');
UPDATE config_definitions SET env_var = '' WHERE key IN ('db.max_conns', 'db.min_conns');
UPDATE config_definitions SET read_only = false, deprecated = false, deprecated_msg = '', env_var = ''
 WHERE key IN ('server.port', 'server.read_timeout', 'server.write_timeout', 'server.idle_timeout');
UPDATE config_definitions SET read_only = false, env_var = '' WHERE key = 'server.cors_origins';
DELETE FROM schema_migrations WHERE version = '012_env_config';
