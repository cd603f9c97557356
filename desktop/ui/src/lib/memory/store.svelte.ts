// The memory page's state: the shown memories in their sort order, the search
// text and type filter, paging, and edits and deletes in flight. It lives
// while the page is shown; the page resets it when it goes.
import { failureText } from '$lib/api/rpc';
import * as api from '$lib/api/methods';
import { toasts } from '$lib/ui/toast.svelte';
import { withId, withoutId } from '$lib/utils/id-set';
import { MAX_PAGE_ROWS, nextPage, withPage } from '$lib/utils/paging';
import { readItem, writeItem } from '$lib/utils/storage';

export const PAGE_SIZE = 20;
export const SEARCH_DEBOUNCE_MS = 300;
export const INTRO_KEY = 'ot-memory-intro-dismissed';

export type SortBy = 'recent' | 'oldest' | 'confidence' | 'accessed';

export interface Memory {
  id: string;
  content: string;
  type: string;
  source?: { origin?: string };
  tags?: string[];
  confidence: number;
  access_count?: number;
  created_at?: string;
  updated_at?: string;
}

export interface MemoryEdit {
  id: string;
  content: string;
  type: string;
  tags: string[];
  confidence: number;
}

export const MEMORY_TYPES: { value: string; label: string; colour: 'info' | 'success' | 'warning' | 'neutral' }[] = [
  { value: 'fact', label: 'Fact', colour: 'info' },
  { value: 'preference', label: 'Preference', colour: 'success' },
  { value: 'decision', label: 'Decision', colour: 'warning' },
  { value: 'entity', label: 'Entity', colour: 'neutral' },
  { value: 'procedure', label: 'Process', colour: 'info' },
  { value: 'context', label: 'Context', colour: 'neutral' },
];

export function typeInfo(type: string) {
  return MEMORY_TYPES.find((t) => t.value === type) ?? { value: type, label: type, colour: 'neutral' as const };
}

/** Confidence as a whole percentage, 0..100 (0 for no number). */
export function confidencePercent(confidence: unknown): number {
  if (typeof confidence !== 'number' || Number.isNaN(confidence)) return 0;
  return Math.min(100, Math.max(0, Math.round(confidence * 100)));
}

/** The tags of a comma-separated text, trimmed, without empty ones. */
export function parseTags(text: string): string[] {
  return text.split(',').map((t) => t.trim()).filter(Boolean);
}

// Timestamps share one fixed form, so comparing them as text orders them in time.
const byText = (a = '', b = '') => (a < b ? -1 : a > b ? 1 : 0);
const ORDER: Record<SortBy, (a: Memory, b: Memory) => number> = {
  recent: (a, b) => byText(b.updated_at, a.updated_at),
  oldest: (a, b) => byText(a.updated_at, b.updated_at),
  confidence: (a, b) => (b.confidence ?? 0) - (a.confidence ?? 0),
  accessed: (a, b) => (b.access_count ?? 0) - (a.access_count ?? 0),
};

function initial() {
  return {
    memories: [] as Memory[],
    total: 0,
    loading: false,
    error: null as string | null,
    filterTypes: [] as string[],
    filterQuery: '',
    sortBy: 'recent' as SortBy,
    hasMore: false,
    loadingMore: false,
    editingMemory: null as Memory | null,
    savingIds: new Set<string>(),
    deletingIds: new Set<string>(),
    introDismissed: false,
    listGeneration: 0,
    searchGeneration: 0,
  };
}

const s = $state(initial());

const store = {
  get memories() { return s.memories; },
  get total() { return s.total; },
  get loading() { return s.loading; },
  get error() { return s.error; },
  get filterTypes() { return s.filterTypes; },
  get filterQuery() { return s.filterQuery; },
  get sortBy() { return s.sortBy; },
  get hasMore() { return s.hasMore; },
  get loadingMore() { return s.loadingMore; },
  get editingMemory() { return s.editingMemory; },
  get introDismissed() { return s.introDismissed; },
  get isEmpty() { return !s.loading && s.memories.length === 0 && !s.filterQuery && s.filterTypes.length === 0; },
  get noResults() { return !s.loading && s.memories.length === 0 && (!!s.filterQuery || s.filterTypes.length > 0); },
  get saving() { return s.savingIds.size > 0; },
  get deleting() { return s.deletingIds.size > 0; },
};

export function getMemoryStore() {
  return store;
}

const sorted = (list: Memory[]) => [...list].sort(ORDER[s.sortBy]);

function listParams(offset: number, limit = PAGE_SIZE) {
  const p: Record<string, unknown> = { limit, offset };
  if (s.filterTypes.length) p.types = [...s.filterTypes];
  if (s.filterQuery) p.query = s.filterQuery;
  return p;
}

