-- Long-term memories with embeddings and full-text search.

CREATE EXTENSION IF NOT EXISTS vector;

CREATE TABLE memories (
  id                UUID PRIMARY KEY DEFAULT uuid_generate_v4(),
  content           TEXT NOT NULL,
  type              TEXT NOT NULL DEFAULT 'fact'
                    CHECK (type IN ('fact', 'preference', 'decision', 'entity', 'procedure', 'context')),
  embedding         vector(1024),
  tsv               tsvector GENERATED ALWAYS AS (to_tsvector('english', content)) STORED,
  source_session_id TEXT,
  source_run_id     TEXT,
  source_origin     TEXT NOT NULL DEFAULT 'user'
                    CHECK (source_origin IN ('user', 'extraction', 'consolidation')),
  tags              TEXT[] DEFAULT '{}',
  confidence        DOUBLE PRECISION NOT NULL DEFAULT 0.8 CHECK (confidence >= 0.0 AND confidence <= 1.0),
  metadata          JSONB DEFAULT '{}',
  access_count      INTEGER NOT NULL DEFAULT 0,
  last_access       TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  created_at        TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  updated_at        TIMESTAMPTZ NOT NULL DEFAULT NOW()
);
CREATE INDEX idx_memories_embedding ON memories USING hnsw (embedding vector_cosine_ops);
CREATE INDEX idx_memories_tsv ON memories USING gin (tsv);
CREATE INDEX idx_memories_type ON memories (type);
CREATE INDEX idx_memories_tags ON memories USING gin (tags);
CREATE INDEX idx_memories_confidence ON memories (confidence);
CREATE INDEX idx_memories_created_at ON memories (created_at DESC);
CREATE INDEX idx_memories_source_session ON memories (source_session_id) WHERE source_session_id IS NOT NULL;
CREATE TRIGGER set_memories_updated_at
  BEFORE UPDATE ON memories
  FOR EACH ROW EXECUTE FUNCTION trigger_set_updated_at();

INSERT INTO schema_migrations (version) VALUES ('002_memory') ON CONFLICT (version) DO NOTHING;
