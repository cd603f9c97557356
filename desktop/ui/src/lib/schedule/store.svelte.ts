// The automations page's state: the listed tasks page by page, the status
// filter, actions in flight and each task's loaded executions. It lives while
// the page is shown; the page resets it when it goes.
import { failureText } from '$lib/api/rpc';
import * as api from '$lib/api/methods';
import { toasts } from '$lib/ui/toast.svelte';
import { withId, withoutId } from '$lib/utils/id-set';
import { nextPage, withPage } from '$lib/utils/paging';

export const PAGE_SIZE = 20;
export const HISTORY_SIZE = 10;
export const MAX_NAME = 100;
export const MAX_PROMPT = 10_000;

export type TaskFilter = 'all' | 'active' | 'paused' | 'failed';

export interface Task {
  id: string;
  name: string;
  payload?: { prompt?: string } & Record<string, unknown>;
  status: string;
  cron_expr?: string;
  timezone?: string;
  last_run_at?: string;
  next_run_at?: string;
  run_count?: number;
  max_runs?: number;
  [key: string]: unknown;
}

export interface Execution {
  id: string;
  status: string;
  error?: string;
  duration_ms?: number;
  started_at?: string;
  run_id?: string;
}

/** What the dialog hands over; a field left undefined is not sent. */
export interface TaskInput {
  name: string;
  prompt?: string;
  timezone: string;
  max_runs: number;
  cron_expr?: string;
  run_at?: string;
}

function initial() {
  return {
    tasks: [] as Task[],
    total: 0,
    loading: false,
    error: null as string | null,
    filter: 'all' as TaskFilter,
    hasMore: false,
    loadingMore: false,
    editingTask: null as Task | null,
    savingIds: new Set<string>(),
    cancellingIds: new Set<string>(),
    history: new Map<string, Execution[]>(),
    historyLoading: false,
    generation: 0,
  };
}

const s = $state(initial());

const store = {
  get tasks() { return s.tasks; },
  get total() { return s.total; },
  get loading() { return s.loading; },
  get error() { return s.error; },
  get filter() { return s.filter; },
  get hasMore() { return s.hasMore; },
  get loadingMore() { return s.loadingMore; },
  get editingTask() { return s.editingTask; },
  get history() { return s.history; },
  get historyLoading() { return s.historyLoading; },
  get saving() { return s.savingIds.size > 0; },
  get isEmpty() { return !s.loading && s.tasks.length === 0 && s.filter === 'all'; },
  get noResults() { return !s.loading && s.tasks.length === 0 && s.filter !== 'all'; },
  get activeCount() { return s.tasks.filter((t) => t.status === 'active').length; },
  isSaving: (id: string) => s.savingIds.has(id),
  isCancelling: (id: string) => s.cancellingIds.has(id),
};

export function getScheduleStore() {
  return store;
}

/** Completed and cancelled tasks run no more. */
export const isTerminal = (t: Task) => t.status === 'completed' || t.status === 'cancelled';

function listParams(offset: number, limit = PAGE_SIZE) {
  const p: Record<string, unknown> = { limit, offset };
  if (s.filter !== 'all') p.status = [s.filter];
  return p;
}

export async function loadTasks(): Promise<void> {
  const gen = ++s.generation;
  s.loading = true;
  s.error = null;
  try {
    const r = await api.schedulerList(listParams(0));
    if (gen !== s.generation) return;
    s.tasks = r.tasks ?? [];
    s.total = r.total ?? s.tasks.length;
    s.hasMore = s.tasks.length < s.total;
  } catch (err) {
    if (gen === s.generation) s.error = failureText(err);
  } finally {
    if (gen === s.generation) s.loading = false;
  }
}

export async function loadMoreTasks(): Promise<void> {
  if (s.loadingMore || !s.hasMore) return;
  const gen = s.generation;
  s.loadingMore = true;
  try {
    const next = nextPage(s.tasks.length, PAGE_SIZE);
    const r = await api.schedulerList(listParams(next.offset, next.limit));
    if (gen !== s.generation) return;
    s.tasks = withPage(s.tasks, r.tasks ?? [], next, (t) => t.id);
    s.total = r.total ?? s.total;
    s.hasMore = s.tasks.length < s.total;
  } catch {
    // a failed further page is retried by the next scroll
  } finally {
    if (gen === s.generation) s.loadingMore = false;
  }
}

export function setFilter(filter: TaskFilter): Promise<void> {
  s.filter = filter;
  return loadTasks();
}

const strip = (input: TaskInput) =>
  Object.fromEntries(Object.entries(input).filter(([, v]) => v !== undefined)) as Record<string, unknown>;

/** True when the task was created (the dialog may close). */
export async function createTask(input: TaskInput): Promise<boolean> {
  try {
    const r = await api.schedulerCreate(strip(input));
    // Shown only in a list it belongs to: the filter chosen names its status.
    if (s.filter === 'all' || r.task?.status === s.filter) {
      s.tasks = [r.task, ...s.tasks];
      s.total += 1;
    }
    toasts.success('Automation created');
    return true;
  } catch (err) {
    toasts.error(`Failed to create: ${failureText(err)}`);
    return false;
  }
}

export function editTask(task: Task | null): void {
  s.editingTask = task ? ($state.snapshot(task) as Task) : null;
}

/**
 * Sends the fields the server applies to an existing task and shows the task
 * as the server returns it. A second call for the same task while one runs
 * does nothing.
 */
export async function updateTask(id: string, fields: Omit<TaskInput, 'prompt' | 'run_at'>): Promise<boolean> {
  if (s.savingIds.has(id)) return false;
  s.savingIds = withId(s.savingIds, id);
  try {
    const r = await api.schedulerUpdate(id, strip(fields as TaskInput));
    const at = s.tasks.findIndex((t) => t.id === id);
    if (at >= 0 && r.task) s.tasks[at] = r.task;
    s.editingTask = null;
    toasts.success('Automation updated');
    return true;
  } catch (err) {
    toasts.error(`Failed to update: ${failureText(err)}`);
    return false;
  } finally {
    s.savingIds = withoutId(s.savingIds, id);
  }
}

function setStatus(id: string, status: string) {
  const t = s.tasks.find((x) => x.id === id);
  if (t) t.status = status;
}

export async function pauseTask(id: string): Promise<void> {
  try {
    await api.schedulerPause(id);
    setStatus(id, 'paused');
    toasts.info('Automation paused');
  } catch (err) {
    toasts.error(`Failed to pause: ${failureText(err)}`);
  }
}

export async function resumeTask(id: string): Promise<void> {
  try {
    await api.schedulerResume(id);
    setStatus(id, 'active');
    toasts.success('Automation resumed');
  } catch (err) {
    toasts.error(`Failed to resume: ${failureText(err)}`);
  }
}

export async function cancelTask(id: string): Promise<void> {
  s.cancellingIds = withId(s.cancellingIds, id);
  try {
    await api.schedulerCancel(id);
    setStatus(id, 'cancelled');
    toasts.info('Automation cancelled');
  } catch (err) {
    toasts.error(`Failed to cancel: ${failureText(err)}`);
  } finally {
    s.cancellingIds = withoutId(s.cancellingIds, id);
  }
}

export async function loadHistory(taskId: string): Promise<void> {
  s.historyLoading = true;
  try {
    const r = await api.schedulerHistory(taskId, { limit: HISTORY_SIZE });
    s.history = new Map(s.history).set(taskId, r.executions ?? []);
  } catch {
    // the dialog keeps what it had
  } finally {
    s.historyLoading = false;
  }
}

export function resetScheduleStore(): void {
  Object.assign(s, initial());
}
