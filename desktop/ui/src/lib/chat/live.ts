// The live part of the open conversation: the run streaming into it, the
// answer it grows and the approval requests it raised, as a state that each
// stream event (and each step of sending and stopping) turns into the next.
// Every function here returns a new state and leaves the one it was given
// as it was, so the store can hand the result to the page as it is: a
// message that did not change keeps its identity. Text deltas wait in
// `buffer` until `flushText` shows them; the store calls it at most once per
// display frame.
import type { StreamEvent } from '$lib/api/sse';
import {
  EVENT,
  asText,
  joinedText,
  toolCallsIn,
  type ChatSendResult,
  type ConversationMessage,
  type EventData,
  type MessagePart,
  type PendingEscalation,
  type ToolCallView,
} from './wire';

export const STOPPED_NOTE = 'The run continues on the server; reopen the conversation to see its answer.';
export const PENDING_NOTE = 'The answer is still being written on the server; it shows here once it is done.';

/** Where the open conversation's run is. */
export type RunState =
  | { kind: 'idle' }
  /** A message was sent and the run answering it is not known yet: the events of any run are followed. */
  | { kind: 'sending' }
  /** The run followed; events of other runs are ignored. */
  | { kind: 'streaming'; runId: string };

export interface LiveState {
  /** The open conversation; events of others are ignored. */
  sessionKey: string | null;
  run: RunState;
  messages: ConversationMessage[];
  /** Text that came and is not shown yet. */
  buffer: string;
  /** The answer's next text starts a part of its own (a new turn began). */
  textBreak: boolean;
  streamError: string | null;
  pendingEscalations: Record<string, PendingEscalation>;
  /**
   * Counts changes of the messages shown (a text growing, a call, a message
   * added), for whoever follows them without reading them all.
   */
  revision: number;
  /**
   * Runs whose answer the user stopped following: their events are ignored
   * (the server has no way to cancel a run, so they may keep coming).
   */
  stoppedRuns: ReadonlySet<string>;
  /** A stop before the send answered: the run id it brings is stopped too. */
  sendStopped: boolean;
  /**
   * Part of the followed run did not stream here: the run was joined after
   * it began (the question asked elsewhere, the start of the answer gone by),
   * or the stream was lost while it ran. Its end makes the shown messages
   * stale.
   */
  missed: boolean;
  /**
   * What is shown is not what the server holds: a run partly missed has
   * ended, or the answer shown was stopped. The stored conversation is read
   * again (at once for an ended run, on the next opening for a stopped one).
   */
  stale: boolean;
  /**
   * A stopped run the server still ran when the conversation was read: it is
   * not followed, but its end is awaited, and the stored conversation then
   * read again.
   */
  awaited: string | null;
}

const IDLE: RunState = { kind: 'idle' };

let localCounter = 0;

/** An id for a message or call made here, unlike any the server gives. */
export function localId(prefix: string): string {
  return `${prefix}-${Date.now()}-${++localCounter}`;
}

export function initialLive(): LiveState {
  return {
    sessionKey: null,
    run: IDLE,
    messages: [],
    buffer: '',
    textBreak: false,
    streamError: null,
    pendingEscalations: {},
    revision: 0,
    stoppedRuns: new Set(),
    sendStopped: false,
    missed: false,
    stale: false,
    awaited: null,
  };
}

export const isStreaming = (st: LiveState): boolean => st.run.kind !== 'idle';

/** The run followed, when it is known. */
export const currentRunId = (st: LiveState): string | null => (st.run.kind === 'streaming' ? st.run.runId : null);

/**
 * Another conversation (or none) is open: what was shown starts empty. The
 * runs stopped stay stopped.
 */
export function openConversation(st: LiveState, key: string | null): LiveState {
  return {
    ...st,
    sessionKey: key,
    run: IDLE,
    messages: [],
    streamError: null,
    pendingEscalations: {},
    revision: 0,
    missed: false,
    stale: false,
    awaited: null,
  };
}

/**
 * Follows a run this page did not send: one the stream brought while nothing
 * streamed, or one the server reports active. Its question and the start of
 * its answer were not seen here.
 */
export function adoptRun(st: LiveState, runId: string): LiveState {
  return { ...st, run: { kind: 'streaming', runId }, streamError: null, missed: true };
}

/**
 * The conversation was read while a run stopped here still ran: its end is
 * awaited, and a note says the answer comes.
 */
