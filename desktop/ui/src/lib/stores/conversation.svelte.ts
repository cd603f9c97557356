// The conversation store: the list of conversations and the one that is
// open, with its active branch, its tree, its metadata, the run streaming
// into it and the approval requests that run raised. The open conversation
// follows its live stream (/api/stream?session=<key>) and grows the
// assistant's answer from the run's events (lib/chat/live.ts turns each
// event into the next live state); text deltas are buffered and shown at
// most once per display frame. An answer is a list of parts, its texts and
// tool calls in the order they happened, the same live and after a reload:
// a text after a tool call, or after the agent's next turn began, is a part
// of its own.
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
import {
  adoptRun,
  applyEvent,
  awaitedEnded,
  awaitRun,
  currentRunId,
  finishRun,
  flushText,
  initialLive,
  isStreaming,
  localId,
  openConversation,
  sendAnswered,
  sendRefused,
  startSend,
  stopFollowing,
  streamGap,
  withEscalation,
  type LiveState,
} from '$lib/chat/live';
import {
  EVENT,
  listedEscalation,
  mapMessages,
  type ConversationMessage,
  type PendingEscalation,
  type SessionListItem,
  type SessionMetadata,
  type TreeInfo,
} from '$lib/chat/wire';
import { newSessionKey } from '$lib/session-key';
import { MAX_PAGE_ROWS, nextPage, withPage } from '$lib/utils/paging';

export { newSessionKey };

/**
 * How long an active run reported on opening waits for the stream before its
 * status is asked anyway (a stream that connects asks at once).
 */
export const ACTIVE_RUN_CHECK_MS = 10_000;
/** How long after a failed status question it is asked again. */
export const RUN_STATUS_RETRY_MS = 3_000;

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
    metadata: null as SessionMetadata | null,
    treeInfo: null as TreeInfo | null,
    sessionLoading: false,
    sessionError: null as string | null,
  };
}

const s = $state({
  sessions: [] as SessionListItem[],
  sessionsTotal: 0,
  sessionsLoading: false,
  sessionsError: null as string | null,
  // Every stored conversation, read for a search (null: not read since the
  // list was last loaded), and whether that read is under way.
  allSessions: null as SessionListItem[] | null,
  allSessionsLoading: false,
  ...initialSession(),
});

// The live state as the reducer left it, and what of it is shown: each shown
// field is a signal of its own that changes only when its value does, so a
// delta waiting in the buffer wakes nobody, and a message that did not change
// keeps its identity.
let live: LiveState = initialLive();
let sessionKey = $state<string | null>(null);
let messages = $state.raw<ConversationMessage[]>([]);
let streaming = $state(false);
let streamError = $state<string | null>(null);
let pendingEscalations = $state.raw<Record<string, PendingEscalation>>({});
let revision = $state(0);

// Not shown, so not reactive.
let stream: EventStream | null = null;
let frame: number | null = null;
let loadSeq = 0;
let listSeq = 0;
// Numbers the reads of the shown branch (a branch chosen, the conversation
// read back after a run): only the latest one asked is shown, so an answer
// that comes late never puts back a branch the user has left.
let readSeq = 0;
let activeRunCheck: ReturnType<typeof setTimeout> | null = null;
// The stream's connection failure shown, cleared once it connects again.
let connectionError: string | null = null;

const store = {
  get sessions() { return s.sessions; },
  get sessionsTotal() { return s.sessionsTotal; },
  get sessionsLoading() { return s.sessionsLoading; },
  get sessionsError() { return s.sessionsError; },
  get allSessions() { return s.allSessions; },
  get allSessionsLoading() { return s.allSessionsLoading; },
  get activeSessionKey() { return sessionKey; },
  get messages() { return messages; },
  get metadata() { return s.metadata; },
  get treeInfo() { return s.treeInfo; },
  get sessionLoading() { return s.sessionLoading; },
  get sessionError() { return s.sessionError; },
  get isStreaming() { return streaming; },
  get streamError() { return streamError; },
  get pendingEscalations() { return pendingEscalations; },
  get revision() { return revision; },
  get channelInfo() { return channelInfoOf(s.metadata?.channel_id); },
  get isReadOnly() { return channelInfoOf(s.metadata?.channel_id).origin !== 'web'; },
};

export type ConversationStore = typeof store;

