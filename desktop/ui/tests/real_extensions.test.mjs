// The channels, memory and plugins pages against the real server on a fresh
// test database: a Telegram bot added through the wizard (against a loopback
// Bot API), its test message and its switch kept; memories listed, searched,
// edited and deleted for good; a workspace plugin approved, started and its
// tool switched off for good.
import assert from 'node:assert/strict';
import { copyFileSync, mkdirSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';
import { browserSkipReason, closePage, launch, screenshot, until } from './support/browser.mjs';
import { openOnServer, waitToast } from './support/pages.mjs';
import { queryTestDatabase, realServerSkipReason, startRealServer } from './support/real_server.mjs';
import { startUiServer } from './support/ui_server.mjs';

const skip = browserSkipReason() ?? realServerSkipReason();
const ECHO_PLUGIN = join(dirname(fileURLToPath(import.meta.url)), '..', '..', '..', 'testing', 'plugins', 'echo.py');
const TOKEN = '123456789:ABCdefGHIjklMNOpqrSTUvwxYZ';

/**
 * A loopback Telegram Bot API: POST /bot<token>/<method> with a JSON body,
 * answered {"ok": true, "result": ...} as the Bot API documents it, for the
 * methods a bot's setup and a message need. Records each call.
 */
async function startFakeBotApi() {
  const calls = [];
  let nextMessage = 1;
  const results = {
    getMe: () => ({ id: 4242, is_bot: true, first_name: 'Ostrel', username: 'ostrel_bot' }),
    setWebhook: () => true,
    deleteWebhook: () => true,
    getWebhookInfo: () => ({ url: '', has_custom_certificate: false, pending_update_count: 0 }),
    setMyCommands: () => true,
    sendMessage: (p) => ({ message_id: nextMessage++, date: Math.floor(Date.now() / 1000), chat: { id: Number(p.chat_id), type: 'private' }, text: p.text }),
  };
  const server = createServer((req, res) => {
    let body = '';
    req.on('data', (d) => (body += d));
    req.on('end', () => {
      const m = /^\/bot([^/]+)\/([A-Za-z]+)$/.exec(new URL(req.url, 'http://x').pathname);
      let params = {};
      try {
        params = body ? JSON.parse(body) : {};
      } catch {
        // a form body: recorded as empty
      }
      res.setHeader('Content-Type', 'application/json');
      if (!m || m[1] !== TOKEN) {
        res.statusCode = 401;
        return res.end(JSON.stringify({ ok: false, error_code: 401, description: 'Unauthorized' }));
      }
      calls.push({ method: m[2], params });
      const result = results[m[2]];
      if (!result) {
        res.statusCode = 404;
        return res.end(JSON.stringify({ ok: false, error_code: 404, description: 'Not Found: method not found' }));
      }
      res.end(JSON.stringify({ ok: true, result: result(params) }));
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { url: `http://127.0.0.1:${server.address().port}`, calls, close: () => new Promise((r) => server.close(() => r())) };
}

describe('channels, memory and plugins against the real server', { skip: skip ?? false }, () => {
  const h = {};
  before(async () => {
    h.browser = await launch();
    h.ui = await startUiServer();
    h.bot = await startFakeBotApi();
    h.server = await startRealServer({
      rules: () => [{ when: {}, reply: { text: 'ok' } }],
      env: { OSTREL_IO_TELEGRAM_API_URL: h.bot.url },
      prepare: (workspace) => {
        const dir = join(workspace, '.plugins', 'echo');
        mkdirSync(dir, { recursive: true });
        copyFileSync(ECHO_PLUGIN, join(dir, 'echo.py'));
        writeFileSync(join(dir, 'plugin.json'), JSON.stringify({
          name: 'echo', version: '1.0.0', description: 'Tells where it runs', interpreter: 'python3', main: 'echo.py',
          capabilities: { tools: [{ name: 'where', description: 'cwd and argv' }] },
        }));
      },
    });
  });
  after(async () => {
    await h.browser?.close();
    await h.ui?.close();
    await h.server?.close();
    await h.bot?.close();
  });

  const open = (path, extra) => openOnServer(h, path, extra);

  test('a Telegram bot added through the wizard sends a test message and stays disabled across a reload', { timeout: 180_000 }, async () => {
    const page = await open('/channels');
    await page.getByText('No channels configured').waitFor();
    await page.getByRole('button', { name: 'Add Channel' }).first().click();
    await page.getByTestId('add-channel-dialog').getByRole('button', { name: /^Telegram/ }).click();
    const w = page.getByTestId('telegram-wizard');
    await w.getByTestId('tg-address').fill('https://tunnel.example.com/');
    await w.getByRole('button', { name: 'Next' }).click();
    await w.getByTestId('tg-token').fill(TOKEN);
    await w.getByRole('button', { name: 'Verify Token' }).click();
    await w.getByTestId('tg-owner').waitFor();
    await w.getByTestId('tg-owner').fill('12345');
    await w.getByRole('button', { name: 'Next' }).click();
    await w.getByRole('button', { name: 'Connect Bot' }).click();
    await w.getByText('Your bot is live').waitFor({ timeout: 30_000 });
    await w.getByRole('button', { name: 'Done' }).click();
    const card = page.locator('[data-testid=channel-card][data-id="telegram:ostrel"]');
    await card.waitFor();
    assert.match(await card.innerText(), /Telegram · @ostrel_bot/);
    const stored = await h.server.rpc('config.get', { key: 'channel.telegram.webhook_base_url' });
    assert.equal(stored.item.effective_value, 'https://tunnel.example.com/');
    await screenshot(page, 'real-channels-added');

    // The test message goes out through the running bot.
    await until(async () => (await h.server.rpc('channel.list')).accounts.some((a) => a.id === 'telegram:ostrel' && a.state === 'connected'),
      'the bot connected', 60_000);
    await card.getByRole('button', { name: 'Test' }).click();
    const d = page.getByTestId('test-send-dialog');
    await d.getByTestId('test-recipient').fill('12345');
    await d.getByRole('button', { name: 'Send' }).click();
    await waitToast(page, 'Test message sent');
    const sent = h.bot.calls.filter((c) => c.method === 'sendMessage');
    assert.equal(sent.length, 1);
    assert.equal(String(sent[0].params.chat_id), '12345');
    assert.equal(sent[0].params.text, 'Hello from Ostrel I/O!');

    await card.getByRole('button', { name: 'Disable' }).click();
    await waitToast(page, 'Channel disabled');
    await page.reload();
    await until(async () => (await card.count()) === 1 && (await card.getByTestId('channel-status').innerText()) === 'Disabled', 'disabled after a reload', 30_000);
    await closePage(page);
  });

  test('memories page by 20 from the start, search hits show once, and an edit and a delete are kept', { timeout: 180_000 }, async () => {
    // Memories as the server keeps them: 25 about coffee, 5 about tea, a
    // second apart so their order is known.
    queryTestDatabase(h.server.database, `INSERT INTO memories (content, type, source_origin, confidence, created_at, updated_at)
      SELECT CASE WHEN i <= 25 THEN 'likes coffee number ' || i ELSE 'drinks tea number ' || i END, 'preference', 'user', 0.9,
             NOW() - i * INTERVAL '1 second', NOW() - i * INTERVAL '1 second' FROM generate_series(1, 30) i`);
    const page = await open('/memory');
    const cards = page.getByTestId('memory-card');
    const ids = () => cards.evaluateAll((els) => els.map((e) => e.dataset.id));
    const scroll = () => page.getByTestId('content').evaluate((el) => el.scrollTo(0, el.scrollHeight));
    await until(async () => (await cards.count()) === 20, '20 memories', 30_000);
    await scroll();
    await until(async () => (await cards.count()) === 30, 'all 30 memories', 30_000);
    assert.equal(new Set(await ids()).size, 30);

    // Ranked hits: the server takes no offset, so more are asked for as a larger page.
    await page.getByTestId('memory-search').fill('coffee');
    await until(async () => (await cards.count()) === 20 && (await cards.allInnerTexts()).every((t) => /coffee/.test(t)), '20 coffee hits', 30_000);
    for (let i = 0; i < 3; i++) {
      await scroll();
      await page.waitForTimeout(300);
    }
    await until(async () => (await cards.count()) === 25, 'all 25 coffee hits', 30_000);
    assert.equal(new Set(await ids()).size, 25, 'each hit once');
    await screenshot(page, 'real-memory-search');

    const [first] = await ids();
    await page.locator(`[data-testid=memory-card][data-id="${first}"]`).click();
    const dialog = page.getByTestId('memory-dialog');
    await dialog.getByTestId('memory-edit-content').fill('likes espresso');
    await dialog.getByTestId('memory-save').click();
    await waitToast(page, 'Memory updated');
    assert.equal((await h.server.rpc('memory.get', { id: first })).memory.content, 'likes espresso');

    const second = (await ids()).find((id) => id !== first);
    await page.locator(`[data-testid=memory-card][data-id="${second}"]`).click();
    await dialog.getByRole('button', { name: 'Delete memory' }).click();
    await dialog.getByRole('button', { name: 'Confirm Delete' }).click();
    await waitToast(page, 'Memory deleted');
    assert.equal(queryTestDatabase(h.server.database, `SELECT count(*) FROM memories WHERE id = '${second}'`), '0');
    await page.reload();
    await until(async () => (await cards.count()) === 20, 'the first page after a reload', 30_000);
    assert.equal(await page.getByTestId('memory-count').innerText(), '29 memories');
    await closePage(page);
  });

  test('a workspace plugin is approved, started, and its tool stays off across a reload', { timeout: 180_000 }, async () => {
    const page = await open('/plugins');
    const card = page.locator('[data-testid=plugin-card][data-name="echo"]');
    await card.waitFor({ timeout: 30_000 });
    await card.getByRole('button', { name: 'Approve' }).click();
    await waitToast(page, 'Plugin "echo" approved');
    await card.getByRole('button', { name: 'Start' }).click();
    await waitToast(page, 'Plugin "echo" started');
    await until(async () => (await h.server.rpc('plugin.info', { name: 'echo' })).plugin.state === 'ready', 'the plugin ready', 30_000);

    await card.locator('h3').click();
    await page.waitForURL(/\/plugins\/echo$/);
    const toolsTab = () => page.getByRole('tab', { name: /^Tools/ }).click();
    await until(async () => (await page.getByRole('tab', { name: 'Tools (1)' }).count()) === 1, 'the tool counted', 30_000);
    await toolsTab();
    const tool = page.getByRole('switch', { name: /where/ });
    await until(async () => (await tool.count()) === 1, 'the plugin tool listed', 30_000);
    assert.equal(await tool.getAttribute('aria-checked'), 'true');
    await tool.click();
    // Listed as "echo/where", switched under its own name.
    await waitToast(page, 'Tool "where" disabled');
    await page.reload();
    await until(async () => (await page.getByRole('tab', { name: 'Tools (1)' }).count()) === 1, 'the tool after a reload', 30_000);
    await toolsTab();
    await until(async () => (await tool.count()) === 1 && (await tool.getAttribute('aria-checked')) === 'false', 'off after a reload', 30_000);
    await screenshot(page, 'real-plugin-tool-off');
    await closePage(page);
  });
});
