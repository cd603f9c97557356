-- A conversation's messages are read whole at the start of every turn of
-- its run. Stored as JSONB, each message's content was turned back into
-- text on every read, a cost that grows with the conversation. It is now
-- stored as that text, made once as the message is written: every write
-- still casts the content to JSONB, so only valid JSON is stored, and a
-- read gives the same text as before.
ALTER TABLE session_messages ALTER COLUMN content DROP DEFAULT;
ALTER TABLE session_messages ALTER COLUMN content TYPE TEXT USING content::text;
ALTER TABLE session_messages ALTER COLUMN content SET DEFAULT '[]';

INSERT INTO schema_migrations (version) VALUES ('037_session_content_text') ON CONFLICT (version) DO NOTHING;
