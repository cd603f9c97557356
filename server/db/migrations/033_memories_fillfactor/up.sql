-- Recall updates the access counts of the memories it returns. On full pages
-- each update writes the row's new version on another page, and with it a new
-- entry in every index (the vector index too) and in the text index's pending
-- list, which every later text search reads. Room left on each page keeps the
-- new version beside the old one, where no index changes.
ALTER TABLE memories SET (fillfactor = 70);
-- The rows already stored are rewritten once, so they get that room too.
CLUSTER memories USING idx_memories_created_at;

INSERT INTO schema_migrations (version) VALUES ('033_memories_fillfactor') ON CONFLICT (version) DO NOTHING;
