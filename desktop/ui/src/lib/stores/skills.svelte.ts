// The skills store: the server's skills and skills mode, the page's filters
// and the actions on a skill. One copy for the skills page and the shell's
// palette entry "Scan Skills".
import { failureText } from '$lib/api/rpc';
import { skillsDisable, skillsEnable, skillsList, skillsScan } from '$lib/api/methods';
import { toasts } from '$lib/ui/toast.svelte';
import { matchesQuery, NameGuard, scanAndReload, type ScanResult } from './page-store.svelte';

export interface SkillRecord {
  name: string;
  description?: string;
  status: string;
  always_active?: boolean;
  source?: string;
  plugin_name?: string;
  path?: string;
  file_size?: number;
  updated_at?: string;
  [key: string]: unknown;
}

export type SkillStatusFilter = 'all' | 'always-on' | 'active' | 'pending' | 'disabled' | 'removed';

function initial() {
  return {
    skills: [] as SkillRecord[],
    mode: 'auto-accept',
    loading: false,
    error: null as string | null,
    scanning: false,
    scanResult: null as ScanResult | null,
    filterStatus: 'all' as string,
    filterSource: 'all' as string,
    searchQuery: '',
  };
}

const s = $state(initial());
const toggling = new NameGuard();
let loadSeq = 0;

const store = {
  get skills() { return s.skills; },
  get mode() { return s.mode; },
  get loading() { return s.loading; },
  get error() { return s.error; },
  get scanning() { return s.scanning; },
  get scanResult() { return s.scanResult; },
  get filterStatus() { return s.filterStatus; },
  get filterSource() { return s.filterSource; },
  get searchQuery() { return s.searchQuery; },
  get togglingNames(): ReadonlySet<string> { return toggling.names; },
  get isEmpty() { return !s.loading && s.skills.length === 0; },
};

export type SkillsStore = typeof store;

export function getSkillsStore(): SkillsStore {
  return store;
}

/** Rescans (failure ignored), then lists; an answer overtaken by a newer load is dropped. */
export async function loadSkills(): Promise<void> {
  const seq = ++loadSeq;
  s.loading = true;
  s.error = null;
  try {
    await skillsScan().catch(() => {});
    const res = await skillsList();
    if (seq !== loadSeq) return;
    s.skills = res.skills ?? [];
    if (res.mode) s.mode = res.mode;
  } catch (err) {
    if (seq === loadSeq) s.error = failureText(err);
  } finally {
    if (seq === loadSeq) s.loading = false;
  }
}

export function scanSkills(): Promise<void> {
  return scanAndReload(s, () => skillsScan(), loadSkills);
}

function setStatus(name: string, status: string) {
  const skill = s.skills.find((k) => k.name === name);
  if (skill) skill.status = status;
}

/** False when the skill already has an action in flight, or the call failed. */
export function enableSkill(name: string): Promise<boolean> {
  return toggling.run(name, 'Failed to enable', async () => {
    await skillsEnable(name);
    setStatus(name, 'active');
    toasts.success(`Skill "${name}" enabled`);
  });
}

export function disableSkill(name: string): Promise<boolean> {
  return toggling.run(name, 'Failed to disable', async () => {
    await skillsDisable(name);
    setStatus(name, 'disabled');
    toasts.info(`Skill "${name}" disabled`);
  });
}

export function isSkillToggling(name: string): boolean {
  return toggling.has(name);
}

export function filteredSkills(): SkillRecord[] {
  return s.skills.filter((k) => {
    if (s.filterStatus === 'always-on') {
      if (!(k.status === 'active' && k.always_active)) return false;
    } else if (s.filterStatus !== 'all' && k.status !== s.filterStatus) {
      return false;
    }
    if (s.filterSource !== 'all' && k.source !== s.filterSource) return false;
    return matchesQuery(s.searchQuery, k.name, k.description);
  });
}

export interface SkillCounts {
  all: number;
  active: number;
  pending: number;
  disabled: number;
  alwaysOn: number;
}

export function skillCounts(): SkillCounts {
  const of = (status: string) => s.skills.filter((k) => k.status === status).length;
  return {
    all: s.skills.length,
    active: of('active'),
    pending: of('pending'),
    disabled: of('disabled'),
    alwaysOn: s.skills.filter((k) => k.status === 'active' && k.always_active).length,
  };
}

export function setSkillStatusFilter(filter: string): void {
  s.filterStatus = filter;
}

export function setSkillSourceFilter(source: string): void {
  s.filterSource = source;
}

export function setSkillSearch(query: string): void {
  s.searchQuery = query;
}

export function clearSkillScanResult(): void {
  s.scanResult = null;
}

/** Every field back to its initial value; answers of loads still in flight are dropped. */
export function resetSkillsStore(): void {
  loadSeq++;
  toggling.clear();
  Object.assign(s, initial());
}