export function awaitRun(st: LiveState, runId: string): LiveState {
  const note: ConversationMessage = { id: localId('local'), role: 'assistant', content: '', timestamp: new Date().toISOString(), streaming: false, note: PENDING_NOTE, runId };
  return { ...st, awaited: runId, stale: true, messages: [...st.messages, note], revision: st.revision + 1 };
}

/** The awaited run has ended: what is shown is stale until the stored conversation is read. */
export function awaitedEnded(st: LiveState): LiveState {
  return st.awaited === null ? st : { ...st, awaited: null, stale: true };
}

/** The stream was lost while a run streamed: what it sent meanwhile is gone. */
export function streamGap(st: LiveState): LiveState {
  return isStreaming(st) && !st.missed ? { ...st, missed: true } : st;
}

function streamingAssistant(st: LiveState): ConversationMessage | undefined {
  const last = st.messages.at(-1);
  return last && last.role === 'assistant' && last.streaming ? last : undefined;
}

function replaceLast(st: LiveState, msg: ConversationMessage): LiveState {
  return { ...st, messages: [...st.messages.slice(0, -1), msg] };
}

function newAssistant(st: LiveState, runId: string | undefined, part: MessagePart): LiveState {
  const msg: ConversationMessage = {
    id: localId('local'),
    role: 'assistant',
    content: part.kind === 'text' ? part.text : '',
    timestamp: new Date().toISOString(),
    streaming: true,
    parts: [part],
  };
  const run = currentRunId(st) ?? runId;
  if (run) msg.runId = run;
  return { ...st, messages: [...st.messages, msg], textBreak: false };
}

/** Text of the answer: it continues the last text part unless a tool call or a new turn came between. */
function appendText(st: LiveState, target: ConversationMessage, text: string): LiveState {
  const parts = [...(target.parts ?? [])];
  const last = parts.at(-1);
  if (last?.kind === 'text' && !st.textBreak) parts[parts.length - 1] = { kind: 'text', text: last.text + text };
  else parts.push({ kind: 'text', text });
  return replaceLast({ ...st, textBreak: false }, { ...target, parts, content: joinedText(parts) });
}

/** Shows the text waiting in the buffer; `runId` is the run of the event that asks. */
export function flushText(st: LiveState, runId?: string): LiveState {
  if (!st.buffer || !isStreaming(st)) return st;
  const text = st.buffer;
  const next: LiveState = { ...st, buffer: '', revision: st.revision + 1 };
  const target = streamingAssistant(next);
  return target ? appendText(next, target, text) : newAssistant(next, runId, { kind: 'text', text });
}

/**
 * The run ended (or is no longer followed): its answer is complete as shown,
 * or, when part of the run was missed, stale until the stored one is read.
 */
