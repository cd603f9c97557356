DELETE FROM config_values WHERE key = 'coder.exec_timeout_max';
DELETE FROM config_definitions WHERE key = 'coder.exec_timeout_max';
DELETE FROM schema_migrations WHERE version = '032_coder_exec_timeout';
