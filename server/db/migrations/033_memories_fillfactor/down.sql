ALTER TABLE memories RESET (fillfactor);
DELETE FROM schema_migrations WHERE version = '033_memories_fillfactor';
