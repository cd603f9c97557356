// The application store: the desktop's, the server's and the database's state
// as the desktop reports them through its events, plus what the UI polls from
// the server (database status, whether an LLM provider is configured).
import * as cmd from '$lib/desktop/commands';
import * as ev from '$lib/desktop/events';
import type { DbHealthInfo, StartupFailure } from '$lib/desktop/events';
import { rpc } from '$lib/api/rpc';

export interface DbStatus {
  state: string;
  host?: string;
  port?: number;
  database?: string;
  server_version?: string;
  error?: string;
  error_category?: string;
  error_action?: string;
}

function initial() {
  return {
    desktopState: 'bootstrapping' as string,
    serverState: 'initializing' as string,
    serverPort: null as number | null,
    initProgress: 0,
    initMessage: 'Starting...',
    shutdownProgress: 0,
    lastError: null as string | null,
    fatalError: null as string | null,
    startupFailure: null as StartupFailure | null,
    dbState: 'disconnected',
    dbHost: null as string | null,
    dbPort: null as number | null,
    dbDatabase: null as string | null,
    dbVersion: null as string | null,
    dbError: null as string | null,
    dbErrorCategory: null as string | null,
    dbErrorAction: null as string | null,
    dbWasEverConnected: false,
    dbRuntimeError: false,
    dbMode: null as string | null,
    pgPhase: null as null | 'starting' | 'ready' | 'connected',
    pgError: null as string | null,
    pgPortChanged: null as null | { oldPort: number; newPort: number; conflictingName: string },
    providerConfigured: null as boolean | null,
    activeProvider: null as string | null,
    // Counts the desktop's reports of a ready database, for pages that
    // failed without one and load again when it is back.
    dbReadyReports: 0,
  };
}

const s = $state(initial());
let unlisteners: (() => void)[] = [];
// Counts inits and destroys: a subscription that resolves after a destroy is
// undone at once instead of joining a later init's list.
let generation = 0;
let initialised = false;
// Counts desktop state events, so that a read answered after one is dropped.
let stateEvents = 0;
let providerSeq = 0;

const LOADING = ['bootstrapping', 'obtaining_encryption_key', 'starting_server'];
const FAILED = ['encryption_key_unavailable', 'server_startup_failed', 'fatal_error'];

const store = {
  get desktopState() { return s.desktopState; },
  get serverState() { return s.serverState; },
  get serverPort() { return s.serverPort; },
  get initProgress() { return s.initProgress; },
  get initMessage() { return s.initMessage; },
  get shutdownProgress() { return s.shutdownProgress; },
  get lastError() { return s.lastError; },
  get fatalError() { return s.fatalError; },
  get startupFailure() { return s.startupFailure; },
  get dbState() { return s.dbState; },
  get dbHost() { return s.dbHost; },
  get dbPort() { return s.dbPort; },
  get dbDatabase() { return s.dbDatabase; },
  get dbVersion() { return s.dbVersion; },
  get dbError() { return s.dbError; },
  get dbErrorCategory() { return s.dbErrorCategory; },
  get dbErrorAction() { return s.dbErrorAction; },
  get dbWasEverConnected() { return s.dbWasEverConnected; },
  get dbRuntimeError() { return s.dbRuntimeError; },
  get dbMode() { return s.dbMode; },
  get pgPhase() { return s.pgPhase; },
  get pgError() { return s.pgError; },
  /**
   * Why the built-in database does not run: the desktop's report of its
   * failed start, or, when that report came before the UI listened, the
   * server's own database status.
   */
  get managedDbError() {
    return s.pgError ?? (s.dbMode === 'managed' && s.dbState === 'error' ? s.dbError : null);
  },
  get pgPortChanged() { return s.pgPortChanged; },
  get providerConfigured() { return s.providerConfigured; },
  get activeProvider() { return s.activeProvider; },
  get dbReadyReports() { return s.dbReadyReports; },
  get isReady() { return s.desktopState === 'ready' && s.serverState === 'ready'; },
  get isWaitingForDatabase() { return s.desktopState === 'waiting_for_database'; },
  get isDbConnected() { return s.dbState === 'ready'; },
  get isLoading() { return LOADING.includes(s.desktopState); },
  get isShuttingDown() { return s.desktopState === 'shutting_down'; },
  get hasError() { return FAILED.includes(s.desktopState) || s.serverState === 'error'; },
};

export type AppStore = typeof store;

export function getAppStore(): AppStore {
  return store;
}

function clearFailure() {
  s.lastError = null;
  s.startupFailure = null;
}

