-- Delivery of notifications: the user's presence per channel, the one row of
-- delivery preferences, the outbox with its send attempts, and the delivery
-- and presence settings.

CREATE TABLE channel_presence (
  channel_name      TEXT PRIMARY KEY,
  state             TEXT NOT NULL DEFAULT 'offline'
                    CHECK (state IN ('active', 'connected', 'away', 'offline')),
  last_inbound_at   TIMESTAMPTZ,
  last_outbound_at  TIMESTAMPTZ,
  last_heartbeat_at TIMESTAMPTZ,
  connected_since   TIMESTAMPTZ,
  metadata          JSONB DEFAULT '{}',
  updated_at        TIMESTAMPTZ NOT NULL DEFAULT NOW()
);

CREATE TABLE delivery_preferences (
  id                          INT PRIMARY KEY DEFAULT 1 CHECK (id = 1),
  timezone                    TEXT NOT NULL DEFAULT 'UTC',
  default_channels            TEXT[] NOT NULL DEFAULT '{}',
  category_overrides          JSONB NOT NULL DEFAULT '{}',
  quiet_hours_enabled         BOOLEAN NOT NULL DEFAULT FALSE,
  quiet_hours_start           TEXT,
  quiet_hours_end             TEXT,
  quiet_hours_critical_bypass BOOLEAN NOT NULL DEFAULT TRUE,
  origin_channel_policy       TEXT NOT NULL DEFAULT 'origin_only'
                              CHECK (origin_channel_policy IN ('origin_only', 'origin_plus_default', 'origin_with_fallback')),
  escalation_timeout_sec      INT NOT NULL DEFAULT 300,
  rate_limits                 JSONB,
  updated_at                  TIMESTAMPTZ NOT NULL DEFAULT NOW()
);
INSERT INTO delivery_preferences (id) VALUES (1) ON CONFLICT (id) DO NOTHING;

CREATE TABLE notification_outbox (
  id                UUID PRIMARY KEY DEFAULT gen_random_uuid(),
  idempotency_key   TEXT NOT NULL UNIQUE,
  category          TEXT NOT NULL
                    CHECK (category IN ('response', 'approval', 'task_complete', 'reminder', 'alert', 'proactive', 'digest')),
  urgency           TEXT NOT NULL DEFAULT 'medium' CHECK (urgency IN ('low', 'medium', 'high', 'critical')),
  title             TEXT,
  body              TEXT NOT NULL,
  structured_data   JSONB,
  blocks            JSONB,
  origin_channel    TEXT,
  origin_recipient  TEXT,
  origin_thread_id  TEXT,
  origin_message_id TEXT,
  target_channel    TEXT,
  session_id        TEXT,
  run_id            TEXT,
  escalation_id     TEXT,
  state             TEXT NOT NULL DEFAULT 'pending'
                    CHECK (state IN ('pending', 'routing', 'delivering', 'delivered', 'failed', 'expired',
                                     'held_quiet_hours', 'held_for_digest', 'delivered_via_digest')),
  attempt_count     INT NOT NULL DEFAULT 0,
  max_attempts      INT NOT NULL DEFAULT 3,
  next_attempt_at   TIMESTAMPTZ,
  scheduled_for     TIMESTAMPTZ,
  deliver_by        TIMESTAMPTZ,
  delivered_at      TIMESTAMPTZ,
  read_at           TIMESTAMPTZ,
  error             TEXT,
  created_at        TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  updated_at        TIMESTAMPTZ NOT NULL DEFAULT NOW()
);
CREATE INDEX idx_outbox_pending ON notification_outbox (state, scheduled_for)
  WHERE state IN ('pending', 'held_quiet_hours');
CREATE INDEX idx_outbox_delivering ON notification_outbox (state, updated_at) WHERE state = 'delivering';
CREATE INDEX idx_outbox_retry ON notification_outbox (state, next_attempt_at)
  WHERE state = 'pending' AND next_attempt_at IS NOT NULL;
