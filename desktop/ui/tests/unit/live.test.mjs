// The live state of the open conversation, driven by stream events without a
// browser: the answer's parts, which events count, sending and stopping, and
// that every step leaves the state it was given as it was.
import assert from 'node:assert/strict';
import { before, describe, test } from 'node:test';
import { importSource } from '../support/ts_module.mjs';

let L;
before(async () => {
  L = await importSource('lib/chat/live.ts');
});

const KEY = 'chat-1';

/** A stream event of the open conversation; `run` null leaves the run id out. */
function ev(event, payload = {}, { run = 'r1', session = KEY } = {}) {
  const data = { type: event, timestamp: '2026-01-02T03:04:05Z', payload };
  if (run) data.run_id = run;
  if (session) data.session_id = session;
  return { event, data: JSON.stringify(data) };
}

const delta = (text, opts) => ev('text.delta', { delta: text }, opts);
const toolStart = (name, callId, opts) => ev('tool.start', { tool_name: name, call_id: callId, args: { path: '/x' } }, opts);
const toolEnd = (name, callId, success = true, extra = {}) => ev('tool.end', { tool_name: name, call_id: callId, success, ...extra });

/** Each step is a stream event, or 'frame' (the display frame that shows buffered text). */
function play(st, steps) {
  for (const step of steps) st = step === 'frame' ? L.flushText(st) : L.applyEvent(st, step);
  return st;
}

const opened = () => L.openConversation(L.initialLive(), KEY);

/** The last message's parts in short: text:<text> or tool:<name>:<status>. */
function partsOf(st) {
  const last = st.messages.at(-1);
  return (last?.parts ?? []).map((p) => (p.kind === 'text' ? `text:${p.text}` : `tool:${p.call.toolName}:${p.call.status}`));
}

function deepFreeze(value) {
  if (value && typeof value === 'object' && !Object.isFrozen(value)) {
    Object.freeze(value);
    for (const v of Object.values(value)) deepFreeze(v);
  }
  return value;
}

