DELETE FROM config_values WHERE key LIKE 'channel.telegram.%';
DELETE FROM config_definitions WHERE key LIKE 'channel.telegram.%';
DROP TRIGGER IF EXISTS channel_account_notify ON channel_accounts;
DROP FUNCTION IF EXISTS notify_channel_account_change();
DROP TRIGGER IF EXISTS set_channel_accounts_updated_at ON channel_accounts;
DROP TABLE IF EXISTS channel_accounts;
