-- Web search bookkeeping: cached engine answers, the cost of each call, saved
-- preferences and the history of research reports.

CREATE TABLE search_cache (
  cache_key  TEXT PRIMARY KEY,
  engine     TEXT NOT NULL,
  query      TEXT NOT NULL,
  response   JSONB NOT NULL,
  hit_count  INTEGER NOT NULL DEFAULT 0,
  created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  expires_at TIMESTAMPTZ NOT NULL
);
CREATE INDEX idx_search_cache_expires ON search_cache (expires_at);

CREATE TABLE search_costs (
  id         BIGSERIAL PRIMARY KEY,
  engine     TEXT NOT NULL,
  query      TEXT NOT NULL DEFAULT '',
  cost_usd   NUMERIC(12, 6) NOT NULL DEFAULT 0,
  session_id TEXT,
  run_id     TEXT,
  created_at TIMESTAMPTZ NOT NULL DEFAULT NOW()
);
CREATE INDEX idx_search_costs_created_at ON search_costs (created_at);
CREATE INDEX idx_search_costs_engine ON search_costs (engine, created_at);

CREATE TABLE search_preferences (
  key        TEXT PRIMARY KEY,
  value      JSONB NOT NULL DEFAULT 'null',
  updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW()
);
CREATE TRIGGER set_search_preferences_updated_at
  BEFORE UPDATE ON search_preferences
  FOR EACH ROW EXECUTE FUNCTION trigger_set_updated_at();

CREATE TABLE research_history (
  id         UUID PRIMARY KEY DEFAULT uuid_generate_v4(),
  query      TEXT NOT NULL,
  depth      TEXT NOT NULL DEFAULT '',
  report     TEXT NOT NULL DEFAULT '',
  sources    JSONB NOT NULL DEFAULT '[]',
  cost_usd   NUMERIC(12, 6) NOT NULL DEFAULT 0,
  session_id TEXT,
  created_at TIMESTAMPTZ NOT NULL DEFAULT NOW()
);
CREATE INDEX idx_research_history_created_at ON research_history (created_at DESC);

-- Calls and spending per engine and UTC day.
CREATE VIEW search_costs_daily AS
  SELECT (created_at AT TIME ZONE 'UTC')::date AS day,
         engine,
         COUNT(*) AS calls,
         SUM(cost_usd) AS total_cost_usd
    FROM search_costs
   GROUP BY 1, 2;

-- Deletes expired cache entries; returns how many went.
CREATE OR REPLACE FUNCTION cleanup_search_cache() RETURNS INTEGER AS $$
DECLARE
  removed INTEGER;
BEGIN
  DELETE FROM search_cache WHERE expires_at < NOW();
  GET DIAGNOSTICS removed = ROW_COUNT;
  RETURN removed;
END;
$$ LANGUAGE plpgsql;

INSERT INTO schema_migrations (version) VALUES ('003_search') ON CONFLICT (version) DO NOTHING;
