DROP TRIGGER IF EXISTS escalation_resolved_notify ON escalations;
DROP FUNCTION IF EXISTS notify_escalation_resolved();
DROP TABLE IF EXISTS escalations;
ALTER TABLE runs DROP CONSTRAINT runs_status_check;
ALTER TABLE runs ADD CONSTRAINT runs_status_check
  CHECK (status IN ('accepted', 'running', 'completed', 'failed'));
