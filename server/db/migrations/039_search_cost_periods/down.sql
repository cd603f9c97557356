ALTER TABLE IF EXISTS search_costs DROP COLUMN IF EXISTS period_start;
DELETE FROM schema_migrations WHERE version = '039_search_cost_periods';
