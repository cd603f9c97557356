UPDATE config_definitions SET read_only = true WHERE key = 'paths.workspace';
