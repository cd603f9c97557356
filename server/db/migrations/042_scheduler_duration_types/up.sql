-- The scheduler's two durations are checked as durations when they are set:
-- as plain text any value was accepted and then ignored for the default.

UPDATE config_definitions
   SET value_type = 'duration'
 WHERE key IN ('scheduler.min_interval', 'scheduler.completed.retention') AND value_type = 'string';

INSERT INTO schema_migrations (version) VALUES ('042_scheduler_duration_types') ON CONFLICT (version) DO NOTHING;
