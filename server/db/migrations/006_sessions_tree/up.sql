-- Conversations as message trees: one header per session and one row per
-- message, each naming its parent.

DROP TABLE IF EXISTS session_messages;
DROP TABLE IF EXISTS sessions;

CREATE TABLE sessions (
  session_key   TEXT PRIMARY KEY,
  active_id     TEXT NOT NULL DEFAULT '',
  title         TEXT NOT NULL DEFAULT '',
  status        TEXT NOT NULL DEFAULT 'active'
                CONSTRAINT sessions_status_check CHECK (status IN ('active', 'idle', 'archived', 'deleted')),
  agent_id      TEXT NOT NULL DEFAULT '',
  channel_id    TEXT NOT NULL DEFAULT '',
  message_count INTEGER NOT NULL DEFAULT 0,
  branch_count  INTEGER NOT NULL DEFAULT 0,
  created_at    TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  updated_at    TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  archived_at   TIMESTAMPTZ
);
CREATE INDEX idx_sessions_status ON sessions (status);
CREATE INDEX idx_sessions_agent ON sessions (agent_id) WHERE agent_id <> '';
CREATE INDEX idx_sessions_channel ON sessions (channel_id) WHERE channel_id <> '';
CREATE INDEX idx_sessions_updated_at ON sessions (updated_at DESC);
CREATE TRIGGER set_sessions_updated_at
  BEFORE UPDATE ON sessions
  FOR EACH ROW EXECUTE FUNCTION trigger_set_updated_at();

CREATE TABLE session_messages (
  session_key TEXT NOT NULL REFERENCES sessions (session_key) ON DELETE CASCADE,
  id          TEXT NOT NULL,
  parent_id   TEXT NOT NULL DEFAULT '',
  role        TEXT NOT NULL,
  content     JSONB NOT NULL DEFAULT '[]',
  model       TEXT NOT NULL DEFAULT '',
  provider    TEXT NOT NULL DEFAULT '',
  meta        JSONB,
  created_at  TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  PRIMARY KEY (session_key, id)
);
CREATE INDEX idx_session_messages_parent ON session_messages (session_key, parent_id);
CREATE INDEX idx_session_messages_created ON session_messages (session_key, created_at);
