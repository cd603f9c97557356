DROP FUNCTION IF EXISTS cleanup_search_cache();
DROP VIEW IF EXISTS search_costs_daily;
DROP TABLE IF EXISTS research_history;
DROP TABLE IF EXISTS search_preferences;
DROP TABLE IF EXISTS search_costs;
DROP TABLE IF EXISTS search_cache;
DELETE FROM schema_migrations WHERE version = '003_search';
