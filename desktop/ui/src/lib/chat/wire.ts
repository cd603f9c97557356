// What the server sends about conversations: the results of the session and
// escalation methods, the events of a conversation's live stream, and the
// mapping of stored messages to the messages shown.

/** The events of a conversation's stream the chat follows. */
export const EVENT = {
  runStarted: 'run.started',
  textDelta: 'text.delta',
  toolStart: 'tool.start',
  toolEnd: 'tool.end',
  turnStart: 'agent.turn.start',
  turnEnd: 'agent.turn.end',
  runCompleted: 'run.completed',
  runFailed: 'run.failed',
  escalationCreated: 'escalation.created',
  escalationResolved: 'escalation.resolved',
  escalationExpired: 'escalation.expired',
} as const;

/** The data of a stream event: the run and conversation it belongs to and its payload. */
export interface EventData {
  type?: string;
  timestamp?: string;
  session_id?: string;
  run_id?: string;
  payload?: Record<string, unknown> | null;
}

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

export interface ServerBlock {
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

/** A run the server reports active in a conversation. */
export interface ActiveRun {
  run_id: string;
  status: string;
}

export interface SessionGetResult {
  metadata?: SessionMetadata;
  tree?: TreeInfo;
  messages?: ServerMessage[];
  active_id?: string;
  /** No message was stored in the conversation yet. */
  is_new?: boolean;
  active_run?: ActiveRun | null;
}

export interface SessionListResult {
  sessions?: SessionListItem[];
  total?: number;
}

export interface SessionUpdateResult {
  metadata?: SessionMetadata;
}

export interface SessionDeleteResult {
  deleted?: boolean;
}

export interface SessionNavigateResult {
  tree?: TreeInfo;
  messages?: ServerMessage[];
  active_id?: string;
}

export interface ChatSendResult {
  runId?: string;
  status?: string;
  sessionKey?: string;
  error?: string;
  result?: Record<string, unknown>;
}

export interface RunStatusResult {
  runId?: string;
  status?: string;
  result?: unknown;
  error?: string;
}

export interface EscalationListResult {
  escalations?: Partial<PendingEscalation>[];
}

export interface EscalationResolveResult {
  escalation?: Partial<PendingEscalation>;
}

/** A value shown as text: a string as it is, anything else as JSON. */
export const asText = (v: unknown): string => {
  if (typeof v === 'string') return v;
  if (v === undefined || v === null) return '';
  try {
    return JSON.stringify(v) ?? '';
  } catch {
    return '[serialization error]';
  }
};

/** The tool calls of a message, in order. */
export function toolCallsIn(msg: ConversationMessage): ToolCallView[] {
  const calls: ToolCallView[] = [];
  for (const part of msg.parts ?? []) if (part.kind === 'tool') calls.push(part.call);
  return calls;
}

export function joinedText(parts: MessagePart[]): string {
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

/** A request of escalation.list as the card shows it; `key` is the conversation asked about. */
export function listedEscalation(e: Partial<PendingEscalation>, key: string): PendingEscalation {
  return {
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
  };
}
