// Thin wrappers that fix the parameter and result shapes of the server
// methods the pages call: the UI's side of its contract with the server.
// Results list what the server sends (a field it leaves out when empty is
// optional); methods that only acknowledge answer `{ ok: true }` or an empty
// object. Methods the pages call with free-form parameters go through `rpc`.
import type {
  ChatSendResult,
  EscalationListResult,
  EscalationResolveResult,
  RunStatusResult,
  SessionDeleteResult,
  SessionGetResult,
  SessionListResult,
  SessionNavigateResult,
  SessionUpdateResult,
} from '$lib/chat/wire';
import type { ChannelAccount } from '$lib/channels/store.svelte';
import type { Memory } from '$lib/memory/store.svelte';
import type { PluginTool } from '$lib/plugins/PluginToolList.svelte';
import type { ConfigSchema, Values } from '$lib/plugins/config-form';
import type { Execution, Task } from '$lib/schedule/store.svelte';
import type { FileRecord, FileVersion } from '$lib/stores/context-files.svelte';
import type { ScanResult } from '$lib/stores/page-store.svelte';
import type { PluginInfo } from '$lib/stores/plugins.svelte';
import type { ConfigItem } from '$lib/stores/settings.svelte';
import type { SkillRecord } from '$lib/stores/skills.svelte';
import { rpc } from './rpc';

export const MAX_CHAT_BODY = 100_000;

type Obj = Record<string, unknown>;

export const sessionGet = (session_key: string) => rpc<SessionGetResult>('session.get', { session_key });
export const sessionDelete = (session_key: string) => rpc<SessionDeleteResult>('session.delete', { session_key });
export const sessionUpdate = (session_key: string, fields: Obj) =>
  rpc<SessionUpdateResult>('session.update', { session_key, ...fields });
// `to_leaf` opens the branch down to the latest message below `message_id`.
export const sessionNavigate = (session_key: string, message_id: string, to_leaf = false) =>
  rpc<SessionNavigateResult>('session.navigate', to_leaf ? { session_key, message_id, to_leaf } : { session_key, message_id });
export const sessionList = (params: { limit?: number; offset?: number }) => rpc<SessionListResult>('session.list', params);

export async function chatSend(body: string, session_key: string, channel = 'web'): Promise<ChatSendResult> {
  if (body.length > MAX_CHAT_BODY) {
    throw new Error(`Message too long (${body.length} chars, max ${MAX_CHAT_BODY})`);
  }
  return rpc<ChatSendResult>('chat.send', { body, session_key, channel });
}

export const runStatus = (runId: string) => rpc<RunStatusResult>('run.status', { runId });
export const escalationList = (session_id: string) => rpc<EscalationListResult>('escalation.list', { session_id });
export const escalationResolve = (id: string, decision: 'approved' | 'denied', reason?: string) =>
  rpc<EscalationResolveResult>('escalation.resolve', { id, decision, reason });

/** The answer of a method that only acknowledges. */
export interface OkResult {
  ok?: boolean;
}
/** The answer of a method that acknowledges with nothing. */
export type EmptyResult = Record<string, never>;

export interface MemoryListResult {
  memories?: Memory[];
  total?: number;
}
export interface MemorySearchResult {
  results?: { memory: Memory; score?: number }[];
}

export const memoryList = (params: Obj) => rpc<MemoryListResult>('memory.list', params);
export const memorySearch = (query: string, limit?: number) => rpc<MemorySearchResult>('memory.search', { query, limit });
export const memoryUpdate = (params: Obj) => rpc<OkResult>('memory.update', params);
export const memoryDelete = (id: string) => rpc<OkResult>('memory.delete', { id });

export interface ChannelListResult {
  accounts?: ChannelAccount[];
}
export interface ChannelAddResult {
  account: ChannelAccount;
}
export interface ChannelTestSendResult {
  /** Absent when the channel gives no receipt. */
  receipt?: { message_id?: string; timestamp?: string; channel?: string; account_id?: string; recipient?: string };
}
export interface TelegramProbeResult {
  /** The bot the token belongs to. */
  user?: { id?: number; is_bot?: boolean; first_name?: string; username?: string };
}
export interface SlackProbeResult {
  team_id?: string;
  team_name?: string;
  bot_id?: string;
  bot_name?: string;
}
export interface SlackChannel {
  id: string;
  name: string;
  is_private?: boolean;
  num_members?: number;
}
export interface SlackChannelsResult {
  channels?: SlackChannel[];
}

export const channelList = () => rpc<ChannelListResult>('channel.list');
export const channelEnable = (id: string) => rpc<OkResult>('channel.enable', { id });
export const channelDisable = (id: string) => rpc<OkResult>('channel.disable', { id });
export const channelRemove = (id: string) => rpc<OkResult>('channel.remove', { id });
export const channelTestSend = (id: string, recipient: string, text: string) =>
  rpc<ChannelTestSendResult>('channel.test_send', { id, recipient, text });
