// Value arithmetic of the time picker: "HH:MM" or "HH:MM:SS" texts.

export interface TimeParts {
  h: number;
  m: number;
  s: number;
}

const pad = (n: number) => String(n).padStart(2, '0');
const clampN = (n: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, Number.isFinite(n) ? n : lo));

export function parseTime(value: string | undefined | null): TimeParts | null {
  if (!value) return null;
  const parts = value.split(':').map((p) => Number.parseInt(p, 10));
  if (parts.length < 2 || parts.some((p) => Number.isNaN(p))) return null;
  return { h: parts[0], m: parts[1], s: parts[2] ?? 0 };
}

/** The value text: each field clamped to its range, then to min and max (compared as texts). */
export function formatTime(t: TimeParts, showSeconds: boolean, min?: string, max?: string): string {
  const h = clampN(Math.trunc(t.h), 0, 23);
  const m = clampN(Math.trunc(t.m), 0, 59);
  const s = clampN(Math.trunc(t.s), 0, 59);
  let text = showSeconds ? `${pad(h)}:${pad(m)}:${pad(s)}` : `${pad(h)}:${pad(m)}`;
  if (min && text < min) text = min;
  if (max && text > max) text = max;
  return text;
}

export function normaliseStep(step: number | undefined): number {
  return Math.max(1, Math.round(step ?? 1));
}

/** Arrow up (+1) or down (-1) on one field, with wrap-around. */
export function stepField(t: TimeParts, field: 'h' | 'm' | 's', dir: 1 | -1, minuteStep: number): TimeParts {
  const next = { ...t };
  if (field === 'h') next.h = (((t.h + dir) % 24) + 24) % 24;
  else if (field === 'm') next.m = (((t.m + dir * normaliseStep(minuteStep)) % 60) + 60) % 60;
  else next.s = (((t.s + dir) % 60) + 60) % 60;
  return next;
}

/** A typed minute rounded to the step. */
export function roundMinute(m: number, minuteStep: number): number {
  const step = normaliseStep(minuteStep);
  return clampN(Math.round(m / step) * step, 0, 59);
}

/** The hour shown in 12-hour form (1..12) and whether it is afternoon. */
export function to12h(h: number): { hour: number; pm: boolean } {
  return { hour: h % 12 === 0 ? 12 : h % 12, pm: h >= 12 };
}

/** A typed 12-hour value back to 0..23 under the AM/PM shown. */
export function from12h(hour: number, pm: boolean): number {
  if (pm) return hour < 12 ? hour + 12 : 12;
  return hour === 12 ? 0 : hour;
}
