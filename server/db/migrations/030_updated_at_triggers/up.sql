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

DO $$
DECLARE
  t TEXT;
BEGIN
  FOREACH t IN ARRAY ARRAY['channel_presence', 'delivery_preferences', 'notification_outbox', 'plugin_approvals',
                           'plugin_configurations', 'plugin_tool_preferences', 'scheduled_tasks'] LOOP
    EXECUTE format('DROP TRIGGER IF EXISTS %I ON %I', 'set_' || t || '_updated_at', t);
    EXECUTE format('CREATE TRIGGER %I BEFORE UPDATE ON %I FOR EACH ROW EXECUTE FUNCTION trigger_set_updated_at()',
                   'set_' || t || '_updated_at', t);
  END LOOP;
END;
$$;

INSERT INTO schema_migrations (version) VALUES ('030_updated_at_triggers') ON CONFLICT (version) DO NOTHING;
