DROP INDEX IF EXISTS idx_escalations_run_tool_unique;
CREATE UNIQUE INDEX idx_escalations_run_tool_unique ON escalations (run_id, tool_call_id)
  WHERE tool_call_id <> '';