export async function loadMemories(): Promise<void> {
  const gen = ++s.listGeneration;
  s.searchGeneration++;
  s.loading = true;
  s.error = null;
  try {
    const r = await api.memoryList(listParams(0));
    if (gen !== s.listGeneration) return;
    s.memories = sorted(r.memories ?? []);
    s.total = r.total ?? s.memories.length;
    // Ranked hits (a search with a type filter) are counted by what came.
    s.hasMore = s.filterQuery ? s.memories.length >= PAGE_SIZE : s.memories.length < s.total;
  } catch (err) {
    if (gen === s.listGeneration) s.error = failureText(err);
  } finally {
    if (gen === s.listGeneration) s.loading = false;
  }
}

export async function loadMoreMemories(): Promise<void> {
  if (s.loadingMore || !s.hasMore) return;
  const gen = s.listGeneration;
  const searchGen = s.searchGeneration;
  const ranked = !!s.filterQuery;
  // Hits ranked for a search have no offset: more of them are the best
  // `limit` hits asked for again, the shown ones among them.
  const next = ranked ? { limit: s.memories.length + PAGE_SIZE, offset: 0, replace: true } : nextPage(s.memories.length, PAGE_SIZE);
  s.loadingMore = true;
  try {
    const r = await api.memoryList(listParams(next.offset, next.limit));
    if (gen !== s.listGeneration || searchGen !== s.searchGeneration) return;
    const page = r.memories ?? [];
    s.memories = sorted(withPage(s.memories, page, next, (m) => m.id));
    if (ranked) {
      s.total = s.memories.length;
      s.hasMore = page.length >= next.limit && next.limit + PAGE_SIZE <= MAX_PAGE_ROWS;
    } else {
      s.total = r.total ?? s.total;
      s.hasMore = s.memories.length < s.total;
    }
  } catch {
    // a failed further page is retried by the next scroll
  } finally {
    if (gen === s.listGeneration) s.loadingMore = false;
  }
}

/** Searches for the text, or lists the first page when it is blank. */
export async function searchMemories(query: string): Promise<void> {
  s.filterQuery = query.trim();
  if (!s.filterQuery) return loadMemories();
  s.listGeneration++;
  const gen = ++s.searchGeneration;
  s.loading = true;
  s.error = null;
  try {
    const r = await api.memorySearch(s.filterQuery, PAGE_SIZE);
    if (gen !== s.searchGeneration) return;
    const results = r.results ?? [];
    s.memories = results.map((x) => x.memory);
    s.total = results.length;
    // A full page may have more hits behind it (asked for by a larger limit).
    s.hasMore = results.length >= PAGE_SIZE;
  } catch (err) {
    if (gen === s.searchGeneration) s.error = failureText(err);
  } finally {
    if (gen === s.searchGeneration) s.loading = false;
  }
}

export function setTypeFilter(types: string[]): Promise<void> {
  s.filterTypes = [...types];
  return loadMemories();
}

export function setSort(sortBy: SortBy): void {
  s.sortBy = sortBy;
  s.memories = sorted(s.memories);
}

export function openMemory(memory: Memory | null): void {
  s.editingMemory = memory ? ($state.snapshot(memory) as Memory) : null;
}

export async function saveMemory(edit: MemoryEdit): Promise<void> {
  if (s.savingIds.has(edit.id)) return;
  s.savingIds = withId(s.savingIds, edit.id);
  try {
    await api.memoryUpdate({ ...edit });
    const m = s.memories.find((x) => x.id === edit.id);
    if (m) {
      Object.assign(m, { content: edit.content, type: edit.type, tags: edit.tags, confidence: edit.confidence });
      m.updated_at = new Date().toISOString().replace(/\.\d{3}Z$/, 'Z');
    }
    s.memories = sorted(s.memories);
    s.editingMemory = null;
    toasts.success('Memory updated');
  } catch (err) {
    toasts.error(`Failed to save: ${failureText(err)}`);
  } finally {
    s.savingIds = withoutId(s.savingIds, edit.id);
  }
}

export async function deleteMemory(id: string): Promise<void> {
  if (s.deletingIds.has(id)) return;
  s.deletingIds = withId(s.deletingIds, id);
  try {
    await api.memoryDelete(id);
    s.memories = s.memories.filter((m) => m.id !== id);
    s.total = Math.max(0, s.total - 1);
    s.editingMemory = null;
    toasts.success('Memory deleted');
  } catch (err) {
    toasts.error(`Failed to delete: ${failureText(err)}`);
  } finally {
    s.deletingIds = withoutId(s.deletingIds, id);
  }
}

export function readIntroDismissed(): void {
  s.introDismissed = readItem(INTRO_KEY) === 'true';
}

export function dismissIntro(): void {
  s.introDismissed = true;
  writeItem(INTRO_KEY, 'true');
}

export function resetMemoryStore(): void {
  Object.assign(s, initial());
}
