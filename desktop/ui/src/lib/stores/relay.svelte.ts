// The relay store: the tunnel's state, mode, public address and uptime as the
// desktop reports them.
import * as cmd from '$lib/desktop/commands';
import type { RelayStatePayload, UptimeInfo } from '$lib/desktop/commands';
import { errorText } from '$lib/desktop/bridge';
import * as ev from '$lib/desktop/events';

export const RELAY_GUIDANCE: Record<string, string> = {
  RECONNECT_EXHAUSTED: 'Check your internet connection and try again.',
  VERSION_MISMATCH: 'A newer version of Ostrel is required. Check for updates.',
  CRASH_LOOP: 'The relay agent keeps crashing. Try restarting the app.',
  STARTUP_TIMEOUT: 'The relay agent did not respond in time. Try again or restart the app.',
  PROCESS_EXIT: 'The relay agent exited unexpectedly. Try reconnecting.',
  BINARY_NOT_FOUND: 'The relay agent binary is missing. Reinstall the app.',
  SPAWN_FAILED: 'Could not start the relay agent. Try restarting the app.',
  CONNECT_FAILED: 'Could not reach the relay server. Check your internet connection.',
  RATE_LIMITED: 'Too many connection attempts. Wait a few minutes before trying again.',
};

function initial() {
  return {
    stateName: 'inactive',
    subdomain: null as string | null,
    attempt: 0,
    lastError: null as string | null,
    errorCode: null as string | null,
    errorMessage: null as string | null,
    canRetry: false,
    mode: 'manual' as 'manual' | 'managed',
    publicUrl: null as string | null,
    uptime: null as UptimeInfo | null,
    transientError: null as { code: string; message: string } | null,
  };
}

const s = $state(initial());
let unlisteners: (() => void)[] = [];
// Counts inits and destroys: a subscription that resolves after a destroy is
// undone at once instead of joining a later init's list.
let generation = 0;
let initialised = false;

export function relayStatusLabel(stateName: string, attempt: number): string {
  switch (stateName) {
    case 'connected': return 'Connected';
    case 'connecting': return 'Connecting...';
    case 'reconnecting': return attempt > 0 ? `Reconnecting (attempt ${attempt})...` : 'Reconnecting...';
    case 'starting': return 'Starting...';
    case 'preparing': return 'Preparing...';
    case 'error': return 'Error';
    case 'stopping': return 'Stopping...';
    case 'inactive': return 'Inactive';
    default: return 'Unknown';
  }
}

const store = {
  get stateName() { return s.stateName; },
  get subdomain() { return s.subdomain; },
  get attempt() { return s.attempt; },
  get lastError() { return s.lastError; },
  get errorCode() { return s.errorCode; },
  get errorMessage() { return s.errorMessage; },
  get canRetry() { return s.canRetry; },
  get mode() { return s.mode; },
  get publicUrl() { return s.publicUrl; },
  get uptime() { return s.uptime; },
  get transientError() { return s.transientError; },
  get isConnected() { return s.stateName === 'connected'; },
  get isConnecting() { return ['starting', 'preparing', 'connecting', 'reconnecting'].includes(s.stateName); },
  get isError() { return s.stateName === 'error'; },
  get isInactive() { return s.stateName === 'inactive'; },
  get isManaged() { return s.mode === 'managed'; },
  get errorGuidance() {
    return (
      (s.errorCode && RELAY_GUIDANCE[s.errorCode]) ||
      (s.transientError && RELAY_GUIDANCE[s.transientError.code]) ||
      null
    );
  },
  get statusLabel() { return relayStatusLabel(s.stateName, s.attempt); },
};

export function getRelayStore() {
  return store;
}

function applyState(state: RelayStatePayload): void {
  s.stateName = state.state;
  s.subdomain = state.subdomain ?? null;
  s.attempt = state.attempt ?? 0;
  s.lastError = state.last_error ?? null;
  s.errorCode = state.code ?? null;
  s.errorMessage = state.message ?? null;
  s.canRetry = state.can_retry ?? false;
}

export async function initRelayStore(): Promise<void> {
  if (initialised) return;
  initialised = true;
  const gen = ++generation;
  const subs = [
    ev.onRelayStateChanged((p) => {
      applyState(p.state);
      if (p.state.state === 'connected' || p.state.state === 'inactive') s.transientError = null;
    }),
    ev.onRelayModeChanged((p) => { s.mode = p.mode; }),
    ev.onRelayPublicUrl((p) => { s.publicUrl = p.url; }),
    ev.onRelayError((p) => { s.transientError = { code: p.code, message: p.message }; }),
  ];
  for (const sub of subs) sub.then((un) => (gen === generation ? unlisteners.push(un) : un())).catch(() => {});
  await Promise.all([
    cmd.getRelayState().then(applyState, () => {}),
    cmd.getRelayMode().then((m) => { s.mode = m; }, () => {}),
    cmd.getRelayPublicUrl().then((u) => { s.publicUrl = u; }, () => {}),
  ]);
}

// What the user reads when the desktop keeps a connect waiting at one of its gates.
const NOT_READY_SENTENCES: Record<string, string> = {
  port_unknown: 'Cannot start relay: server port not available yet.',
  server_not_ready: 'Cannot start relay: server is not ready yet.',
  not_authenticated: 'Cannot start relay: user profile not loaded. Check your internet connection and try again.',
};

/** The text of a failed connect: a gate's sentence for a RelayNotReady refusal, else the error's own text. */
export function connectFailureText(err: unknown): string {
  const e = err as { type?: unknown; data?: { reason?: unknown } } | null;
  if (e && typeof e === 'object' && e.type === 'RelayNotReady') {
    const reason = typeof e.data?.reason === 'string' ? e.data.reason : '';
    return NOT_READY_SENTENCES[reason] ?? `Relay not ready: ${reason}`;
  }
  return errorText(err, 'Failed to connect relay');
}

export async function connectRelayAction(): Promise<string | null> {
  try {
    await cmd.connectRelay();
    return null;
  } catch (err) {
    return connectFailureText(err);
  }
}

export const disconnectRelayAction = () => cmd.disconnectRelay();
export const retryRelayAction = () => cmd.retryRelay();

export async function loadRelayUptime(): Promise<void> {
  try {
    s.uptime = await cmd.getRelayUptime();
  } catch {
    // keep the last known uptime
  }
}

export function destroyRelayStore(): void {
  generation++;
  initialised = false;
  for (const un of unlisteners) un();
  unlisteners = [];
  Object.assign(s, initial());
}
