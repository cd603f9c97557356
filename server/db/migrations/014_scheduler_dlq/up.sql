-- The dead-letter queue of notifications the delivery outbox gave up on.

CREATE TABLE IF NOT EXISTS scheduler_dlq (
  id                  UUID PRIMARY KEY DEFAULT gen_random_uuid(),
  notification_id     TEXT NOT NULL,
  task_id             TEXT NOT NULL,
  exec_id             TEXT NOT NULL DEFAULT '',
  category            TEXT NOT NULL DEFAULT 'task_complete',
  urgency             TEXT NOT NULL DEFAULT 'medium',
  body                TEXT NOT NULL DEFAULT '',
  target_channel      TEXT NOT NULL DEFAULT '',
  error               TEXT NOT NULL DEFAULT '',
  error_category      TEXT NOT NULL
                      CHECK (error_category IN ('permanent', 'exhausted_retries', 'no_target', 'channel_not_found')),
  attempt_count       INT NOT NULL DEFAULT 0,
  original_created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  moved_at            TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  replayed_at         TIMESTAMPTZ,
  purged_at           TIMESTAMPTZ
);
CREATE INDEX IF NOT EXISTS idx_scheduler_dlq_task_id ON scheduler_dlq (task_id);
CREATE INDEX IF NOT EXISTS idx_scheduler_dlq_moved_at ON scheduler_dlq (moved_at DESC);
CREATE INDEX IF NOT EXISTS idx_scheduler_dlq_error_category ON scheduler_dlq (error_category);

INSERT INTO config_definitions (key, default_value, value_type, category, description)
VALUES
  ('scheduler.dlq.enabled', 'true', 'bool', 'scheduler',
   'Enable dead letter queue for failed scheduler deliveries'),
  ('scheduler.dlq.auto_purge_days', '30', 'int', 'scheduler',
   'Auto-purge DLQ entries older than N days (0 = disabled)')
ON CONFLICT (key) DO NOTHING;
