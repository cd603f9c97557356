-- Which server process a run belongs to. Every run store picks an instance
-- number when it starts and writes it on each run it records; while the
-- process lives, a connection of its own holds the session advisory lock
-- claim_run_owner took for that number. PostgreSQL drops the lock with the
-- connection, so a run whose owner holds none was left by a process that has
-- gone, and one server's start-up clean-up never ends another live server's
-- runs. Runs written before owners were recorded have none.

ALTER TABLE runs ADD COLUMN IF NOT EXISTS owner_instance INTEGER;

-- Takes the lock of instance `owner` for this session; false when another
-- session holds it.
CREATE OR REPLACE FUNCTION claim_run_owner(owner INTEGER) RETURNS BOOLEAN AS $$
  SELECT pg_try_advisory_lock(1920298356, owner);
$$ LANGUAGE sql VOLATILE;

-- Whether the process of instance `owner` still holds its lock in this
-- database. False for no owner.
CREATE OR REPLACE FUNCTION run_owner_alive(owner INTEGER) RETURNS BOOLEAN AS $$
  SELECT owner IS NOT NULL AND EXISTS (
    SELECT 1 FROM pg_locks
    WHERE locktype = 'advisory' AND granted
      AND database = (SELECT oid FROM pg_database WHERE datname = current_database())
      AND classid = 1920298356::oid AND objid = owner::oid AND objsubid = 2);
$$ LANGUAGE sql STABLE;

INSERT INTO schema_migrations (version) VALUES ('029_run_owners') ON CONFLICT (version) DO NOTHING;
