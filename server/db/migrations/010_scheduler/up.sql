-- Scheduled tasks, their executions and the scheduler settings.

CREATE TABLE scheduled_tasks (
  id          UUID PRIMARY KEY DEFAULT gen_random_uuid(),
  user_id     UUID NOT NULL,
  name        TEXT NOT NULL DEFAULT '',
  description TEXT NOT NULL DEFAULT '',
  cron_expr   TEXT,
  timezone    TEXT NOT NULL DEFAULT 'UTC',
  next_run_at TIMESTAMPTZ,
  last_run_at TIMESTAMPTZ,
  ends_at     TIMESTAMPTZ,
  status      TEXT NOT NULL DEFAULT 'active'
              CHECK (status IN ('active', 'paused', 'completed', 'failed', 'cancelled')),
  payload     JSONB NOT NULL DEFAULT '{}',
  max_runs    INTEGER NOT NULL DEFAULT 0,
  run_count   INTEGER NOT NULL DEFAULT 0,
  retry_count INTEGER NOT NULL DEFAULT 0,
  created_at  TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  updated_at  TIMESTAMPTZ NOT NULL DEFAULT NOW()
);
CREATE INDEX idx_sched_tasks_user_status ON scheduled_tasks (user_id, status);
CREATE INDEX idx_sched_tasks_next_run ON scheduled_tasks (next_run_at)
  WHERE status = 'active' AND next_run_at IS NOT NULL;

CREATE TABLE schedule_executions (
  id           UUID PRIMARY KEY DEFAULT gen_random_uuid(),
  task_id      UUID NOT NULL REFERENCES scheduled_tasks (id) ON DELETE CASCADE,
  run_id       TEXT NOT NULL DEFAULT '',
  status       TEXT NOT NULL DEFAULT 'running' CHECK (status IN ('running', 'completed', 'failed')),
  error        TEXT NOT NULL DEFAULT '',
  started_at   TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  completed_at TIMESTAMPTZ,
  duration_ms  INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX idx_sched_exec_task ON schedule_executions (task_id, started_at DESC);

INSERT INTO config_definitions
  (key, category, display_name, description, value_type, default_value, validation, env_var,
   depends_on, read_only, required, sort_order, sensitive)
VALUES
  ('scheduler.enabled', 'scheduler', 'Scheduler Enabled', 'Enable the task scheduler',
   'bool', 'true', '{}', '', 'null', false, false, 800, false),
  ('scheduler.max_active_per_user', 'scheduler', 'Max Active Per User', 'Maximum active scheduled tasks per user',
   'int', '100', '{"min": 1}', '', 'null', false, false, 801, false),
  ('scheduler.max_creates_per_hour', 'scheduler', 'Max Creates Per Hour', 'Rate limit for schedule creation',
   'int', '20', '{"min": 1}', '', 'null', false, false, 802, false),
  ('scheduler.retry.max_attempts', 'scheduler', 'Max Retry Attempts', 'Maximum retry attempts per execution',
   'int', '3', '{"min": 0}', '', 'null', false, false, 803, false),
  ('scheduler.lane.concurrency', 'scheduler', 'Lane Concurrency', 'Concurrent scheduler worker count',
   'int', '3', '{"min": 1}', '', 'null', false, false, 804, false),
  ('scheduler.nl.model', 'scheduler', 'NL Parser Model', 'LLM model for natural language schedule parsing',
   'string', 'claude-haiku', '{}', '', 'null', false, false, 810, false),
  ('scheduler.nl.max_input_length', 'scheduler', 'NL Max Input Length', 'Maximum character length for NL schedule input',
   'int', '1000', '{"min": 100}', '', 'null', false, false, 811, false),
  ('scheduler.completed.retention', 'scheduler', 'Completed Retention',
   'How long completed tasks are kept, as a duration such as 2160h',
   'string', '2160h', '{}', '', 'null', false, false, 820, false),
  ('scheduler.payload.max_size', 'scheduler', 'Max Payload Size', 'Maximum payload size in bytes',
   'int', '65536', '{"min": 1024}', '', 'null', false, false, 821, false)
ON CONFLICT (key) DO NOTHING;

INSERT INTO schema_migrations (version) VALUES ('010_scheduler') ON CONFLICT (version) DO NOTHING;
