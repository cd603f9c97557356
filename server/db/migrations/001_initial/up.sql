-- Runs, idempotency records and the first, flat conversation tables, with the
-- shared update-time trigger function.

CREATE EXTENSION IF NOT EXISTS "uuid-ossp";

-- Sets updated_at before every update of a row; each table with an
-- updated_at column that wants it gets a trigger "set_<table>_updated_at".
CREATE OR REPLACE FUNCTION trigger_set_updated_at() RETURNS TRIGGER AS $$
BEGIN
  NEW.updated_at = NOW();
  RETURN NEW;
END;
$$ LANGUAGE plpgsql;

CREATE TABLE runs (
  run_id     TEXT PRIMARY KEY,
  status     TEXT NOT NULL DEFAULT 'accepted',
  result     JSONB,
  error      TEXT NOT NULL DEFAULT '',
  created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  CONSTRAINT runs_status_check CHECK (status IN ('accepted', 'running', 'completed', 'failed'))
);
CREATE INDEX idx_runs_status ON runs (status);
CREATE INDEX idx_runs_updated_at ON runs (updated_at);
CREATE TRIGGER set_runs_updated_at
  BEFORE UPDATE ON runs
  FOR EACH ROW EXECUTE FUNCTION trigger_set_updated_at();

-- One notification per entry into a final status: a new row that is final,
-- or an update from a status that was not. Sent at commit.
CREATE OR REPLACE FUNCTION notify_run_completion() RETURNS TRIGGER AS $$
BEGIN
  IF NEW.status IN ('completed', 'failed')
     AND (TG_OP = 'INSERT' OR OLD.status NOT IN ('completed', 'failed')) THEN
    PERFORM pg_notify('run_completed', NEW.run_id);
  END IF;
  RETURN NEW;
END;
$$ LANGUAGE plpgsql;
CREATE TRIGGER trigger_run_completion
  AFTER INSERT OR UPDATE ON runs
  FOR EACH ROW EXECUTE FUNCTION notify_run_completion();

CREATE TABLE idempotency (
  key        TEXT PRIMARY KEY,
  run_id     TEXT NOT NULL,
  status     TEXT NOT NULL DEFAULT 'accepted' CHECK (status IN ('accepted', 'completed', 'failed')),
  error      TEXT NOT NULL DEFAULT '',
  result     JSONB,
  expires_at TIMESTAMPTZ NOT NULL,
  created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW()
);
CREATE INDEX idx_idempotency_expires ON idempotency (expires_at);
CREATE TRIGGER set_idempotency_updated_at
  BEFORE UPDATE ON idempotency
  FOR EACH ROW EXECUTE FUNCTION trigger_set_updated_at();

-- Flat conversations: a header per session and its messages in order.
-- Replaced by the message tree of 006_sessions_tree.
CREATE TABLE sessions (
  session_key TEXT PRIMARY KEY,
  agent_id    TEXT NOT NULL DEFAULT '',
  channel_id  TEXT NOT NULL DEFAULT '',
  title       TEXT NOT NULL DEFAULT '',
  metadata    JSONB NOT NULL DEFAULT '{}',
  created_at  TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  updated_at  TIMESTAMPTZ NOT NULL DEFAULT NOW()
);
CREATE TRIGGER set_sessions_updated_at
  BEFORE UPDATE ON sessions
  FOR EACH ROW EXECUTE FUNCTION trigger_set_updated_at();

CREATE TABLE session_messages (
  id          BIGSERIAL PRIMARY KEY,
  session_key TEXT NOT NULL REFERENCES sessions (session_key) ON DELETE CASCADE,
  role        TEXT NOT NULL,
  content     TEXT NOT NULL DEFAULT '',
  metadata    JSONB NOT NULL DEFAULT '{}',
  created_at  TIMESTAMPTZ NOT NULL DEFAULT NOW()
);
CREATE INDEX idx_session_messages_session ON session_messages (session_key, created_at);

INSERT INTO schema_migrations (version) VALUES ('001_initial') ON CONFLICT (version) DO NOTHING;
