-- The function this migration defines gives the results of the one before
-- it, with its signature, and uses nothing that migration lacks: going back
-- only forgets the version.
DELETE FROM schema_migrations WHERE version = '035_session_save_counts';
