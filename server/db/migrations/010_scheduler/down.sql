DROP TABLE IF EXISTS schedule_executions;
DROP TABLE IF EXISTS scheduled_tasks;
DELETE FROM config_definitions WHERE category = 'scheduler';
DELETE FROM schema_migrations WHERE version = '010_scheduler';
