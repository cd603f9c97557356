-- Channel accounts (one bot on one messaging platform) with their change
-- notification, and the Telegram channel settings.

CREATE TABLE channel_accounts (
  id              TEXT PRIMARY KEY,
  channel_type    TEXT NOT NULL,
  display_name    TEXT NOT NULL DEFAULT '',
  enabled         BOOLEAN NOT NULL DEFAULT true,
  platform_id     TEXT NOT NULL DEFAULT '',
  platform_name   TEXT NOT NULL DEFAULT '',
  bot_token_enc   TEXT NOT NULL DEFAULT '',
  webhook_secret  TEXT NOT NULL DEFAULT '',
  settings        JSONB NOT NULL DEFAULT '{}',
  state           TEXT NOT NULL DEFAULT 'disconnected'
                  CHECK (state IN ('disconnected', 'connecting', 'connected', 'error', 'disabled')),
  last_connected  TIMESTAMPTZ,
  last_disconnect TIMESTAMPTZ,
  last_error      TEXT NOT NULL DEFAULT '',
  last_error_at   TIMESTAMPTZ,
  runtime_data    JSONB NOT NULL DEFAULT '{}',
  messages_in     BIGINT NOT NULL DEFAULT 0,
  messages_out    BIGINT NOT NULL DEFAULT 0,
  errors_total    BIGINT NOT NULL DEFAULT 0,
  created_at      TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  updated_at      TIMESTAMPTZ NOT NULL DEFAULT NOW()
);
CREATE INDEX idx_channel_accounts_type ON channel_accounts (channel_type);
CREATE INDEX idx_channel_accounts_enabled ON channel_accounts (enabled) WHERE enabled = true;
CREATE INDEX idx_channel_accounts_state ON channel_accounts (state) WHERE state <> 'disabled';
CREATE TRIGGER set_channel_accounts_updated_at
  BEFORE UPDATE ON channel_accounts
  FOR EACH ROW EXECUTE FUNCTION trigger_set_updated_at();

-- Every change of an account, state and counters included, notifies
-- "channel_account_changed" with the account id.
CREATE OR REPLACE FUNCTION notify_channel_account_change() RETURNS TRIGGER AS $$
BEGIN
  IF TG_OP = 'DELETE' THEN
    PERFORM pg_notify('channel_account_changed', OLD.id);
    RETURN OLD;
  END IF;
  PERFORM pg_notify('channel_account_changed', NEW.id);
  RETURN NEW;
END;
$$ LANGUAGE plpgsql;
CREATE TRIGGER channel_account_notify
  AFTER INSERT OR UPDATE OR DELETE ON channel_accounts
  FOR EACH ROW EXECUTE FUNCTION notify_channel_account_change();

INSERT INTO config_definitions
  (key, category, display_name, description, value_type, default_value, sensitive, required, sort_order)
VALUES
  ('channel.telegram.enabled', 'channels', 'Telegram Enabled',
   'Whether Telegram bots are started', 'bool', 'false', false, false, 100),
  ('channel.telegram.webhook_base_url', 'channels', 'Webhook Base URL',
   'Public HTTPS address at which Telegram webhooks arrive (for example https://bot.example.com)',
   'url', '', false, true, 101),
  ('channel.telegram.webhook_path_prefix', 'channels', 'Webhook Path Prefix',
   'Path prefix of the Telegram webhook routes', 'string', '/webhook/telegram/', false, false, 102),
  ('channel.telegram.allowed_updates', 'channels', 'Allowed Update Types',
   'Telegram update types to subscribe to (JSON array)', 'json',
   '["message","edited_message","callback_query","channel_post","my_chat_member","message_reaction"]',
   false, false, 103),
  ('channel.telegram.parse_mode', 'channels', 'Default Parse Mode',
   'Default message parse mode (HTML or MarkdownV2)', 'string', 'HTML', false, false, 104),
  ('channel.telegram.max_connections', 'channels', 'Max Webhook Connections',
   'Max simultaneous HTTPS connections for webhooks (1-100)', 'int', '40', false, false, 105)
ON CONFLICT (key) DO NOTHING;
