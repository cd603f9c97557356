// The conversation pages and the dashboard in the real build, with a fake
// desktop bridge and a fake server whose event streams the tests script.
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { test } from 'node:test';
import { calls, emit, readyCommands, waitForListeners } from './support/bridge.mjs';
import { closePage, openPage, pauseClock, screenshot, until } from './support/browser.mjs';
import { heldAnswers } from './support/fake_server.mjs';
import { deferred, waitToast } from './support/pages.mjs';
import { browserSuite } from './support/suite.mjs';

const SHELL_EVENTS = ['desktop:state-changed', 'tray:navigate'];
const CLIPBOARD_STUB = `window.__clipboard = []; Object.defineProperty(navigator, 'clipboard', { value: { writeText: (t) => { window.__clipboard.push(t); return Promise.resolve(); } } });`;

/** One event in the server's stream format. */
function sse(type, payload, extra = {}) {
  const data = JSON.stringify({ type, timestamp: new Date().toISOString(), ...extra, payload });
  return `event: ${type}\ndata: ${data}\n\n`;
}

const emptySession = (key, metadata = {}) => ({
  metadata: { session_key: key, status: 'idle', message_count: 0, branch_count: 0, ...metadata },
  tree: { session_key: key, node_count: 0, branch_count: 0, max_depth: 0, leaves: [] },
  messages: [],
  active_id: '',
  is_new: true,
});

