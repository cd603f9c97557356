ALTER TABLE notification_outbox DROP COLUMN IF EXISTS owner_instance;
DROP TABLE IF EXISTS channel_inbound;
DELETE FROM schema_migrations WHERE version = '041_inbound_owners';
