DROP TRIGGER IF EXISTS outbox_after_insert ON notification_outbox;
DROP FUNCTION IF EXISTS notify_outbox_insert();
DROP TABLE IF EXISTS delivery_attempts;
DROP TABLE IF EXISTS notification_outbox;
DROP TABLE IF EXISTS delivery_preferences;
DROP TABLE IF EXISTS channel_presence;
DELETE FROM config_definitions WHERE category = 'delivery';
DELETE FROM schema_migrations WHERE version = '011_delivery';
