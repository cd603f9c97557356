-- Approval requests for risky tool calls, and the run status that waits for one.

ALTER TABLE runs DROP CONSTRAINT runs_status_check;
ALTER TABLE runs ADD CONSTRAINT runs_status_check
  CHECK (status IN ('accepted', 'running', 'completed', 'failed', 'paused_escalation'));

CREATE TABLE escalations (
  id                TEXT PRIMARY KEY,
  run_id            TEXT NOT NULL REFERENCES runs (run_id),
  session_id        TEXT NOT NULL,
  tool_name         TEXT NOT NULL,
  tool_call_id      TEXT NOT NULL DEFAULT '',
  args_summary      TEXT NOT NULL DEFAULT '',
  risk_level        TEXT NOT NULL DEFAULT 'high',
  reason            TEXT NOT NULL,
  confidence        REAL NOT NULL DEFAULT 0,
  status            TEXT NOT NULL DEFAULT 'pending'
                    CHECK (status IN ('pending', 'approved', 'denied', 'expired', 'cancelled')),
  channel_name      TEXT NOT NULL DEFAULT '',
  recipient_id      TEXT NOT NULL DEFAULT '',
  notify_msg_id     TEXT NOT NULL DEFAULT '',
  created_at        TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  expires_at        TIMESTAMPTZ NOT NULL,
  resolved_at       TIMESTAMPTZ,
  resolved_by       TEXT NOT NULL DEFAULT '',
  resolution_reason TEXT NOT NULL DEFAULT ''
);
CREATE UNIQUE INDEX idx_escalations_run_tool_unique ON escalations (run_id, tool_call_id)
  WHERE tool_call_id <> '';
CREATE INDEX idx_escalations_status ON escalations (status) WHERE status = 'pending';
CREATE INDEX idx_escalations_expires_at ON escalations (expires_at) WHERE status = 'pending';
CREATE INDEX idx_escalations_session_id ON escalations (session_id);
CREATE INDEX idx_escalations_run_id ON escalations (run_id);

-- A decision (any status after 'pending') notifies "escalation_resolved" with the id.
CREATE OR REPLACE FUNCTION notify_escalation_resolved() RETURNS TRIGGER AS $$
BEGIN
  IF NEW.status <> 'pending' AND OLD.status = 'pending' THEN
    PERFORM pg_notify('escalation_resolved', NEW.id);
  END IF;
  RETURN NEW;
END;
$$ LANGUAGE plpgsql;
CREATE TRIGGER escalation_resolved_notify
  AFTER UPDATE ON escalations
  FOR EACH ROW EXECUTE FUNCTION notify_escalation_resolved();
