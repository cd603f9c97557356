-- The updates the channel adapters acknowledged to their platforms: each is
-- stored before the webhook answers, under the platform's own id (Telegram's
-- update_id, Slack's event_id), and marked answered once its answer is on
-- its way. The key makes a platform's redelivery of an update recognisable
-- across restarts; the unanswered rows are what a restart still owes. The
-- owner is the run owner instance of the server handling the update (see
-- run_owner_alive): a row whose owner has gone is taken over by the next
-- server to start the account.

CREATE TABLE IF NOT EXISTS channel_inbound (
    channel_id TEXT NOT NULL,
    update_id TEXT NOT NULL,
    body TEXT NOT NULL,
    owner_instance INTEGER,
    received_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    answered_at TIMESTAMPTZ,
    PRIMARY KEY (channel_id, update_id)
);

CREATE INDEX IF NOT EXISTS channel_inbound_unanswered
    ON channel_inbound (channel_id, received_at) WHERE answered_at IS NULL;

CREATE INDEX IF NOT EXISTS channel_inbound_received ON channel_inbound (received_at);

-- The server whose delivery worker claimed an outbox row (its run owner
-- instance): a row left "routing" or "delivering" by a server that has gone
-- is sent on at once by the next one, not after the stale interval.
ALTER TABLE notification_outbox ADD COLUMN IF NOT EXISTS owner_instance INTEGER;

INSERT INTO schema_migrations (version) VALUES ('041_inbound_owners') ON CONFLICT (version) DO NOTHING;
