DROP TRIGGER IF EXISTS set_memories_updated_at ON memories;
DROP TABLE IF EXISTS memories;
DELETE FROM schema_migrations WHERE version = '002_memory';