export function getConversationStore(): ConversationStore {
  return store;
}

/**
 * Takes the next live state and shows it. Text waiting in the buffer is
 * shown on the next display frame; a run that ended needs no status check.
 */
function commit(next: LiveState): void {
  live = next;
  sessionKey = next.sessionKey;
  messages = next.messages;
  streaming = isStreaming(next);
  streamError = next.streamError;
  pendingEscalations = next.pendingEscalations;
  revision = next.revision;
  if (next.buffer && streaming) scheduleFlush();
  else cancelFrame();
  if (!streaming) cancelActiveRunCheck();
}

function scheduleFlush(): void {
  if (frame !== null) return;
  frame = requestAnimationFrame(() => {
    frame = null;
    commit(flushText(live));
  });
}

function cancelFrame(): void {
  if (frame !== null) cancelAnimationFrame(frame);
  frame = null;
}

function handleEvent(ev: StreamEvent): void {
  const before = live;
  const next = applyEvent(before, ev);
  if (next === before) return;
  commit(next);
  // A run partly missed here has ended, completed or failed: the server
  // holds what there is of it, the question asked elsewhere and the answer's
  // start included (a failure's error stays told). So it does once a run
  // ends after an answer was stopped here (the server runs a conversation's
  // runs one after the other, so the stopped one has ended too), and once
  // the stopped run awaited ends.
  const key = next.sessionKey;
  if (!key) return;
  const ended = ev.event === EVENT.runCompleted || ev.event === EVENT.runFailed;
  const followedEnded = ended && isStreaming(before) && !isStreaming(next) && (before.missed || next.stale);
  if (followedEnded || (before.awaited !== null && next.awaited === null)) void showStoredAnswer(loadSeq, key);
}

// ---- Loading ----

export const SESSIONS_PAGE = 20;

/** The first page of conversations. */
export function loadSessions(): Promise<void> {
  allSeq++;
  s.allSessions = null;
  s.allSessionsLoading = false;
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
    const res = await sessionList({ limit: next.limit, offset: next.offset });
    if (seq !== listSeq) return;
    s.sessions = withPage(s.sessions, res.sessions ?? [], next, (x) => x.session_key);
    s.sessionsTotal = res.total ?? s.sessions.length;
  } catch (err) {
    if (seq === listSeq) s.sessionsError = failureText(err);
  } finally {
    if (seq === listSeq) s.sessionsLoading = false;
  }
}

let allSeq = 0;

/**
 * Reads every stored conversation, for a search over all of them and not
 * only the pages shown; once per loading of the list. The list methods give
 * at most MAX_PAGE_ROWS at once, so it is read page after page by offset
 * (a row that moves meanwhile is not shown twice). On a failure the search
 * keeps to the rows shown, and the next search reads again.
 */
export async function loadAllSessions(): Promise<void> {
  if (s.allSessions !== null || s.allSessionsLoading) return;
  if (s.sessions.length >= s.sessionsTotal && !s.sessionsLoading && !s.sessionsError) {
    s.allSessions = s.sessions;
    return;
  }
  const seq = ++allSeq;
  s.allSessionsLoading = true;
  let rows: SessionListItem[] = [];
  try {
    for (;;) {
      const page = { limit: MAX_PAGE_ROWS, offset: rows.length, replace: false };
      const res = await sessionList({ limit: page.limit, offset: page.offset });
      if (seq !== allSeq) return;
      const got = res.sessions ?? [];
      const before = rows.length;
      rows = withPage(rows, got, page, (x) => x.session_key);
      if (got.length < page.limit || rows.length === before || rows.length >= (res.total ?? 0)) break;
    }
    s.allSessions = rows;
  } catch {
    // the search keeps to the rows shown
  } finally {
    if (seq === allSeq) s.allSessionsLoading = false;
  }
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
      commit({ ...live, streamError: err.message });
      connectionError = err.message;
    },
    onOpen: (reconnected) => {
      if (stream !== st) return;
      // The connection is back: its error no longer holds.
      if (connectionError !== null && live.streamError === connectionError) commit({ ...live, streamError: null });
      connectionError = null;
      // The stream now hears every new request; those raised before it did
      // (or in a gap) are asked for.
      void loadPendingEscalations(seq, key);
      // Events of a gap are lost for good: the run's answer is read from the
      // server when it ends.
      if (reconnected) commit(streamGap(live));
      // From here on the stream hears a run's end. One that ended before
      // (in the gap, or between the read of the conversation and this first
      // connection) sent it to nobody, and would leave the answer streaming
      // or awaited for ever: its status is asked now.
      const runId = currentRunId(live);
      if (runId && (reconnected || live.missed)) {
        cancelActiveRunCheck();
        void checkActiveRun(seq, key, runId);
      }
      if (live.awaited) void checkAwaitedRun(seq, key, live.awaited);
    },
  });
  stream = st;
  st.start();
}

