// The conversation store: the list of conversations and the one that is
// open, with its active branch, its tree, its metadata, the run streaming
// into it and the approval requests that run raised. The open conversation
// follows its live stream (/api/stream?session=<key>) and grows the
// assistant's answer from the run's events; text deltas are buffered and
// shown at most once per display frame. An answer is a list of parts, its
// texts and tool calls in the order they happened, the same live and after
// a reload: a text after a tool call, or after the agent's next turn began,
// is a part of its own.
import { failureText, RpcError } from '$lib/api/rpc';
import {
  chatSend,
  escalationList,
  escalationResolve,
  runStatus,
  sessionDelete,
  sessionGet,
  sessionList,
  sessionNavigate,
  sessionUpdate,
} from '$lib/api/methods';
import { createEventStream, type EventStream, type StreamEvent } from '$lib/api/sse';
import { newSessionKey } from '$lib/session-key';
import { nextPage, withPage } from '$lib/utils/paging';

export { newSessionKey };

/** How long an active run reported on opening may stay silent before its status is asked. */
export const ACTIVE_RUN_CHECK_MS = 10_000;

export const STOPPED_NOTE = 'The run continues on the server; reopen the conversation to see its answer.';

export interface ToolCallView {
  callId: string;
  toolName: string;
  args: string;
  status: 'running' | 'done' | 'failed';
  durationMs?: number;
  output?: string;
}

export interface SiblingInfo {
  total: number;
  index: number;
  ids: string[];
}

/** A piece of an answer: a text, or one tool call. */
export type MessagePart = { kind: 'text'; text: string } | { kind: 'tool'; call: ToolCallView };

export interface ConversationMessage {
  id: string;
  role: string;
  /** The whole text (of an answer, its text parts joined by a blank line). */
  content: string;
  timestamp: string;
  streaming?: boolean;
  serverId?: string;
  siblingInfo?: SiblingInfo;
  /** An answer's texts and tool calls, in order. */
  parts?: MessagePart[];
  runId?: string;
  /** Shown under the message: its answer is no longer followed here. */
  note?: string;
}

export interface PendingEscalation {
  id: string;
  run_id: string;
  session_id: string;
  tool_name: string;
  tool_call_id: string;
  args_summary: string;
  risk_level: string;
  reason: string;
  confidence: number;
  status: string;
  created_at: string;
  expires_at: string;
  resolved_by: string;
  resolved_at: string;
  /** Why the owner's notice has not been delivered yet; absent once it was. */
  notify_error?: string;
}

export interface SessionListItem {
  session_key: string;
  title?: string;
  status?: string;
  channel_id?: string;
  message_count?: number;
  updated_at?: string;
  active_run_id?: string;
  active_run_status?: string;
}

export interface SessionMetadata {
  session_key: string;
  title?: string;
  status?: string;
  agent_id?: string;
  channel_id?: string;
  message_count?: number;
  branch_count?: number;
  created_at?: string;
  updated_at?: string;
}

export interface TreeInfo {
  session_key: string;
  root_id?: string;
  current_leaf?: string;
  node_count?: number;
  branch_count?: number;
  max_depth?: number;
  leaves?: { id: string; depth: number; last_role: string; is_active: boolean }[];
}

interface ServerBlock {
  type?: string;
  text?: string;
  id?: string;
  tool_use_id?: string;
  name?: string;
  args?: unknown;
  result?: unknown;
  is_error?: boolean;
}

export interface ServerMessage {
  id: string;
  parent_id?: string;
  role: string;
  content?: ServerBlock[] | unknown;
  text_content?: string;
  meta?: Record<string, unknown> | null;
  created_at?: string;
  sibling_info?: SiblingInfo | null;
}

interface SessionGetResult {
  metadata?: SessionMetadata;
  tree?: TreeInfo;
  messages?: ServerMessage[];
  active_run?: { run_id: string; status: string } | null;
}

export interface ChannelInfo {
  origin: 'web' | 'telegram' | 'slack' | 'cli' | 'stdio' | 'unknown';
  label: string;
}

