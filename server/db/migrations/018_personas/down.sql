DROP TRIGGER IF EXISTS audience_policy_changed_notify ON audience_policies;
DROP TRIGGER IF EXISTS persona_changed_notify ON personas;
DROP FUNCTION IF EXISTS notify_audience_policy_change();
DROP FUNCTION IF EXISTS notify_persona_change();
DROP TABLE IF EXISTS persona_audit_log;
DROP TABLE IF EXISTS audience_policies;
DROP TABLE IF EXISTS personas;
DELETE FROM config_definitions WHERE key LIKE 'persona.%';
DELETE FROM schema_migrations WHERE version = '018_personas';
