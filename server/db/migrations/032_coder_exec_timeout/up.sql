-- The longest a command of the coding agent may run. A call asks for its own
-- time limit; a longer one is cut to this, so an approved command cannot hold
-- a run, a lane or a shutdown for hours. The maximum keeps it sane.

INSERT INTO config_definitions
  (key, category, display_name, description, value_type, default_value, validation, env_var,
   depends_on, read_only, required, sort_order, sensitive)
VALUES
  ('coder.exec_timeout_max', 'coder', 'Command Time Limit',
   'The longest a command of the coding agent may run, in seconds; a longer time limit a call asks for is cut to this',
   'int', '600', '{"min": 1, "max": 3600}', '', 'null', false, false, 307, false)
ON CONFLICT (key) DO NOTHING;

INSERT INTO schema_migrations (version) VALUES ('032_coder_exec_timeout') ON CONFLICT (version) DO NOTHING;