export async function initAppStore(): Promise<void> {
  if (initialised) return;
  initialised = true;
  const gen = ++generation;
  const subscriptions: Promise<() => void>[] = [
    ev.onDesktopStateChanged((p) => {
      stateEvents++;
      s.desktopState = p.state;
      if (typeof p.progress === 'number') s.initProgress = p.progress;
      if (p.message) s.initMessage = p.message;
      if (p.state === 'ready') clearFailure();
    }),
    ev.onInitializationProgress((p) => {
      s.initProgress = p.progress;
      if (p.message) s.initMessage = p.message;
    }),
    ev.onServerStateChanged((p) => {
      s.serverState = p.state;
      if (p.state === 'error') s.lastError = p.error || p.message || 'Unknown server error';
      if (p.state === 'ready') {
        clearFailure();
        void pollDbStatus();
      }
    }),
    ev.onServerError((p) => { s.lastError = p.message; }),
    ev.onServerPortChanged((p) => { s.serverPort = p.port; }),
    ev.onFatalError((p) => { s.fatalError = p.error; }),
    ev.onServerStartupFailure((p) => { s.startupFailure = p; }),
    ev.onShutdownProgress((p) => { s.shutdownProgress = p.progress; }),
    ev.onServerDbStateChanged((p: DbHealthInfo) => {
      updateDbState({ state: p.state, error: p.error, error_category: p.error_category, error_action: p.error_action });
      if (p.state === 'ready') s.dbReadyReports++;
    }),
    ev.onPgStarting(() => { s.pgPhase = 'starting'; s.pgError = null; }),
    ev.onPgRecovery(() => { s.pgPhase = 'starting'; }),
    ev.onPgReady(() => { s.pgPhase = 'ready'; s.pgError = null; }),
    ev.onPgStartFailed((p) => { s.pgError = p.error; s.pgPhase = null; }),
    ev.onPgStopped(() => { s.pgPhase = null; }),
    ev.onPgPortChanged((p) => {
      s.pgPortChanged = {
        oldPort: p.old_port,
        newPort: p.new_port,
        conflictingName: p.conflicting_name || 'another process',
      };
    }),
  ];
  const listening = subscriptions.map((sub) =>
    sub.then((un) => (gen === generation ? unlisteners.push(un) : un())).catch(() => {}),
  );

  try {
    const [desktopState, serverState, serverPort] = await Promise.all([
      cmd.getDesktopState(),
      cmd.getServerState(),
      cmd.getServerPort(),
    ]);
    s.desktopState = desktopState;
    s.serverState = serverState;
    s.serverPort = serverPort;
    if (serverState === 'ready') void pollDbStatus();
  } catch {
    // the events bring the state later
  }
  try {
    const pg = await cmd.readPgState();
    s.dbMode = pg?.mode ?? null;
  } catch {
    // unknown mode
  }
  // The state is read again once every listener is in place: a change the
  // desktop made after the first read but before its listener started would
  // be lost, and the page would wait in a state that has passed.
  await Promise.all(listening);
  if (gen !== generation) return;
  const seen = stateEvents;
  try {
    const state = await cmd.getDesktopState();
    // An event that came meanwhile is newer than the answer.
    if (gen === generation && seen === stateEvents) s.desktopState = state;
  } catch {
    // the events bring the state later
  }
}

export function destroyAppStore(): void {
  generation++;
  initialised = false;
  for (const un of unlisteners) un();
  unlisteners = [];
  providerSeq++;
  Object.assign(s, initial());
}

/**
 * Applies a database state. A ready state from an event asks db.status for
 * the details once while no version is known; a state that came from
 * db.status itself (`polled`) never asks again, so a server that reports no
 * version is not asked without end.
 */
export function updateDbState(status: DbStatus, polled = false): void {
  s.dbState = status.state;
  if (status.state === 'ready') {
    if (status.host != null) s.dbHost = status.host;
    if (status.port != null) s.dbPort = status.port;
    if (status.database != null) s.dbDatabase = status.database;
    if (status.server_version != null) s.dbVersion = status.server_version;
    if (!status.server_version && !s.dbVersion && !polled) void pollDbStatus();
  } else if (status.state === 'disconnected') {
    s.dbHost = s.dbPort = s.dbDatabase = s.dbVersion = null;
  }

  if (status.state === 'ready') {
    s.dbError = s.dbErrorCategory = s.dbErrorAction = null;
    s.dbWasEverConnected = true;
    s.dbRuntimeError = false;
    if (s.pgPhase === 'ready' && s.dbMode === 'managed') s.pgPhase = 'connected';
    void pollProviderStatus();
  } else if (status.error) {
    s.dbError = status.error;
    s.dbErrorCategory = status.error_category ?? null;
    s.dbErrorAction = status.error_action ?? null;
    if (s.dbWasEverConnected) s.dbRuntimeError = true;
  } else if (status.state === 'error' || status.state === 'disconnected') {
    if (!s.dbError && status.state === 'error') s.dbError = 'Database connection lost.';
    if (s.dbWasEverConnected) s.dbRuntimeError = true;
  }
}

export async function pollDbStatus(): Promise<void> {
  try {
    updateDbState(await rpc<DbStatus>('db.status'), true);
  } catch {
    // the next event or poll tells
  }
}

const PROVIDER_KEYS: [string, string][] = [
  ['llm.anthropic.api_key', 'Anthropic'],
  ['llm.openai.api_key', 'OpenAI'],
  ['llm.gemini.api_key', 'Gemini'],
  ['llm.ollama.base_url', 'Ollama'],
];

interface ConfigEntry {
  key: string;
  effective_value?: string;
  state?: string;
}

export async function pollProviderStatus(): Promise<void> {
  const seq = ++providerSeq;
  let items: ConfigEntry[];
  try {
    items = (await rpc<{ items: ConfigEntry[] }>('config.list', { category: 'llm' })).items ?? [];
  } catch {
    return;
  }
  if (seq !== providerSeq) return;
  for (const [key, label] of PROVIDER_KEYS) {
    const item = items.find((i) => i.key === key);
    if (item && item.effective_value && item.state !== 'not_set' && item.state !== 'missing') {
      s.providerConfigured = true;
      s.activeProvider = label;
      return;
    }
  }
  s.providerConfigured = false;
  s.activeProvider = null;
}

export async function attemptDbReconnect(): Promise<boolean> {
  try {
    const creds = await cmd.loadSavedDbCredentials();
    if (!creds) return false;
    const result = await rpc<{ state?: string }>('db.set', creds);
    if (result.state === 'ready') {
      await pollDbStatus();
      return true;
    }
    return false;
  } catch {
    return false;
  }
}

export function setDbMode(mode: string | null): void {
  s.dbMode = mode;
  s.pgPhase = null;
  s.pgError = null;
}

export function dismissPgPortChange(): void {
  s.pgPortChanged = null;
}
