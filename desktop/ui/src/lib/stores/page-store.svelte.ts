// What the skills, context-files and plugins stores have in common: the
// per-name guard that keeps a second action on a name from starting while the
// first runs, and the disk scan with its toasts.
import { SvelteSet } from 'svelte/reactivity';
import { failureText } from '$lib/api/rpc';
import { toasts } from '$lib/ui/toast.svelte';

/** The server's answer to a disk scan: the names found added, changed and removed. */
export interface ScanResult {
  added?: string[];
  changed?: string[];
  removed?: string[];
  total?: number;
}

const count = (names: unknown) => (Array.isArray(names) ? names.length : 0);

/** How many names the scan found added, changed or removed. */
export function scanChanges(result: ScanResult | null | undefined): number {
  if (!result) return 0;
  return count(result.added) + count(result.changed) + count(result.removed);
}

/** Names with an action in flight; reactive, so pages can show a spinner per name. */
export class NameGuard {
  readonly names = new SvelteSet<string>();

  has(name: string): boolean {
    return this.names.has(name);
  }

  /**
   * Runs work for the name unless an action on it already runs. Resolves to
   * true when the work succeeded; false when it was refused or failed, in which
   * case the failure is shown as the error toast "<failurePrefix>: <text>".
   */
  async run(name: string, failurePrefix: string, work: () => Promise<void>): Promise<boolean> {
    if (this.names.has(name)) return false;
    this.names.add(name);
    try {
      await work();
      return true;
    } catch (err) {
      toasts.error(`${failurePrefix}: ${failureText(err)}`);
      return false;
    } finally {
      this.names.delete(name);
    }
  }

  clear(): void {
    this.names.clear();
  }
}

/** The scanning flag and last result a store keeps for its scan. */
export interface ScanState {
  scanning: boolean;
  scanResult: ScanResult | null;
}

/**
 * Scans, reloads the list and reports the outcome: the number of changed
 * names as a success toast, "No changes detected" when there were none, or
 * "Scan failed: <text>".
 */
export async function scanAndReload(
  state: ScanState,
  scan: () => Promise<ScanResult>,
  reload: () => Promise<void>,
): Promise<void> {
  state.scanning = true;
  state.scanResult = null;
  try {
    const result = await scan();
    state.scanResult = result ?? null;
    await reload();
    const n = scanChanges(result);
    if (n > 0) toasts.success(`Scan complete: ${n} ${n === 1 ? 'change' : 'changes'} detected`);
    else toasts.info('No changes detected');
  } catch (err) {
    toasts.error(`Scan failed: ${failureText(err)}`);
  } finally {
    state.scanning = false;
  }
}

/** Whether the text contains the search query (trimmed, case ignored); an empty query matches all. */
export function matchesQuery(query: string, ...texts: (string | null | undefined)[]): boolean {
  const q = query.trim().toLowerCase();
  if (!q) return true;
  return texts.some((t) => (t ?? '').toLowerCase().includes(q));
}
