// The schedule, settings and conversation list pages against the real server
// on a fresh test database: what they save is what the server keeps, and what
// the list finds is what it holds.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { browserSkipReason, closePage, launch, screenshot, until } from './support/browser.mjs';
import { choose, openOnServer, setTime, waitToast } from './support/pages.mjs';
import { queryTestDatabase, realServerSkipReason, startRealServer } from './support/real_server.mjs';
import { startUiServer } from './support/ui_server.mjs';

const skip = browserSkipReason() ?? realServerSkipReason();

describe('pages against the real server', { skip: skip ?? false }, () => {
  const h = {};
  before(async () => {
    h.browser = await launch();
    h.ui = await startUiServer();
    h.server = await startRealServer({ rules: () => [{ when: {}, reply: { text: 'ok' } }] });
  });
  after(async () => {
    await h.browser?.close();
    await h.ui?.close();
    await h.server?.close();
  });

  const open = (path, extra) => openOnServer(h, path, extra);
  const card = (page) => page.getByTestId('task-card').filter({ hasText: /Weekly report|Renamed report/ });

  test('a weekly automation is created, renamed, paused and cancelled for good', { timeout: 180_000 }, async () => {
    const page = await open('/schedule');
    await page.getByRole('button', { name: 'New Automation' }).first().click();
    const d = page.getByTestId('task-dialog');
    await d.getByTestId('task-name').fill('Weekly report');
    await d.getByTestId('task-prompt').fill('Write the weekly report');
    await choose(d, 'Schedule', 'Weekly');
    await choose(d, 'Day', 'Friday');
    await setTime(d, 'task-time', '07:05');
    await d.getByTestId('task-save').click();
    await waitToast(page, 'Automation created');
    const c = card(page);
    assert.match(await c.getByTestId('task-schedule').innerText(), /^Every Friday at 7:05 AM/);
    await c.getByTestId('task-next').waitFor();
    await screenshot(page, 'real-schedule-created');

    await c.getByRole('button', { name: 'Edit' }).click();
    await d.getByTestId('task-name').fill('Renamed report');
    await d.getByTestId('task-save').click();
    await waitToast(page, 'Automation updated');
    await page.reload();
    await until(async () => (await card(page).locator('h3').innerText()) === 'Renamed report', 'the name after a reload', 30_000);
    assert.match(await card(page).getByTestId('task-schedule').innerText(), /^Every Friday at 7:05 AM/);

    await card(page).getByRole('button', { name: 'Pause' }).click();
    await waitToast(page, 'Automation paused');
    await page.reload();
    await until(async () => (await card(page).getByTestId('task-status').innerText()) === 'paused', 'paused after a reload', 30_000);

    await card(page).getByRole('button', { name: 'Cancel' }).click();
    await page.getByTestId('cancel-dialog').getByRole('button', { name: 'Cancel Automation' }).click();
    await waitToast(page, 'Automation cancelled');
    await page.reload();
    await until(async () => (await card(page).getByTestId('task-status').innerText()) === 'cancelled', 'cancelled after a reload', 30_000);
    await screenshot(page, 'real-schedule-cancelled');
    await closePage(page);
  });

  test('quiet hours saved on the page are enabled, keep the critical bypass, and switch off', { timeout: 120_000 }, async (t) => {
    const probe = await h.server.rawRpc('delivery.preferences.get');
    assert.equal(probe.error, undefined, `delivery preferences: ${JSON.stringify(probe.error)}`);
    await h.server.rpc('delivery.preferences.set', { quiet_hours: { enabled: false, start: '', end: '', critical_bypass: true } });
    const page = await open('/settings?category=notifications');
    await page.getByRole('heading', { name: 'Quiet Hours' }).waitFor();
    await setTime(page, 'quiet-from', '22:00');
    await setTime(page, 'quiet-to', '07:00');
    await page.getByRole('button', { name: 'Save quiet hours' }).click();
    await waitToast(page, 'Quiet hours saved');
    const stored = (await h.server.rpc('delivery.preferences.get')).preferences.quiet_hours;
    assert.equal(stored.enabled, true);
    assert.equal(stored.critical_bypass, true);
    assert.equal(stored.start, '22:00');
    assert.equal(stored.end, '07:00');
    // Switched off, they stay off with their times, the page opened again too.
    await page.getByTestId('quiet-enabled').click();
    await until(async () => (await h.server.rpc('delivery.preferences.get')).preferences.quiet_hours.enabled === false, 'stored off');
    assert.equal((await h.server.rpc('delivery.preferences.get')).preferences.quiet_hours.start, '22:00');
    await page.reload();
    await until(async () => (await page.getByTestId('quiet-enabled').getAttribute('aria-checked')) === 'false', 'shown off');
    await closePage(page);
  });

  test('a conversation search finds one the server holds beyond the page loaded', { timeout: 180_000 }, async () => {
    // More conversations than the list's first page, each with its answer.
    const keys = Array.from({ length: 22 }, (_, i) => `chat-search-${String(i).padStart(2, '0')}`);
    // One at a time: the server's run queue takes only so many at once.
    for (const key of keys) {
      const { runId } = await h.server.rpc('chat.send', { body: 'hello', session_key: key, channel: 'web' });
      await until(async () => (await h.server.rpc('run.status', { runId })).status === 'completed', `run ${runId}`, 60_000);
    }
    // The one of them the server lists after the first page.
    const listed = (await h.server.rpc('session.list', { limit: 100, offset: 0 })).sessions.map((x) => x.session_key);
    const target = listed.slice(20).find((k) => keys.includes(k));
    assert.ok(target, `one of ours beyond the first page: ${JSON.stringify(listed)}`);

    const page = await open('/chat');
    const rows = page.getByTestId('session-row');
    await until(async () => (await rows.count()) === 20, 'the first page');
    assert.equal(await page.locator(`[data-testid=session-row][data-key="${target}"]`).count(), 0);
    await page.getByRole('textbox', { name: 'Search conversations' }).fill(target);
    await until(async () => JSON.stringify(await rows.evaluateAll((els) => els.map((e) => e.dataset.key))) === JSON.stringify([target]), 'the conversation found', 20_000);
    await closePage(page);
  });

  // Last: it empties the database.
  test('a reset confirmed with the shown code disconnects and leaves no tables', { timeout: 180_000 }, async () => {
    const tables = () => Number(queryTestDatabase(h.server.database, "SELECT count(*) FROM information_schema.tables WHERE table_schema = 'public'"));
    assert.ok(tables() > 0, 'the migrated database has tables');
    const page = await open('/settings?category=data', {
      read_pg_state: { mode: 'external' }, load_saved_db_credentials: null, system_reset_cleanup: null,
    });
    await page.getByRole('button', { name: 'Reset Everything' }).click();
    const dialog = page.getByTestId('reset-dialog');
    await dialog.getByRole('button', { name: 'Continue' }).click();
    await dialog.getByTestId('reset-code').waitFor();
    const code = (await dialog.getByTestId('reset-code').innerText()).replace(/\s+/g, '');
    await dialog.getByTestId('reset-input').pressSequentially(code.toLowerCase());
    await dialog.getByRole('button', { name: 'Reset Everything' }).click();
    await dialog.getByText('Your system has been reset. The app will reload to start fresh.').waitFor({ timeout: 60_000 });
    const status = await h.server.rpc('db.status');
    assert.notEqual(status.state, 'ready', JSON.stringify(status));
    assert.equal(tables(), 0);
    await closePage(page);
  });
});
