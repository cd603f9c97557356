// The home page's counters and live activity feed. Both outlive a visit to
// the page; the feed's stream is open only while the page is shown.
import { rpc } from '$lib/api/rpc';
import { createEventStream, type EventStream, type StreamEvent } from '$lib/api/sse';
import { EVENT } from '$lib/chat/wire';

export const MAX_ACTIVITY = 20;

export interface ActivityEntry {
  id: string;
  type: string;
  description: string;
  timestamp: string;
  color: 'success' | 'error' | 'info' | 'secondary' | 'warning';
  route: string;
}

const s = $state({
  conversations: 0,
  channels: 0,
  memories: 0,
  automations: 0,
  plugins: 0,
  loading: false,
  entries: [] as ActivityEntry[],
});
let counter = 0;
let stream: EventStream | null = null;

export const activity = {
  get conversations() { return s.conversations; },
  get channels() { return s.channels; },
  get memories() { return s.memories; },
  get automations() { return s.automations; },
  get plugins() { return s.plugins; },
  get loading() { return s.loading; },
  get entries() { return s.entries; },
};

export async function loadCounters(): Promise<void> {
  s.loading = true;
  const count = async <T>(method: string, params: unknown, pick: (r: T) => number) => {
    try {
      return pick(await rpc<T>(method, params));
    } catch {
      return 0;
    }
  };
  const [conversations, channels, memories, automations, plugins] = await Promise.all([
    count<{ total?: number }>('session.list', { limit: 0 }, (r) => r.total ?? 0),
    count<{ accounts?: unknown[] }>('channel.list', {}, (r) => r.accounts?.length ?? 0),
    count<{ total?: number }>('memory.list', { limit: 0 }, (r) => r.total ?? 0),
    count<{ total?: number }>('scheduler.list', { limit: 0 }, (r) => r.total ?? 0),
    count<{ plugins?: { state?: string }[] }>('plugin.list', {}, (r) => (r.plugins ?? []).filter((p) => p.state === 'ready').length),
  ]);
  Object.assign(s, { conversations, channels, memories, automations, plugins, loading: false });
}

type Describe = (p: Record<string, unknown>) => Omit<ActivityEntry, 'id' | 'type' | 'timestamp'>;
const str = (v: unknown) => (typeof v === 'string' ? v : '');
const KINDS: Record<string, Describe> = {
  [EVENT.runCompleted]: () => ({ description: 'Conversation completed', color: 'success', route: '/chat' }),
  [EVENT.runFailed]: (p) => ({ description: `Run failed: ${str(p.error).slice(0, 60) || 'unknown error'}`, color: 'error', route: '/chat' }),
  'memory.created': (p) => ({
    description: `Memory created: ${str((p.memory as Record<string, unknown> | undefined)?.content ?? p.content).slice(0, 50)}`,
    color: 'info',
    route: '/memory',
  }),
  'schedule.executed': (p) => ({ description: `Automation ran: ${str(p.task_name) || 'task'}`, color: 'secondary', route: '/schedule' }),
  'schedule.failed': (p) => ({ description: `Schedule failed: ${str(p.task_name) || 'task'}`, color: 'error', route: '/schedule' }),
  [EVENT.escalationCreated]: (p) => ({ description: `Escalation: ${str(p.tool_name) || 'action'} needs approval`, color: 'warning', route: '/chat' }),
};

function onEvent(ev: StreamEvent): void {
  let data: { type?: string; timestamp?: string; payload?: Record<string, unknown> };
  try {
    data = JSON.parse(ev.data);
  } catch {
    return;
  }
  const type = data?.type || ev.event;
  const describe = KINDS[type];
  if (!describe) return;
  const entry: ActivityEntry = {
    id: `evt-${++counter}`,
    type,
    timestamp: data.timestamp || new Date().toISOString(),
    ...describe(data.payload ?? {}),
  };
  s.entries = [entry, ...s.entries].slice(0, MAX_ACTIVITY);
  if (type === 'memory.created') s.memories++;
}

export function openActivityStream(): void {
  if (stream) return;
  stream = createEventStream({ path: '/api/events', onEvent });
  stream.start();
}

export function closeActivityStream(): void {
  stream?.stop();
  stream = null;
}
