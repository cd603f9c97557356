UPDATE config_definitions
   SET env_var = 'OSTREL_' || substr(env_var, 11)
 WHERE env_var LIKE 'OSTREL_IO_%'
   AND env_var NOT LIKE 'OSTREL_IO_CODER_%';
