// The channels page's state: the server's channel accounts, their live health
// from the event stream, and the account actions. It lives while the page is
// shown; the page resets it when it goes.
import { failureText } from '$lib/api/rpc';
import * as api from '$lib/api/methods';
import { toasts } from '$lib/ui/toast.svelte';

export interface ChannelAccount {
  id: string;
  channel_type: string;
  display_name?: string;
  enabled: boolean;
  platform_id?: string;
  platform_name?: string;
  state?: string;
  last_connected?: string;
  last_error?: string;
  stats?: { messages_in?: number; messages_out?: number; errors_total?: number };
}

export type Health = 'connected' | 'disconnected' | 'error';

/**
 * The id the page creates an account under: the type, a colon and the display
 * name cut down to a-z, 0-9, ".", "_" and "-" (at most 32 characters), or the
 * fallback when nothing of the name is left.
 */
export function channelAccountId(type: string, displayName: string, fallback: string): string {
  const slug = (displayName || fallback).toLowerCase().replace(/[^a-z0-9._-]/g, '').slice(0, 32);
  return `${type}:${slug || fallback}`;
}

function initial() {
  return {
    accounts: [] as ChannelAccount[],
    loading: false,
    error: null as string | null,
    healthMap: {} as Record<string, Health>,
    generation: 0,
  };
}

const s = $state(initial());

const store = {
  get accounts() { return s.accounts; },
  get loading() { return s.loading; },
  get error() { return s.error; },
  get healthMap() { return s.healthMap; },
  get isEmpty() { return !s.loading && s.accounts.length === 0; },
};

export function getChannelStore() {
  return store;
}

export async function loadChannels(): Promise<void> {
  const gen = ++s.generation;
  s.loading = true;
  s.error = null;
  try {
    const r = await api.channelList();
    if (gen !== s.generation) return;
    s.accounts = r.accounts ?? [];
  } catch (err) {
    if (gen === s.generation) s.error = failureText(err);
  } finally {
    if (gen === s.generation) s.loading = false;
  }
}

const HEALTH_EVENTS: Record<string, Health> = {
  'channel.connected': 'connected',
  'channel.disconnected': 'disconnected',
  'channel.error': 'error',
};

/** Applies one event of the general stream; anything unreadable is ignored. */
export function applyChannelEvent(eventName: string, data: string): void {
  let parsed: { type?: unknown; payload?: { account_id?: unknown } };
  try {
    parsed = JSON.parse(data);
  } catch {
    return;
  }
  const type = typeof parsed?.type === 'string' ? parsed.type : eventName;
  const health = HEALTH_EVENTS[type];
  const id = parsed?.payload?.account_id;
  if (health && typeof id === 'string' && id) s.healthMap[id] = health;
}

export function appendAccount(account: ChannelAccount): void {
  s.accounts = [...s.accounts, account];
}

async function setEnabled(id: string, enabled: boolean): Promise<void> {
  try {
    await (enabled ? api.channelEnable(id) : api.channelDisable(id));
    const a = s.accounts.find((x) => x.id === id);
    if (a) a.enabled = enabled;
    if (enabled) toasts.success('Channel enabled');
    else toasts.info('Channel disabled');
  } catch (err) {
    toasts.error(`Failed to ${enabled ? 'enable' : 'disable'}: ${failureText(err)}`);
  }
}

export const enableChannel = (id: string) => setEnabled(id, true);
export const disableChannel = (id: string) => setEnabled(id, false);

export async function removeChannel(id: string): Promise<void> {
  try {
    await api.channelRemove(id);
    s.accounts = s.accounts.filter((a) => a.id !== id);
    toasts.info('Channel removed');
  } catch (err) {
    toasts.error(`Failed to remove: ${failureText(err)}`);
  }
}

/** True when the message was sent. */
export async function testSend(id: string, recipient: string, text: string): Promise<boolean> {
  try {
    await api.channelTestSend(id, recipient.trim(), text.trim());
    toasts.success('Test message sent');
    return true;
  } catch (err) {
    toasts.error(`Failed to send: ${failureText(err)}`);
    return false;
  }
}

export function resetChannelStore(): void {
  Object.assign(s, initial());
}