/** Where a conversation came from, by its channel id. */
export function channelInfoOf(channelId: string | null | undefined): ChannelInfo {
  if (!channelId || channelId === 'web') return { origin: 'web', label: 'Desktop' };
  const lower = channelId.toLowerCase();
  if (lower.startsWith('telegram')) return { origin: 'telegram', label: 'Telegram' };
  if (lower.startsWith('slack')) return { origin: 'slack', label: 'Slack' };
  if (lower === 'cli') return { origin: 'cli', label: 'CLI' };
  if (lower === 'stdio') return { origin: 'stdio', label: 'Terminal' };
  return { origin: 'unknown', label: channelId.slice(0, 50) };
}

function initialSession() {
  return {
    activeSessionKey: null as string | null,
    messages: [] as ConversationMessage[],
    metadata: null as SessionMetadata | null,
    treeInfo: null as TreeInfo | null,
    sessionLoading: false,
    sessionError: null as string | null,
    isStreaming: false,
    streamError: null as string | null,
    pendingEscalations: {} as Record<string, PendingEscalation>,
    // Counts changes of the messages shown (a text growing, a call, a
    // message added), for whoever follows them without reading them all.
    revision: 0,
  };
}

const s = $state({
  sessions: [] as SessionListItem[],
  sessionsTotal: 0,
  sessionsLoading: false,
  sessionsError: null as string | null,
  ...initialSession(),
});

// Not shown, so not reactive.
let currentRunId: string | null = null;
let stream: EventStream | null = null;
let buffer = '';
let frame: number | null = null;
let loadSeq = 0;
let listSeq = 0;
let activeRunCheck: ReturnType<typeof setTimeout> | null = null;
let localCounter = 0;
// Runs whose answer the user stopped following: their events are ignored
// (the server has no way to cancel a run, so they may keep coming).
const stoppedRuns = new Set<string>();
// A stop before the send answered: the run id it brings is stopped too.
let stopBeforeRunId = false;
// The answer's next text starts a part of its own (a new turn began).
let textBreak = false;
// The stream's connection failure shown, cleared once it connects again.
let connectionError: string | null = null;

const store = {
  get sessions() { return s.sessions; },
  get sessionsTotal() { return s.sessionsTotal; },
  get sessionsLoading() { return s.sessionsLoading; },
  get sessionsError() { return s.sessionsError; },
  get activeSessionKey() { return s.activeSessionKey; },
  get messages() { return s.messages; },
  get metadata() { return s.metadata; },
  get treeInfo() { return s.treeInfo; },
  get sessionLoading() { return s.sessionLoading; },
  get sessionError() { return s.sessionError; },
  get isStreaming() { return s.isStreaming; },
  get streamError() { return s.streamError; },
  get pendingEscalations() { return s.pendingEscalations; },
  get revision() { return s.revision; },
  get channelInfo() { return channelInfoOf(s.metadata?.channel_id); },
  get isReadOnly() { return channelInfoOf(s.metadata?.channel_id).origin !== 'web'; },
};

export type ConversationStore = typeof store;

export function getConversationStore(): ConversationStore {
  return store;
}

function localId(prefix: string): string {
  return `${prefix}-${Date.now()}-${++localCounter}`;
}

const asText = (v: unknown): string => {
  if (typeof v === 'string') return v;
  if (v === undefined || v === null) return '';
  try {
    return JSON.stringify(v) ?? '';
  } catch {
    return '[serialization error]';
  }
};

// ---- Loading ----

export const SESSIONS_PAGE = 20;

/** The first page of conversations. */
export function loadSessions(): Promise<void> {
  return listSessions({ limit: SESSIONS_PAGE, offset: 0, replace: true });
}

/** One page more of conversations (see nextPage: rows move while the list is shown). */
export function loadMoreSessions(): Promise<void> {
  return listSessions(nextPage(s.sessions.length, SESSIONS_PAGE));
}

async function listSessions(next: ReturnType<typeof nextPage>): Promise<void> {
  const seq = ++listSeq;
  s.sessionsLoading = true;
  s.sessionsError = null;
  try {
    const res = await sessionList<{ sessions?: SessionListItem[]; total?: number }>({ limit: next.limit, offset: next.offset });
    if (seq !== listSeq) return;
    s.sessions = withPage(s.sessions, res.sessions ?? [], next, (x) => x.session_key);
    s.sessionsTotal = res.total ?? s.sessions.length;
  } catch (err) {
    if (seq === listSeq) s.sessionsError = failureText(err);
  } finally {
    if (seq === listSeq) s.sessionsLoading = false;
  }
}