export function finishRun(st: LiveState): LiveState {
  const flushed = flushText(st);
  const next: LiveState = {
    ...flushed,
    buffer: '',
    textBreak: false,
    run: IDLE,
    revision: flushed.revision + 1,
    missed: false,
    stale: flushed.stale || (isStreaming(st) && st.missed),
  };
  const target = streamingAssistant(next);
  if (!target) return next;
  const done: ConversationMessage = { ...target, streaming: false };
  if (target.parts) {
    done.parts = target.parts.map((p) =>
      p.kind === 'tool' && p.call.status === 'running' ? { kind: 'tool', call: { ...p.call, status: 'done' } } : p,
    );
  }
  return replaceLast(next, done);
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

type Payload = Record<string, unknown>;

// A text or a tool call adopts the run it belongs to when nothing streams;
// null when the event is to be ignored (nothing streams and it names no run).
function following(st: LiveState, runId: string | undefined): LiveState | null {
  if (isStreaming(st)) return st;
  if (!runId) return null;
  return adoptRun(st, runId);
}

function onTextDelta(st: LiveState, runId: string | undefined, p: Payload | null): LiveState {
  const next = following(st, runId);
  if (!next) return st;
  const delta = typeof p?.delta === 'string' ? p.delta : '';
  return delta ? { ...next, buffer: next.buffer + delta } : next;
}

function onToolStart(st: LiveState, runId: string | undefined, p: Payload | null): LiveState {
  const adopted = following(st, runId);
  if (!adopted) return st;
  if (!p) return adopted;
  const next = flushText(adopted, runId);
  const call: ToolCallView = {
    callId: typeof p.call_id === 'string' && p.call_id ? p.call_id : localId('tc'),
    toolName: String(p.tool_name ?? ''),
    args: p.args === undefined ? '' : asText(p.args),
    status: 'running',
  };
  const target = streamingAssistant(next);
  let shown: LiveState;
  if (target) {
    if (toolCallsIn(target).some((c) => c.callId === call.callId)) return next;
    shown = replaceLast(next, { ...target, parts: [...(target.parts ?? []), { kind: 'tool', call }] });
  } else {
    shown = newAssistant(next, runId, { kind: 'tool', call });
  }
  return { ...shown, revision: shown.revision + 1 };
}

function onToolEnd(st: LiveState, runId: string | undefined, p: Payload | null): LiveState {
  if (!isStreaming(st) || !p) return st;
  const next = flushText(st, runId);
  const callId = typeof p.call_id === 'string' ? p.call_id : '';
  const toolName = String(p.tool_name ?? '');
  const status: ToolCallView['status'] = p.success ? 'done' : 'failed';
  const durationMs = typeof p.duration_ms === 'number' ? p.duration_ms : undefined;
  const output = p.output === undefined || p.output === null ? undefined : asText(p.output);
  const last = next.messages.at(-1);
  let shown: LiveState;
  if (last && last.role === 'assistant') {
    const calls = toolCallsIn(last);
    const match =
      (callId ? calls.find((c) => c.callId === callId) : undefined) ??
      calls.find((c) => c.toolName === toolName && c.status === 'running');
    let parts: MessagePart[];
    if (match) {
      const ended: ToolCallView = { ...match, status, durationMs };
      if (output !== undefined) ended.output = output;
      parts = (last.parts ?? []).map((part) => (part.kind === 'tool' && part.call === match ? { kind: 'tool', call: ended } : part));
    } else {
      parts = [...(last.parts ?? []), { kind: 'tool', call: finishedCall(callId, toolName, status, durationMs, output) }];
    }
    shown = replaceLast(next, { ...last, parts });
  } else {
    shown = newAssistant(next, runId, { kind: 'tool', call: finishedCall(callId, toolName, status, durationMs, output) });
  }
  return { ...shown, revision: shown.revision + 1 };
}

// The next turn's text is a part of its own, not glued to this one's.
function onTurn(st: LiveState, runId: string | undefined): LiveState {
  if (!isStreaming(st)) return st;
  return { ...flushText(st, runId), textBreak: true };
}

function onRunFailed(st: LiveState, runId: string | undefined, p: Payload | null): LiveState {
  const error = typeof p?.error === 'string' && p.error ? p.error : 'Generation failed';
  const partial = typeof p?.partial_text === 'string' ? p.partial_text : '';
  let next = st;
  if (partial) {
    // The partial text is the whole answer so far: only what is not shown
    // yet is added, so a text that streamed in is not repeated.
    const shown = (streamingAssistant(st)?.content ?? '') + st.buffer;
    if (partial.startsWith(shown)) next = { ...st, buffer: st.buffer + partial.slice(shown.length) };
    else if (!shown) next = { ...st, buffer: partial };
  }
  return { ...finishRun(flushText(next, runId)), streamError: error };
}

function onEscalationCreated(st: LiveState, data: EventData, p: Payload | null): LiveState {
  if (!p) return st;
  const id = String(p.escalation_id ?? '');
  if (!id || st.pendingEscalations[id]) return st;
  const created: PendingEscalation = {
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
  return { ...st, pendingEscalations: { ...st.pendingEscalations, [id]: created } };
}

function onEscalationDecided(st: LiveState, expired: boolean, p: Payload | null): LiveState {
  const known = p ? st.pendingEscalations[String(p.escalation_id ?? '')] : undefined;
  if (!known || !p) return st;
  const decided: PendingEscalation = { ...known, status: expired ? 'expired' : String(p.decision ?? known.status) };
  if (typeof p.resolved_by === 'string') decided.resolved_by = p.resolved_by;
  return withEscalation(st, decided);
}

/** The state with one approval request replaced. */
export function withEscalation(st: LiveState, e: PendingEscalation): LiveState {
  return { ...st, pendingEscalations: { ...st.pendingEscalations, [e.id]: e } };
}

/** The state after one event of the conversation's stream. */
export function applyEvent(st: LiveState, ev: StreamEvent): LiveState {
  let data: EventData;
  try {
    data = JSON.parse(ev.data);
  } catch {
    return st;
  }
  if (!data || typeof data !== 'object') return st;
  if (data.session_id && data.session_id !== st.sessionKey) return st;
  const ends = ev.event === EVENT.runCompleted || ev.event === EVENT.runFailed;
  if (ends && data.run_id && data.run_id === st.awaited) return awaitedEnded(st);
  if (data.run_id && st.stoppedRuns.has(data.run_id)) return st;
  const current = currentRunId(st);
  if (current && data.run_id && data.run_id !== current) return st;
  const p = data.payload ?? null;
  const runId = data.run_id || undefined;

  switch (ev.event) {
    case EVENT.runStarted:
      return runId && !isStreaming(st) ? adoptRun(st, runId) : st;
    case EVENT.textDelta:
      return onTextDelta(st, runId, p);
    case EVENT.toolStart:
      return onToolStart(st, runId, p);
    case EVENT.toolEnd:
      return onToolEnd(st, runId, p);
    case EVENT.turnStart:
    case EVENT.turnEnd:
      return onTurn(st, runId);
    case EVENT.runCompleted:
      return finishRun(st);
    case EVENT.runFailed:
      return onRunFailed(st, runId, p);
    case EVENT.escalationCreated:
      return onEscalationCreated(st, data, p);
    case EVENT.escalationResolved:
    case EVENT.escalationExpired:
      return onEscalationDecided(st, ev.event === EVENT.escalationExpired, p);
    default:
      return st;
  }
}

// ---- Sending and stopping ----

/** The user's message is shown and its run awaited. */
export function startSend(st: LiveState, user: ConversationMessage): LiveState {
  return {
    ...st,
    streamError: null,
    messages: [...st.messages, user],
    revision: st.revision + 1,
    run: { kind: 'sending' },
    sendStopped: false,
    missed: false,
  };
}

/** chat.send answered for the message `userId`. */
export function sendAnswered(st: LiveState, userId: string, res: ChatSendResult): LiveState {
  let next = st;
  const runId = res.runId;
  if (runId) {
    next = { ...next, messages: next.messages.map((m) => (m.id === userId ? { ...m, runId } : m)) };
    if (next.sendStopped) {
      next = { ...next, stoppedRuns: new Set([...next.stoppedRuns, runId]) };
      // Its first events may have come on the stream the stop opened again,
      // and been taken up as a run to follow: it is let go, or it would stay
      // current with every later event of it dropped.
      if (currentRunId(next) === runId) next = letGo(next, runId);
    }
    // The run may have ended (its events came first): a finished run must
    // not stay current, or the next run's events would be dropped.
    else if (isStreaming(next)) next = { ...next, run: { kind: 'streaming', runId } };
  }
  next = { ...next, sendStopped: false };
  if (res.status === 'failed') next = { ...next, streamError: res.error || 'Failed to send message', run: IDLE };
  return next;
}

/** The run is no longer followed, and what streamed of it here is taken back. */
function letGo(st: LiveState, runId: string): LiveState {
  return {
    ...st,
    run: IDLE,
    buffer: '',
    textBreak: false,
    missed: false,
    messages: st.messages.filter((m) => !(m.streaming && m.runId === runId)),
    revision: st.revision + 1,
  };
}

/** chat.send was refused or could not be asked: the message `userId` is taken back. */
export function sendRefused(st: LiveState, userId: string, error: string): LiveState {
  return { ...st, streamError: error, run: IDLE, messages: st.messages.filter((m) => m.id !== userId) };
}

/**
 * Stops following the answer. The server's run goes on (there is no way to
 * cancel it): the message says so, and the run's later events are ignored.
 */
export function stopFollowing(st: LiveState): LiveState {
  if (!isStreaming(st)) return st;
  const runId = currentRunId(st);
  const marked: LiveState = runId ? { ...st, stoppedRuns: new Set([...st.stoppedRuns, runId]) } : { ...st, sendStopped: true };
  const target = streamingAssistant(marked);
  const next: LiveState = { ...finishRun(marked), stale: true };
  const last = next.messages.at(-1);
  if (target && last) return replaceLast(next, { ...last, note: STOPPED_NOTE });
  const msg: ConversationMessage = { id: localId('local'), role: 'assistant', content: '', timestamp: new Date().toISOString(), streaming: false, note: STOPPED_NOTE };
  if (runId) msg.runId = runId;
  return { ...next, messages: [...next.messages, msg], revision: next.revision + 1 };
}
