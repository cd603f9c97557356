// The context-files store: the workspace's context files as the server
// records them, its context mode, the file the page shows, the cached version
// histories and the actions on a file. One copy for the context page and the
// shell's palette entry "Scan Context Files".
import { SvelteMap } from 'svelte/reactivity';
import { failureText, rpc } from '$lib/api/rpc';
import {
  workspaceApprove,
  workspaceDisable,
  workspaceEnable,
  workspaceHistory,
  workspaceList,
  workspaceScan,
} from '$lib/api/methods';
import { toasts } from '$lib/ui/toast.svelte';
import { NameGuard, scanAndReload, type ScanResult } from './page-store.svelte';

export interface FileRecord {
  name: string;
  path?: string;
  content_hash?: string;
  file_size?: number;
  status: string;
  approved_version_id?: string | null;
  discovered_at?: string;
  updated_at?: string;
  [key: string]: unknown;
}

export interface FileVersion {
  id: string | number;
  file_name?: string;
  content_hash?: string;
  file_size?: number;
  approved?: boolean;
  created_at?: string;
  [key: string]: unknown;
}

const FIRST_FILE = 'SOUL.md';

function initial() {
  return {
    workspaceDir: '',
    files: [] as FileRecord[],
    mode: 'auto-accept',
    scannedAt: '',
    loading: false,
    error: null as string | null,
    scanning: false,
    scanResult: null as ScanResult | null,
    activeFile: FIRST_FILE,
  };
}

const s = $state(initial());
const historyCache = new SvelteMap<string, FileVersion[]>();
const toggling = new NameGuard();
const approving = new NameGuard();
let loadSeq = 0;

const store = {
  get workspaceDir() { return s.workspaceDir; },
  get files() { return s.files; },
  get mode() { return s.mode; },
  get scannedAt() { return s.scannedAt; },
  get loading() { return s.loading; },
  get error() { return s.error; },
  get scanning() { return s.scanning; },
  get scanResult() { return s.scanResult; },
  get activeFile() { return s.activeFile; },
  get historyCache(): ReadonlyMap<string, FileVersion[]> { return historyCache; },
  get togglingNames(): ReadonlySet<string> { return toggling.names; },
  get approvingNames(): ReadonlySet<string> { return approving.names; },
};

export type ContextStore = typeof store;

export function getContextStore(): ContextStore {
  return store;
}

/**
 * Learns the workspace directory once (failure leaves it empty), rescans
 * (failure ignored), then lists; an answer overtaken by a newer load is dropped.
 */
export async function loadContextFiles(): Promise<void> {
  const seq = ++loadSeq;
  s.loading = true;
  s.error = null;
  try {
    if (!s.workspaceDir) {
      try {
        const info = await rpc<{ workspace_dir?: string }>('server.info');
        if (seq === loadSeq && info.workspace_dir) s.workspaceDir = info.workspace_dir;
      } catch {
        // "Open in the file manager" stays disabled without the directory
      }
    }
    await workspaceScan().catch(() => {});
    const res = await workspaceList();
    if (seq !== loadSeq) return;
    s.files = res.files ?? [];
    if (res.mode) s.mode = res.mode;
    s.scannedAt = res.scanned_at ?? '';
  } catch (err) {
    if (seq === loadSeq) s.error = failureText(err);
  } finally {
    if (seq === loadSeq) s.loading = false;
  }
}

export function scanContextFiles(): Promise<void> {
  return scanAndReload(s, () => workspaceScan(), loadContextFiles);
}

function setStatus(name: string, status: string) {
  const file = s.files.find((f) => f.name === name);
  if (file) file.status = status;
}

/** False when the file already has an enable or disable in flight, or the call failed. */
export function enableContextFile(name: string): Promise<boolean> {
  return toggling.run(name, 'Failed to enable', async () => {
    await workspaceEnable(name);
    setStatus(name, 'active');
    toasts.success(`"${name}" enabled`);
  });
}

export function disableContextFile(name: string): Promise<boolean> {
  return toggling.run(name, 'Failed to disable', async () => {
    await workspaceDisable(name);
    setStatus(name, 'disabled');
    toasts.info(`"${name}" disabled`);
  });
}

/** Approves the pending version; the file's cached history is stale after it, so it is dropped. */
export function approveContextFile(name: string): Promise<boolean> {
  return approving.run(name, 'Failed to approve', async () => {
    await workspaceApprove(name);
    historyCache.delete(name);
    await loadContextFiles();
    toasts.success(`"${name}" approved`);
  });
}

/** Reads the file's versions into the cache; a failure is shown as a toast. */
export async function loadContextHistory(name: string): Promise<void> {
  try {
    const res = await workspaceHistory(name);
    historyCache.set(name, res.versions ?? []);
  } catch (err) {
    toasts.error(`Failed to load history: ${failureText(err)}`);
  }
}

export function isContextFileToggling(name: string): boolean {
  return toggling.has(name);
}

export function isContextFileApproving(name: string): boolean {
  return approving.has(name);
}

export function setActiveContextFile(name: string): void {
  s.activeFile = name;
}

export function findContextFile(name: string): FileRecord | undefined {
  return s.files.find((f) => f.name === name);
}

export function clearContextScanResult(): void {
  s.scanResult = null;
}

/** Every field back to its initial value; answers of loads still in flight are dropped. */
export function resetContextStore(): void {
  loadSeq++;
  toggling.clear();
  approving.clear();
  historyCache.clear();
  Object.assign(s, initial());
}
