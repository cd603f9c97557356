// The settings store: the server's configuration entries with their saving
// state, the settings category on show, and the preferences the UI keeps only
// in local storage. One copy for the life of the UI; the settings page resets
// it when it is left.
import { failureText } from '$lib/api/rpc';
import * as api from '$lib/api/methods';
import { openDialog, type OpenDialogOptions } from '$lib/desktop/bridge';
import { toasts } from '$lib/ui/toast.svelte';
import { readItem, writeItem } from '$lib/utils/storage';
import { withId, withoutId } from '$lib/utils/id-set';

export interface ConfigItem {
  key: string;
  display_name?: string;
  description?: string;
  category?: string;
  value_type?: string;
  effective_value?: unknown;
  state?: string;
  source?: string;
  version?: number;
  env_var?: string;
  required?: boolean;
  read_only?: boolean;
  error?: string;
}

export const CATEGORY_KEY = 'ot-settings-last-category';
export const CATEGORY_TTL_MS = 600_000;
export const PREF_PREFIX = 'ot-pref-';
export const DEFAULT_REASON = 'desktop-settings';

export const SETTINGS_CATEGORIES = [
  'account', 'workspace', 'data', 'providers', 'search', 'context', 'skills', 'notifications', 'appearance', 'about',
] as const;
export type SettingsCategory = (typeof SETTINGS_CATEGORIES)[number];

export const isSettingsCategory = (v: unknown): v is SettingsCategory =>
  typeof v === 'string' && (SETTINGS_CATEGORIES as readonly string[]).includes(v);

export const DEFAULT_PREFS = {
  reduceMotion: false,
  filmGrain: true,
  launchAtLogin: false,
  keepRunning: true,
  notifyServerStatus: true,
  notifyEscalation: true,
  notifySchedule: true,
  notifyUpdate: true,
  notifySound: true,
};
export type LocalPref = keyof typeof DEFAULT_PREFS;

/** The category remembered less than ten minutes ago, else "workspace". */
function rememberedCategory(): SettingsCategory {
  try {
    const raw = readItem(CATEGORY_KEY);
    if (!raw) return 'workspace';
    const { category, ts } = JSON.parse(raw) as { category?: unknown; ts?: unknown };
    if (isSettingsCategory(category) && typeof ts === 'number' && Date.now() - ts <= CATEGORY_TTL_MS) return category;
  } catch {
    // unreadable: as if nothing were remembered
  }
  return 'workspace';
}

function initial() {
  return {
    configItems: {} as Record<string, ConfigItem>,
    configLoading: false,
    configError: null as string | null,
    configHealth: null as api.ConfigHealthResult | null,
    savingKeys: new Set<string>(),
    saveErrors: {} as Record<string, string>,
    activeCategory: rememberedCategory(),
    localPrefs: { ...DEFAULT_PREFS },
    telegramAccount: null as unknown,
    telegramLoading: false,
  };
}

const s = $state(initial());
let loadGeneration = 0;
let prefsRead = false;

const store = {
  get configItems() { return s.configItems; },
  get configLoading() { return s.configLoading; },
  get configError() { return s.configError; },
  get configHealth() { return s.configHealth; },
  get savingKeys() { return s.savingKeys; },
  get saveErrors() { return s.saveErrors; },
  get activeCategory() { return s.activeCategory; },
  get localPrefs() { return s.localPrefs; },
  get telegramAccount() { return s.telegramAccount; },
  get telegramLoading() { return s.telegramLoading; },
};

export function getSettingsStore() {
  return store;
}

export const configItem = (key: string): ConfigItem | undefined => s.configItems[key];

/** The effective value as text; "" for a key without entry. */
export function configValue(key: string): string {
  const v = s.configItems[key]?.effective_value;
  return v === undefined || v === null ? '' : String(v);
}

export function isSecretSet(key: string): boolean {
  const item = s.configItems[key];
  return (
    !!item && item.value_type === 'secret' && !!configValue(key) && item.state !== 'not_set' && item.state !== 'missing'
  );
}

