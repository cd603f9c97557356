ALTER TABLE channel_accounts DROP COLUMN IF EXISTS default_recipient;