CREATE INDEX idx_outbox_escalation ON notification_outbox (escalation_id) WHERE escalation_id IS NOT NULL;
CREATE INDEX idx_outbox_digest ON notification_outbox (state, category, created_at) WHERE state = 'held_for_digest';
CREATE INDEX idx_outbox_session ON notification_outbox (session_id) WHERE session_id IS NOT NULL;

-- Every inserted row, held ones included, notifies "outbox_new" with its id.
CREATE OR REPLACE FUNCTION notify_outbox_insert() RETURNS TRIGGER AS $$
BEGIN
  PERFORM pg_notify('outbox_new', NEW.id::text);
  RETURN NEW;
END;
$$ LANGUAGE plpgsql;
CREATE TRIGGER outbox_after_insert
  AFTER INSERT ON notification_outbox
  FOR EACH ROW EXECUTE FUNCTION notify_outbox_insert();

CREATE TABLE delivery_attempts (
  id              UUID PRIMARY KEY DEFAULT gen_random_uuid(),
  notification_id UUID NOT NULL REFERENCES notification_outbox (id) ON DELETE CASCADE,
  channel_name    TEXT NOT NULL,
  recipient_id    TEXT NOT NULL,
  state           TEXT NOT NULL CHECK (state IN ('sent', 'delivered', 'bounced', 'failed', 'timeout')),
  provider_msg_id TEXT,
  error           TEXT,
  latency_ms      INT,
  attempted_at    TIMESTAMPTZ NOT NULL DEFAULT NOW()
);
CREATE INDEX idx_attempts_notification ON delivery_attempts (notification_id, attempted_at DESC);
CREATE INDEX idx_attempts_provider_msg ON delivery_attempts (provider_msg_id) WHERE provider_msg_id IS NOT NULL;

INSERT INTO config_definitions
  (key, category, display_name, description, value_type, default_value, validation, env_var,
   depends_on, read_only, required, sort_order, sensitive)
VALUES
  ('delivery.enabled', 'delivery', 'Delivery Enabled', 'Enable outbound delivery router',
   'bool', 'true', '{}', 'OSTREL_DELIVERY_ENABLED', 'null', false, false, 900, false),
  ('delivery.max_retries', 'delivery', 'Max Retries', 'Maximum delivery retry attempts',
   'int', '3', '{"min": 0, "max": 10}', '', 'null', false, false, 901, false),
  ('delivery.retry_base_delay_sec', 'delivery', 'Retry Base Delay', 'Base delay in seconds for exponential backoff',
   'int', '60', '{"min": 10}', '', 'null', false, false, 902, false),
  ('delivery.digest_schedule', 'delivery', 'Digest Schedule', 'Cron expression for digest delivery (user TZ)',
   'string', '0 8 * * *', '{}', '', 'null', false, false, 903, false),
  ('delivery.escalation_timeout_sec', 'delivery', 'Escalation Timeout', 'Seconds to wait before escalating to next channel',
   'int', '300', '{"min": 60, "max": 1800}', '', 'null', false, false, 904, false),
  ('delivery.rate_limit_hour', 'delivery', 'Hourly Rate Limit', 'Global max outbound messages per hour',
   'int', '20', '{"min": 0}', '', 'null', false, false, 905, false),
  ('delivery.rate_limit_day', 'delivery', 'Daily Rate Limit', 'Global max outbound messages per day',
   'int', '100', '{"min": 0}', '', 'null', false, false, 906, false),
  ('delivery.batch_threshold', 'delivery', 'Batch Threshold', 'Held message count before auto-batching',
   'int', '3', '{"min": 1}', '', 'null', false, false, 907, false),
  ('presence.active_timeout_sec', 'delivery', 'Active Timeout', 'Seconds of inactivity before active→away',
   'int', '300', '{"min": 30}', '', 'null', false, false, 910, false),
  ('presence.flush_interval_sec', 'delivery', 'Presence Flush Interval', 'Seconds between PostgreSQL presence flushes',
   'int', '60', '{"min": 10}', '', 'null', false, false, 911, false)
ON CONFLICT (key) DO NOTHING;

INSERT INTO schema_migrations (version) VALUES ('011_delivery') ON CONFLICT (version) DO NOTHING;
