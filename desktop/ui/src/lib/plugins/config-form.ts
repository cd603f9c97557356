// The rules of a plugin's configuration form, generated from the plugin's
// schema: the starting values, which fields show, which keys changed, and the
// checks made before anything is sent.

export interface ConfigOption {
  value: string | number | boolean;
  label?: string;
}

export interface ShowWhen {
  key: string;
  eq?: unknown;
  in?: unknown[];
  neq?: unknown;
}

export interface ConfigProperty {
  key: string;
  type: string;
  label?: string;
  description?: string;
  required?: boolean;
  default?: unknown;
  placeholder?: string;
  group?: string;
  show_when?: ShowWhen | null;
  min?: number | null;
  max?: number | null;
  min_length?: number | null;
  max_length?: number | null;
  pattern?: string | null;
  options?: ConfigOption[] | null;
}

export interface ConfigGroup {
  key: string;
  label?: string;
  collapsed?: boolean;
}

export interface ConfigSchema {
  properties?: ConfigProperty[];
  groups?: ConfigGroup[];
}

export type Values = Record<string, unknown>;

const given = (v: unknown) => v !== undefined && v !== null;

/** A value as the form compares it: absent is the empty text. */
export function asText(v: unknown): string {
  return given(v) ? String(v) : '';
}

export const labelOf = (p: ConfigProperty) => p.label || p.key;

/** Each property's stored value, else its default, else false for a switch and "" otherwise. */
export function fillValues(schema: ConfigSchema, stored: Values): Values {
  const out: Values = {};
  for (const p of schema.properties ?? []) {
    if (given(stored[p.key])) out[p.key] = stored[p.key];
    else if (given(p.default)) out[p.key] = p.default;
    else out[p.key] = p.type === 'boolean' ? false : '';
  }
  return out;
}

/** Whether the property shows, by the current value of the one its show_when names (compared as text). */
export function isVisible(p: ConfigProperty, values: Values): boolean {
  const w = p.show_when;
  if (!w || !w.key) return true;
  const v = asText(values[w.key]);
  if (given(w.eq)) return v === asText(w.eq);
  if (Array.isArray(w.in)) return w.in.some((x) => asText(x) === v);
  if (given(w.neq)) return v !== asText(w.neq);
  return true;
}

/**
 * Secrets the form treats as edited: those the user opened with "Change" or
 * "Clear", and those without a stored value once something is typed (a first
 * value has no "Change" to open it, and must still be saved).
 */
function secretEdited(p: ConfigProperty, values: Values, editing: ReadonlySet<string>, stored: ReadonlySet<string>): boolean {
  if (editing.has(p.key)) return true;
  return !stored.has(p.key) && asText(values[p.key]) !== '';
}

/** The keys to send: edited secrets, and other fields whose text differs from the starting one. */
export function changedKeys(
  schema: ConfigSchema,
  values: Values,
  initial: Values,
  editing: ReadonlySet<string>,
  secretsSet: ReadonlySet<string>,
): string[] {
  const out: string[] = [];
  for (const p of schema.properties ?? []) {
    if (!(p.key in values)) continue;
    const changed =
      p.type === 'secret' ? secretEdited(p, values, editing, secretsSet) : asText(values[p.key]) !== asText(initial[p.key]);
    if (changed) out.push(p.key);
  }
  return out;
}

function patternMismatch(pattern: string, text: string): boolean {
  let re: RegExp;
  try {
    re = new RegExp(pattern);
  } catch {
    return false; // a pattern that does not compile checks nothing
  }
  return !re.test(text);
}

function bounds(p: ConfigProperty, n: number): string | null {
  let message: string | null = null;
  if (given(p.min) && n < (p.min as number)) message = `Minimum: ${p.min}`;
  if (given(p.max) && n > (p.max as number)) message = `Maximum: ${p.max}`;
  return message;
}

/** The message for one field, or null; when several rules apply the last one wins. */
function check(p: ConfigProperty, value: unknown): string | null {
  const text = asText(value);
  if (text === '') return p.required ? `${labelOf(p)} is required` : null;
  let message: string | null = null;
  if (p.type === 'integer' || p.type === 'number') {
    const n = Number(text);
    const ok = text.trim() !== '' && (p.type === 'integer' ? Number.isInteger(n) : Number.isFinite(n));
    message = ok ? bounds(p, n) : p.type === 'integer' ? 'Must be a whole number' : 'Must be a number';
  }
  if (p.type === 'string' || p.type === 'secret') {
    if (given(p.min_length) && text.length < (p.min_length as number)) message = `Minimum ${p.min_length} characters`;
    if (given(p.max_length) && text.length > (p.max_length as number)) message = `Maximum ${p.max_length} characters`;
  }
  if (p.type === 'string' && p.pattern && patternMismatch(p.pattern, text)) message = `Must match pattern: ${p.pattern}`;
  if (p.type === 'select' && p.options?.length && !p.options.some((o) => asText(o.value) === text)) {
    message = 'Invalid selection';
  }
  return message;
}

/**
 * The messages by key over the visible fields. A stored secret the user did
 * not open is not checked: its masked value is never sent back.
 */
export function validate(
  schema: ConfigSchema,
  values: Values,
  editing: ReadonlySet<string>,
  secretsSet: ReadonlySet<string>,
): Record<string, string> {
  const errors: Record<string, string> = {};
  for (const p of schema.properties ?? []) {
    if (!isVisible(p, values)) continue;
    if (p.type === 'secret' && secretsSet.has(p.key) && !editing.has(p.key)) continue;
    const message = check(p, values[p.key]);
    if (message) errors[p.key] = message;
  }
  return errors;
}