browserSuite('conversation pages', {}, (h) => {
  let keyCounter = 0;
  const freshKey = () => `chat-test-${++keyCounter}`;

  async function boot(path, { sessions = {}, clock = false, extra = {}, viewport } = {}) {
    h.server.setMethod('db.status', { state: 'ready', host: 'localhost', database: 'ostrel', server_version: '17.2' });
    h.server.setMethod('config.list', { items: [{ key: 'llm.openai.api_key', effective_value: '••••', state: 'set' }] });
    h.server.setMethod('session.get', (p) => sessions[p.session_key] ?? emptySession(p.session_key));
    const page = await openPage(h.browser, { ...readyCommands(h.server.url, h.server.token), ...extra }, { clock, ...(viewport ? { viewport } : {}) });
    await page.addInitScript(CLIPBOARD_STUB);
    // Paused before the page loads: the jump to the pause time must not run
    // the page's own timers.
    if (clock) await pauseClock(page);
    await page.goto(h.ui.url + path);
    await waitForListeners(page, SHELL_EVENTS);
    return page;
  }
  /** Opens a conversation and waits for its stream to be asked for. */
  async function openConversation(key, opts) {
    const before = h.server.streamRequests.filter((r) => r.path.includes(`session=${key}`)).length;
    const page = await boot(`/chat/${key}`, opts);
    await until(() => h.server.streamRequests.filter((r) => r.path.includes(`session=${key}`)).length > before, 'stream request');
    return page;
  }
  const waitStreams = (key, n) =>
    until(() => h.server.streamRequests.filter((r) => r.path.includes(`session=${key}`)).length >= n, `${n} stream requests`);
  const assistantTexts = (page) => page.locator('[data-role=assistant] [data-testid=markdown]').allInnerTexts();
  const toolStates = (page) =>
    page.locator('[data-testid=tool-call]').evaluateAll((els) => els.map((e) => `${e.dataset.tool}:${e.dataset.status}`));
  // The answers' texts and tool cards in the order shown.
  const answerParts = (page) =>
    page.locator('[data-role=assistant] :is([data-testid=message-text], [data-testid=tool-call])').evaluateAll((els) =>
      els.map((e) => (e.dataset.testid === 'tool-call' ? `tool:${e.dataset.tool}` : `text:${e.querySelector('[data-testid=markdown]').innerText.trim()}`)));

  test('scripted event sequences grow the answer by their rules', async () => {
    const cases = [
      {
        name: 'deltas in one chunk render as one update',
        events: (k) => [sse('text.delta', { delta: 'Hel' }, { session_id: k, run_id: 'r1' }) + sse('text.delta', { delta: 'lo' }, { session_id: k, run_id: 'r1' })],
        want: { texts: ['Hello'], seen: ['Hello'] },
      },
      {
        name: 'tool.start flushes the earlier text before the call',
        events: (k) => [
          sse('text.delta', { delta: 'Before' }, { session_id: k, run_id: 'r1' }) +
            sse('tool.start', { tool_name: 'read', call_id: 'c1', args: '{"path":"/etc/hosts"}' }, { session_id: k, run_id: 'r1' }),
        ],
        want: { texts: ['Before'], tools: ['read:running'], summary: '/etc/hosts', messages: 1 },
      },
      {
        name: 'tool.end without call id completes the first running call of that name',
        events: (k) => [
          sse('tool.start', { tool_name: 'read', call_id: 'c1' }, { session_id: k, run_id: 'r1' }) +
            sse('tool.start', { tool_name: 'read', call_id: 'c2' }, { session_id: k, run_id: 'r1' }) +
            sse('tool.end', { tool_name: 'read', success: true, duration_ms: 1500 }, { session_id: k, run_id: 'r1' }),
        ],
        want: { tools: ['read:done', 'read:running'], duration: '1.5s' },
      },
      {
        name: 'a repeated start is ignored',
        events: (k) => [
          sse('tool.start', { tool_name: 'read', call_id: 'c1' }, { session_id: k, run_id: 'r1' }) +
            sse('tool.start', { tool_name: 'read', call_id: 'c1' }, { session_id: k, run_id: 'r1' }),
        ],
        want: { tools: ['read:running'] },
      },
      {
        name: 'events of another run or session are ignored',
        events: (k) => [
          sse('run.started', { queue_key: k }, { session_id: k, run_id: 'r1' }) +
            sse('text.delta', { delta: 'A' }, { session_id: k, run_id: 'r1' }) +
            sse('text.delta', { delta: 'B' }, { session_id: k, run_id: 'r2' }) +
            sse('text.delta', { delta: 'C' }, { session_id: 'chat-other', run_id: 'r1' }) +
            sse('tool.start', { tool_name: 'grep', call_id: 'x' }, { session_id: k, run_id: 'r2' }),
        ],
        want: { texts: ['A'], tools: [] },
      },
      // A failure of the page's own run keeps the text it brings (a run
      // joined late is read back from the server instead, below).
      {
        name: 'run.failed with partial text shows the text and the error',
        own: true,
        events: (k) => [
          sse('run.started', { queue_key: k }, { session_id: k, run_id: 'r1' }) +
            sse('run.failed', { error: 'provider exploded', partial_text: 'Partial answer', retryable: false, duration_ms: 3 }, { session_id: k, run_id: 'r1' }),
        ],
        want: { texts: ['Partial answer'], error: 'provider exploded', streaming: false },
      },
      {
        name: 'run.failed after streamed text does not repeat it',
        own: true,
        events: (k) => [
          sse('text.delta', { delta: 'Partial' }, { session_id: k, run_id: 'r1' }),
          sse('run.failed', { error: 'cut', partial_text: 'Partial answer' }, { session_id: k, run_id: 'r1' }),
        ],
        want: { texts: ['Partial answer'], error: 'cut' },
      },
      {
        name: 'after run.completed a new run starts a new message',
        events: (k) => [
          sse('text.delta', { delta: 'one' }, { session_id: k, run_id: 'r1' }),
          sse('run.completed', { duration_ms: 5 }, { session_id: k, run_id: 'r1' }) + sse('text.delta', { delta: 'two' }, { session_id: k, run_id: 'r2' }),
        ],
        want: { texts: ['one', 'two'] },
      },
      {
        name: 'a text after a tool call comes after its card',
        events: (k) => [
          sse('text.delta', { delta: 'Let me look.' }, { session_id: k, run_id: 'r1' }),
          sse('tool.start', { tool_name: 'read', call_id: 'c1' }, { session_id: k, run_id: 'r1' }) +
            sse('tool.end', { tool_name: 'read', call_id: 'c1', success: true }, { session_id: k, run_id: 'r1' }) +
            sse('text.delta', { delta: 'Found it.' }, { session_id: k, run_id: 'r1' }),
        ],
        want: { parts: ['text:Let me look.', 'tool:read', 'text:Found it.'], messages: 1 },
      },
      {
        name: 'the next turn of the agent is a text of its own',
        events: (k) => [
          sse('text.delta', { delta: 'One.' }, { session_id: k, run_id: 'r1' }) +
            sse('agent.turn.end', { duration_ms: 1 }, { session_id: k, run_id: 'r1' }) +
            sse('agent.turn.start', {}, { session_id: k, run_id: 'r1' }) +
            sse('text.delta', { delta: 'Two.' }, { session_id: k, run_id: 'r1' }),
        ],
        want: { parts: ['text:One.', 'text:Two.'], messages: 1 },
      },
    ];
    for (const c of cases) {
      const key = freshKey();
      const page = await openConversation(key);
      await page.getByTestId('welcome').waitFor();
      if (c.own) {
        h.server.setMethod('chat.send', (p) => ({ runId: 'r1', status: 'accepted', sessionKey: p.session_key }));
        const sends = h.server.calls.filter((x) => x.method === 'chat.send').length;
        await page.getByRole('textbox', { name: 'Chat message' }).fill('Go on');
        await page.getByRole('textbox', { name: 'Chat message' }).press('Enter');
        await h.server.waitForCalls('chat.send', sends + 1);
      }
      // Every text the answer ever showed, to tell one update from two.
      await page.evaluate(() => {
        window.__seen = [];
        new MutationObserver(() => {
          for (const el of document.querySelectorAll('[data-role=assistant] [data-testid=markdown]')) {
            const t = el.textContent;
            if (window.__seen.at(-1) !== t.trim()) window.__seen.push(t.trim());
          }
        }).observe(document.body, { subtree: true, childList: true, characterData: true });
      });
      for (const chunk of c.events(key)) {
        h.server.push(chunk, '/api/stream');
        // Each chunk is shown before the next one goes out.
        await page.waitForTimeout(0);
        await until(async () => (await page.evaluate(() => document.querySelectorAll('[data-role=assistant]').length)) > 0 || c.want.texts?.length === 0, `${c.name}: something shown`);
      }
      const { want } = c;
      if (want.texts) await until(async () => JSON.stringify(await assistantTexts(page)) === JSON.stringify(want.texts), `${c.name}: texts ${JSON.stringify(want.texts)}, have ${JSON.stringify(await assistantTexts(page))}`);
      if (want.tools) await until(async () => JSON.stringify(await toolStates(page)) === JSON.stringify(want.tools), `${c.name}: tools, have ${JSON.stringify(await toolStates(page))}`);
      if (want.parts) await until(async () => JSON.stringify(await answerParts(page)) === JSON.stringify(want.parts), `${c.name}: parts, have ${JSON.stringify(await answerParts(page))}`);
      if (want.seen) assert.deepEqual(await page.evaluate(() => window.__seen), want.seen, c.name);
      if (want.summary) assert.equal(await page.getByTestId('tool-summary').innerText(), want.summary, c.name);
      if (want.messages) assert.equal(await page.locator('[data-role=assistant]').count(), want.messages, c.name);
      if (want.duration) assert.match(await page.getByTestId('tool-call').first().innerText(), new RegExp(want.duration.replace('.', '\\.')), c.name);
      if (want.error) assert.equal(await page.getByTestId('stream-error').innerText(), want.error, c.name);
      if (want.streaming === false) assert.equal(await page.locator('[data-streaming=true]').count(), 0, c.name);
      await screenshot(page, `chat-events-${cases.indexOf(c)}`);
      assert.deepEqual(page.consoleErrors, [], c.name);
      await closePage(page);
    }
  });

  test('an approval request counts down, resolves through the server and expires', async () => {
    const key = freshKey();
    h.server.setMethod('escalation.resolve', (p) => ({ escalation: { id: p.id, status: p.decision, resolved_by: 'ui' } }));
    const page = await openConversation(key, { clock: true });
    const now = await page.evaluate(() => Date.now());
    const ids = { session_id: key, run_id: 'r1' };
    h.server.push(
      sse('tool.start', { tool_name: 'shell', call_id: 'c1', args: '{"command":"rm -rf build"}' }, ids) +
        sse('escalation.created', { escalation_id: 'e1', tool_name: 'shell', args_summary: 'rm -rf build', risk_level: 'High', reason: 'deletes files', confidence: 0.9, expires_at: new Date(now + 90_000).toISOString() }, ids) +
        sse('escalation.created', { escalation_id: 'e2', tool_name: 'shell', args_summary: 'ls', risk_level: '', reason: '', expires_at: new Date(now + 5_000).toISOString() }, ids),
      '/api/stream',
    );
    const [first, second] = [page.getByTestId('escalation').nth(0), page.getByTestId('escalation').nth(1)];
    await first.waitFor();
    assert.equal(await first.getByTestId('countdown').innerText(), '1:30');
    assert.match(await first.innerText(), /Approval Required[\s\S]*HIGH[\s\S]*rm -rf build[\s\S]*deletes files/);
    assert.match(await second.innerText(), /UNKNOWN/);
    await page.clock.runFor(1000);
    await until(async () => (await first.getByTestId('countdown').innerText()) === '1:29', 'countdown 1:29');
    await page.clock.runFor(10_000);
    await until(async () => (await second.getByTestId('countdown').innerText()) === '0:00', 'never below 0:00');
    await screenshot(page, 'chat-escalation');

    await first.getByRole('button', { name: 'Approve' }).click();
    await until(async () => (await first.getAttribute('data-status')) === 'approved', 'approved');
    assert.equal(await first.getByTestId('escalation-outcome').innerText(), 'Approved by ui');
    assert.deepEqual(h.server.calls.filter((c) => c.method === 'escalation.resolve').at(-1).params, { id: 'e1', decision: 'approved' });

    h.server.push(sse('escalation.expired', { escalation_id: 'e2', tool_name: 'shell' }, ids), '/api/stream');
    await until(async () => (await second.getAttribute('data-status')) === 'expired', 'expired');
    assert.equal(await second.getByTestId('escalation-outcome').innerText(), 'Expired (treated as denied)');
    await closePage(page);
  });

  test('an active run reported on opening is asked for once the stream connects, and after 10 s without one', async () => {
    // The run ended between the read of the conversation and the stream's
    // connection: its end went to nobody.
    h.server.setMethod('run.status', (p) => ({ runId: p.runId, status: 'completed', result: null, error: '' }));
    const opening = (key) => ({
      clock: true,
      sessions: {
        [key]: {
          ...emptySession(key, { message_count: 1 }),
          messages: [{ id: 'm1', role: 'user', content: [{ type: 'text', text: 'hi' }], text_content: 'hi', created_at: '2026-01-01T10:00:00Z' }],
          is_new: false,
          active_run: { run_id: 'r9', status: 'running' },
        },
      },
    });
    const statusCalls = () => h.server.calls.filter((c) => c.method === 'run.status').length;
    const ended = async (page) => {
      await page.getByTestId('thinking').waitFor({ state: 'detached' });
      assert.equal(await page.getByRole('textbox', { name: 'Chat message' }).isEnabled(), true);
    };

    let before = statusCalls();
    let key = freshKey();
    let page = await openConversation(key, opening(key));
    await h.server.waitForCalls('run.status', before + 1);
    assert.deepEqual(h.server.calls.filter((c) => c.method === 'run.status').at(-1).params, { runId: 'r9' });
    await ended(page);
    await closePage(page);

    // A stream that does not connect: the status is asked after 10 s.
    const release = h.server.holdStreams();
    try {
      key = freshKey();
      page = await boot(`/chat/${key}`, opening(key));
      await page.getByTestId('thinking').waitFor();
      assert.equal(await page.getByRole('button', { name: 'Stop showing this answer' }).count(), 1);
      before = statusCalls();
      await page.clock.runFor(9_000);
      assert.equal(statusCalls(), before);
      await page.clock.runFor(1_500);
      await h.server.waitForCalls('run.status', before + 1);
      await ended(page);
      await closePage(page);
    } finally {
      release();
    }
  });

  test('sending records its payload; Stop leaves the run and ignores its later events', async () => {
    h.server.setMethod('session.list', { sessions: [], total: 0 });
    h.server.setMethod('chat.send', (p) => ({ runId: 'r5', status: 'accepted', sessionKey: p.session_key }));
    const page = await boot('/chat');
    await page.getByRole('button', { name: 'New Chat' }).click();
    await until(async () => /\/chat\/chat-[0-9a-f-]{36}$/.test(page.url()), 'a new conversation');
    const key = decodeURIComponent(page.url().split('/chat/')[1]);
    await waitStreams(key, 1);
    const box = page.getByRole('textbox', { name: 'Chat message' });
    await box.fill('line one');
    await box.press('Shift+Enter');
    await box.pressSequentially('line two');
    await box.press('Enter');
    await h.server.waitForCalls('chat.send');
    assert.deepEqual(h.server.calls.filter((c) => c.method === 'chat.send').at(-1).params, { body: 'line one\nline two', session_key: key, channel: 'web' });
    assert.equal(await box.inputValue(), '');
    await page.getByTestId('thinking').waitFor();

    const ids = { session_id: key, run_id: 'r5' };
    h.server.push(sse('text.delta', { delta: 'Working' }, ids), '/api/stream');
    await until(async () => (await assistantTexts(page)).join() === 'Working', 'first text');
    await page.getByRole('button', { name: 'Stop showing this answer' }).click();
    assert.equal(await page.getByTestId('message-note').innerText(), 'The run continues on the server; reopen the conversation to see its answer.');
    await waitStreams(key, 2);
    h.server.push(sse('text.delta', { delta: ' more' }, ids) + sse('tool.start', { tool_name: 'read', call_id: 'c1' }, ids), '/api/stream');
    // A later run streams as usual, and it comes after the stopped run's events.
    h.server.push(sse('run.started', {}, { session_id: key, run_id: 'r6' }) + sse('text.delta', { delta: 'Next' }, { session_id: key, run_id: 'r6' }), '/api/stream');
    await until(async () => (await assistantTexts(page)).join('|') === 'Working|Next', 'the later run only');
    assert.equal(await page.getByTestId('tool-call').count(), 0);
    await screenshot(page, 'chat-stopped');
    // Escape stops too, though the disabled text box cannot have the focus.
    assert.equal(await box.isDisabled(), true);
    await page.keyboard.press('Escape');
    await until(async () => (await page.getByTestId('message-note').count()) === 2, 'the second answer stopped');
    assert.equal(await box.isEnabled(), true);
    await closePage(page);
  });

  test('too long a message sends nothing; a failed send takes the message back', async () => {
    const key = freshKey();
    h.server.setMethod('chat.send', { $error: { code: -32000, message: 'queue overloaded' } });
    const page = await openConversation(key);
    const box = page.getByRole('textbox', { name: 'Chat message' });
    const sends = () => h.server.calls.filter((c) => c.method === 'chat.send').length;
    const before = sends();
    // The field's own limit stops typing; a script can still set more.
    await box.evaluate((el) => {
      el.value = 'x'.repeat(100_001);
      el.dispatchEvent(new Event('input', { bubbles: true }));
    });
    await box.press('Enter');
    await page.getByTestId('stream-error').waitFor();
    assert.match(await page.getByTestId('stream-error').innerText(), /Message too long \(100001 chars, max 100000\)/);
    assert.equal(sends(), before);
    assert.equal(await page.locator('[data-role=user]').count(), 0);
    assert.equal((await box.inputValue()).length, 100_001, 'the text stays to be shortened');

    // A refused message goes back into the box, as typed.
    await box.fill('hello\n  there ');
    await box.press('Enter');
    await until(async () => (await page.getByTestId('stream-error').innerText()) === 'queue overloaded', 'send failure');
    assert.equal(sends(), before + 1);
    assert.equal(await page.locator('[data-role=user]').count(), 0);
    assert.equal(await box.inputValue(), 'hello\n  there ');
    await closePage(page);
  });

  test('rename sends only a changed title; delete returns to the list; other channels are view-only', async () => {
    const key = freshKey();
    const tg = 'telegram:42:99';
    h.server.setMethod('session.update', (p) => ({ metadata: { session_key: p.session_key, title: p.title, status: 'idle' } }));
    h.server.setMethod('session.delete', { deleted: true });
    h.server.setMethod('session.list', { sessions: [], total: 0 });
    const page = await openConversation(key, {
      sessions: { [key]: emptySession(key, { title: 'Old' }), [tg]: emptySession(tg, { title: 'From Telegram', channel_id: 'telegram:42' }) },
    });
    const updates = () => h.server.calls.filter((c) => c.method === 'session.update').map((c) => c.params);
    for (const typed of ['Old', '   ']) {
      await page.getByTestId('conversation-title').click();
      await page.getByRole('textbox', { name: 'Conversation title' }).fill(typed);
      await page.getByRole('textbox', { name: 'Conversation title' }).press('Enter');
    }
    await page.getByTestId('conversation-title').click();
    await page.getByRole('textbox', { name: 'Conversation title' }).fill('  New name ');
    await page.getByRole('textbox', { name: 'Conversation title' }).press('Enter');
    await until(async () => (await page.getByTestId('conversation-title').innerText()) === 'New name', 'renamed');
    assert.deepEqual(updates(), [{ session_key: key, title: 'New name' }]);

    await page.getByRole('button', { name: 'Session options' }).click();
    await page.getByRole('menuitem', { name: 'Delete' }).click();
    const dialog = page.getByRole('dialog', { name: 'Delete Conversation' });
    await dialog.getByText('This will permanently delete this conversation').waitFor();
    await dialog.getByRole('button', { name: 'Delete' }).click();
    await until(async () => new URL(page.url()).pathname === '/chat', 'back on the list');
    assert.deepEqual(h.server.calls.filter((c) => c.method === 'session.delete').at(-1).params, { session_key: key });

    await page.goto(`${h.ui.url}/chat/${encodeURIComponent(tg)}`);
    await page.getByTestId('view-only').waitFor();
    assert.equal(await page.getByTestId('view-only').innerText(), 'This conversation is from Telegram — view only');
    assert.equal(await page.getByRole('textbox', { name: 'Chat message' }).count(), 0);
    assert.equal(await page.getByTestId('channel-badge').innerText(), 'Telegram');
    await closePage(page);
  });

  test('a refused rename or delete is told, and the conversation stays as stored', async () => {
    const key = freshKey();
    h.server.setMethod('session.update', { $error: { code: -32001, message: 'database unavailable' } });
    h.server.setMethod('session.delete', { $error: { code: -32001, message: 'database unavailable' } });
    const page = await openConversation(key, { sessions: { [key]: emptySession(key, { title: 'Old' }) } });

    await page.getByTestId('conversation-title').click();
    await page.getByRole('textbox', { name: 'Conversation title' }).fill('New name');
    await page.getByRole('textbox', { name: 'Conversation title' }).press('Enter');
    await waitToast(page, 'Failed to rename: database unavailable');
    assert.equal(await page.getByTestId('conversation-title').innerText(), 'Old');

    await page.getByRole('button', { name: 'Session options' }).click();
    await page.getByRole('menuitem', { name: 'Delete' }).click();
    await page.getByRole('dialog', { name: 'Delete Conversation' }).getByRole('button', { name: 'Delete' }).click();
    await waitToast(page, 'Failed to delete: database unavailable');
    assert.equal(new URL(page.url()).pathname, `/chat/${encodeURIComponent(key)}`);
    await closePage(page);
  });

  test('markdown renders raw HTML and script links inert; images become links; code copies', async () => {
    let imageRequests = 0;
    const images = createServer((req, res) => {
      imageRequests++;
      res.writeHead(200, { 'Content-Type': 'image/png' });
      res.end();
    });
    await new Promise((r) => images.listen(0, '127.0.0.1', r));
    const imageUrl = `http://127.0.0.1:${images.address().port}/pixel.png`;
    const key = freshKey();
    const text = [
      'Raw <img src="x" onerror="window.__xss = 1"> and <b>bold tag</b>',
      '<script>window.__xss = 2</script>',
      '[bad link](javascript:window.__xss=3) and [good link](https://example.org/page)',
      `![a pixel](${imageUrl}) ![local](file:///etc/passwd)`,
      '- [x] done',
      '- [ ] open',
      '',
      '```js',
      'const a = "<b>";',
      '```',
    ].join('\n');
    const page = await openConversation(key, {
      sessions: {
        [key]: {
          ...emptySession(key),
          messages: [{ id: 'a1', role: 'assistant', content: [{ type: 'text', text }], text_content: text, created_at: '2026-01-01T10:00:00Z' }],
          is_new: false,
        },
      },
    });
    const md = page.getByTestId('markdown');
    await md.waitFor();
    assert.equal(await md.locator('img, script, b, input').count(), 0);
    assert.equal(await page.evaluate(() => window.__xss), undefined);
    assert.equal(await md.getByRole('link', { name: 'bad link' }).getAttribute('href'), '#');
    assert.equal(await md.getByRole('link', { name: 'good link' }).getAttribute('rel'), 'noopener noreferrer');
    const image = md.getByRole('link', { name: 'Image: a pixel' });
    assert.equal(await image.getAttribute('href'), imageUrl);
    assert.doesNotMatch(await md.innerText(), /local|passwd/);
    assert.match(await md.innerText(), /☑ done[\s\S]*☐ open/);
    assert.match(await md.locator('.md-code').innerText(), /js[\s\S]*const a = "<b>";/);

    await md.getByRole('link', { name: 'bad link' }).click();
    await md.getByRole('link', { name: 'good link' }).click();
    await image.click();
    await until(async () => (await calls(page, 'plugin:opener|open_url')).length === 2, 'two opened links');
    assert.deepEqual((await calls(page, 'plugin:opener|open_url')).map((c) => c.args.url), ['https://example.org/page', imageUrl]);
    assert.equal(page.url(), `${h.ui.url}/chat/${key}`);

    await md.getByRole('button', { name: 'Copy code' }).click();
    await until(async () => (await page.evaluate(() => window.__clipboard)).length === 1, 'copied');
    assert.deepEqual(await page.evaluate(() => window.__clipboard), ['const a = "<b>";']);
    await screenshot(page, 'chat-markdown');
    assert.equal(imageRequests, 0, 'the image address was never asked');
    await closePage(page);
    await new Promise((r) => images.close(r));
  });

  test('stored messages show their tool calls and branches; navigating replaces the branch', async () => {
    const key = freshKey();
    const msg = (id, role, text, extra = {}) => ({ id, role, content: [{ type: 'text', text }], text_content: text, created_at: '2026-01-01T10:00:00Z', ...extra });
    const branchA = [
      msg('u1', 'user', 'first', { sibling_info: { total: 3, index: 0, ids: ['u1', 'u2', 'u3'] } }),
      msg('a1', 'assistant', 'answer A', {
        content: [
          { type: 'tool_use', tool_use_id: 't1', name: 'read', args: { path: '/tmp/x' } },
          { type: 'tool_result', tool_use_id: 't1', result: Array.from({ length: 25 }, (_, i) => `line ${i + 1}`).join('\n'), is_error: false },
          { type: 'tool_use', id: 't2', name: 'shell', args: 'not json at all, a long plain command text that goes on and on' },
          { type: 'tool_result', tool_use_id: 't2', result: 'boom', is_error: true },
        ],
      }),
      msg('s1', 'system', 'marker', { meta: { branch_marker: true } }),
      msg('u0', 'user', '   '),
    ];
    const branchB = [msg('u2', 'user', 'second', { sibling_info: { total: 3, index: 1, ids: ['u1', 'u2', 'u3'] } })];
    // As the server does, navigating stores the branch: the conversation is
    // read back with it.
    const sessions = { [key]: { ...emptySession(key), messages: branchA, is_new: false } };
    h.server.setMethod('session.navigate', (p) => {
      sessions[key] = { ...sessions[key], messages: p.message_id === 'u2' ? branchB : branchA };
      return { tree: { session_key: key }, messages: sessions[key].messages, active_id: p.message_id };
    });
    const page = await openConversation(key, { sessions });
    await page.getByTestId('branch-switcher').waitFor();
    assert.equal(await page.getByTestId('branch-position').innerText(), '1 / 3');
    assert.equal(await page.getByRole('button', { name: 'Previous branch' }).isDisabled(), true);
    assert.equal(await page.getByTestId('message').count(), 2, 'marker and blank user message dropped');
    assert.deepEqual(await toolStates(page), ['read:done', 'shell:failed']);
    assert.deepEqual(await page.getByTestId('tool-summary').evaluateAll((els) => els.map((e) => e.textContent)),
      ['/tmp/x', 'not json at all, a long plain command text that goes on and on'.slice(0, 60)]);
    await page.getByTestId('tool-call').first().getByRole('button', { expanded: false }).click();
    const output = await page.getByTestId('tool-output').innerText();
    assert.match(output, /line 20\n\.\.\. \(5 more lines\)$/);
    assert.equal(await page.getByTestId('tool-args').innerText(), '{\n  "path": "/tmp/x"\n}');

    await page.getByRole('button', { name: 'Next branch' }).click();
    await until(async () => (await page.getByTestId('branch-position').innerText()) === '2 / 3', 'second branch');
    assert.deepEqual(h.server.calls.filter((c) => c.method === 'session.navigate').at(-1).params, { session_key: key, message_id: 'u2', to_leaf: true });
    assert.equal(await page.getByTestId('message').count(), 1);

    // While an answer streams into this branch, no other branch can be shown.
    h.server.push(sse('run.started', {}, { session_id: key, run_id: 'r8' }) + sse('text.delta', { delta: 'Streaming' }, { session_id: key, run_id: 'r8' }), '/api/stream');
    await until(async () => (await assistantTexts(page)).join() === 'Streaming', 'the streamed text');
    assert.equal(await page.getByRole('button', { name: 'Previous branch' }).isDisabled(), true);
    assert.equal(await page.getByRole('button', { name: 'Next branch' }).isDisabled(), true);
    // The run came from elsewhere: its end reads the branch back as stored,
    // with the answer under it, and the buttons come back.
    sessions[key] = { ...sessions[key], messages: [...branchB, msg('a2', 'assistant', 'Streaming done')] };
    const gets = h.server.calls.filter((c) => c.method === 'session.get').length;
    h.server.push(sse('run.completed', {}, { session_id: key, run_id: 'r8' }), '/api/stream');
    await until(async () => (await assistantTexts(page)).join() === 'Streaming done', 'the stored answer after the run');
    assert.equal(h.server.calls.filter((c) => c.method === 'session.get').length, gets + 1);
    assert.equal(await page.getByTestId('branch-position').innerText(), '2 / 3');
    assert.equal(await page.getByRole('button', { name: 'Previous branch' }).isEnabled(), true, 'the buttons back after the run');
    assert.equal(await page.getByRole('button', { name: 'Next branch' }).isEnabled(), true);
    await closePage(page);
  });

  test('a branch chosen while the ended run is read back stays shown', async () => {
    const key = freshKey();
    const msg = (id, role, text, extra = {}) => ({ id, role, content: [{ type: 'text', text }], text_content: text, created_at: '2026-01-01T10:00:00Z', ...extra });
    const branchA = [msg('u1', 'user', 'first', { sibling_info: { total: 2, index: 0, ids: ['u1', 'u2'] } })];
    const branchB = [msg('u2', 'user', 'second', { sibling_info: { total: 2, index: 1, ids: ['u1', 'u2'] } })];
    h.server.setMethod('session.navigate', (p) => ({ tree: { session_key: key }, messages: p.message_id === 'u2' ? branchB : branchA, active_id: p.message_id }));
    const page = await openConversation(key, { sessions: { [key]: { ...emptySession(key), messages: branchA, is_new: false } } });
    await until(async () => (await page.getByTestId('branch-position').innerText()) === '1 / 2', 'the first branch');
    h.server.push(sse('run.started', {}, { session_id: key, run_id: 'r10' }) + sse('text.delta', { delta: 'Late' }, { session_id: key, run_id: 'r10' }), '/api/stream');
    await until(async () => (await assistantTexts(page)).join() === 'Late', 'the streamed text');
    // The run ends; the conversation is read back, and before that read
    // answers another branch is chosen.
    const read = heldAnswers();
    h.server.setMethod('session.get', read.entry);
    h.server.push(sse('run.completed', {}, { session_id: key, run_id: 'r10' }), '/api/stream');
    await until(() => read.count() === 1, 'the conversation read back');
    await page.getByRole('button', { name: 'Next branch' }).click();
    await until(async () => (await page.getByTestId('branch-position').innerText()) === '2 / 2', 'the second branch');
    // The read answers late with the branch as it was before the choice.
    const answered = page.waitForResponse((r) => r.url().endsWith('/rpc') && (r.request().postData() ?? '').includes('"session.get"'));
    read.release({ ...emptySession(key), is_new: false, messages: [...branchA, msg('a1', 'assistant', 'Late answer')] });
    await answered;
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    assert.equal(await page.getByTestId('branch-position').innerText(), '2 / 2');
    assert.deepEqual(await page.locator('[data-role=user] .bubble').allInnerTexts(), ['second']);
    await closePage(page);
  });

  test('a turn shows in the order it happened, the same after a reload', async () => {
    const key = freshKey();
    const sessions = {};
    const page = await openConversation(key, { sessions });
    await page.getByTestId('welcome').waitFor();
    const ids = { session_id: key, run_id: 'r3' };
    h.server.push(sse('run.started', {}, ids) + sse('text.delta', { delta: 'Let me look.' }, ids) +
      sse('tool.start', { tool_name: 'read', call_id: 'c1', args: { path: '/a' } }, ids) +
      sse('tool.end', { tool_name: 'read', call_id: 'c1', success: true, output: 'A' }, ids) +
      sse('text.delta', { delta: 'It says A.' }, ids), '/api/stream');
    const want = ['text:Let me look.', 'tool:read', 'text:It says A.'];
    await until(async () => JSON.stringify(await answerParts(page)) === JSON.stringify(want), 'the live order');

    // As the server stores the run: the calls with the text before them, the
    // results, and the next turn's text.
    const at = '2026-01-01T10:00:00Z';
    sessions[key] = { ...emptySession(key, { message_count: 4 }), is_new: false, messages: [
      { id: 'u1', role: 'user', content: [{ type: 'text', text: 'what is in /a?' }], text_content: 'what is in /a?', created_at: at },
      { id: 'a1', role: 'assistant', content: [{ type: 'text', text: 'Let me look.' }, { type: 'tool_use', tool_use_id: 'c1', name: 'read', args: { path: '/a' } }], text_content: 'Let me look.', created_at: at },
      { id: 't1', role: 'tool', content: [{ type: 'tool_result', tool_use_id: 'c1', result: 'A' }], text_content: '', created_at: at },
      { id: 'a2', role: 'assistant', content: [{ type: 'text', text: 'It says A.' }], text_content: 'It says A.', created_at: at },
    ] };
    // The run came from elsewhere: its end shows it as stored, the question with it.
    h.server.push(sse('run.completed', {}, ids), '/api/stream');
    await until(async () => (await page.locator('[data-role=user]').count()) === 1, 'the stored turn at the end');
    assert.deepEqual(await answerParts(page), want);
    await page.reload();
    await until(async () => (await page.locator('[data-role=user]').count()) === 1, 'the stored conversation');
    assert.deepEqual(await answerParts(page), want);
    assert.equal(await page.locator('[data-role=assistant]').count(), 1, 'one answer, no empty row for the results');
    await closePage(page);
  });

  test('a stream lost during an answer: once it is back, the run found finished ends it with the stored answer', async () => {
    const key = freshKey();
    const sessions = {};
    h.server.setMethod('run.status', (p) => ({ runId: p.runId, status: 'running', result: null, error: '' }));
    const page = await openConversation(key, { sessions });
    await page.getByTestId('welcome').waitFor();
    const ids = { session_id: key, run_id: 'r7' };
    h.server.push(sse('run.started', {}, ids) + sse('text.delta', { delta: 'The begin' }, ids), '/api/stream');
    await until(async () => (await assistantTexts(page)).join() === 'The begin', 'the first text');
    const box = page.getByRole('textbox', { name: 'Chat message' });
    assert.equal(await box.isDisabled(), true);

    // A first gap while the run goes on: the answer still streams.
    const mark = h.server.calls.length;
    const statusCalls = () => h.server.calls.slice(mark).filter((c) => c.method === 'run.status');
    const requests = h.server.streamRequests.length;
    h.server.closeStreams();
    await until(() => h.server.streamRequests.length > requests, 'the stream asked for again');
    await until(() => statusCalls().length === 1, 'the status asked');
    assert.deepEqual(statusCalls()[0].params, { runId: 'r7' });
    assert.equal(await box.isDisabled(), true);

    // Its end falls in the second gap.
    h.server.setMethod('run.status', (p) => ({ runId: p.runId, status: 'completed', result: null, error: '' }));
    const at = '2026-01-01T10:00:00Z';
    sessions[key] = { ...emptySession(key, { message_count: 2 }), is_new: false, messages: [
      { id: 'a1', role: 'assistant', content: [{ type: 'text', text: 'The beginning and the end.' }], text_content: 'The beginning and the end.', created_at: at },
    ] };
    h.server.closeStreams();
    await until(() => statusCalls().length === 2, 'the status asked again');
    await until(async () => (await assistantTexts(page)).join() === 'The beginning and the end.', 'the stored answer');
    assert.equal(await box.isEnabled(), true);
    assert.equal(await page.getByPlaceholder('Type your message...').count(), 1);
    await closePage(page);
  });

  test('an answer streaming elsewhere shows the chat dot and the banner back to it', async () => {
    const key = freshKey();
    const page = await openConversation(key, { sessions: { [key]: emptySession(key, { title: 'Trip plans' }) } });
    h.server.push(sse('text.delta', { delta: 'Thinking' }, { session_id: key, run_id: 'r1' }), '/api/stream');
    await page.getByTestId('chat-streaming').waitFor();
    assert.equal(await page.getByTestId('active-run-banner').count(), 0, 'no banner on the conversation itself');
    await page.locator('[data-nav=settings]').click();
    const banner = page.getByTestId('active-run-banner');
    await banner.waitFor();
    assert.match(await banner.innerText(), /AI is generating a response in Trip plans/);
    await screenshot(page, 'chat-banner');
    await banner.click();
    await until(async () => new URL(page.url()).pathname === `/chat/${key}`, 'back in the conversation');
    h.server.push(sse('run.completed', {}, { session_id: key, run_id: 'r1' }), '/api/stream');
    await page.getByTestId('chat-streaming').waitFor({ state: 'detached' });
    await closePage(page);
  });

  // ---- What is shown is what the server holds ----

  const stored = (id, role, text) => ({ id, role, content: [{ type: 'text', text }], text_content: text, created_at: '2026-01-01T10:00:00Z' });
  const storedSession = (key, messages, extra = {}) => ({ ...emptySession(key, { message_count: messages.length }), is_new: false, messages, ...extra });
  const shownTexts = (page) =>
    page.locator('[data-testid=message]').evaluateAll((els) =>
      els.map((e) => `${e.dataset.role}: ${(e.querySelector('[data-testid=markdown]')?.textContent ?? e.querySelector('.bubble')?.textContent ?? '').trim()}`));
  async function showsExactly(page, want, what) {
    try {
      await until(async () => JSON.stringify(await shownTexts(page)) === JSON.stringify(want), what);
    } catch (err) {
      assert.deepEqual(await shownTexts(page), want, `${what}: ${err.message}`);
    }
  }

  test('a run joined late ends with the conversation as the server stored it', async () => {
    const key = freshKey();
    const question = stored('u1', 'user', 'Tell me a story');
    const sessions = { [key]: storedSession(key, [question], { active_run: { run_id: 'r4', status: 'running' } }) };
    h.server.setMethod('run.status', (p) => ({ runId: p.runId, status: 'running', result: null, error: '' }));
    h.server.setMethod('chat.send', (p) => ({ runId: 'r6', status: 'accepted', sessionKey: p.session_key }));
    const page = await openConversation(key, { sessions });
    // Opened while it answers: the stored question, then what streams from here on.
    await showsExactly(page, ['user: Tell me a story'], 'the stored question');
    h.server.push(sse('text.delta', { delta: 'and they lived' }, { session_id: key, run_id: 'r4' }), '/api/stream');
    await showsExactly(page, ['user: Tell me a story', 'assistant: and they lived'], 'the part streamed here');
    const first = stored('a1', 'assistant', 'Once upon a time, and they lived happily.');
    sessions[key] = storedSession(key, [question, first]);
    h.server.push(sse('run.completed', {}, { session_id: key, run_id: 'r4' }), '/api/stream');
    await showsExactly(page, ['user: Tell me a story', `assistant: ${first.text_content}`], 'the stored answer at the end');

    // A question asked elsewhere (another window): the stream brings only its answer.
    const elsewhere = [stored('u2', 'user', 'And then?'), stored('a2', 'assistant', 'The end.')];
    h.server.push(sse('run.started', {}, { session_id: key, run_id: 'r5' }) + sse('text.delta', { delta: 'The end.' }, { session_id: key, run_id: 'r5' }), '/api/stream');
    await until(async () => (await shownTexts(page)).at(-1) === 'assistant: The end.', 'the answer streamed');
    sessions[key] = storedSession(key, [question, first, ...elsewhere]);
    h.server.push(sse('run.completed', {}, { session_id: key, run_id: 'r5' }), '/api/stream');
    await showsExactly(page, ['user: Tell me a story', `assistant: ${first.text_content}`, 'user: And then?', 'assistant: The end.'], 'the question asked elsewhere');

    // The page's own question, its stream lost while the run goes on: the end
    // brings the part that went by in the gap.
    const box = page.getByRole('textbox', { name: 'Chat message' });
    await until(() => box.isEnabled(), 'the composer');
    await box.fill('Another one');
    await box.press('Enter');
    await h.server.waitForCalls('chat.send');
    h.server.push(sse('text.delta', { delta: 'Be' }, { session_id: key, run_id: 'r6' }), '/api/stream');
    await until(async () => (await shownTexts(page)).at(-1) === 'assistant: Be', 'the first text');
    const requests = h.server.streamRequests.length;
    h.server.closeStreams();
    await until(() => h.server.streamRequests.length > requests, 'the stream asked for again');
    await h.server.waitForStreams(1);
    h.server.push(sse('text.delta', { delta: 'gin.' }, { session_id: key, run_id: 'r6' }), '/api/stream');
    const last = [stored('u3', 'user', 'Another one'), stored('a3', 'assistant', 'Be lost in the gap, begin.')];
    sessions[key] = storedSession(key, [question, first, ...elsewhere, ...last]);
    h.server.push(sse('run.completed', {}, { session_id: key, run_id: 'r6' }), '/api/stream');
    await until(async () => (await shownTexts(page)).at(-1) === 'assistant: Be lost in the gap, begin.', 'the stored answer after the gap');
    assert.equal((await shownTexts(page)).length, 6);
    assert.deepEqual(page.consoleErrors, []);
    await closePage(page);
  });

  test('a run joined late that fails ends with the conversation as the server stored it, and tells the failure', async () => {
    const key = freshKey();
    const question = stored('u1', 'user', 'Tell me a story');
    const sessions = { [key]: storedSession(key, [question], { active_run: { run_id: 'r11', status: 'running' } }) };
    h.server.setMethod('run.status', (p) => ({ runId: p.runId, status: 'running', result: null, error: '' }));
    const page = await openConversation(key, { sessions });
    const failure = page.getByTestId('stream-error');
    // Opened while it answers: only the end of the answer streams here.
    await showsExactly(page, ['user: Tell me a story'], 'the stored question');
    h.server.push(sse('text.delta', { delta: 'and they lived' }, { session_id: key, run_id: 'r11' }), '/api/stream');
    await showsExactly(page, ['user: Tell me a story', 'assistant: and they lived'], 'the part streamed here');
    const first = stored('a1', 'assistant', 'Once upon a time, and they lived');
    sessions[key] = storedSession(key, [question, first]);
    h.server.push(sse('run.failed', { error: 'model unavailable', partial_text: first.text_content }, { session_id: key, run_id: 'r11' }), '/api/stream');
    await showsExactly(page, ['user: Tell me a story', `assistant: ${first.text_content}`], 'the stored answer at the failure');
    assert.equal(await failure.innerText(), 'model unavailable');

    // A question asked elsewhere whose run fails: the stream brings neither
    // the question nor, here, any answer.
    await failure.getByRole('button').click();
    h.server.push(sse('run.started', {}, { session_id: key, run_id: 'r12' }), '/api/stream');
    await until(() => page.getByRole('button', { name: 'Stop showing this answer' }).isVisible(), 'the run followed');
    sessions[key] = storedSession(key, [question, first, stored('u2', 'user', 'And then?')]);
    h.server.push(sse('run.failed', { error: 'rate limited' }, { session_id: key, run_id: 'r12' }), '/api/stream');
    await showsExactly(page, ['user: Tell me a story', `assistant: ${first.text_content}`, 'user: And then?'], 'the question asked elsewhere');
    assert.equal(await failure.innerText(), 'rate limited');
    assert.equal(await page.getByRole('textbox', { name: 'Chat message' }).isEnabled(), true);
    await closePage(page);
  });

  test('an answer stopped, the conversation opened again while the run goes on: a note, then the stored answer at its end', async () => {
    // The run ends on the stream, or before the stream of the reopened page
    // connects (found by its status).
    for (const endsOn of ['the stream', 'its status']) {
      const key = freshKey();
      const run = `r-${key}`;
      const sessions = { [key]: emptySession(key, { title: 'Stopped one' }) };
      h.server.setMethod('session.list', { sessions: [{ session_key: key, title: 'Stopped one', channel_id: 'web', updated_at: new Date().toISOString() }], total: 1 });
      h.server.setMethod('chat.send', (p) => ({ runId: run, status: 'accepted', sessionKey: p.session_key }));
      h.server.setMethod('run.status', (p) => ({ runId: p.runId, status: 'running', result: null, error: '' }));
      const page = await openConversation(key, { sessions });
      const box = page.getByRole('textbox', { name: 'Chat message' });
      await box.fill('Work it out');
      await box.press('Enter');
      await h.server.waitForCalls('chat.send');
      h.server.push(sse('text.delta', { delta: 'Working' }, { session_id: key, run_id: run }), '/api/stream');
      await until(async () => (await assistantTexts(page)).join() === 'Working', `${endsOn}: the first text`);
      await page.getByRole('button', { name: 'Stop showing this answer' }).click();
      await page.getByTestId('message-note').waitFor();
      const metadata = { session_key: key, title: 'Stopped one', status: 'idle' };
      const question = stored('u1', 'user', 'Work it out');
      const answered = [question, stored('a1', 'assistant', 'Working it out: done.')];
      const gets = () => h.server.calls.filter((c) => c.method === 'session.get' && c.params.session_key === key).length;
      const reopen = async () => {
        await page.locator('[data-nav=chat]').click();
        await page.getByTestId('session-row').first().click();
        await until(async () => new URL(page.url()).pathname === `/chat/${key}`, 'the conversation again');
      };
      const before = gets();
      sessions[key] = storedSession(key, [question], { metadata, active_run: { run_id: run, status: 'running' } });
      if (endsOn === 'the stream') {
        // Reopened while the run still goes on: the stored question, and a
        // note that the answer comes.
        await reopen();
        await page.getByTestId('message-note').filter({ hasText: 'The answer is still being written on the server' }).waitFor();
        assert.equal((await shownTexts(page))[0], 'user: Work it out');
        assert.equal(await box.isEnabled(), true);
        await screenshot(page, 'chat-stopped-reopened');
        sessions[key] = storedSession(key, answered, { metadata });
        h.server.push(sse('run.completed', {}, { session_id: key, run_id: run }), '/api/stream');
      } else {
        const release = h.server.holdStreams();
        await reopen();
        await until(() => h.server.heldStreamRequests() > 0, 'the stream asked for');
        sessions[key] = storedSession(key, answered, { metadata });
        h.server.setMethod('run.status', (p) => ({ runId: p.runId, status: 'completed', result: null, error: '' }));
        release();
      }
      await showsExactly(page, ['user: Work it out', 'assistant: Working it out: done.'], `${endsOn}: the stored answer`);
      assert.equal(gets(), before + 2, endsOn);
      assert.equal(await page.getByTestId('message-note').count(), 0, endsOn);
      // Opened again, it is not read again: what is shown is what is stored.
      await reopen();
      await showsExactly(page, ['user: Work it out', 'assistant: Working it out: done.'], `${endsOn}: the same`);
      assert.equal(gets(), before + 2, endsOn);
      await closePage(page);
    }
  });

  test('a stop before chat.send answers leaves the composer free, though the run\'s first events came first', async () => {
    const key = freshKey();
    const send = deferred();
    h.server.setMethod('chat.send', send.entry);
    const page = await openConversation(key);
    const box = page.getByRole('textbox', { name: 'Chat message' });
    await box.fill('Quick one');
    await box.press('Enter');
    await h.server.waitForCalls('chat.send');
    await page.getByRole('button', { name: 'Stop showing this answer' }).click();
    // The stream opened again by the stop brings the run before its send answers.
    await waitStreams(key, 2);
    await h.server.waitForStreams(1);
    const ids = { session_id: key, run_id: 'r-quick' };
    h.server.push(sse('run.started', {}, ids) + sse('text.delta', { delta: 'Early' }, ids), '/api/stream');
    await until(async () => (await assistantTexts(page)).join() === 'Early', 'the early text taken up');
    send.release({ runId: 'r-quick', status: 'accepted', sessionKey: key });
    await until(() => box.isEnabled(), 'the composer free again');
    assert.equal(await box.getAttribute('placeholder'), 'Type your message...');
    assert.deepEqual(await assistantTexts(page), [], 'what streamed of the stopped run is taken back');
    const noteOnly = page.locator('[data-role=assistant]').filter({ has: page.getByTestId('message-note') });
    assert.equal(await noteOnly.getByRole('button', { name: 'Copy message' }).count(), 0, 'a note alone has nothing to copy');
    h.server.push(sse('text.delta', { delta: ' late' }, ids), '/api/stream');
    await page.waitForTimeout(200);
    assert.deepEqual(await assistantTexts(page), []);
    await closePage(page);
  });

  test('renaming while an answer streams: its end leaves the focus and the typing in the title', async () => {
    const key = freshKey();
    h.server.setMethod('session.update', (p) => ({ metadata: { session_key: p.session_key, title: p.title, status: 'idle' } }));
    const page = await openConversation(key, { sessions: { [key]: emptySession(key, { title: 'Trip' }) } });
    const ids = { session_id: key, run_id: 'r2' };
    h.server.push(sse('run.started', {}, ids) + sse('text.delta', { delta: 'Planning' }, ids), '/api/stream');
    await until(async () => (await assistantTexts(page)).join() === 'Planning', 'the streamed text');
    await page.getByTestId('conversation-title').click();
    const title = page.getByRole('textbox', { name: 'Conversation title' });
    await title.waitFor();
    await page.keyboard.type('Trip to Li');
    h.server.push(sse('run.completed', {}, ids), '/api/stream');
    const box = page.getByRole('textbox', { name: 'Chat message' });
    await until(() => box.isEnabled(), 'the answer ended');
    // The frame after the end, when the composer would take the focus.
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    await page.keyboard.type('sbon');
    await page.keyboard.press('Enter');
    await until(async () => (await page.getByTestId('conversation-title').innerText()) === 'Trip to Lisbon', 'renamed');
    assert.deepEqual(h.server.calls.filter((c) => c.method === 'session.update' && c.params.session_key === key).map((c) => c.params.title), ['Trip to Lisbon']);
    assert.equal(await box.inputValue(), '');
    // With nothing else being typed, the composer takes the focus as before.
    h.server.push(sse('run.started', {}, { session_id: key, run_id: 'r3' }) + sse('run.completed', {}, { session_id: key, run_id: 'r3' }), '/api/stream');
    await until(() => box.evaluate((el) => document.activeElement === el), 'the composer focused');
    await closePage(page);
  });

  test('the conversation fits the window whatever banners are shown above it', async () => {
    // The desktop's window size; the composer stays whole under every banner.
    const viewport = { width: 1024, height: 682 };
    const cases = [
      { name: 'none', events: [] },
      { name: 'port', events: [['pg:port-changed', { old_port: 5434, new_port: 5436, conflicting_pid: 9, conflicting_name: 'postgres' }]] },
      { name: 'database', events: [['server:db-state-changed', { state: 'ready' }], ['server:db-state-changed', { state: 'error', error: 'dial tcp: connection refused', error_category: 'connection_refused' }]] },
    ];
    cases.push({ name: 'both', events: [...cases[1].events, ...cases[2].events] });
    for (const c of cases) {
      const key = freshKey();
      const page = await openConversation(key, { viewport });
      // The poll a ready state starts never answers, so it cannot undo the error.
      h.server.setMethod('db.status', { $stall: 'headers' });
      await waitForListeners(page, ['pg:port-changed', 'server:db-state-changed']);
      for (const [event, payload] of c.events) await emit(page, event, payload);
      if (c.name === 'port' || c.name === 'both') await page.getByTestId('port-banner').waitFor();
      if (c.name === 'database' || c.name === 'both') await page.getByTestId('db-banner').waitFor();
      const composer = page.getByRole('textbox', { name: 'Chat message' });
      await composer.waitFor();
      const box = await composer.boundingBox();
      assert.ok(box && box.y + box.height <= viewport.height, `${c.name}: the composer ends at ${box && box.y + box.height}, inside ${viewport.height}`);
      const overflow = await page.getByTestId('content').evaluate((el) => el.scrollHeight - el.clientHeight);
      assert.ok(overflow <= 0, `${c.name}: the page scrolls by ${overflow}px`);
      await screenshot(page, `chat-banners-${c.name}`);
      await closePage(page);
    }
  });

  test('a status question that fails at a reconnect is asked again until the run is found ended', async () => {
    const key = freshKey();
    let failing = true;
    h.server.setMethod('run.status', (p) =>
      failing ? { $error: { code: -32001, message: 'Database is not connected. Configure your database in Settings.' } } : { runId: p.runId, status: 'completed', result: null, error: '' });
    const sessions = {};
    const page = await openConversation(key, { sessions });
    const ids = { session_id: key, run_id: 'r8' };
    h.server.push(sse('run.started', {}, ids) + sse('text.delta', { delta: 'Half' }, ids), '/api/stream');
    await until(async () => (await assistantTexts(page)).join() === 'Half', 'the first text');
    const mark = h.server.calls.length;
    const statusCalls = () => h.server.calls.slice(mark).filter((c) => c.method === 'run.status').length;
    // The run ends while the stream is away, and the first question about it fails.
    h.server.closeStreams();
    await until(() => statusCalls() === 1, 'the status asked');
    const box = page.getByRole('textbox', { name: 'Chat message' });
    assert.equal(await box.isDisabled(), true);
    sessions[key] = storedSession(key, [stored('a1', 'assistant', 'Half and whole.')]);
    failing = false;
    await until(() => statusCalls() >= 2, 'the status asked again', 15_000);
    await until(() => box.isEnabled(), 'the answer ended');
    // The stored answer is read once the run is found ended: it comes after.
    await until(async () => JSON.stringify(await assistantTexts(page)) === JSON.stringify(['Half and whole.']), 'the stored answer');
    await closePage(page);
  });
});

