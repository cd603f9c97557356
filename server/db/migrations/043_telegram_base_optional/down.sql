UPDATE config_definitions
   SET required = true
 WHERE key = 'channel.telegram.webhook_base_url';
DELETE FROM schema_migrations WHERE version = '043_telegram_base_optional';
