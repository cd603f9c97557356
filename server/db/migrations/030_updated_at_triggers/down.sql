DROP TRIGGER IF EXISTS set_scheduled_tasks_updated_at ON scheduled_tasks;
DROP TRIGGER IF EXISTS set_plugin_tool_preferences_updated_at ON plugin_tool_preferences;
DROP TRIGGER IF EXISTS set_plugin_configurations_updated_at ON plugin_configurations;
DROP TRIGGER IF EXISTS set_plugin_approvals_updated_at ON plugin_approvals;
DROP TRIGGER IF EXISTS set_notification_outbox_updated_at ON notification_outbox;
DROP TRIGGER IF EXISTS set_delivery_preferences_updated_at ON delivery_preferences;
DROP TRIGGER IF EXISTS set_channel_presence_updated_at ON channel_presence;

CREATE OR REPLACE FUNCTION trigger_set_updated_at() RETURNS TRIGGER AS $$
BEGIN
  NEW.updated_at = NOW();
  RETURN NEW;
END;
$$ LANGUAGE plpgsql;

DELETE FROM schema_migrations WHERE version = '030_updated_at_triggers';
