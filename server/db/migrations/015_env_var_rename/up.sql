-- Environment variables of the configuration carry the "OSTREL_IO_" prefix;
-- the short "OSTREL_" names become "OSTREL_IO_" names, the coding agent's
-- own "OSTREL_CODER_" variables stay. In LIKE, "_" stands for any character.

UPDATE config_definitions
   SET env_var = 'OSTREL_IO_' || substr(env_var, 8)
 WHERE env_var LIKE 'OSTREL_%'
   AND env_var NOT LIKE 'OSTREL_IO_%'
   AND env_var NOT LIKE 'OSTREL_CODER_%';
