-- Recurring schedules may run once a minute unless the owner sets another
-- floor: a minute is the step of a cron expression without seconds, and
-- "* * * * *" is what users write for "every minute".

UPDATE config_definitions
   SET default_value = '1m',
       description = 'The shortest time between two runs of a recurring schedule, as a duration such as 1m'
 WHERE key = 'scheduler.min_interval' AND default_value = '5m';

INSERT INTO schema_migrations (version) VALUES ('038_scheduler_minute_floor') ON CONFLICT (version) DO NOTHING;
