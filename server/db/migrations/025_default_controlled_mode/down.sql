UPDATE config_definitions SET default_value = 'auto-accept' WHERE key IN ('workspace.mode', 'skills.mode');
