DO $$
DECLARE
  t TEXT;
BEGIN
  FOREACH t IN ARRAY ARRAY['scheduled_tasks', 'plugin_tool_preferences', 'plugin_configurations', 'plugin_approvals',
                           'notification_outbox', 'delivery_preferences', 'channel_presence'] LOOP
    EXECUTE format('DROP TRIGGER IF EXISTS %I ON %I', 'set_' || t || '_updated_at', t);
  END LOOP;
END;
$$;

CREATE OR REPLACE FUNCTION trigger_set_updated_at() RETURNS TRIGGER AS $$
BEGIN
  NEW.updated_at = NOW();
  RETURN NEW;
END;
$$ LANGUAGE plpgsql;

DELETE FROM schema_migrations WHERE version = '030_updated_at_triggers';
