-- Every table with an updated_at column keeps it through its trigger
-- "set_<table>_updated_at"; these seven had none, so an update that did not
-- set the column itself left the time of the row's first write.
--
-- The function now leaves a value the update sets itself (a store that
-- writes its own time, a repair that dates a row back) and stamps NOW() on
-- any other update.

CREATE OR REPLACE FUNCTION trigger_set_updated_at() RETURNS TRIGGER AS $$
BEGIN
  IF NEW.updated_at IS NOT DISTINCT FROM OLD.updated_at THEN
    NEW.updated_at = NOW();
  END IF;
  RETURN NEW;
END;
$$ LANGUAGE plpgsql;

DROP TRIGGER IF EXISTS set_channel_presence_updated_at ON channel_presence;
CREATE TRIGGER set_channel_presence_updated_at
  BEFORE UPDATE ON channel_presence
  FOR EACH ROW EXECUTE FUNCTION trigger_set_updated_at();

DROP TRIGGER IF EXISTS set_delivery_preferences_updated_at ON delivery_preferences;
CREATE TRIGGER set_delivery_preferences_updated_at
  BEFORE UPDATE ON delivery_preferences
  FOR EACH ROW EXECUTE FUNCTION trigger_set_updated_at();

DROP TRIGGER IF EXISTS set_notification_outbox_updated_at ON notification_outbox;
CREATE TRIGGER set_notification_outbox_updated_at
  BEFORE UPDATE ON notification_outbox
  FOR EACH ROW EXECUTE FUNCTION trigger_set_updated_at();

DROP TRIGGER IF EXISTS set_plugin_approvals_updated_at ON plugin_approvals;
CREATE TRIGGER set_plugin_approvals_updated_at
  BEFORE UPDATE ON plugin_approvals
  FOR EACH ROW EXECUTE FUNCTION trigger_set_updated_at();

DROP TRIGGER IF EXISTS set_plugin_configurations_updated_at ON plugin_configurations;
CREATE TRIGGER set_plugin_configurations_updated_at
  BEFORE UPDATE ON plugin_configurations
  FOR EACH ROW EXECUTE FUNCTION trigger_set_updated_at();

DROP TRIGGER IF EXISTS set_plugin_tool_preferences_updated_at ON plugin_tool_preferences;
CREATE TRIGGER set_plugin_tool_preferences_updated_at
  BEFORE UPDATE ON plugin_tool_preferences
  FOR EACH ROW EXECUTE FUNCTION trigger_set_updated_at();

DROP TRIGGER IF EXISTS set_scheduled_tasks_updated_at ON scheduled_tasks;
CREATE TRIGGER set_scheduled_tasks_updated_at
  BEFORE UPDATE ON scheduled_tasks
  FOR EACH ROW EXECUTE FUNCTION trigger_set_updated_at();

INSERT INTO schema_migrations (version) VALUES ('030_updated_at_triggers') ON CONFLICT (version) DO NOTHING;
