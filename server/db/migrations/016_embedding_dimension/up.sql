-- Memory embeddings come from a 384-dimension model: the stored ones are
-- cleared (they no longer compare) and the index is rebuilt.

DROP INDEX IF EXISTS idx_memories_embedding;
ALTER TABLE memories ALTER COLUMN embedding TYPE vector(384) USING NULL;
CREATE INDEX idx_memories_embedding ON memories USING hnsw (embedding vector_cosine_ops)
  WITH (m = 16, ef_construction = 64);

INSERT INTO schema_migrations (version) VALUES ('016_embedding_dimension') ON CONFLICT (version) DO NOTHING;
