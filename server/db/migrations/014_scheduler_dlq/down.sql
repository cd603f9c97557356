DROP TABLE IF EXISTS scheduler_dlq;
DELETE FROM config_definitions WHERE key IN ('scheduler.dlq.enabled', 'scheduler.dlq.auto_purge_days');
