// How the pages of workspace files (context files, skills) show a file's size,
// hash and status.

const KB = 1024;
const MB = 1024 * 1024;

/** "<x.x> MB" from one megabyte (unless megabytes are off), "<x.x> KB" from one kilobyte, else "<n> B". */
export function formatFileSize(bytes: number | null | undefined, { megabytes = true } = {}): string {
  const n = bytes ?? 0;
  if (megabytes && n >= MB) return `${(n / MB).toFixed(1)} MB`;
  if (n >= KB) return `${(n / KB).toFixed(1)} KB`;
  return `${n} B`;
}

/** The first 12 characters of a content hash. */
export function shortHash(hash: string | null | undefined): string {
  return (hash ?? '').slice(0, 12);
}

export type FileStatusRole = 'success' | 'warning' | 'neutral' | 'error';

const ROLES: Record<string, FileStatusRole> = { active: 'success', pending: 'warning', disabled: 'neutral', removed: 'error' };

/** The colour of a file status; null for a status without one. */
export function fileStatusRole(status: string | null | undefined): FileStatusRole | null {
  return (status && ROLES[status]) || null;
}