export const channelTelegramAdd = (
  account_id: string,
  bot_token: string,
  owner_chat_id: string,
  display_name: string,
) => rpc<ChannelAddResult>('channel.telegram.add', { account_id, bot_token, owner_chat_id, display_name: display_name || undefined });
export const channelTelegramProbe = (bot_token: string) => rpc<TelegramProbeResult>('channel.telegram.probe', { bot_token });
export const channelSlackProbe = (bot_token: string) => rpc<SlackProbeResult>('channel.slack.probe', { bot_token });
export const channelSlackChannels = (bot_token: string) => rpc<SlackChannelsResult>('channel.slack.channels', { bot_token });
export const channelSlackAdd = (params: Obj) => rpc<ChannelAddResult>('channel.slack.add', params);

export interface SchedulerListResult {
  tasks?: Task[];
  total?: number;
}
export interface SchedulerTaskResult {
  task: Task;
}
/** The task and the status it was moved to. */
export interface SchedulerStatusResult {
  id: string;
  status: string;
}
export interface SchedulerHistoryResult {
  executions?: Execution[];
}
export interface SchedulerReplayResult {
  dlq_id: string;
  delivery_id: string;
}

export const schedulerList = (filter?: Obj) =>
  filter === undefined ? rpc<SchedulerListResult>('scheduler.list') : rpc<SchedulerListResult>('scheduler.list', filter);
export const schedulerCreate = (params: Obj) => rpc<SchedulerTaskResult>('scheduler.create', params);
export const schedulerUpdate = (id: string, fields: Obj) => rpc<SchedulerTaskResult>('scheduler.update', { id, ...fields });
export const schedulerCancel = (id: string) => rpc<SchedulerStatusResult>('scheduler.cancel', { id });
export const schedulerPause = (id: string) => rpc<SchedulerStatusResult>('scheduler.pause', { id });
export const schedulerResume = (id: string) => rpc<SchedulerStatusResult>('scheduler.resume', { id });
export const schedulerHistory = (task_id: string, options: Obj = {}) =>
  rpc<SchedulerHistoryResult>('scheduler.history', { task_id, ...options });
export const schedulerDlqReplay = (id: string) => rpc<SchedulerReplayResult>('scheduler.dlq.replay', { id });

export interface QuietHours {
  enabled?: boolean;
  start?: string;
  end?: string;
  critical_bypass?: boolean;
}
export interface DeliveryPreferences {
  default_channels?: string[];
  quiet_hours?: QuietHours;
  origin_channel_policy?: string;
  escalation_timeout_sec?: number;
  rate_limits?: Record<string, unknown>;
}
export interface DeliveryPreferencesResult {
  preferences?: DeliveryPreferences;
}

export const deliveryPreferencesGet = () => rpc<DeliveryPreferencesResult>('delivery.preferences.get');
export const deliveryPreferencesSet = (params: Obj) => rpc<DeliveryPreferencesResult>('delivery.preferences.set', params);
export const deliveryPreferencesSetDefaultChannel = (channel_id: string) =>
  rpc<DeliveryPreferencesResult & { channel_id?: string }>('delivery.preferences.setDefaultChannel', { channel_id });

/** The connection to the database; failures are a state and texts, not an RPC error. */
export interface DbStatusResult {
  state: string;
  since?: string;
  host?: string;
  port?: number;
  database?: string;
  server_version?: string;
  migrations?: number;
  error?: string;
  error_category?: string;
  error_action?: string;
}
/** The database the application runs on this computer. */
export interface DbLocalStatusResult {
  running?: boolean;
  port?: number;
  socket_dir?: string;
  data_dir?: string;
  version?: string;
  pid?: number;
  last_started_at?: string;
  last_clean_shutdown?: boolean;
  /** Why the last preparation or start of the built-in database failed. */
  error?: string;
}
/** `ok` false with the error when the step failed. */
export interface DbStepResult {
  ok: boolean;
  error?: string;
}
export interface ResetInitiateResult {
  code: string;
  expires_at?: string;
  database?: string;
}
export interface ResetConfirmResult {
  state: string;
  database?: string;
}

export const dbStatus = () => rpc<DbStatusResult>('db.status');
export const dbUnset = () => rpc<{ state: string; error?: string }>('db.unset');
export const dbLocalStatus = () => rpc<DbLocalStatusResult>('db.local.status');
export const systemResetInitiate = () => rpc<ResetInitiateResult>('system.reset.initiate');
export const systemResetConfirm = (code: string) => rpc<ResetConfirmResult>('system.reset.confirm', { code });

export interface SkillsListResult {
  skills?: SkillRecord[];
  mode?: string;
}
/** A file enabled or disabled, and its status now. */
export interface ToggleResult {
  ok?: boolean;
  name?: string;
  status?: string;
}

