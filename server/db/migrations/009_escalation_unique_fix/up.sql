-- Only pending escalations need to be unique per run and tool call, so that a
-- run may escalate a tool call id again once the earlier request is resolved.

DROP INDEX IF EXISTS idx_escalations_run_tool_unique;
CREATE UNIQUE INDEX idx_escalations_run_tool_unique ON escalations (run_id, tool_call_id)
  WHERE tool_call_id <> '' AND status = 'pending';
