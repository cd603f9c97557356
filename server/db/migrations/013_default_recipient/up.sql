-- Where an account delivers when no recipient is known (Telegram: the
-- owner's chat id, learnt from the first direct message).

ALTER TABLE channel_accounts ADD COLUMN default_recipient TEXT NOT NULL DEFAULT '';