export const skillsList = () => rpc<SkillsListResult>('skills.list');
export const skillsScan = () => rpc<ScanResult>('skills.scan');
export const skillsEnable = (name: string) => rpc<ToggleResult>('skills.enable', { name });
export const skillsDisable = (name: string) => rpc<ToggleResult>('skills.disable', { name });

export interface WorkspaceListResult {
  files?: FileRecord[];
  mode?: string;
  /** Empty before the first scan. */
  scanned_at?: string;
}
export interface WorkspaceHistoryResult {
  versions?: FileVersion[];
}

export const workspaceList = () => rpc<WorkspaceListResult>('workspace.list');
export const workspaceScan = () => rpc<ScanResult>('workspace.scan');
export const workspaceEnable = (name: string) => rpc<ToggleResult>('workspace.enable', { name });
export const workspaceDisable = (name: string) => rpc<ToggleResult>('workspace.disable', { name });
export const workspaceApprove = (name: string) => rpc<{ ok?: boolean; name?: string }>('workspace.approve', { name });
export const workspaceHistory = (name: string, limit?: number) =>
  rpc<WorkspaceHistoryResult>('workspace.history', { name, limit });

export interface PluginListResult {
  plugins?: PluginInfo[];
}
export interface PluginInfoResult {
  plugin: PluginInfo;
}
export interface PluginConfigSchemaResult {
  /** Null for a plugin without settings. */
  schema?: ConfigSchema | null;
}
export interface PluginConfigGetResult {
  values?: Values;
  /** The secret fields that hold a value (their values are not sent). */
  secret_fields_set?: string[];
}
export interface PluginConfigSetResult {
  valid?: boolean;
  errors?: { key: string; message: string }[];
  /** The running plugin was told to reload its settings. */
  reload_sent?: boolean;
}
export interface PluginToolsResult {
  tools?: PluginTool[];
}

export const pluginList = () => rpc<PluginListResult>('plugin.list');
export const pluginInfo = (name: string) => rpc<PluginInfoResult>('plugin.info', { name });
/** `codeHash` is the plugin's code_hash as shown: the approval is refused when its files have changed since. */
export const pluginApprove = (name: string, codeHash?: string) =>
  rpc<EmptyResult>('plugin.approve', codeHash ? { name, code_hash: codeHash } : { name });
export const pluginRevoke = (name: string) => rpc<EmptyResult>('plugin.revoke', { name });
export const pluginStart = (name: string) => rpc<EmptyResult>('plugin.start', { name });
export const pluginStop = (name: string) => rpc<EmptyResult>('plugin.stop', { name });
export const pluginConfigSchema = (name: string) => rpc<PluginConfigSchemaResult>('plugin.config_schema', { name });
export const pluginConfigGet = (name: string) => rpc<PluginConfigGetResult>('plugin.config_get', { name });
export const pluginConfigSet = (name: string, values: Obj) => rpc<PluginConfigSetResult>('plugin.config_set', { name, values });
export const pluginConfigReset = (name: string) => rpc<EmptyResult>('plugin.config_reset', { name, confirm: true });
export const pluginTools = (plugin?: string) => rpc<PluginToolsResult>('plugin.tools', { plugin });
export const pluginToolEnable = (plugin: string, tool: string) =>
  rpc<EmptyResult>('plugin.tool_enable', { plugin, tool });
export const pluginToolDisable = (plugin: string, tool: string) =>
  rpc<EmptyResult>('plugin.tool_disable', { plugin, tool });

export interface ConfigListResult {
  items?: ConfigItem[];
  total?: number;
}
export interface ConfigGetResult {
  item?: ConfigItem;
}
/** How the settings stand: counts of keys by where their value comes from. */
export interface ConfigHealthResult {
  status?: string;
  total_keys?: number;
  configured?: number;
  missing?: number;
  invalid?: number;
  from_env?: number;
  from_db?: number;
  from_default?: number;
  stale_cache?: boolean;
  last_reload_at?: string;
}
export interface ServerInfoResult {
  workspace_dir?: string;
  version?: string;
}
/** A provider's answer to a test request; `ok` false with the error when it failed. */
export interface LlmTestResult {
  ok?: boolean;
  model?: string;
  message?: string;
  latency_ms?: number;
  error?: string;
}

export const configList = () => rpc<ConfigListResult>('config.list');
export const configGet = (key: string) => rpc<ConfigGetResult>('config.get', { key });
/** Every change the UI makes is recorded as made by the desktop, with the reason given. */
export const configSet = (key: string, value: unknown, reason: string) =>
  rpc<OkResult>('config.set', { key, value, reason, updated_by: 'desktop' });
export const configHealth = () => rpc<ConfigHealthResult>('config.health');
export const serverInfo = () => rpc<ServerInfoResult>('server.info');
export const llmTest = (params: Obj) => rpc<LlmTestResult>('llm.test', params);
export const dbLocalStart = () => rpc<DbStepResult>('db.local.start');
export const dbLocalStop = () => rpc<DbStepResult>('db.local.stop');
