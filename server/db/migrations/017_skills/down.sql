DROP TABLE IF EXISTS skills;
DELETE FROM config_definitions WHERE key IN
  ('skills.mode', 'skills.scan_interval', 'skills.dir', 'skills.max_total_chars', 'skills.plugin_always_active');
