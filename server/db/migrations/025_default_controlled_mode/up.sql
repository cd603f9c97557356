-- New or changed skills and context files need approval by default.

UPDATE config_definitions SET default_value = 'controlled' WHERE key IN ('workspace.mode', 'skills.mode');
