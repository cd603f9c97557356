UPDATE config_definitions
   SET value_type = 'string'
 WHERE key IN ('scheduler.min_interval', 'scheduler.completed.retention') AND value_type = 'duration';
DELETE FROM schema_migrations WHERE version = '042_scheduler_duration_types';
