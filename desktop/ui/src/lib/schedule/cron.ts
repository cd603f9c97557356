// The schedule texts of the automations page: cron expressions built from the
// dialog's presets, checked before they are sent, and read back as sentences.

export type PresetType = 'daily' | 'weekdays' | 'weekly' | 'interval' | 'once' | 'cron';

export const DAY_NAMES = ['Sunday', 'Monday', 'Tuesday', 'Wednesday', 'Thursday', 'Friday', 'Saturday'];

/** "9:05 AM", "12:00 PM", "12:30 AM". */
export function formatTime12h(hour: number, minute: number): string {
  const half = hour >= 12 ? 'PM' : 'AM';
  const h = hour % 12 === 0 ? 12 : hour % 12;
  return `${h}:${String(minute).padStart(2, '0')} ${half}`;
}

/** The cron expression of a preset; any type that is no preset counts as daily. */
export function buildPresetCron(type: string, hour: number, minute: number, weekday: number, interval: number): string {
  switch (type) {
    case 'weekdays': return `${minute} ${hour} * * 1-5`;
    case 'weekly': return `${minute} ${hour} * * ${weekday}`;
    case 'interval': return `*/${interval} * * * *`;
    default: return `${minute} ${hour} * * *`;
  }
}

// Leading digits count ("5x" reads as 5); no digits read as NaN.
const lenientInt = (s: string) => Number.parseInt(s, 10);
const strictInt = (s: string) => (/^\d+$/.test(s) ? Number(s) : Number.NaN);

const RANGES: [number, number][] = [[0, 59], [0, 23], [1, 31], [1, 12], [0, 7]];

function validField(field: string, min: number, max: number): boolean {
  if (field === '*') return true;
  if (field.startsWith('*/')) {
    const n = lenientInt(field.slice(2));
    return Number.isInteger(n) && n >= 1 && n <= max;
  }
  return field.split(',').every((item) => {
    if (item.includes('-')) {
      const [a, b, ...rest] = item.split('-');
      const lo = strictInt(a);
      const hi = strictInt(b ?? '');
      return rest.length === 0 && !Number.isNaN(lo) && !Number.isNaN(hi) && lo >= min && hi <= max && lo <= hi;
    }
    const n = lenientInt(item);
    return !Number.isNaN(n) && n >= min && n <= max;
  });
}

/** Five fields (a sixth is allowed and not checked), each within its range. */
export function isValidCron(expr: string): boolean {
  const fields = expr.trim().split(/\s+/).filter(Boolean);
  if (fields.length < 5 || fields.length > 6) return false;
  return RANGES.every(([min, max], i) => validField(fields[i], min, max));
}

/** A sentence for the common shapes of expression, else the expression as it is. */
export function describeCron(expr: string): string {
  const text = expr.trim();
  const fields = text.split(/\s+/);
  if (fields.length < 5) return expr;
  const [m, h, dom, mon, dow] = fields;
  if (fields.slice(0, 5).every((f) => f === '*')) return 'Every minute';
  const minute = lenientInt(m);
  const hour = lenientInt(h);
  if (!Number.isNaN(minute) && !Number.isNaN(hour)) {
    const t = formatTime12h(hour, minute);
    if (dom === '*' && mon === '*') {
      if (dow === '*') return `Every day at ${t}`;
      if (dow === '1-5') return `Every weekday at ${t}`;
      const days = dow.split(',').map(lenientInt);
      if (days.every((d) => !Number.isNaN(d))) {
        return `Every ${days.map((d) => DAY_NAMES[((d % 7) + 7) % 7]).join(', ')} at ${t}`;
      }
    }
  }
  const every = (f: string) => (f.startsWith('*/') ? lenientInt(f.slice(2)) : Number.NaN);
  if (!Number.isNaN(every(m)) && [h, dom, mon, dow].every((f) => f === '*')) return `Every ${every(m)} minutes`;
  if (m !== '*' && !Number.isNaN(every(h)) && [dom, mon, dow].every((f) => f === '*')) return `Every ${every(h)} hours`;
  return text;
}

/** "999ms" under a second, else seconds with one decimal: "1.0s", "12.3s". */
export function formatDurationMs(ms: number): string {
  return ms < 1000 ? `${ms}ms` : `${(ms / 1000).toFixed(1)}s`;
}

/**
 * The moment of a local date ("YYYY-MM-DD") and time ("HH:MM"), or null when
 * they name no real date (a 13th month, a 40th day).
 */
export function localMoment(date: string, time: string): Date | null {
  const d = /^(\d{4})-(\d{2})-(\d{2})$/.exec(date.trim());
  const t = /^(\d{1,2}):(\d{2})$/.exec(time.trim());
  if (!d || !t) return null;
  const [y, mo, da, hh, mm] = [Number(d[1]), Number(d[2]), Number(d[3]), Number(t[1]), Number(t[2])];
  if (hh > 23 || mm > 59) return null;
  const at = new Date(y, mo - 1, da, hh, mm, 0, 0);
  if (at.getFullYear() !== y || at.getMonth() !== mo - 1 || at.getDate() !== da) return null;
  return at;
}

/** RFC 3339 with the local offset: "2026-03-15T09:00:00+01:00". */
export function rfc3339Local(at: Date): string {
  const pad = (n: number) => String(Math.abs(n)).padStart(2, '0');
  const off = -at.getTimezoneOffset();
  const sign = off >= 0 ? '+' : '-';
  return (
    `${at.getFullYear()}-${pad(at.getMonth() + 1)}-${pad(at.getDate())}` +
    `T${pad(at.getHours())}:${pad(at.getMinutes())}:${pad(at.getSeconds())}` +
    `${sign}${pad(Math.trunc(off / 60))}:${pad(off % 60)}`
  );
}