/** The tool calls of a message, in order. */
export function toolCallsIn(msg: ConversationMessage): ToolCallView[] {
  const calls: ToolCallView[] = [];
  for (const part of msg.parts ?? []) if (part.kind === 'tool') calls.push(part.call);
  return calls;
}

function joinedText(parts: MessagePart[]): string {
  const texts: string[] = [];
  for (const part of parts) if (part.kind === 'text') texts.push(part.text);
  return texts.join('\n\n');
}

/** The parts of a stored answer: its text and tool_use blocks in order. */
function partsOf(content: unknown, text: string): MessagePart[] {
  const parts: MessagePart[] = [];
  let hadText = false;
  if (Array.isArray(content)) {
    for (const block of content as ServerBlock[]) {
      if (!block || typeof block !== 'object') continue;
      if (block.type === 'text') {
        hadText = true;
        if (block.text) parts.push({ kind: 'text', text: block.text });
      } else if (block.type === 'tool_use') {
        parts.push({
          kind: 'tool',
          call: {
            callId: block.tool_use_id || block.id || '',
            toolName: block.name || 'unknown',
            args: typeof block.args === 'string' ? block.args : asText(block.args ?? {}),
            status: 'done',
          },
        });
      } else if (block.type === 'tool_result') {
        const part = parts.find((p) => p.kind === 'tool' && p.call.callId === block.tool_use_id);
        if (part?.kind !== 'tool') continue;
        part.call.output = block.result === undefined || block.result === null ? '' : asText(block.result);
        if (block.is_error) part.call.status = 'failed';
      }
    }
  }
  // Content without text blocks of its own (an older format): the server's text.
  if (!hadText && text) parts.unshift({ kind: 'text', text });
  return parts;
}

/** Results stored in a later message (the tool turn) complete the calls shown. */
function attachResults(out: ConversationMessage[], content: unknown): void {
  if (!Array.isArray(content)) return;
  for (const block of content as ServerBlock[]) {
    if (!block || typeof block !== 'object' || block.type !== 'tool_result') continue;
    for (let i = out.length - 1; i >= 0; i--) {
      const call = toolCallsIn(out[i]).find((c) => c.callId === block.tool_use_id);
      if (!call) continue;
      if (call.output === undefined) {
        call.output = block.result === undefined || block.result === null ? '' : asText(block.result);
      }
      if (block.is_error) call.status = 'failed';
      break;
    }
  }
}

export function mapMessages(raw: ServerMessage[] | undefined): ConversationMessage[] {
  const out: ConversationMessage[] = [];
  for (const m of raw ?? []) {
    if (m.role === 'system' && m.meta && typeof m.meta === 'object' && 'branch_marker' in m.meta) continue;
    attachResults(out, m.content);
    const text = m.text_content ?? '';
    const parts = m.role === 'user' || m.role === 'system' ? [] : partsOf(m.content, text);
    // A message of tool results only is shown in the calls it answers.
    if (!text.trim() && !parts.some((p) => p.kind === 'tool')) continue;
    const prev = out.at(-1);
    // The turns of one answer are stored one message each (calls, results,
    // the next turn); live they are one answer, so they are shown as one.
    if (m.role === 'assistant' && prev?.role === 'assistant' && prev.parts) {
      prev.parts.push(...parts);
      prev.content = joinedText(prev.parts);
      prev.siblingInfo = prev.siblingInfo ?? m.sibling_info ?? undefined;
      if (!prev.siblingInfo) delete prev.siblingInfo;
      continue;
    }
    const msg: ConversationMessage = {
      id: m.id,
      serverId: m.id,
      role: m.role,
      content: parts.length ? joinedText(parts) : text,
      timestamp: m.created_at ?? '',
      streaming: false,
    };
    if (m.sibling_info) msg.siblingInfo = m.sibling_info;
    if (m.role !== 'user' && m.role !== 'system') msg.parts = parts;
    out.push(msg);
  }
  return out;
}

function closeStream(): void {
  stream?.stop();
  stream = null;
}

