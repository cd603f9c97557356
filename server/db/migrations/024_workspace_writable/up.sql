-- The workspace path may be changed at run time again.

UPDATE config_definitions SET read_only = false WHERE key = 'paths.workspace';
