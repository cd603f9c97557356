-- The Telegram webhook base address may be cleared: an empty address means
-- "not configured", which is how the desktop withdraws the address it
-- published when the user disconnects remote access or signs out, and a
-- fresh installation without Telegram has nothing missing.

UPDATE config_definitions
   SET required = false
 WHERE key = 'channel.telegram.webhook_base_url';

INSERT INTO schema_migrations (version) VALUES ('043_telegram_base_optional') ON CONFLICT (version) DO NOTHING;