describe('the answer the events build', () => {
  const cases = [
    {
      name: 'texts around a tool call are parts of their own, in order',
      steps: [ev('run.started'), delta('Hello '), delta('world'), toolStart('read', 'c1'), delta('done')],
      parts: ['text:Hello world', 'tool:read:running', 'text:done'],
      run: 'streaming',
    },
    {
      name: 'a new turn starts a text part of its own',
      steps: [delta('first'), ev('agent.turn.end'), ev('agent.turn.start'), delta('second'), delta(' half')],
      parts: ['text:first', 'text:second half'],
      run: 'streaming',
    },
    {
      name: 'a tool end finds its call by id among calls of the same tool',
      steps: [toolStart('read', 'c1'), toolStart('read', 'c2'), toolEnd('read', 'c2', false)],
      parts: ['tool:read:running', 'tool:read:failed'],
      run: 'streaming',
    },
    {
      name: 'a tool end without an id ends the running call of its tool',
      steps: [toolStart('read', 'c1'), toolStart('grep', 'c2'), toolEnd('grep', '')],
      parts: ['tool:read:running', 'tool:grep:done'],
      run: 'streaming',
    },
    {
      name: 'a tool end of a call not shown adds it, finished',
      steps: [delta('text'), toolEnd('write', 'c9')],
      parts: ['text:text', 'tool:write:done'],
      run: 'streaming',
    },
    {
      name: 'a call that started twice is shown once',
      steps: [toolStart('read', 'c1'), toolStart('read', 'c1')],
      parts: ['tool:read:running'],
      run: 'streaming',
    },
    {
      name: 'the run completing ends the calls still running',
      steps: [toolStart('read', 'c1'), delta('partial'), ev('run.completed')],
      parts: ['tool:read:done', 'text:partial'],
      run: 'idle',
    },
    {
      name: 'a failure adds only the part of its partial text not shown yet',
      steps: [delta('Hel'), 'frame', delta('lo'), ev('run.failed', { error: 'quota', partial_text: 'Hello there' })],
      parts: ['text:Hello there'],
      run: 'idle',
      error: 'quota',
    },
    {
      name: 'a failure with nothing shown shows its partial text',
      steps: [ev('run.started'), ev('run.failed', { partial_text: 'So far' })],
      parts: ['text:So far'],
      run: 'idle',
      error: 'Generation failed',
    },
    {
      name: 'a partial text that is not the shown answer continued is not added',
      steps: [delta('Shown'), ev('run.failed', { error: 'x', partial_text: 'Other' })],
      parts: ['text:Shown'],
      run: 'idle',
      error: 'x',
    },
  ];
  for (const c of cases) {
    test(c.name, () => {
      const st = L.flushText(play(opened(), c.steps));
      assert.deepEqual(partsOf(st), c.parts);
      assert.equal(st.run.kind, c.run);
      assert.equal(st.streamError, c.error ?? null);
      const answers = st.messages.filter((m) => m.role === 'assistant');
      assert.equal(answers.length, 1, 'one answer');
      assert.equal(answers[0].runId, 'r1');
      assert.equal(answers[0].streaming, c.run === 'streaming');
      assert.equal(answers[0].content, c.parts.filter((p) => p.startsWith('text:')).map((p) => p.slice(5)).join('\n\n'));
    });
  }

  test('text waits in the buffer until a frame shows it; a tool call shows it first', () => {
    const started = play(opened(), [ev('run.started'), delta('a'), 'frame']);
    const buffered = play(started, [delta('b'), delta('c')]);
    assert.equal(buffered.messages, started.messages, 'nothing shown changes before the frame');
    assert.equal(buffered.revision, started.revision);
    assert.equal(buffered.buffer, 'bc');
    const shown = L.flushText(buffered);
    assert.deepEqual(partsOf(shown), ['text:abc']);
    assert.equal(shown.buffer, '');
    assert.ok(shown.revision > buffered.revision);
    assert.deepEqual(partsOf(L.applyEvent(buffered, toolStart('read', 'c1'))), ['text:abc', 'tool:read:running']);
  });

  test('a tool end carries its output and duration to the call', () => {
    const st = play(opened(), [toolStart('read', 'c1'), toolEnd('read', 'c1', true, { output: { lines: 3 }, duration_ms: 42 })]);
    const [part] = st.messages.at(-1).parts;
    assert.deepEqual(part.call, { callId: 'c1', toolName: 'read', args: '{"path":"/x"}', status: 'done', durationMs: 42, output: '{"lines":3}' });
  });
});

describe('the events that count', () => {
  const streaming = () => play(opened(), [ev('run.started'), delta('x'), 'frame']);
  const cases = [
    ['an event of another conversation', opened, delta('x', { session: 'chat-2' })],
    ['an event of another run while one streams', streaming, delta('y', { run: 'r2' })],
    ['a text with no run while nothing streams', opened, delta('x', { run: null })],
    ['a tool end while nothing streams', opened, toolEnd('read', 'c1')],
    ['a turn boundary while nothing streams', opened, ev('agent.turn.end')],
    ['a run start while another streams', streaming, ev('run.started', {}, { run: 'r2' })],
    ['data that is not JSON', streaming, { event: 'text.delta', data: '{"delta": ' }],
    ['an event the chat does not follow', streaming, ev('memory.created', { content: 'x' })],
    ['a request decided that was never shown', streaming, ev('escalation.resolved', { escalation_id: 'e9', decision: 'approved' })],
  ];
  for (const [name, setup, event] of cases) {
    test(`${name} changes nothing`, () => {
      const st = setup();
      assert.equal(L.applyEvent(st, event), st);
    });
  }

  test('an event without a conversation belongs to the open one', () => {
    const st = play(opened(), [delta('x', { session: null }), 'frame']);
    assert.deepEqual(partsOf(st), ['text:x']);
  });
});

