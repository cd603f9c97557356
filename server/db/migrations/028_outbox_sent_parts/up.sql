-- The platform ids of the parts of a message already delivered (a long text
-- split in parts, one request per attachment), in order: a retry, or a send
-- resumed after a crash, starts after them.

ALTER TABLE notification_outbox ADD COLUMN IF NOT EXISTS sent_parts TEXT[] NOT NULL DEFAULT '{}';

INSERT INTO schema_migrations (version) VALUES ('028_outbox_sent_parts') ON CONFLICT (version) DO NOTHING;