function openStream(key: string): void {
  closeStream();
  const seq = loadSeq;
  const st = createEventStream({
    path: `/api/stream?session=${encodeURIComponent(key)}`,
    onEvent: handleEvent,
    onError: (err) => {
      if (stream !== st) return;
      s.streamError = err.message;
      connectionError = err.message;
    },
    onOpen: (reconnected) => {
      if (stream !== st) return;
      // The connection is back: its error no longer holds.
      if (connectionError !== null && s.streamError === connectionError) s.streamError = null;
      connectionError = null;
      // Events of the gap are lost for good; a run that ended meanwhile
      // would leave the answer streaming forever, so its status is asked.
      if (reconnected && s.isStreaming && currentRunId) {
        cancelActiveRunCheck();
        void checkActiveRun(seq, key, currentRunId);
      }
    },
  });
  stream = st;
  st.start();
}

function cancelActiveRunCheck(): void {
  if (activeRunCheck !== null) clearTimeout(activeRunCheck);
  activeRunCheck = null;
}

function adoptRun(runId: string): void {
  currentRunId = runId;
  s.isStreaming = true;
  s.streamError = null;
}

export async function loadSession(key: string): Promise<void> {
  if (key === s.activeSessionKey && (s.sessionLoading || !s.sessionError)) return;
  closeStream();
  if (s.isStreaming) finishStream();
  const seq = ++loadSeq;
  Object.assign(s, initialSession(), { activeSessionKey: key, sessionLoading: true });
  try {
    const res = await sessionGet<SessionGetResult>(key);
    if (seq !== loadSeq) return;
    s.metadata = res.metadata ?? null;
    s.treeInfo = res.tree ?? null;
    s.messages = mapMessages(res.messages);
    openStream(key);
    void loadPendingEscalations(seq, key);
    const active = res.active_run;
    if (active?.run_id && !stoppedRuns.has(active.run_id)) {
      adoptRun(active.run_id);
      const runId = active.run_id;
      activeRunCheck = setTimeout(() => void checkActiveRun(seq, key, runId), ACTIVE_RUN_CHECK_MS);
    }
  } catch (err) {
    if (seq === loadSeq) s.sessionError = failureText(err);
  } finally {
    if (seq === loadSeq) s.sessionLoading = false;
  }
}

// The requests still waiting in the conversation: the events that brought
// them live went by while another conversation (or none) was open. Asked
// after the stream opened, so a request raised meanwhile is not missed; one
// an event brought first is kept as it is.
async function loadPendingEscalations(seq: number, key: string): Promise<void> {
  let listed: PendingEscalation[];
  try {
    const res = await escalationList<{ escalations?: Partial<PendingEscalation>[] }>(key);
    listed = (res.escalations ?? []).map((e) => ({
      id: String(e.id ?? ''),
      run_id: e.run_id ?? '',
      session_id: e.session_id ?? key,
      tool_name: e.tool_name ?? '',
      tool_call_id: e.tool_call_id ?? '',
      args_summary: e.args_summary ?? '',
      risk_level: e.risk_level ?? '',
      reason: e.reason ?? '',
      confidence: typeof e.confidence === 'number' ? e.confidence : 0,
      status: e.status ?? 'pending',
      created_at: e.created_at ?? '',
      expires_at: e.expires_at ?? '',
      resolved_by: e.resolved_by ?? '',
      resolved_at: e.resolved_at ?? '',
      notify_error: e.notify_error || undefined,
    }));
  } catch {
    return; // the cards come with the conversation's next events
  }
  if (seq !== loadSeq) return;
  for (const e of listed) {
    if (e.id && !s.pendingEscalations[e.id]) s.pendingEscalations[e.id] = e;
  }
}

async function checkActiveRun(seq: number, key: string, runId: string): Promise<void> {
  activeRunCheck = null;
  const still = () => seq === loadSeq && s.activeSessionKey === key && s.isStreaming && currentRunId === runId;
  if (!still()) return;
  try {
    const res = await runStatus<{ status?: string; error?: string }>(runId);
    if (!still()) return;
    if (res.status === 'completed' || res.status === 'failed') {
      finishStream();
      if (res.status === 'failed' && res.error) s.streamError = res.error;
      await showStoredAnswer(seq, key);
    }
  } catch {
    // the stream may still bring the run's end
  }
}