describe('sending and stopping', () => {
  const user = (id) => ({ id, role: 'user', content: 'hi', timestamp: '' });

  test('before the send answers, events of any run are followed; after, only its run', () => {
    let st = L.startSend(opened(), user('u1'));
    assert.equal(st.run.kind, 'sending');
    st = play(st, [delta('from r7', { run: 'r7' }), 'frame']);
    assert.deepEqual(partsOf(st), ['text:from r7']);
    st = L.sendAnswered(st, 'u1', { runId: 'r7', status: 'accepted' });
    assert.deepEqual(st.run, { kind: 'streaming', runId: 'r7' });
    assert.equal(st.messages.find((m) => m.id === 'u1').runId, 'r7');
    assert.equal(L.applyEvent(st, delta('other', { run: 'r8' })), st);
  });

  test('a run that ended before its send answered does not stay current', () => {
    let st = play(L.startSend(opened(), user('u1')), [delta('answer'), ev('run.completed')]);
    st = L.sendAnswered(st, 'u1', { runId: 'r1' });
    assert.equal(st.run.kind, 'idle');
    st = L.applyEvent(st, ev('run.started', {}, { run: 'r2' }));
    assert.deepEqual(st.run, { kind: 'streaming', runId: 'r2' });
  });

  test('a stop before the send answered stops the run it names', () => {
    let st = L.stopFollowing(L.startSend(opened(), user('u1')));
    assert.equal(st.run.kind, 'idle');
    assert.equal(st.messages.at(-1).note, L.STOPPED_NOTE);
    assert.equal(st.messages.at(-1).role, 'assistant');
    st = L.sendAnswered(st, 'u1', { runId: 'r1' });
    assert.ok(st.stoppedRuns.has('r1'));
    assert.equal(st.sendStopped, false);
    assert.equal(L.applyEvent(st, delta('late')), st);
  });

  test('a stop before the send answered lets go of the run its events brought meanwhile', () => {
    // The stop opens the stream again, and the run's first events come on it
    // before chat.send answers: nothing tells yet that they are the stopped run's.
    let st = L.stopFollowing(L.startSend(opened(), user('u1')));
    st = play(st, [delta('early'), 'frame']);
    assert.deepEqual(st.run, { kind: 'streaming', runId: 'r1' });
    st = L.sendAnswered(st, 'u1', { runId: 'r1', status: 'accepted' });
    assert.equal(st.run.kind, 'idle', 'nothing streams');
    assert.deepEqual(st.messages.map((m) => m.note ?? m.content), ['hi', L.STOPPED_NOTE], 'what streamed of it is taken back');
    assert.equal(L.applyEvent(st, delta('late')), st);
    // The next run is followed as usual.
    assert.deepEqual(L.applyEvent(st, ev('run.started', {}, { run: 'r2' })).run, { kind: 'streaming', runId: 'r2' });
  });

  test('a stopped run still going when the conversation is read is awaited, not followed, until its end', () => {
    let st = L.stopFollowing(play(opened(), [delta('half')]));
    st = L.awaitRun(L.openConversation(st, KEY), 'r1');
    assert.equal(st.messages.at(-1).note, L.PENDING_NOTE);
    assert.equal(st.run.kind, 'idle');
    assert.equal(L.applyEvent(st, delta('more')), st);
    for (const end of ['run.completed', 'run.failed']) {
      const ended = L.applyEvent(st, ev(end));
      assert.equal(ended.awaited, null, end);
      assert.equal(ended.stale, true, `${end}: the stored conversation is to be read`);
    }
  });

  test('a stop while an answer streams notes it there; the run stays stopped in another conversation', () => {
    let st = play(opened(), [toolStart('read', 'c1'), delta('half')]);
    st = L.stopFollowing(st);
    assert.equal(st.messages.length, 1, 'no message of its own');
    assert.equal(st.messages[0].note, L.STOPPED_NOTE);
    assert.deepEqual(partsOf(st), ['tool:read:done', 'text:half']);
    assert.equal(L.applyEvent(st, delta('more')), st);
    const elsewhere = L.openConversation(st, 'chat-2');
    assert.equal(elsewhere.messages.length, 0);
    assert.ok(elsewhere.stoppedRuns.has('r1'));
    assert.deepEqual(L.applyEvent(elsewhere, ev('run.started', {}, { run: 'r2', session: 'chat-2' })).run, { kind: 'streaming', runId: 'r2' });
  });

  test('a refused send takes the message back; a failed one keeps it', () => {
    const sent = L.startSend(opened(), user('u1'));
    const refused = L.sendRefused(sent, 'u1', 'offline');
    assert.deepEqual(refused.messages, []);
    assert.equal(refused.run.kind, 'idle');
    assert.equal(refused.streamError, 'offline');
    const failed = L.sendAnswered(sent, 'u1', { runId: 'r1', status: 'failed' });
    assert.equal(failed.messages.length, 1);
    assert.equal(failed.run.kind, 'idle');
    assert.equal(failed.streamError, 'Failed to send message');
  });
});

