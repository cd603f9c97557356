// Texts of the conversation page that are worth a name of their own.

/** A short summary of tool arguments: the path, command, query or URL they name. */
export function argsSummary(args: string): string {
  if (!args) return '';
  let parsed: unknown;
  try {
    parsed = JSON.parse(args);
  } catch {
    return args.slice(0, 60);
  }
  if (parsed && typeof parsed === 'object' && !Array.isArray(parsed)) {
    for (const field of ['path', 'command', 'query', 'url']) {
      if (field in parsed) {
        const v = (parsed as Record<string, unknown>)[field];
        return typeof v === 'string' ? v.slice(0, 120) : '';
      }
    }
  }
  return '';
}

export const MAX_ARGS_CHARS = 50_000;

/** Arguments as indented JSON when they parse, cut at 50,000 characters. */
export function formatArgs(args: string): string {
  let text = args;
  try {
    text = JSON.stringify(JSON.parse(args), null, 2);
  } catch {
    // shown as sent
  }
  return text.length > MAX_ARGS_CHARS ? `${text.slice(0, MAX_ARGS_CHARS)}\n... (truncated)` : text;
}

/** The first `max` lines, and a line saying how many more there are. */
export function limitLines(text: string, max: number): string {
  const lines = text.split('\n');
  if (lines.length <= max) return text;
  return `${lines.slice(0, max).join('\n')}\n... (${lines.length - max} more lines)`;
}

/** Local hours and minutes of a timestamp, or '' when it does not parse. */
export function clockTime(timestamp: string): string {
  const d = new Date(timestamp);
  if (!timestamp || Number.isNaN(d.getTime())) return '';
  return `${String(d.getHours()).padStart(2, '0')}:${String(d.getMinutes()).padStart(2, '0')}`;
}

/** "m:ss" until the expiry, never below 0:00; null when the expiry does not parse. */
export function countdown(expiresAt: string, now: number): string | null {
  const t = new Date(expiresAt).getTime();
  if (!expiresAt || Number.isNaN(t)) return null;
  const left = Math.max(0, Math.floor((t - now) / 1000));
  return `${Math.floor(left / 60)}:${String(left % 60).padStart(2, '0')}`;
}

/** The age of an update in the list's short form: now, 5m, 3h, 2d. */
export function shortAge(timestamp: string | undefined, now: number): string {
  if (!timestamp) return '';
  const t = new Date(timestamp).getTime();
  if (Number.isNaN(t)) return '';
  const minutes = Math.floor((now - t) / 60_000);
  if (minutes < 1) return 'now';
  if (minutes < 60) return `${minutes}m`;
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return `${hours}h`;
  return `${Math.floor(hours / 24)}d`;
}