/** The stored messages replace the shown ones: the end of the answer was not streamed here. */
async function showStoredAnswer(seq: number, key: string): Promise<void> {
  try {
    const res = await sessionGet<SessionGetResult>(key);
    if (seq !== loadSeq || s.activeSessionKey !== key || s.isStreaming) return;
    s.metadata = res.metadata ?? s.metadata;
    s.treeInfo = res.tree ?? s.treeInfo;
    s.messages = mapMessages(res.messages);
  } catch {
    // the partial answer stays
  }
}

// ---- Live events ----

interface EventData {
  type?: string;
  timestamp?: string;
  session_id?: string;
  run_id?: string;
  payload?: Record<string, unknown> | null;
}

function lastMessage(): ConversationMessage | undefined {
  return s.messages[s.messages.length - 1];
}

function streamingAssistant(): ConversationMessage | undefined {
  const last = lastMessage();
  return last && last.role === 'assistant' && last.streaming ? last : undefined;
}

function newAssistant(runId: string | undefined, part: MessagePart): void {
  const msg: ConversationMessage = {
    id: localId('local'),
    role: 'assistant',
    content: part.kind === 'text' ? part.text : '',
    timestamp: new Date().toISOString(),
    streaming: true,
    parts: [part],
  };
  const run = currentRunId ?? runId;
  if (run) msg.runId = run;
  s.messages.push(msg);
  textBreak = false;
}

/** Text of the answer: it continues the last text part unless a tool call or a new turn came between. */
function appendText(target: ConversationMessage, text: string): void {
  const parts = (target.parts ??= []);
  const last = parts.at(-1);
  if (last?.kind === 'text' && !textBreak) last.text += text;
  else parts.push({ kind: 'text', text });
  textBreak = false;
  target.content = joinedText(parts);
}

function scheduleFlush(): void {
  if (frame !== null) return;
  frame = requestAnimationFrame(() => {
    frame = null;
    flush();
  });
}

function flush(runId?: string): void {
  if (frame !== null) cancelAnimationFrame(frame);
  frame = null;
  if (!buffer || !s.isStreaming) return;
  const text = buffer;
  buffer = '';
  const target = streamingAssistant();
  if (target) appendText(target, text);
  else newAssistant(runId, { kind: 'text', text });
  s.revision++;
}

function finishStream(): void {
  flush();
  if (frame !== null) cancelAnimationFrame(frame);
  frame = null;
  cancelActiveRunCheck();
  buffer = '';
  textBreak = false;
  const target = streamingAssistant();
  if (target) {
    target.streaming = false;
    for (const call of toolCallsIn(target)) if (call.status === 'running') call.status = 'done';
  }
  s.isStreaming = false;
  s.revision++;
  currentRunId = null;
}