export const isEnvControlled = (key: string) => s.configItems[key]?.source === 'env';
export const isReadOnlySetting = (key: string) => !!s.configItems[key]?.read_only;
export const isSaving = (key: string) => s.savingKeys.has(key);
export const saveErrorOf = (key: string): string | undefined => s.saveErrors[key];

export async function loadConfig(): Promise<void> {
  const gen = ++loadGeneration;
  s.configLoading = true;
  s.configError = null;
  try {
    const r = await api.configList();
    if (gen !== loadGeneration) return;
    s.configItems = Object.fromEntries((r.items ?? []).map((i) => [i.key, i]));
  } catch (err) {
    if (gen === loadGeneration) s.configError = failureText(err);
  } finally {
    if (gen === loadGeneration) s.configLoading = false;
  }
}

export async function loadConfigHealth(): Promise<void> {
  try {
    s.configHealth = await api.configHealth();
  } catch {
    // the about panel shows no health
  }
}

export interface SaveOptions {
  /** No "Setting saved" toast on success. */
  silent?: boolean;
}

/**
 * Writes one configuration value. A value that is not secret shows at once
 * and goes back to the old one when the server refuses it; a secret shows the
 * server's masked value once saved. False when refused or not sent.
 */
export async function saveSetting(key: string, value: unknown, reason?: string, options: SaveOptions = {}): Promise<boolean> {
  const item = s.configItems[key];
  if (item?.read_only) {
    toasts.error('This setting is read-only');
    return false;
  }
  if (item?.source === 'env') {
    toasts.error('This setting is controlled by an environment variable');
    return false;
  }
  if (s.savingKeys.has(key)) return false;
  const secret = item?.value_type === 'secret';
  const old = item?.effective_value;
  if (item && !secret) item.effective_value = value;
  s.savingKeys = withId(s.savingKeys, key);
  delete s.saveErrors[key];
  try {
    await api.configSet(key, value, reason || DEFAULT_REASON);
    if (secret) await refreshSetting(key);
    if (!options.silent) toasts.success('Setting saved');
    return true;
  } catch (err) {
    const current = s.configItems[key];
    if (current && !secret) current.effective_value = old;
    const text = failureText(err);
    s.saveErrors[key] = text;
    toasts.error(`Failed to save: ${text}`);
    return false;
  } finally {
    s.savingKeys = withoutId(s.savingKeys, key);
  }
}

export const clearSetting = (key: string) => saveSetting(key, '', 'cleared by user');

export async function refreshSetting(key: string): Promise<void> {
  try {
    const r = await api.configGet(key);
    if (r.item) s.configItems[key] = r.item;
  } catch {
    // the entry keeps what it showed
  }
}

export const testProvider = (provider: string, api_key: string, model: string, base_url?: string) =>
  api.llmTest({ provider, api_key, model, base_url: base_url || '' });

export function setActiveCategory(category: SettingsCategory): void {
  s.activeCategory = category;
  writeItem(CATEGORY_KEY, JSON.stringify({ category, ts: Date.now() }));
}

// reduceMotion and filmGrain act on the whole document through two attributes.
function applyDocumentPrefs(): void {
  if (typeof document === 'undefined') return;
  const root = document.documentElement;
  root.toggleAttribute('data-reduce-motion', s.localPrefs.reduceMotion);
  root.toggleAttribute('data-no-film-grain', !s.localPrefs.filmGrain);
}

export function initLocalPrefs(): void {
  if (prefsRead) return;
  prefsRead = true;
  for (const name of Object.keys(DEFAULT_PREFS) as LocalPref[]) {
    const raw = readItem(PREF_PREFIX + name);
    s.localPrefs[name] = raw === null ? DEFAULT_PREFS[name] : raw === 'true';
  }
  applyDocumentPrefs();
}

export function setLocalPref(name: LocalPref, value: boolean): void {
  s.localPrefs[name] = value;
  writeItem(PREF_PREFIX + name, String(value));
  applyDocumentPrefs();
}

export function openNativeDialog(options: OpenDialogOptions): Promise<string | string[] | null> {
  return openDialog(Object.freeze({ ...options }));
}

export function resetSettingsStore(): void {
  loadGeneration++;
  prefsRead = false;
  Object.assign(s, initial());
}
