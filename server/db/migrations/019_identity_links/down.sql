DROP TRIGGER IF EXISTS identity_link_changed_notify ON identity_links;
DROP FUNCTION IF EXISTS notify_identity_link_change();
DROP TABLE IF EXISTS identity_links;
DELETE FROM schema_migrations WHERE version = '019_identity_links';
