// Recognises database failures in error texts and words them for the user.

export type DbErrorCategory =
  | 'connection_refused'
  | 'auth_failed'
  | 'not_configured'
  | 'timeout'
  | 'dns_failed'
  | 'ssl_error'
  | 'unknown_db'
  | 'pg_binaries_invalid'
  | 'pg_init_failed'
  | 'pg_start_failed'
  | 'pg_corruption'
  | 'not_db_error';

export interface FriendlyDbError {
  title: string;
  message: string;
  suggestion: string;
  category: DbErrorCategory;
  isDbError: boolean;
  rawMessage: string;
}

// First match wins, so the order of these rows matters.
const PATTERNS: [RegExp, DbErrorCategory][] = [
  [/connection refused|econnrefused/i, 'connection_refused'],
  [/authentication failed|password authentication|28p01|28000/i, 'auth_failed'],
  [/database not available|database is not connected/i, 'not_configured'],
  [/timeout|timed out|deadline exceeded/i, 'timeout'],
  [/no such host|could not resolve|dns/i, 'dns_failed'],
  [/ssl|tls|certificate/i, 'ssl_error'],
  [/failed to connect.*database|pgx|database.*does not exist|3d000/is, 'unknown_db'],
  [/connect:|postgres|too many connections|53300/i, 'unknown_db'],
];

export function classifyDbError(text: string): { category: DbErrorCategory; isDbError: boolean } {
  if (text) {
    for (const [pattern, category] of PATTERNS) {
      if (pattern.test(text)) return { category, isDbError: true };
    }
  }
  return { category: 'not_db_error', isDbError: false };
}

const FRIENDLY: Record<Exclude<DbErrorCategory, 'not_db_error'>, [string, string, string]> = {
  connection_refused: [
    'Database Unreachable',
    'Cannot connect to the database server.',
    'Make sure PostgreSQL is running and accessible.',
  ],
  auth_failed: [
    'Authentication Failed',
    'The database rejected the provided credentials.',
    'Check username and password in Database Settings.',
  ],
  timeout: [
    'Database Not Responding',
    'The connection to the database timed out.',
    'The server may be overloaded. Check if PostgreSQL is running.',
  ],
  not_configured: [
    'Database Not Connected',
    'No database connection has been configured.',
    'Go to Database Settings to configure your connection.',
  ],
  dns_failed: ['Host Not Found', 'The database hostname could not be resolved.', 'Check the hostname in Database Settings.'],
  ssl_error: [
    'SSL Connection Error',
    'Could not establish a secure connection to the database.',
    'Check SSL settings in Database Settings.',
  ],
  unknown_db: [
    'Database Error',
    'An error occurred connecting to the database.',
    'Check your database configuration in Settings.',
  ],
  pg_binaries_invalid: [
    'Installation Corrupt',
    'Required database files are missing or damaged.',
    'Try reinstalling Ostrel I/O.',
  ],
  pg_init_failed: [
    'Database Setup Failed',
    'Could not initialize the built-in database.',
    'Check that you have enough disk space and try again.',
  ],
  pg_start_failed: [
    'Database Failed to Start',
    'The built-in database could not start.',
    'Try restarting the app. If the problem persists, check Settings > Data.',
  ],
  pg_corruption: [
    'Database Integrity Issue',
    'The database detected a data integrity problem.',
    'Open Settings > Data for recovery options.',
  ],
};

export function friendlyDbError(text: string, category?: string | null, suggestion?: string | null): FriendlyDbError {
  if (category && category in FRIENDLY) {
    const [title, message, tableSuggestion] = FRIENDLY[category as keyof typeof FRIENDLY];
    return {
      title,
      message,
      suggestion: suggestion || tableSuggestion,
      category: category as DbErrorCategory,
      isDbError: true,
      rawMessage: text,
    };
  }
  if (!text) {
    return {
      title: 'Database Connection Lost',
      message: 'The database connection was interrupted.',
      suggestion: 'A reconnection attempt may be in progress.',
      category: 'unknown_db',
      isDbError: true,
      rawMessage: text,
    };
  }
  const classified = classifyDbError(text);
  if (!classified.isDbError) {
    return { title: 'Error', message: text, suggestion: '', category: 'not_db_error', isDbError: false, rawMessage: text };
  }
  const [title, message, tableSuggestion] = FRIENDLY[classified.category as keyof typeof FRIENDLY];
  return { title, message, suggestion: tableSuggestion, category: classified.category, isDbError: true, rawMessage: text };
}