browserSuite('conversations list and dashboard', {}, (h) => {
  const minutesAgo = (m) => new Date(Date.now() - m * 60_000).toISOString();
  async function boot(path, extra = {}) {
    h.server.setMethod('db.status', { state: 'ready', host: 'localhost', database: 'ostrel', server_version: '17.2' });
    h.server.setMethod('config.list', { items: [{ key: 'llm.openai.api_key', effective_value: '••••', state: 'set' }] });
    const page = await openPage(h.browser, { ...readyCommands(h.server.url, h.server.token), ...extra });
    await page.goto(h.ui.url + path);
    await waitForListeners(page, SHELL_EVENTS);
    return page;
  }

  test('the list loads 20 at a time, filters by title or key and shows ages', async () => {
    h.server.setDatabaseReady(true);
    const all = Array.from({ length: 45 }, (_, i) => ({
      session_key: `chat-${String(i).padStart(2, '0')}`,
      title: i === 1 ? '' : `Topic ${i}`,
      channel_id: i === 2 ? 'telegram:7' : 'web',
      updated_at: i === 0 ? new Date(Date.now() - 30_000).toISOString() : i === 1 ? minutesAgo(90) : minutesAgo(60 * 24 * 3),
      active_run_id: i === 3 ? 'r3' : undefined,
    }));
    h.server.setMethod('session.list', (p) => ({ sessions: all.slice(p.offset, p.offset + p.limit), total: all.length }));
    const page = await boot('/chat');
    const rows = page.getByTestId('session-row');
    await until(async () => (await rows.count()) === 20, '20 rows');
    assert.deepEqual(await page.getByTestId('session-age').evaluateAll((els) => els.slice(0, 4).map((e) => e.textContent)), ['now', '1h', '3d', 'Generating...']);
    assert.match(await rows.nth(1).innerText(), /New Conversation/);
    assert.match(await rows.nth(2).innerText(), /Telegram/);
    await screenshot(page, 'chat-list');

    const search = page.getByRole('textbox', { name: 'Search conversations' });
    await search.fill('chat-01');
    await until(async () => (await rows.count()) === 1, 'filtered by key');
    assert.match(await rows.first().innerText(), /New Conversation/);
    assert.equal(await page.getByRole('button', { name: 'Load more' }).count(), 0, 'no Load more while filtering');
    await search.fill('TOPIC 1');
    await until(async () => (await rows.count()) === 10, 'filtered by title, ignoring case');
    await search.fill('nothing like it');
    await page.getByText('No conversations matching "nothing like it"').waitFor();
    await search.fill('   ');
    await until(async () => (await rows.count()) === 20, 'spaces are no filter');

    // A conversation further down is updated (a message from another
    // channel) and moves to the top: it is shown there, and no row twice.
    all.unshift(...all.splice(23, 1));
    const mark = h.server.calls.length;
    for (const n of [40, 45]) {
      await page.getByRole('button', { name: 'Load more' }).click();
      await until(async () => (await rows.count()) === n, `${n} rows`);
    }
    assert.equal(await page.getByRole('button', { name: 'Load more' }).count(), 0);
    const keys = await rows.evaluateAll((els) => els.map((e) => e.dataset.key));
    assert.equal(new Set(keys).size, 45, 'no row twice');
    assert.equal(keys[0], 'chat-23');
    assert.deepEqual(h.server.calls.filter((c) => c.method === 'session.list')[0].params, { limit: 20, offset: 0 });
    assert.deepEqual(h.server.calls.slice(mark).filter((c) => c.method === 'session.list').map((c) => c.params), [
      { limit: 40, offset: 0 }, { limit: 60, offset: 0 },
    ]);
    await rows.nth(2).click();
    await until(async () => new URL(page.url()).pathname === '/chat/chat-01', 'opened the row');
    await closePage(page);
  });

  test('a search covers every stored conversation, not only the rows loaded', async () => {
    h.server.setDatabaseReady(true);
    const all = Array.from({ length: 130 }, (_, i) => ({ session_key: `chat-${String(i).padStart(3, '0')}`, title: `Topic ${i}`, channel_id: 'web', updated_at: minutesAgo(i) }));
    let refuse = false;
    h.server.setMethod('session.list', (p) =>
      refuse && p.limit === 100 ? { $error: { code: -32603, message: 'list sessions: connection lost' } } : { sessions: all.slice(p.offset, p.offset + p.limit), total: all.length });
    const lists = (since) => h.server.calls.slice(since).filter((c) => c.method === 'session.list').map((c) => c.params);
    const keys = (page) => page.getByTestId('session-row').evaluateAll((els) => els.map((e) => e.dataset.key));
    const want = (...n) => n.map((i) => `chat-${String(i).padStart(3, '0')}`);
    let page = await boot('/chat');
    const rows = page.getByTestId('session-row');
    await until(async () => (await rows.count()) === 20, '20 rows');
    const search = page.getByRole('textbox', { name: 'Search conversations' });
    let mark = h.server.calls.length;
    // Found beyond the first page and beyond what one answer holds.
    await search.fill('Topic 12');
    await until(async () => JSON.stringify(await keys(page)) === JSON.stringify(want(12, 120, 121, 122, 123, 124, 125, 126, 127, 128, 129)), 'the matches of all 130');
    assert.deepEqual(lists(mark), [{ limit: 100, offset: 0 }, { limit: 100, offset: 100 }]);
    // Read once: another search asks nothing more.
    await search.fill('topic 5');
    await until(async () => (await rows.count()) === 11, 'the matches of another search');
    await search.fill('nothing like it');
    await page.getByText('No conversations matching "nothing like it"').waitFor();
    assert.equal(lists(mark).length, 2);
    // Without a search, the pages as loaded.
    await search.fill('');
    await until(async () => (await rows.count()) === 20, 'the first page again');
    assert.equal(await page.getByRole('button', { name: 'Load more' }).count(), 1);
    await closePage(page);

    // Unreadable, the search keeps to the rows shown, and asks again only
    // when the search text changes.
    refuse = true;
    page = await boot('/chat');
    await until(async () => (await page.getByTestId('session-row').count()) === 20, '20 rows');
    mark = h.server.calls.length;
    await page.getByRole('textbox', { name: 'Search conversations' }).fill('Topic 12');
    await until(async () => JSON.stringify(await keys(page)) === JSON.stringify(want(12)), 'the match among the rows shown');
    await page.waitForTimeout(300);
    assert.deepEqual(lists(mark), [{ limit: 100, offset: 0 }]);
    refuse = false;
    await page.getByRole('textbox', { name: 'Search conversations' }).fill('Topic 129');
    await until(async () => JSON.stringify(await keys(page)) === JSON.stringify(want(129)), 'read at the next search');
    await closePage(page);
  });

  test('without a database the list shows Database Unavailable', async () => {
    h.server.setDatabaseReady(false);
    const page = await boot('/chat');
    await page.getByRole('heading', { name: 'Database Unavailable' }).waitFor();
    assert.equal(await page.getByTestId('session-row').count(), 0);
    h.server.setDatabaseReady(true);
    await closePage(page);
  });

  test('a long database address stays inside its dashboard card', async () => {
    h.server.setDatabaseReady(true);
    h.server.setMethod('db.status', { state: 'ready', host: '127.0.0.1', port: 22312, database: 'ostrel_ui_e5885097c1a8', server_version: '17.12' });
    const page = await openPage(h.browser, readyCommands(h.server.url, h.server.token), { viewport: { width: 1024, height: 682 } });
    await page.goto(h.ui.url + '/');
    await waitForListeners(page, SHELL_EVENTS);
    const card = page.getByTestId('card-Database');
    await until(async () => (await card.innerText()).includes('ostrel_ui_e5885097c1a8'), 'the address');
    const overflow = await card.evaluate((el) => [el, ...el.querySelectorAll('*')].filter((c) => c.scrollWidth > c.clientWidth + 1).map((c) => c.textContent));
    assert.deepEqual(overflow, [], 'nothing runs out of the card');
    await screenshot(page, 'dashboard-long-address');
    await closePage(page);
  });

  test('dashboard cards, counters with one failing, and the activity feed', async () => {
    h.server.setDatabaseReady(true);
    h.server.setMethod('db.status', { state: 'disconnected' });
    h.server.setMethod('session.list', { sessions: [], total: 7 });
    h.server.setMethod('channel.list', { accounts: [{ id: 'a' }, { id: 'b' }] });
    h.server.setMethod('memory.list', { $error: { code: -32603, message: 'memory store not configured' } });
    h.server.setMethod('scheduler.list', { tasks: [], total: 3 });
    h.server.setMethod('plugin.list', { plugins: [{ state: 'ready' }, { state: 'crashed' }, { state: 'ready' }] });
    const page = await openPage(h.browser, { ...readyCommands(h.server.url, h.server.token) });
    await page.goto(h.ui.url + '/');
    await waitForListeners(page, SHELL_EVENTS);
    const value = (label) => page.getByTestId(`counter-${label}`).locator('.value').innerText();
    await until(async () => (await value('Plugins')) === '2', 'counters');
    assert.deepEqual(
      await Promise.all(['Conversations', 'Channels', 'Memories', 'Automations', 'Plugins'].map(value)),
      ['7', '2', '0', '3', '2'],
    );
    const agent = page.getByTestId('card-Agent');
    await until(async () => (await agent.innerText()).includes('Status: Degraded'), 'agent degraded');
    assert.equal(await agent.getAttribute('data-status'), 'warning');
    assert.match(await page.getByTestId('card-Database').innerText(), /Status: Disconnected[\s\S]*localhost\/ostrel|Status: Disconnected/);
    assert.match(await page.getByTestId('card-Server').innerText(), /Connected[\s\S]*State: ready[\s\S]*ostrel-server/);

    await page.getByText('Live activity feed will appear here when the server is running.').waitFor();
    await h.server.waitForStreams(1);
    let chunk = '';
    for (let i = 1; i <= 25; i++) chunk += sse('run.failed', { error: `failure number ${i} ${'x'.repeat(80)}` });
    chunk += sse('memory.created', { memory: {} }) + sse('schedule.unknown', {});
    h.server.push(chunk, '/api/events');
    const items = page.getByTestId('activity').locator('li');
    await until(async () => (await items.count()) === 10, '10 shown');
    assert.equal(await items.first().locator('.desc').textContent(), 'Memory created: ');
    assert.equal((await items.nth(1).locator('.desc').textContent()).length, 'Run failed: '.length + 60);
    assert.match(await items.nth(1).innerText(), /failure number 25/);
    assert.equal(await value('Memories'), '1');
    await screenshot(page, 'dashboard');
    await closePage(page);
  });
});
