// The plugins store: the plugins the server discovered, the page's filter and
// search, and the life-cycle actions of the list. One copy for the plugins
// page and the shell's palette entry "Scan for Plugins".
import { failureText } from '$lib/api/rpc';
import { pluginApprove, pluginList, pluginStart, pluginStop } from '$lib/api/methods';
import { toasts } from '$lib/ui/toast.svelte';
import { matchesQuery, NameGuard } from './page-store.svelte';

export interface PluginInfo {
  name: string;
  version?: string;
  description?: string;
  author?: string;
  state: string;
  approved?: boolean;
  has_config?: boolean;
  configured?: boolean;
  restarts?: number;
  started_at?: string;
  tool_count?: number;
  skill_count?: number;
  /** The fingerprint of the plugin's files as listed; an approval is bound to it. */
  code_hash?: string;
  [key: string]: unknown;
}

export type PluginFilter = 'all' | 'running' | 'approved' | 'pending' | 'failed';

// Failures of a server that has no plugin support: the list is empty, not broken.
const NO_PLUGIN_SUPPORT = ['plugin handler not configured', 'not configured', 'handler not found', 'method not found'];

function initial() {
  return {
    plugins: [] as PluginInfo[],
    loading: false,
    error: null as string | null,
    scanning: false,
    filter: 'all' as PluginFilter,
    searchQuery: '',
  };
}

const s = $state(initial());
const busy = new NameGuard();
let loadSeq = 0;

const store = {
  get plugins() { return s.plugins; },
  get loading() { return s.loading; },
  get error() { return s.error; },
  get scanning() { return s.scanning; },
  get filter() { return s.filter; },
  get searchQuery() { return s.searchQuery; },
  get busyNames(): ReadonlySet<string> { return busy.names; },
  get isEmpty() { return !s.loading && s.plugins.length === 0; },
};

export type PluginsStore = typeof store;

export function getPluginsStore(): PluginsStore {
  return store;
}

/** The state a plugin is shown in: its server state, with the approved ones split by configuration. */
export function pluginDisplayState(plugin: Pick<PluginInfo, 'state' | 'has_config' | 'configured'>): string {
  switch (plugin.state) {
    case 'ready': return 'running';
    case 'approved': return plugin.has_config && !plugin.configured ? 'needs_config' : 'approved';
    case 'discovered': return 'pending';
    default: return plugin.state;
  }
}

export async function loadPlugins(): Promise<void> {
  const seq = ++loadSeq;
  s.loading = true;
  s.error = null;
  try {
    const res = await pluginList();
    if (seq !== loadSeq) return;
    s.plugins = res.plugins ?? [];
  } catch (err) {
    if (seq !== loadSeq) return;
    const text = failureText(err);
    const lower = text.toLowerCase();
    if (NO_PLUGIN_SUPPORT.some((m) => lower.includes(m))) s.plugins = [];
    else s.error = text;
  } finally {
    if (seq === loadSeq) s.loading = false;
  }
}

export async function scanPlugins(): Promise<void> {
  s.scanning = true;
  try {
    await loadPlugins();
    if (s.error) toasts.error(`Scan failed: ${s.error}`);
    else toasts.info('Plugin scan complete');
  } finally {
    s.scanning = false;
  }
}

/** False when the plugin already has an action in flight, or the call failed. */
export function approvePlugin(name: string): Promise<boolean> {
  return busy.run(name, 'Failed to approve', async () => {
    const plugin = s.plugins.find((p) => p.name === name);
    await pluginApprove(name, plugin?.code_hash);
    if (plugin) {
      plugin.approved = true;
      plugin.state = 'approved';
    }
    toasts.success(`Plugin "${name}" approved`);
  });
}

export function startPlugin(name: string): Promise<boolean> {
  return busy.run(name, 'Failed to start', async () => {
    await pluginStart(name);
    await loadPlugins();
    toasts.success(`Plugin "${name}" started`);
  });
}

export function stopPlugin(name: string): Promise<boolean> {
  return busy.run(name, 'Failed to stop', async () => {
    await pluginStop(name);
    const plugin = s.plugins.find((p) => p.name === name);
    if (plugin) plugin.state = 'stopped';
    toasts.info(`Plugin "${name}" stopped`);
  });
}

export function isPluginBusy(name: string): boolean {
  return busy.has(name);
}

const FILTER_STATES: Record<Exclude<PluginFilter, 'all'>, string[]> = {
  running: ['ready'],
  approved: ['approved'],
  pending: ['discovered'],
  failed: ['failed', 'crashed'],
};

export function filteredPlugins(): PluginInfo[] {
  return s.plugins.filter(
    (p) =>
      (s.filter === 'all' || FILTER_STATES[s.filter].includes(p.state)) &&
      matchesQuery(s.searchQuery, p.name, p.description, p.author),
  );
}

export interface PluginCounts {
  all: number;
  running: number;
  approved: number;
  pending: number;
  failed: number;
}

/** Counts by raw server state, so a plugin that needs configuration counts as approved. */
export function pluginCounts(): PluginCounts {
  const of = (f: Exclude<PluginFilter, 'all'>) => s.plugins.filter((p) => FILTER_STATES[f].includes(p.state)).length;
  return { all: s.plugins.length, running: of('running'), approved: of('approved'), pending: of('pending'), failed: of('failed') };
}

export function setPluginFilter(filter: PluginFilter): void {
  s.filter = filter;
}

export function setPluginSearch(query: string): void {
  s.searchQuery = query;
}

/** Every field back to its initial value; answers of loads still in flight are dropped. */
export function resetPluginsStore(): void {
  loadSeq++;
  busy.clear();
  Object.assign(s, initial());
}
