DROP FUNCTION IF EXISTS run_owner_alive(INTEGER);
DROP FUNCTION IF EXISTS claim_run_owner(INTEGER);
ALTER TABLE runs DROP COLUMN IF EXISTS owner_instance;
DELETE FROM schema_migrations WHERE version = '029_run_owners';
