ALTER TABLE session_messages ALTER COLUMN content DROP DEFAULT;
ALTER TABLE session_messages ALTER COLUMN content TYPE JSONB USING content::jsonb;
ALTER TABLE session_messages ALTER COLUMN content SET DEFAULT '[]';
DELETE FROM schema_migrations WHERE version = '037_session_content_text';
