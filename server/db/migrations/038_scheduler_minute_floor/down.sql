UPDATE config_definitions
   SET default_value = '5m',
       description = 'The shortest time between two runs of a recurring schedule, as a duration such as 5m'
 WHERE key = 'scheduler.min_interval' AND default_value = '1m';
DELETE FROM schema_migrations WHERE version = '038_scheduler_minute_floor';