function cancelActiveRunCheck(): void {
  if (activeRunCheck !== null) clearTimeout(activeRunCheck);
  activeRunCheck = null;
}

export async function loadSession(key: string): Promise<void> {
  // Opening the conversation shown again reads it only when what is shown is
  // not what the server holds (an answer stopped, a failed load).
  if (key === live.sessionKey && !live.stale && (s.sessionLoading || !s.sessionError)) return;
  closeStream();
  if (isStreaming(live)) commit(finishRun(live));
  const seq = ++loadSeq;
  Object.assign(s, initialSession(), { sessionLoading: true });
  commit(openConversation(live, key));
  try {
    const res = await sessionGet(key);
    if (seq !== loadSeq) return;
    s.metadata = res.metadata ?? null;
    s.treeInfo = res.tree ?? null;
    commit({ ...live, messages: mapMessages(res.messages) });
    openStream(key);
    const active = res.active_run;
    if (active?.run_id && live.stoppedRuns.has(active.run_id)) {
      // Its answer is not followed here and is not stored yet: its end is
      // awaited, and the conversation then read again.
      commit(awaitRun(live, active.run_id));
    } else if (active?.run_id) {
      commit(adoptRun(live, active.run_id));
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
// them live went by while another conversation (or none) was open, or while
// the stream was away. Asked once the stream is connected (the server
// subscribes it before it answers), so a request raised meanwhile comes
// either in the list or as an event; one an event brought first is kept as
// it is.
async function loadPendingEscalations(seq: number, key: string): Promise<void> {
  let listed: PendingEscalation[];
  try {
    const res = await escalationList(key);
    listed = (res.escalations ?? []).map((e) => listedEscalation(e, key));
  } catch {
    return; // the cards come with the conversation's next events
  }
  if (seq !== loadSeq) return;
  let next = live;
  for (const e of listed) {
    if (e.id && !next.pendingEscalations[e.id]) next = withEscalation(next, e);
  }
  if (next !== live) commit(next);
}

async function checkActiveRun(seq: number, key: string, runId: string): Promise<void> {
  activeRunCheck = null;
  const still = () => seq === loadSeq && live.sessionKey === key && currentRunId(live) === runId;
  if (!still()) return;
  try {
    const res = await runStatus(runId);
    if (!still()) return;
    if (res.status === 'completed' || res.status === 'failed') {
      const finished = finishRun(live);
      commit(res.status === 'failed' && res.error ? { ...finished, streamError: res.error } : finished);
      await showStoredAnswer(seq, key);
    }
  } catch {
    // Asked again: a run that ended while the stream was away sends no
    // event that would end the answer here.
    if (!still()) return;
    cancelActiveRunCheck();
    activeRunCheck = setTimeout(() => void checkActiveRun(seq, key, runId), RUN_STATUS_RETRY_MS);
  }
}

// A stopped run awaited, whose end the stream did not bring (it ended before
// the stream connected): found ended, the stored conversation is read. A
// failed question changes nothing; the stream still brings the end.
async function checkAwaitedRun(seq: number, key: string, runId: string): Promise<void> {
  const still = () => seq === loadSeq && live.sessionKey === key && live.awaited === runId;
  try {
    const res = await runStatus(runId);
    if (!still() || (res.status !== 'completed' && res.status !== 'failed')) return;
    commit(awaitedEnded(live));
    await showStoredAnswer(seq, key);
  } catch {
    // the run's end comes on the stream, or is asked for at a reconnect
  }
}

/** The stored messages replace the shown ones: the end of the answer was not streamed here. */
async function showStoredAnswer(seq: number, key: string): Promise<void> {
  const read = ++readSeq;
  try {
    const res = await sessionGet(key);
    if (seq !== loadSeq || read !== readSeq || live.sessionKey !== key || isStreaming(live)) return;
    s.metadata = res.metadata ?? s.metadata;
    s.treeInfo = res.tree ?? s.treeInfo;
    commit({ ...live, messages: mapMessages(res.messages), stale: false, revision: live.revision + 1 });
  } catch {
    // the partial answer stays
  }
}

// ---- Actions ----

/**
 * Sends a message of the open conversation. False when it was not sent (the
 * server refused it, or it could not be asked): the message is taken back
 * from the list, and the caller gives the text back to the person.
 */
export async function sendMessage(text: string): Promise<boolean> {
  const key = live.sessionKey;
  if (!key || isStreaming(live) || !text.trim() || store.isReadOnly) return false;
  const user: ConversationMessage = { id: localId('local-user'), role: 'user', content: text, timestamp: new Date().toISOString() };
  commit(startSend(live, user));
  try {
    const res = await chatSend(text, key, 'web');
    if (live.sessionKey !== key) return true;
    commit(sendAnswered(live, user.id, res));
    return true;
  } catch (err) {
    if (live.sessionKey !== key) return false;
    commit(sendRefused(live, user.id, failureText(err)));
    return false;
  }
}

/**
 * Stops following the answer. The server's run goes on (there is no way to
 * cancel it): the message says so, and the run's later events are ignored.
 */
export function stopStreaming(): void {
  if (!isStreaming(live)) return;
  commit(stopFollowing(live));
  if (live.sessionKey) openStream(live.sessionKey);
}

export async function renameSession(key: string, title: string): Promise<void> {
  const res = await sessionUpdate(key, { title });
  if (live.sessionKey === key && res.metadata) s.metadata = res.metadata;
  for (const rows of [s.sessions, s.allSessions ?? []]) {
    const item = rows.find((x) => x.session_key === key);
    if (item) item.title = title;
  }
}

export async function deleteSession(key: string): Promise<void> {
  await sessionDelete(key);
  const before = s.sessions.length;
  s.sessions = s.sessions.filter((x) => x.session_key !== key);
  if (s.sessions.length < before) s.sessionsTotal = Math.max(0, s.sessionsTotal - 1);
  if (s.allSessions) s.allSessions = s.allSessions.filter((x) => x.session_key !== key);
  if (live.sessionKey === key) clearActiveSession();
}

export async function resolveEscalation(id: string, decision: 'approved' | 'denied'): Promise<void> {
  let res: Awaited<ReturnType<typeof escalationResolve>>;
  try {
    res = await escalationResolve(id, decision);
  } catch (err) {
    // A request past its time is refused: the card shows it expired.
    const known = live.pendingEscalations[id];
    if (known && err instanceof RpcError && err.message === 'escalation expired') {
      commit(withEscalation(live, { ...known, status: 'expired' }));
      return;
    }
    throw err;
  }
  const known = live.pendingEscalations[id];
  const e = res.escalation;
  if (!known || !e) return;
  const resolved = { ...known };
  if (e.status) resolved.status = e.status;
  if (e.resolved_by) resolved.resolved_by = e.resolved_by;
  if (e.resolved_at) resolved.resolved_at = e.resolved_at;
  commit(withEscalation(live, resolved));
}

/**
 * Shows another branch. Not while an answer streams: the answer belongs to
 * the branch shown, and the server moves the branch's leaf under the run.
 */
export async function navigateBranch(messageId: string): Promise<void> {
  const key = live.sessionKey;
  if (!key || isStreaming(live)) return;
  const read = ++readSeq;
  try {
    // The chosen alternative is where the branch starts; it is shown down to
    // its latest message, the answers under the alternative included.
    const res = await sessionNavigate(key, messageId, true);
    if (read !== readSeq || live.sessionKey !== key || isStreaming(live)) return;
    s.treeInfo = res.tree ?? s.treeInfo;
    commit({ ...live, messages: mapMessages(res.messages) });
  } catch {
    // the branch shown stays
  }
}

export function clearActiveSession(): void {
  loadSeq++;
  closeStream();
  if (isStreaming(live)) commit(finishRun(live));
  cancelActiveRunCheck();
  Object.assign(s, initialSession());
  commit(openConversation(live, null));
}

export function clearStreamError(): void {
  commit({ ...live, streamError: null });
}
