// The AI and search providers the settings offer, with their configuration
// keys and the models they know.

export interface ModelOption { value: string; label: string; description?: string }
export interface ModelGroup { label: string; models: ModelOption[] }

export interface ProviderInfo {
  id: string;
  label: string;
  prefix: string;
  apiKey: boolean;
  baseUrl: boolean;
  defaultBaseUrl?: string;
  keyLinkLabel?: string;
  keyLinkUrl?: string;
  groups: ModelGroup[];
}

const m = (value: string, label: string, description?: string): ModelOption => ({ value, label, description });

export const AI_PROVIDERS: ProviderInfo[] = [
  {
    id: 'anthropic', label: 'Anthropic', prefix: 'llm.anthropic', apiKey: true, baseUrl: false,
    keyLinkLabel: 'Get a key from Anthropic', keyLinkUrl: 'https://console.anthropic.com/settings/keys',
    groups: [
      { label: 'Flagship', models: [m('claude-opus-4-6', 'Claude Opus 4.6', 'Most capable, extended thinking'), m('claude-sonnet-4-6', 'Claude Sonnet 4.6', 'Best balance of speed and intelligence')] },
      { label: 'Fast', models: [m('claude-haiku-4-5-20251001', 'Claude Haiku 4.5', 'Fastest, most cost-effective')] },
      { label: 'Previous generation', models: [m('claude-sonnet-4-5-20250929', 'Claude Sonnet 4.5'), m('claude-sonnet-4-20250514', 'Claude Sonnet 4'), m('claude-opus-4-20250514', 'Claude Opus 4')] },
    ],
  },
  {
    id: 'openai', label: 'OpenAI', prefix: 'llm.openai', apiKey: true, baseUrl: true,
    keyLinkLabel: 'Get a key from OpenAI', keyLinkUrl: 'https://platform.openai.com/api-keys',
    groups: [
      { label: 'Flagship', models: [m('gpt-4.1', 'GPT-4.1', 'Best non-reasoning model, 1M context'), m('o3', 'o3', 'Advanced reasoning')] },
      { label: 'Balanced', models: [m('gpt-4.1-mini', 'GPT-4.1 Mini', 'Fast and affordable, 1M context'), m('o4-mini', 'o4-mini', 'Budget reasoning')] },
      { label: 'Fast', models: [m('gpt-4.1-nano', 'GPT-4.1 Nano', 'Fastest, lowest cost')] },
      { label: 'Previous generation', models: [m('gpt-4o', 'GPT-4o'), m('gpt-4o-mini', 'GPT-4o Mini')] },
    ],
  },
  {
    id: 'gemini', label: 'Google', prefix: 'llm.gemini', apiKey: true, baseUrl: false,
    keyLinkLabel: 'Get a key from Google AI Studio', keyLinkUrl: 'https://aistudio.google.com/app/apikey',
    groups: [
      { label: 'Flagship', models: [m('gemini-2.5-pro', 'Gemini 2.5 Pro', 'Most capable, 1M context')] },
      { label: 'Balanced', models: [m('gemini-2.5-flash', 'Gemini 2.5 Flash', 'Fast and capable, 1M context')] },
      { label: 'Fast', models: [m('gemini-2.5-flash-lite', 'Gemini 2.5 Flash-Lite', 'Fastest, most cost-effective')] },
      { label: 'Previous generation', models: [m('gemini-2.0-flash', 'Gemini 2.0 Flash')] },
    ],
  },
  {
    id: 'ollama', label: 'Ollama', prefix: 'llm.ollama', apiKey: false, baseUrl: true, defaultBaseUrl: 'http://localhost:11434',
    groups: [
      { label: 'Recommended', models: [m('qwen3:32b', 'Qwen 3 32B', 'Best overall for tool calling'), m('qwen3:8b', 'Qwen 3 8B', 'Fast, excellent for limited hardware')] },
      { label: 'Alternatives', models: [m('devstral:24b', 'Devstral 24B', 'Mistral coding model'), m('llama3.2', 'Llama 3.2', 'Meta general-purpose'), m('deepseek-r1', 'DeepSeek R1', 'Reasoning model')] },
    ],
  },
];

export const OTHER_MODEL = '__other__';

/** Whether two model names are one model: Ollama takes a name without a tag as its ":latest". */
export function sameModel(a: string, b: string): boolean {
  const untagged = (name: string) => name.replace(/:latest$/, '');
  return untagged(a) === untagged(b);
}

export interface SearchProviderInfo {
  id: string;
  label: string;
  keyKey: string;
  keyLinkLabel: string;
  keyLinkUrl: string;
  badge?: string;
  extra: { label: string; key: string; placeholder: string }[];
}

export const SEARCH_PROVIDERS: SearchProviderInfo[] = [
  { id: 'perplexity', label: 'Perplexity', keyKey: 'search.perplexity.api_key', keyLinkLabel: 'Get a Perplexity API key',
    keyLinkUrl: 'https://www.perplexity.ai/settings/api', badge: 'Recommended', extra: [] },
  { id: 'brave', label: 'Brave Search', keyKey: 'search.brave.api_key', keyLinkLabel: 'Get a Brave Search API key',
    keyLinkUrl: 'https://brave.com/search/api/', extra: [] },
  { id: 'google', label: 'Google', keyKey: 'search.google.api_key', keyLinkLabel: 'Get a Google API key',
    keyLinkUrl: 'https://developers.google.com/custom-search/v1/overview',
    extra: [{ label: 'Search Engine ID', key: 'search.google.engine_id', placeholder: '017576662512468239146:omuauf_lfve' }] },
];
