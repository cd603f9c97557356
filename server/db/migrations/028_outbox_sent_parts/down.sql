ALTER TABLE notification_outbox DROP COLUMN IF EXISTS sent_parts;
DELETE FROM schema_migrations WHERE version = '028_outbox_sent_parts';
