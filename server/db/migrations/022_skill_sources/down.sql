DELETE FROM schema_migrations WHERE version = '022_skill_sources';