test('approval requests: raised once, then decided or expired', () => {
  const raised = { escalation_id: 'e1', tool_name: 'shell', args_summary: 'rm -rf', risk_level: 'high', reason: 'deletes', confidence: 0.9, expires_at: 'soon' };
  let st = play(opened(), [ev('run.started'), ev('escalation.created', raised)]);
  assert.deepEqual(st.pendingEscalations.e1, {
    id: 'e1', run_id: 'r1', session_id: KEY, tool_name: 'shell', tool_call_id: '', args_summary: 'rm -rf', risk_level: 'high',
    reason: 'deletes', confidence: 0.9, status: 'pending', created_at: '2026-01-02T03:04:05Z', expires_at: 'soon', resolved_by: '', resolved_at: '',
  });
  assert.equal(L.applyEvent(st, ev('escalation.created', { ...raised, tool_name: 'other' })), st, 'a request already shown stays');
  const approved = L.applyEvent(st, ev('escalation.resolved', { escalation_id: 'e1', decision: 'approved', resolved_by: 'telegram' }));
  assert.equal(approved.pendingEscalations.e1.status, 'approved');
  assert.equal(approved.pendingEscalations.e1.resolved_by, 'telegram');
  st = L.applyEvent(st, ev('escalation.expired', { escalation_id: 'e1' }));
  assert.equal(st.pendingEscalations.e1.status, 'expired');
});

test('every step leaves the state it was given as it was, and unchanged messages keep their identity', () => {
  const steps = [
    (st) => L.startSend(st, { id: 'u1', role: 'user', content: 'hi', timestamp: '' }),
    (st) => L.applyEvent(st, delta('Hel')),
    (st) => L.flushText(st),
    (st) => L.applyEvent(st, delta('lo')),
    (st) => L.applyEvent(st, toolStart('read', 'c1')),
    (st) => L.applyEvent(st, toolEnd('read', 'c1', true, { output: 'ok' })),
    (st) => L.applyEvent(st, ev('agent.turn.end')),
    (st) => L.applyEvent(st, delta('next')),
    (st) => L.applyEvent(st, ev('escalation.created', { escalation_id: 'e1' })),
    (st) => L.applyEvent(st, ev('escalation.resolved', { escalation_id: 'e1', decision: 'denied' })),
    (st) => L.sendAnswered(st, 'u1', { runId: 'r1' }),
    (st) => L.applyEvent(st, ev('run.failed', { partial_text: 'Hellonext more' })),
    (st) => L.applyEvent(st, ev('run.started', {}, { run: 'r2' })),
    (st) => L.applyEvent(st, delta('second', { run: 'r2' })),
    (st) => L.flushText(st),
    (st) => L.stopFollowing(st),
  ];
  let st = opened();
  for (const step of steps) {
    const before = JSON.stringify({ ...st, stoppedRuns: [...st.stoppedRuns] });
    const next = step(deepFreeze(st));
    assert.equal(JSON.stringify({ ...st, stoppedRuns: [...st.stoppedRuns] }), before);
    st = next;
  }
  // The first answer ended with the failure; the second run's answer came after.
  assert.equal(st.messages.length, 3);
  assert.deepEqual(
    st.messages.map((m) => m.content),
    ['hi', 'Hello\n\nnext more', 'second'],
  );
  const later = L.applyEvent(L.adoptRun(st, 'r3'), ev('escalation.created', { escalation_id: 'e2' }, { run: 'r3' }));
  assert.ok(later.messages.every((m, i) => m === st.messages[i]));
});
