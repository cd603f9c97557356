// Approval cards of a conversation opened after its requests were raised,
// or while it opened, with a fake server: they come from escalation.list, show the whole call
// however long, say when the owner's notice was not delivered, and read
// expired when a decision comes too late.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { readyCommands, waitForListeners } from './support/bridge.mjs';
import { closePage, openPage, screenshot, until } from './support/browser.mjs';
import { browserSuite } from './support/suite.mjs';

const PATH = '/home/owner/projects/notes/2026/minutes.txt';

browserSuite('approval cards', {}, (h) => {
  const request = (key, extra) => ({
    id: 'e1',
    run_id: 'r-paused',
    session_id: key,
    tool_name: 'write_file',
    tool_call_id: 'c1',
    args_summary: JSON.stringify({ content: 'x'.repeat(1024), path: PATH }),
    risk_level: 'high',
    reason: 'writes a file',
    confidence: 0.8,
    status: 'pending',
    channel_name: 'telegram:main',
    recipient_id: '501',
    created_at: new Date().toISOString(),
    expires_at: new Date(Date.now() + 240_000).toISOString(),
    ...extra,
  });

  async function open(key) {
    h.server.setMethod('db.status', { state: 'ready', host: 'localhost', database: 'ostrel', server_version: '17.2' });
    h.server.setMethod('config.list', { items: [{ key: 'llm.openai.api_key', effective_value: '••••', state: 'set' }] });
    h.server.setMethod('session.get', (p) => ({
      metadata: { session_key: p.session_key, status: 'idle', message_count: 0, branch_count: 0 },
      tree: { session_key: p.session_key, node_count: 0, branch_count: 0, max_depth: 0, leaves: [] },
      messages: [],
      active_id: '',
    }));
    const page = await openPage(h.browser, readyCommands(h.server.url, h.server.token));
    await page.goto(`${h.ui.url}/chat/${key}`);
    await waitForListeners(page, ['desktop:state-changed', 'tray:navigate']);
    return page;
  }

  test("a request raised before the page opened is shown, whole, with its notice's failure", async () => {
    const key = 'chat-approvals-1';
    h.server.setMethod('escalation.list', (p) => ({
      escalations: p.session_id === key ? [request(key, { notify_error: 'Internal Server Error' })] : [],
    }));
    const page = await open(key);
    const card = page.getByTestId('escalation');
    await card.waitFor();
    assert.deepEqual(h.server.calls.filter((c) => c.method === 'escalation.list').at(-1).params, { session_id: key });
    assert.equal(await card.getAttribute('data-status'), 'pending');
    const text = await card.innerText();
    assert.ok(text.includes(PATH), text);
    assert.ok(text.includes('x'.repeat(1024)), 'the content whole');
    assert.equal(
      await card.getByTestId('escalation-undelivered').innerText(),
      'The notice to the owner was not delivered (Internal Server Error). Approve or deny here.',
    );
    // The call wraps inside the card instead of running off its side.
    const [cardBox, codeBox] = [await card.boundingBox(), await card.locator('code').boundingBox()];
    assert.ok(codeBox.x + codeBox.width <= cardBox.x + cardBox.width + 1, JSON.stringify({ cardBox, codeBox }));
    await screenshot(page, 'approvals-undelivered');
    await closePage(page);
  });

  test('a request raised while the conversation opens, before its stream listens, is shown', async () => {
    const key = 'chat-approvals-3';
    const raised = [];
    h.server.setMethod('escalation.list', (p) => ({ escalations: p.session_id === key ? [...raised] : [] }));
    // The stream connects late; the request comes while it connects, so its
    // event reaches no one.
    const release = h.server.holdStreams();
    let page;
    try {
      page = await open(key);
      await until(() => h.server.heldStreamRequests() > 0, 'the stream asked for');
      await page.waitForTimeout(300);
      raised.push(request(key));
    } finally {
      release();
    }
    const card = page.getByTestId('escalation');
    await card.waitFor();
    assert.equal(await card.getAttribute('data-status'), 'pending');
    await closePage(page);
  });

  test('a decision after the request expired is refused and the card reads expired', async () => {
    const key = 'chat-approvals-2';
    h.server.setMethod('escalation.list', (p) => ({ escalations: p.session_id === key ? [request(key)] : [] }));
    h.server.setMethod('escalation.resolve', { $error: { code: -32000, message: 'escalation expired' } });
    const page = await open(key);
    const card = page.getByTestId('escalation');
    await card.waitFor();
    assert.equal(await card.getByTestId('escalation-undelivered').count(), 0, 'a delivered notice says nothing');
    await card.getByRole('button', { name: 'Approve' }).click();
    await until(async () => (await card.getAttribute('data-status')) === 'expired', 'the card reads expired');
    assert.equal(await card.getByTestId('escalation-outcome').innerText(), 'Expired (treated as denied)');
    assert.equal(await card.getByTestId('escalation-error').count(), 0);
    assert.deepEqual(page.consoleErrors, []);
    await closePage(page);
  });
});
