-- The shortest interval a recurring schedule may have: every run is an agent
-- run, so a schedule firing every second would make one model call a second.

INSERT INTO config_definitions
  (key, category, display_name, description, value_type, default_value, validation, env_var,
   depends_on, read_only, required, sort_order, sensitive)
VALUES
  ('scheduler.min_interval', 'scheduler', 'Minimum Interval',
   'The shortest time between two runs of a recurring schedule, as a duration such as 5m',
   'string', '5m', '{}', '', 'null', false, false, 822, false)
ON CONFLICT (key) DO NOTHING;

INSERT INTO schema_migrations (version) VALUES ('031_scheduler_min_interval') ON CONFLICT (version) DO NOTHING;
