// Thin wrappers that fix the parameter shapes of the server methods the pages
// call. Methods the pages call with free-form parameters go through `rpc`.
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

export const memoryList = <T = unknown>(params: Obj) => rpc<T>('memory.list', params);
export const memorySearch = <T = unknown>(query: string, limit?: number) => rpc<T>('memory.search', { query, limit });
export const memoryUpdate = <T = unknown>(params: Obj) => rpc<T>('memory.update', params);
export const memoryDelete = <T = unknown>(id: string) => rpc<T>('memory.delete', { id });

export const channelList = <T = unknown>() => rpc<T>('channel.list');
export const channelEnable = <T = unknown>(id: string) => rpc<T>('channel.enable', { id });
export const channelDisable = <T = unknown>(id: string) => rpc<T>('channel.disable', { id });
export const channelRemove = <T = unknown>(id: string) => rpc<T>('channel.remove', { id });
export const channelTestSend = <T = unknown>(id: string, recipient: string, text: string) =>
  rpc<T>('channel.test_send', { id, recipient, text });
export const channelTelegramAdd = <T = unknown>(
  account_id: string,
  bot_token: string,
  owner_chat_id: string,
  display_name: string,
) => rpc<T>('channel.telegram.add', { account_id, bot_token, owner_chat_id, display_name: display_name || undefined });
export const channelTelegramProbe = <T = unknown>(bot_token: string) => rpc<T>('channel.telegram.probe', { bot_token });
export const channelSlackProbe = <T = unknown>(bot_token: string) => rpc<T>('channel.slack.probe', { bot_token });
export const channelSlackChannels = <T = unknown>(bot_token: string) => rpc<T>('channel.slack.channels', { bot_token });
export const channelSlackAdd = <T = unknown>(params: Obj) => rpc<T>('channel.slack.add', params);

export const schedulerList = <T = unknown>(filter?: Obj) =>
  filter === undefined ? rpc<T>('scheduler.list') : rpc<T>('scheduler.list', filter);
export const schedulerCreate = <T = unknown>(params: Obj) => rpc<T>('scheduler.create', params);
export const schedulerUpdate = <T = unknown>(id: string, fields: Obj) => rpc<T>('scheduler.update', { id, ...fields });
export const schedulerCancel = <T = unknown>(id: string) => rpc<T>('scheduler.cancel', { id });
export const schedulerPause = <T = unknown>(id: string) => rpc<T>('scheduler.pause', { id });
export const schedulerResume = <T = unknown>(id: string) => rpc<T>('scheduler.resume', { id });
export const schedulerHistory = <T = unknown>(task_id: string, options: Obj = {}) =>
  rpc<T>('scheduler.history', { task_id, ...options });
export const schedulerDlqReplay = <T = unknown>(id: string) => rpc<T>('scheduler.dlq.replay', { id });

export const deliveryPreferencesGet = <T = unknown>() => rpc<T>('delivery.preferences.get');
export const deliveryPreferencesSet = <T = unknown>(params: Obj) => rpc<T>('delivery.preferences.set', params);
export const deliveryPreferencesSetDefaultChannel = <T = unknown>(channel_id: string) =>
  rpc<T>('delivery.preferences.setDefaultChannel', { channel_id });

export const dbStatus = <T = unknown>() => rpc<T>('db.status');
export const dbUnset = <T = unknown>() => rpc<T>('db.unset');
export const dbLocalStatus = <T = unknown>() => rpc<T>('db.local.status');
export const systemResetInitiate = <T = unknown>() => rpc<T>('system.reset.initiate');
export const systemResetConfirm = <T = unknown>(code: string) => rpc<T>('system.reset.confirm', { code });

export const skillsList = <T = unknown>() => rpc<T>('skills.list');
export const skillsScan = <T = unknown>() => rpc<T>('skills.scan');
export const skillsEnable = <T = unknown>(name: string) => rpc<T>('skills.enable', { name });
export const skillsDisable = <T = unknown>(name: string) => rpc<T>('skills.disable', { name });

export const workspaceList = <T = unknown>() => rpc<T>('workspace.list');
export const workspaceScan = <T = unknown>() => rpc<T>('workspace.scan');
export const workspaceEnable = <T = unknown>(name: string) => rpc<T>('workspace.enable', { name });
export const workspaceDisable = <T = unknown>(name: string) => rpc<T>('workspace.disable', { name });
export const workspaceApprove = <T = unknown>(name: string) => rpc<T>('workspace.approve', { name });
export const workspaceHistory = <T = unknown>(name: string, limit?: number) =>
  rpc<T>('workspace.history', { name, limit });

export const pluginList = <T = unknown>() => rpc<T>('plugin.list');
export const pluginInfo = <T = unknown>(name: string) => rpc<T>('plugin.info', { name });
/** `codeHash` is the plugin's code_hash as shown: the approval is refused when its files have changed since. */
export const pluginApprove = <T = unknown>(name: string, codeHash?: string) =>
  rpc<T>('plugin.approve', codeHash ? { name, code_hash: codeHash } : { name });
export const pluginRevoke = <T = unknown>(name: string) => rpc<T>('plugin.revoke', { name });
export const pluginStart = <T = unknown>(name: string) => rpc<T>('plugin.start', { name });
export const pluginStop = <T = unknown>(name: string) => rpc<T>('plugin.stop', { name });
export const pluginConfigSchema = <T = unknown>(name: string) => rpc<T>('plugin.config_schema', { name });
export const pluginConfigGet = <T = unknown>(name: string) => rpc<T>('plugin.config_get', { name });
export const pluginConfigSet = <T = unknown>(name: string, values: Obj) => rpc<T>('plugin.config_set', { name, values });
export const pluginConfigReset = <T = unknown>(name: string) => rpc<T>('plugin.config_reset', { name, confirm: true });
export const pluginTools = <T = unknown>(plugin?: string) => rpc<T>('plugin.tools', { plugin });
export const pluginToolEnable = <T = unknown>(plugin: string, tool: string) =>
  rpc<T>('plugin.tool_enable', { plugin, tool });
export const pluginToolDisable = <T = unknown>(plugin: string, tool: string) =>
  rpc<T>('plugin.tool_disable', { plugin, tool });

export const configList = <T = unknown>() => rpc<T>('config.list');
export const configGet = <T = unknown>(key: string) => rpc<T>('config.get', { key });
/** Every change the UI makes is recorded as made by the desktop, with the reason given. */
export const configSet = <T = unknown>(key: string, value: unknown, reason: string) =>
  rpc<T>('config.set', { key, value, reason, updated_by: 'desktop' });
export const configHealth = <T = unknown>() => rpc<T>('config.health');
export const serverInfo = <T = unknown>() => rpc<T>('server.info');
export const llmTest = <T = unknown>(params: Obj) => rpc<T>('llm.test', params);
export const dbLocalStop = <T = unknown>() => rpc<T>('db.local.stop');
