// The external-database form's rules: its fields and defaults, when it is
// complete, the parameters it sends, and the texts it shows for test results.
import type { DbCredentials } from '$lib/desktop/commands';

export interface DbFormFields {
  host: string;
  port: string;
  database: string;
  user: string;
  password: string;
  sslmode: string;
}

/** The answer of db.test. */
export interface DbTestResult {
  ok: boolean;
  server_version?: string;
  has_pgvector?: boolean;
  latency?: string | number;
  error?: string;
}

/** The answer of db.set. */
export interface DbSetResult {
  state?: string;
  error?: string;
}

export const SSL_MODES = [
  { value: 'disable', label: 'Disable' },
  { value: 'prefer', label: 'Prefer' },
  { value: 'require', label: 'Require' },
  { value: 'verify-ca', label: 'Verify CA' },
  { value: 'verify-full', label: 'Verify Full' },
];

/** The first-run setup offers the modes that need no certificate files. */
export const SETUP_SSL_MODES = SSL_MODES.slice(0, 3);

export function defaultFields(user = ''): DbFormFields {
  return { host: 'localhost', port: '5434', database: 'ostrel_db', user, password: '', sslmode: 'prefer' };
}

/** The port as a number when it is a whole number from 1 to 65535, else null. */
export function parsePort(text: string): number | null {
  const t = text.trim();
  if (!/^\d+$/.test(t)) return null;
  const n = Number(t);
  return n >= 1 && n <= 65535 ? n : null;
}

export function isComplete(f: DbFormFields): boolean {
  return !!(f.host.trim() && f.database.trim() && f.user.trim() && parsePort(f.port) !== null);
}

/** The parameters of db.test, db.set and the system keyring; the password is kept as typed. */
export function toCredentials(f: DbFormFields): DbCredentials {
  return {
    host: f.host.trim(),
    port: parsePort(f.port) ?? 0,
    database: f.database.trim(),
    user: f.user.trim(),
    password: f.password,
    sslmode: f.sslmode,
  };
}

export function fromCredentials(c: DbCredentials): DbFormFields {
  return {
    host: c.host ?? '',
    port: c.port ? String(c.port) : '',
    database: c.database ?? '',
    user: c.user ?? '',
    password: c.password ?? '',
    sslmode: c.sslmode || 'prefer',
  };
}

/** "PostgreSQL <version> · pgvector · <latency>", each part only when known. */
export function testSummary(r: DbTestResult): string {
  const parts = [`PostgreSQL ${r.server_version ?? ''}`.trim()];
  if (r.has_pgvector) parts.push('pgvector');
  if (r.latency !== undefined && r.latency !== null && r.latency !== '') parts.push(String(r.latency));
  return parts.join(' · ');
}

/** The text for a db.test call that failed (not a result with ok false). */
export function testCallFailure(text: string): string {
  return /timed out|timeout/i.test(text) ? 'Connection timed out. Check host and port.' : text;
}

// Letters and digits only, so the password needs no quoting in a shell or a URL.
const PASSWORD_ALPHABET = 'ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789';
export const QUICK_START_PASSWORD_LENGTH = 24;

/** A fresh random password for the quick-start container. */
export function newContainerPassword(): string {
  const bytes = crypto.getRandomValues(new Uint8Array(QUICK_START_PASSWORD_LENGTH));
  // 256 is not a multiple of the alphabet's size; bytes past the last full
  // multiple are drawn again so no character is more likely than another.
  const limit = 256 - (256 % PASSWORD_ALPHABET.length);
  let out = '';
  let pool = bytes;
  let i = 0;
  while (out.length < QUICK_START_PASSWORD_LENGTH) {
    if (i >= pool.length) {
      pool = crypto.getRandomValues(new Uint8Array(QUICK_START_PASSWORD_LENGTH));
      i = 0;
    }
    const b = pool[i++];
    if (b < limit) out += PASSWORD_ALPHABET[b % PASSWORD_ALPHABET.length];
  }
  return out;
}

/**
 * The container command. The port is published on the loopback address only
 * and the password is the caller's fresh one, so the database is neither
 * reachable from the network nor guarded by a password anyone could know.
 */
export function quickStartCommand(password: string): string {
  return [
    'docker run -d --name ostrel-db \\',
    '  -e POSTGRES_DB=ostrel_db \\',
    '  -e POSTGRES_USER=ostrel_user \\',
    `  -e POSTGRES_PASSWORD=${password} \\`,
    '  -p 127.0.0.1:5434:5432 pgvector/pgvector:pg18',
  ].join('\n');
}