function handleEvent(ev: StreamEvent): void {
  let data: EventData;
  try {
    data = JSON.parse(ev.data);
  } catch {
    return;
  }
  if (!data || typeof data !== 'object') return;
  if (data.session_id && data.session_id !== s.activeSessionKey) return;
  if (data.run_id && stoppedRuns.has(data.run_id)) return;
  if (currentRunId && data.run_id && data.run_id !== currentRunId) return;
  const p = data.payload ?? null;
  const runId = data.run_id || undefined;

  // text.delta and tool.start adopt a run when nothing streams; false when the
  // event is to be ignored.
  const adopt = (): boolean => {
    if (s.isStreaming) return true;
    if (!runId) return false;
    adoptRun(runId);
    return true;
  };

  switch (ev.event) {
    case 'run.started':
      if (runId && !s.isStreaming) adoptRun(runId);
      break;
    case 'text.delta': {
      if (!adopt()) return;
      const delta = typeof p?.delta === 'string' ? p.delta : '';
      if (delta) {
        buffer += delta;
        scheduleFlush();
      }
      break;
    }
    case 'tool.start': {
      if (!adopt() || !p) return;
      flush(runId);
      const call: ToolCallView = {
        callId: typeof p.call_id === 'string' && p.call_id ? p.call_id : localId('tc'),
        toolName: String(p.tool_name ?? ''),
        args: p.args === undefined ? '' : asText(p.args),
        status: 'running',
      };
      const target = streamingAssistant();
      if (target) {
        if (toolCallsIn(target).some((c) => c.callId === call.callId)) return;
        (target.parts ??= []).push({ kind: 'tool', call });
      } else {
        newAssistant(runId, { kind: 'tool', call });
      }
      s.revision++;
      break;
    }
    case 'tool.end': {
      if (!s.isStreaming || !p) return;
      flush(runId);
      const callId = typeof p.call_id === 'string' ? p.call_id : '';
      const toolName = String(p.tool_name ?? '');
      const status: ToolCallView['status'] = p.success ? 'done' : 'failed';
      const durationMs = typeof p.duration_ms === 'number' ? p.duration_ms : undefined;
      const output = p.output === undefined || p.output === null ? undefined : asText(p.output);
      const last = lastMessage();
      if (last && last.role === 'assistant') {
        const calls = toolCallsIn(last);
        const match =
          (callId ? calls.find((c) => c.callId === callId) : undefined) ??
          calls.find((c) => c.toolName === toolName && c.status === 'running');
        if (match) {
          match.status = status;
          match.durationMs = durationMs;
          if (output !== undefined) match.output = output;
        } else {
          (last.parts ??= []).push({ kind: 'tool', call: finishedCall(callId, toolName, status, durationMs, output) });
        }
      } else {
        newAssistant(runId, { kind: 'tool', call: finishedCall(callId, toolName, status, durationMs, output) });
      }
      s.revision++;
      break;
    }
    case 'agent.turn.start':
    case 'agent.turn.end':
      // The next turn's text is a part of its own, not glued to this one's.
      if (!s.isStreaming) return;
      flush(runId);
      textBreak = true;
      break;
    case 'run.completed':
      finishStream();
      break;
    case 'run.failed': {
      const error = typeof p?.error === 'string' && p.error ? p.error : 'Generation failed';
      const partial = typeof p?.partial_text === 'string' ? p.partial_text : '';
      if (partial) {
        // The partial text is the whole answer so far: only what is not shown
        // yet is added, so a text that streamed in is not repeated.
        const shown = (streamingAssistant()?.content ?? '') + buffer;
        if (partial.startsWith(shown)) buffer += partial.slice(shown.length);
        else if (!shown) buffer = partial;
      }
      flush(runId);
      finishStream();
      s.streamError = error;
      break;
    }
    case 'escalation.created': {
      if (!p) return;
      const id = String(p.escalation_id ?? '');
      if (!id || s.pendingEscalations[id]) return;
      s.pendingEscalations[id] = {
        id,
        run_id: data.run_id ?? '',
        session_id: data.session_id ?? '',
        tool_name: String(p.tool_name ?? ''),
        tool_call_id: '',
        args_summary: String(p.args_summary ?? ''),
        risk_level: String(p.risk_level ?? ''),
        reason: String(p.reason ?? ''),
        confidence: typeof p.confidence === 'number' ? p.confidence : 0,
        status: 'pending',
        created_at: data.timestamp ?? new Date().toISOString(),
        expires_at: String(p.expires_at ?? ''),
        resolved_by: '',
        resolved_at: '',
      };
      break;
    }
    case 'escalation.resolved':
    case 'escalation.expired': {
      const known = p ? s.pendingEscalations[String(p.escalation_id ?? '')] : undefined;
      if (!known || !p) return;
      known.status = ev.event === 'escalation.expired' ? 'expired' : String(p.decision ?? known.status);
      if (typeof p.resolved_by === 'string') known.resolved_by = p.resolved_by;
      break;
    }
    default:
      break;
  }
}

function finishedCall(
  callId: string,
  toolName: string,
  status: ToolCallView['status'],
  durationMs: number | undefined,
  output: string | undefined,
): ToolCallView {
  const call: ToolCallView = { callId: callId || localId('tc'), toolName, args: '', status };
  if (durationMs !== undefined) call.durationMs = durationMs;
  if (output !== undefined) call.output = output;
  return call;
}

// ---- Actions ----

/**
 * Sends a message of the open conversation. False when it was not sent (the
 * server refused it, or it could not be asked): the message is taken back
 * from the list, and the caller gives the text back to the person.
 */
