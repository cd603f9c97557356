DELETE FROM config_definitions WHERE key = 'scheduler.min_interval';
DELETE FROM schema_migrations WHERE version = '031_scheduler_min_interval';
