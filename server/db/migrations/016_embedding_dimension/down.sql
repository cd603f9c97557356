DROP INDEX IF EXISTS idx_memories_embedding;
ALTER TABLE memories ALTER COLUMN embedding TYPE vector(1024) USING NULL;
CREATE INDEX idx_memories_embedding ON memories USING hnsw (embedding vector_cosine_ops);
DELETE FROM schema_migrations WHERE version = '016_embedding_dimension';