export async function sendMessage(text: string): Promise<boolean> {
  const key = s.activeSessionKey;
  if (!key || s.isStreaming || !text.trim() || store.isReadOnly) return false;
  s.streamError = null;
  const user: ConversationMessage = { id: localId('local-user'), role: 'user', content: text, timestamp: new Date().toISOString() };
  s.messages.push(user);
  s.revision++;
  s.isStreaming = true;
  stopBeforeRunId = false;
  try {
    const res = await chatSend<{ runId?: string; status?: string; error?: string }>(text, key, 'web');
    if (s.activeSessionKey !== key) return true;
    const sent = s.messages.find((m) => m.id === user.id);
    if (res.runId) {
      if (sent) sent.runId = res.runId;
      if (stopBeforeRunId) stoppedRuns.add(res.runId);
      // The run may have ended (its events came first): a finished run
      // must not stay current, or the next run's events would be dropped.
      else if (s.isStreaming) currentRunId = res.runId;
    }
    stopBeforeRunId = false;
    if (res.status === 'failed') {
      s.streamError = res.error || 'Failed to send message';
      s.isStreaming = false;
      currentRunId = null;
    }
    return true;
  } catch (err) {
    if (s.activeSessionKey !== key) return false;
    s.streamError = failureText(err);
    s.isStreaming = false;
    currentRunId = null;
    s.messages = s.messages.filter((m) => m.id !== user.id);
    return false;
  }
}

/**
 * Stops following the answer. The server's run goes on (there is no way to
 * cancel it): the message says so, and the run's later events are ignored.
 */
export function stopStreaming(): void {
  if (!s.isStreaming) return;
  if (currentRunId) stoppedRuns.add(currentRunId);
  else stopBeforeRunId = true;
  const runId = currentRunId ?? undefined;
  const target = streamingAssistant();
  finishStream();
  if (target) target.note = STOPPED_NOTE;
  else {
    const msg: ConversationMessage = { id: localId('local'), role: 'assistant', content: '', timestamp: new Date().toISOString(), streaming: false, note: STOPPED_NOTE };
    if (runId) msg.runId = runId;
    s.messages.push(msg);
    s.revision++;
  }
  if (s.activeSessionKey) openStream(s.activeSessionKey);
}

export async function renameSession(key: string, title: string): Promise<void> {
  const res = await sessionUpdate<{ metadata?: SessionMetadata }>(key, { title });
  if (s.activeSessionKey === key && res.metadata) s.metadata = res.metadata;
  const item = s.sessions.find((x) => x.session_key === key);
  if (item) item.title = title;
}

export async function deleteSession(key: string): Promise<void> {
  await sessionDelete(key);
  const before = s.sessions.length;
  s.sessions = s.sessions.filter((x) => x.session_key !== key);
  if (s.sessions.length < before) s.sessionsTotal = Math.max(0, s.sessionsTotal - 1);
  if (s.activeSessionKey === key) clearActiveSession();
}

export async function resolveEscalation(id: string, decision: 'approved' | 'denied'): Promise<void> {
  let res: { escalation?: { status?: string; resolved_by?: string; resolved_at?: string } };
  try {
    res = await escalationResolve(id, decision);
  } catch (err) {
    // A request past its time is refused: the card shows it expired.
    const known = s.pendingEscalations[id];
    if (known && err instanceof RpcError && err.message === 'escalation expired') {
      known.status = 'expired';
      return;
    }
    throw err;
  }
  const known = s.pendingEscalations[id];
  const e = res.escalation;
  if (!known || !e) return;
  if (e.status) known.status = e.status;
  if (e.resolved_by) known.resolved_by = e.resolved_by;
  if (e.resolved_at) known.resolved_at = e.resolved_at;
}

/**
 * Shows another branch. Not while an answer streams: the answer belongs to
 * the branch shown, and the server moves the branch's leaf under the run.
 */
export async function navigateBranch(messageId: string): Promise<void> {
  const key = s.activeSessionKey;
  if (!key || s.isStreaming) return;
  try {
    // The chosen alternative is where the branch starts; it is shown down to
    // its latest message, the answers under the alternative included.
    const res = await sessionNavigate<{ tree?: TreeInfo; messages?: ServerMessage[] }>(key, messageId, true);
    if (s.activeSessionKey !== key || s.isStreaming) return;
    s.treeInfo = res.tree ?? s.treeInfo;
    s.messages = mapMessages(res.messages);
  } catch {
    // the branch shown stays
  }
}

export function clearActiveSession(): void {
  loadSeq++;
  closeStream();
  if (s.isStreaming) finishStream();
  cancelActiveRunCheck();
  Object.assign(s, initialSession());
}

export function clearStreamError(): void {
  s.streamError = null;
}
