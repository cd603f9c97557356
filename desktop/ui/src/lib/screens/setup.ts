// The first-run setup's state and tables: the AI and search providers it
// offers, and the settings it could not save yet.
import { rpc, RpcError } from '$lib/api/rpc';

export interface ConfigItem {
  key: string;
  value: string;
  sensitive?: boolean;
}

export interface SetupState {
  step: number;
  workspacePath: string;
  workspaceVerified: boolean;
  llmProvider: string;
  llmApiKey: string;
  llmBaseUrl: string;
  llmVerified: boolean;
  llmModel: string;
  searchProvider: string;
  searchApiKey: string;
  searchVerified: boolean;
  searchSkipped: boolean;
  dbConnected: boolean;
  dbMode: 'managed' | 'external' | null;
  pendingConfigs: ConfigItem[];
}

export const LAST_STEP = 5;

export function initialSetup(): SetupState {
  return {
    step: 0,
    workspacePath: '',
    workspaceVerified: false,
    llmProvider: '',
    llmApiKey: '',
    llmBaseUrl: '',
    llmVerified: false,
    llmModel: '',
    searchProvider: '',
    searchApiKey: '',
    searchVerified: false,
    searchSkipped: false,
    dbConnected: false,
    dbMode: null,
    pendingConfigs: [],
  };
}

/** What every step is handed: the state, and the three ways to change it. */
export interface StepProps {
  state: SetupState;
  update: (fields: Partial<SetupState>) => void;
  next: () => void;
  back: () => void;
}

export interface LlmProvider {
  id: string;
  label: string;
  description: string;
  prefix: string;
  testModel: string;
  /** The start of this provider's API keys; absent for a provider reached by address. */
  keyPrefix?: string;
  defaultBaseUrl?: string;
}

export const LLM_PROVIDERS: readonly LlmProvider[] = [
  { id: 'anthropic', label: 'Anthropic', description: 'Claude models', prefix: 'llm.anthropic', testModel: 'claude-sonnet-4-6', keyPrefix: 'sk-ant-' },
  { id: 'openai', label: 'OpenAI', description: 'GPT-4.1, GPT-4o, o3', prefix: 'llm.openai', testModel: 'gpt-4.1-mini', keyPrefix: 'sk-' },
  { id: 'gemini', label: 'Google', description: 'Gemini models', prefix: 'llm.gemini', testModel: 'gemini-2.5-flash', keyPrefix: 'AIza' },
  { id: 'ollama', label: 'Ollama', description: 'Local models', prefix: 'llm.ollama', testModel: 'llama3.2', defaultBaseUrl: 'http://localhost:11434' },
];

/**
 * The provider a typed key belongs to, by its published prefix. The table's
 * order puts Anthropic's "sk-ant-" before OpenAI's shorter "sk-".
 */
export function providerForKey(key: string): LlmProvider | undefined {
  return LLM_PROVIDERS.find((p) => p.keyPrefix && key.startsWith(p.keyPrefix));
}

export interface SearchProvider {
  id: string;
  label: string;
  description: string;
  key: string;
  recommended?: boolean;
}

export const SEARCH_PROVIDERS: readonly SearchProvider[] = [
  { id: 'perplexity', label: 'Perplexity', description: 'AI-powered deep search', key: 'search.perplexity.api_key', recommended: true },
  { id: 'brave', label: 'Brave', description: 'Privacy-focused search', key: 'search.brave.api_key' },
  { id: 'google', label: 'Google', description: 'Custom Search Engine', key: 'search.google.api_key' },
];

/** The pending items with these replacing any of the same key. */
export function withPending(pending: readonly ConfigItem[], items: readonly ConfigItem[]): ConfigItem[] {
  const keys = new Set(items.map((i) => i.key));
  return [...pending.filter((p) => !keys.has(p.key)), ...items];
}

/** The server refused because it has no database yet: the items can wait for the end of the setup. */
export function isDatabaseNotReady(err: unknown): boolean {
  return err instanceof RpcError && err.code === -32001;
}

/**
 * The text shown for a failed step: an error's message, a plain string, the
 * `msg` of an object's `data`, the object's `message`, its `msg`.
 */
export function stepFailureText(err: unknown, fallback = 'Validation failed'): string {
  if (err instanceof Error) return err.message || fallback;
  if (typeof err === 'string') return err || fallback;
  if (err && typeof err === 'object') {
    const o = err as { data?: { msg?: unknown }; message?: unknown; msg?: unknown };
    if (o.data && typeof o.data === 'object' && typeof o.data.msg === 'string' && o.data.msg) return o.data.msg;
    if (typeof o.message === 'string' && o.message) return o.message;
    if (typeof o.msg === 'string' && o.msg) return o.msg;
  }
  return fallback;
}

/**
 * Saves the step's settings. A server without a database yet keeps them in
 * pendingConfigs (replacing any of the same key) for the end of the setup;
 * any other failure is the step's to show.
 */
export async function saveOrDefer(p: StepProps, items: ConfigItem[]): Promise<void> {
  try {
    await rpc('config.set_many', { items });
  } catch (err) {
    if (!isDatabaseNotReady(err)) throw err;
    p.update({ pendingConfigs: withPending(p.state.pendingConfigs, items) });
  }
}
