-- Each search cost row records the start of the budget period it was
-- counted in, so that a restarted server keeps the period the running one
-- had, also when that period did not begin at a row.

ALTER TABLE IF EXISTS search_costs ADD COLUMN IF NOT EXISTS period_start TIMESTAMPTZ;

INSERT INTO schema_migrations (version) VALUES ('039_search_cost_periods') ON CONFLICT (version) DO NOTHING;
