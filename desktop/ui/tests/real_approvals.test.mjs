// Approval requests in the UI against the real server, whose coding agent
// asks before it runs a command: the request's card is shown again when the
// user leaves the conversation and comes back, and after a reload; a decision
// made after the request's time is refused, and the card says it expired.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { readyCommands, waitForListeners } from './support/bridge.mjs';
import { browserSkipReason, closePage, launch, openPage, screenshot, until } from './support/browser.mjs';
import { queryTestDatabase, realServerSkipReason, startRealServer } from './support/real_server.mjs';
import { startUiServer } from './support/ui_server.mjs';

const skip = browserSkipReason() ?? realServerSkipReason();

describe('approvals against the real server', { skip: skip ?? false }, () => {
  const h = {};
  before(async () => {
    h.browser = await launch();
    h.ui = await startUiServer();
    h.server = await startRealServer({
      rules: () => [
        { when: { user_contains: 'Clean the scratch folder' }, reply: { tool_calls: [{ id: 'call_exec_1', name: 'exec', arguments: JSON.stringify({ command: 'rm -rf scratch' }) }] } },
        { when: { tool_result: true }, reply: { text: 'Finished.' } },
        { when: {}, reply: { text: 'ok' } },
      ],
    });
  });
  after(async () => {
    await h.browser?.close();
    await h.ui?.close();
    await h.server?.close();
  });

  async function send(page, text) {
    const box = page.getByRole('textbox', { name: 'Chat message' });
    await until(() => box.isEnabled(), 'composer enabled');
    await box.fill(text);
    await box.press('Enter');
  }
  async function newChat(page) {
    const before = page.url();
    await page.getByRole('button', { name: 'New Chat' }).click();
    await until(async () => page.url() !== before && /\/chat\/chat-[0-9a-f-]{36}$/.test(page.url()), 'a new conversation');
    return decodeURIComponent(page.url().split('/chat/')[1]);
  }
  const card = (page) => page.getByTestId('escalation');
  const cardShown = (page, what) => until(async () => (await card(page).count()) === 1, what, 60_000);

  test('a pending approval survives leaving the conversation and a reload', { timeout: 300_000 }, async (t) => {
    t.after(() => {
      if (process.env.OSTREL_UI_REAL_SERVER_LOG === '1') console.log(h.server.output());
    });
    const page = await openPage(h.browser, readyCommands(h.server.url, h.server.token));
    await page.goto(h.ui.url + '/chat');
    await waitForListeners(page, ['desktop:state-changed']);
    const key = await newChat(page);
    await send(page, 'Clean the scratch folder');
    await cardShown(page, 'the approval card');
    const listed = await h.server.rpc('escalation.list', { session_id: key });
    assert.equal(listed.escalations.length, 1, JSON.stringify(listed));
    assert.equal(await card(page).getAttribute('data-status'), 'pending');
    assert.match(await card(page).innerText(), /rm -rf scratch/);
    await screenshot(page, 'real-approvals-1-asked');

    // Another conversation (through the list), then back through the
    // history: the page loads the first conversation again and asks the
    // server for its requests.
    await page.locator('a[href="/chat"]').first().click();
    await until(async () => new URL(page.url()).pathname === '/chat', 'the list of conversations');
    const other = await newChat(page);
    assert.notEqual(other, key);
    assert.equal(await card(page).count(), 0);
    await page.goBack();
    await page.goBack();
    await until(async () => decodeURIComponent(page.url()).endsWith(key), 'back in the conversation');
    await cardShown(page, 'the card after coming back');
    assert.equal(await card(page).getAttribute('data-status'), 'pending');
    assert.match(await card(page).innerText(), /rm -rf scratch/);

    await page.reload();
    await cardShown(page, 'the card after a reload');
    await screenshot(page, 'real-approvals-2-reloaded');

    // Its time ran out 2 s ago (the expirer has not marked it yet): Approve
    // is refused and the card shows it expired.
    queryTestDatabase(h.server.database, `UPDATE escalations SET expires_at = now() - INTERVAL '2 seconds' WHERE session_id = '${key}'`);
    await card(page).getByRole('button', { name: 'Approve' }).click();
    await until(async () => (await card(page).getAttribute('data-status')) === 'expired', 'the card reads expired');
    assert.equal(await card(page).getByTestId('escalation-outcome').innerText(), 'Expired (treated as denied)');
    assert.equal(await card(page).getByTestId('escalation-error').count(), 0);
    const stored = await h.server.rpc('escalation.list', { session_id: key, status: 'all' });
    assert.equal(stored.escalations[0].status, 'expired');
    await screenshot(page, 'real-approvals-3-expired');

    assert.deepEqual(page.consoleErrors.filter((e) => !/Failed to load resource/.test(e)), []);
    await closePage(page);
  });
});
