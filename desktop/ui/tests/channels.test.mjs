// The channels page in the real build against the fake server: the account
// cards and their actions, the Telegram and Slack wizards and what they send.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { closePage, screenshot, until } from './support/browser.mjs';
import { deferred, openRoute, paramsOf, waitToast } from './support/pages.mjs';
import { browserSuite } from './support/suite.mjs';

const account = (id, extra = {}) => ({
  id, channel_type: id.split(':')[0], display_name: `Name ${id}`, enabled: true, platform_id: '', platform_name: '',
  state: 'connected', stats: { messages_in: 3, messages_out: 4, errors_total: 0 }, ...extra,
});
const TOKEN = '123456789:ABCdefGHIjklMNOpqrSTUvwxYZ';
const SLACK_TOKEN = 'xoxb-1234567890-abcdefghij';

browserSuite('channels page', {}, (h) => {
  const open = (accounts = [], methods = {}) =>
    openRoute(h, '/channels', { methods: { 'channel.list': { accounts }, 'config.get': { item: { effective_value: '' } }, ...methods } });
  const card = (page, id) => page.locator(`[data-testid=channel-card][data-id="${id}"]`);
  const echoAdd = (p) => ({ account: account(p.account_id, { display_name: p.display_name ?? '' }) });

  async function openWizard(page, platform) {
    await page.getByRole('button', { name: 'Add Channel' }).first().click();
    if (platform === 'Slack') await screenshot(page, 'channels-add-channel');
    await page.getByTestId('add-channel-dialog').getByRole('button', { name: new RegExp(`^${platform}`) }).click();
    return page.getByTestId(platform === 'Telegram' ? 'telegram-wizard' : 'slack-wizard');
  }

  /** Runs the Telegram wizard to its end with the given display name. */
  async function addTelegram(page, name, { address = 'https://tunnel.example.com/', owner = '12345' } = {}) {
    const w = await openWizard(page, 'Telegram');
    await w.getByTestId('tg-address').fill(address);
    await w.getByRole('button', { name: 'Next' }).click();
    await w.getByTestId('tg-token').fill(TOKEN);
    await w.getByRole('button', { name: 'Verify Token' }).click();
    await w.getByTestId('tg-owner').waitFor();
    await w.getByRole('button', { name: 'Back' }).click();
    await w.getByTestId('tg-name').fill(name);
    await w.getByRole('button', { name: 'Next' }).click();
    await w.getByTestId('tg-owner').fill(owner);
    await w.getByRole('button', { name: 'Next' }).click();
    await w.getByRole('button', { name: 'Connect Bot' }).click();
    await w.getByText('Your bot is live').waitFor();
    await w.getByRole('button', { name: 'Done' }).click();
  }

  test('the Telegram wizard stores the address, checks the owner and adds the bot under its derived id', async () => {
    h.server.setMethod('config.set', { ok: true });
    h.server.setMethod('channel.telegram.probe', { user: { first_name: 'Ostrel', username: 'ostrel_bot' } });
    h.server.setMethod('channel.telegram.add', echoAdd);
    const page = await open();
    await page.getByText('No channels configured').waitFor();
    await screenshot(page, 'channels-empty');
    let mark = h.server.calls.length;

    const w = await openWizard(page, 'Telegram');
    await screenshot(page, 'channels-telegram-connect');
    const next = w.getByRole('button', { name: 'Next' });
    await w.getByTestId('tg-address').fill('http://tunnel.example.com');
    await w.getByTestId('https-alert').waitFor();
    assert.match(await w.getByTestId('https-alert').innerText(), /URL must start with https:\/\/ — Telegram requires HTTPS for webhooks\./);
    assert.equal(await next.isEnabled(), false);
    await w.getByTestId('tg-address').fill('  https://tunnel.example.com/  ');
    assert.equal(await w.getByTestId('https-alert').count(), 0);
    await next.click();
    await w.getByTestId('tg-token').waitFor();
    assert.deepEqual(paramsOf(h, 'config.set', mark), [{
      key: 'channel.telegram.webhook_base_url', value: 'https://tunnel.example.com/', reason: 'Set via Add Telegram Bot wizard', updated_by: 'desktop',
    }]);
    await screenshot(page, 'channels-telegram-token');

    assert.equal(await w.getByRole('button', { name: 'Verify Token' }).isEnabled(), false);
    await w.getByTestId('tg-token').fill(TOKEN);
    await w.getByRole('button', { name: 'Verify Token' }).click();
    await w.getByTestId('tg-owner').fill('1234');
    await w.getByText('Enter a valid numeric Telegram user ID (5+ digits)').waitFor();
    assert.equal(await w.getByRole('button', { name: 'Next' }).isEnabled(), false);
    await screenshot(page, 'channels-telegram-owner');
    await w.getByTestId('tg-owner').fill('12345');
    assert.equal(await w.getByText('Enter a valid numeric Telegram user ID (5+ digits)').count(), 0);
    await w.getByRole('button', { name: 'Next' }).click();
    assert.match(await w.getByTestId('tg-summary').innerText(), /Display Name\s+Ostrel/);
    assert.equal(await w.getByTestId('tg-webhook').innerText(), 'https://tunnel.example.com/webhook/telegram');
    await screenshot(page, 'channels-telegram-confirm');
    mark = h.server.calls.length;
    await w.getByRole('button', { name: 'Connect Bot' }).click();
    await w.getByText('Your bot is live').waitFor();
    await screenshot(page, 'channels-telegram-success');
    assert.deepEqual(paramsOf(h, 'channel.telegram.add', mark), [{ account_id: 'telegram:ostrel', bot_token: TOKEN, owner_chat_id: '12345', display_name: 'Ostrel' }]);
    await waitToast(page, 'Telegram bot added');
    await w.getByRole('button', { name: 'Done' }).click();
    await card(page, 'telegram:ostrel').waitFor();

    mark = h.server.calls.length;
    for (const name of ['My Bot', 'Ünïcödé', '!!!']) await addTelegram(page, name);
    assert.deepEqual(paramsOf(h, 'channel.telegram.add', mark).map((p) => [p.account_id, p.display_name]), [
      ['telegram:mybot', 'My Bot'], ['telegram:ncd', 'Ünïcödé'], ['telegram:bot', '!!!'],
    ]);
    assert.equal(await page.getByTestId('channel-card').count(), 4, 'added accounts are appended');
    await closePage(page);
  });

  test('the Telegram wizard ignores Escape while it saves, offers the stored address and keeps input on failure', async () => {
    const gate = deferred();
    h.server.setMethod('config.get', { item: { effective_value: 'https://stored.example.com' } });
    h.server.setMethod('config.set', gate.entry);
    const page = await openRoute(h, '/channels', { methods: { 'channel.list': { accounts: [] } } });
    const w = await openWizard(page, 'Telegram');
    await until(async () => (await w.getByTestId('tg-address').inputValue()) === 'https://stored.example.com', 'stored address');
    await w.getByRole('button', { name: 'Next' }).click();
    await w.getByRole('button', { name: 'Saving...' }).waitFor();
    await w.getByTestId('tg-address').press('Escape');
    await page.mouse.click(5, 5);
    assert.equal(await w.isVisible(), true, 'Escape and an outside click do nothing while saving');
    assert.equal(await w.getByRole('button', { name: 'Close dialog' }).count(), 0, 'no close button while saving');
    gate.release({ $error: { code: -32000, message: 'config store unavailable' } });
    await w.getByTestId('wizard-error').waitFor();
    assert.equal(await w.getByTestId('wizard-error').innerText(), 'config store unavailable');
    await w.getByTestId('tg-address').press('Escape');
    await until(async () => (await w.count()) === 0, 'closed');

    h.server.setMethod('config.get', { item: { effective_value: '' } });
    await openWizard(page, 'Telegram');
    assert.equal(await w.getByTestId('tg-address').inputValue(), '', 'closing reset the wizard');
    assert.equal(await w.locator('[data-step]').getAttribute('data-step'), 'connect');
    await closePage(page);
  });

  test('the Slack wizard gates the token, fetches channels once and sends allow lists only for allowlist', async () => {
    h.server.setMethod('channel.slack.probe', { team_id: 'T1', team_name: 'Acme Corp', bot_id: 'B1', bot_name: 'ostrel' });
    h.server.setMethod('channel.slack.channels', { channels: [
      { id: 'C1', name: 'general', is_private: false, num_members: 12 }, { id: 'C2', name: 'secret', is_private: true, num_members: 2 },
    ] });
    h.server.setMethod('channel.slack.add', echoAdd);
    const page = await open();
    let mark = h.server.calls.length;
    const w = await openWizard(page, 'Slack');
    const verify = w.getByRole('button', { name: 'Verify Token' });
    await w.getByTestId('slack-token').fill('xoxp-1234567890-abcdefghij');
    await w.getByTestId('xoxb-alert').waitFor();
    assert.equal(await verify.isEnabled(), false);
    await w.getByTestId('slack-token').fill('xoxb-short');
    assert.equal(await w.getByTestId('xoxb-alert').count(), 0);
    assert.equal(await verify.isEnabled(), false, 'a short xoxb- token');
    await w.getByTestId('slack-token').fill(SLACK_TOKEN);
    await screenshot(page, 'channels-slack-token');
    await verify.click();
    await w.getByTestId('slack-secret').waitFor();
    assert.equal(await w.getByTestId('slack-name').inputValue(), 'Acme Corp');
    await w.getByTestId('slack-secret').fill('short');
    assert.equal(await w.getByRole('button', { name: 'Next' }).isEnabled(), false);
    await w.getByTestId('slack-secret').fill('0123456789abcdef');
    await w.getByRole('button', { name: 'Next' }).click();

    // DM step: an allow list of only commas counts no user.
    await w.getByTestId('slack-users').fill(' , ,');
    assert.equal(await w.getByRole('button', { name: 'Next' }).isEnabled(), false);
    await w.getByTestId('slack-users').fill('U01, U02');
    await screenshot(page, 'channels-slack-dm');
    await w.getByRole('button', { name: 'Next' }).click();
    await w.getByRole('radio', { name: /Allowlist only/ }).click();
    await w.getByTestId('slack-channel').first().waitFor();
    assert.equal(await w.getByRole('button', { name: 'Next' }).isEnabled(), false, 'allowlist with no channel chosen');
    await w.getByTestId('slack-channel').first().click();
    await w.getByRole('radiogroup', { name: 'Default notification channel' }).getByRole('radio', { name: /general/ }).click();
    await screenshot(page, 'channels-slack-groups');
    await w.getByRole('button', { name: 'Back' }).click();
    await w.getByRole('button', { name: 'Next' }).click();
    await w.getByRole('button', { name: 'Next' }).click();
    assert.equal(paramsOf(h, 'channel.slack.channels', mark).length, 1, 'the list is fetched once');
    const summary = await w.getByTestId('slack-summary').innerText();
    assert.match(summary, /Allowlist — 2 users/);
    assert.match(summary, /Allowlist — 1 channel(?!s)/);
    assert.match(summary, /Default Ch\.\s+#general/);
    await screenshot(page, 'channels-slack-confirm');
    await w.getByRole('button', { name: 'Connect Workspace' }).click();
    await w.getByTestId('slack-webhook').waitFor();
    assert.match(await w.getByTestId('slack-webhook').innerText(), /\/webhook\/slack\/slack:acmecorp$/);
    await screenshot(page, 'channels-slack-events');
    await w.getByRole('button', { name: 'Next' }).click();
    await screenshot(page, 'channels-slack-apphome');
    await w.getByRole('button', { name: 'Next' }).click();
    await w.getByText('Your Slack workspace is ready').waitFor();
    await screenshot(page, 'channels-slack-done');
    assert.deepEqual(paramsOf(h, 'channel.slack.add', mark), [{
      account_id: 'slack:acmecorp', bot_token: SLACK_TOKEN, signing_secret: '0123456789abcdef', display_name: 'Acme Corp',
      dm_policy: 'allowlist', group_policy: 'allowlist', default_channel: 'C1', allowed_users: ['U01', 'U02'], allowed_channels: ['C1'],
    }]);
    await w.getByRole('button', { name: 'Done' }).click();

    // Open policies and no display name: no allow lists, the fallback id.
    mark = h.server.calls.length;
    await openWizard(page, 'Slack');
    await w.getByTestId('slack-token').fill(SLACK_TOKEN);
    await w.getByRole('button', { name: 'Verify Token' }).click();
    await w.getByTestId('slack-name').fill('');
    await w.getByTestId('slack-secret').fill('0123456789abcdef');
    await w.getByRole('button', { name: 'Next' }).click();
    await w.getByRole('radio', { name: /^Open/ }).click();
    await w.getByRole('button', { name: 'Next' }).click();
    await w.getByRole('radio', { name: /^Open/ }).click();
    await w.getByRole('button', { name: 'Next' }).click();
    await w.getByText('Security posture: permissive. Any workspace member can interact with the bot.').waitFor();
    await w.getByRole('button', { name: 'Connect Workspace' }).click();
    await w.getByTestId('slack-webhook').waitFor();
    assert.deepEqual(paramsOf(h, 'channel.slack.add', mark), [{
      account_id: 'slack:workspace', bot_token: SLACK_TOKEN, signing_secret: '0123456789abcdef', dm_policy: 'open', group_policy: 'open',
    }]);
    await closePage(page);
  });

  test('cards read status and stats; a channel.error event marks an enabled account', async () => {
    const page = await open([
      account('telegram:a', { platform_name: 'a_bot', stats: { messages_in: 1, messages_out: 2, errors_total: 3 }, last_error: 'webhook refused' }),
      account('slack:b', { state: 'stopped' }),
      account('telegram:c', { enabled: false }),
      account('telegram:d', { state: 'error', last_error: 'getMe failed: telegram: 502 Bad Gateway; retrying in 10s' }),
      account('telegram:e', { state: 'error', last_error: 'getMe failed: telegram: 401 Unauthorized' }),
    ]);
    await card(page, 'telegram:a').waitFor();
    const status = (id) => card(page, id).getByTestId('channel-status').innerText();
    assert.equal(await status('telegram:a'), 'Connected');
    assert.equal(await status('slack:b'), 'Idle');
    assert.equal(await status('telegram:c'), 'Disabled');
    assert.equal(await status('telegram:d'), 'Retrying', 'a failed start the server tries again');
    assert.match(await card(page, 'telegram:d').innerText(), /retrying in 10s/);
    assert.equal(await status('telegram:e'), 'Error', 'a failure it does not try again');
    const a = await card(page, 'telegram:a').innerText();
    assert.match(a, /Telegram · @a_bot/);
    assert.match(a, /In: 1\s+Out: 2\s+Errors: 3/);
    assert.match(a, /webhook refused/);
    assert.match(await card(page, 'slack:b').innerText(), /Slack/);
    await screenshot(page, 'channels-cards');

    await h.server.waitForStreams(1);
    h.server.event('channel.error', { account_id: 'telegram:a' });
    h.server.event('channel.error', { account_id: 'telegram:c' });
    h.server.event('channel.error', { account_id: 'telegram:d' });
    h.server.push('event: channel.error\ndata: {not json\n\n');
    await until(async () => (await status('telegram:a')) === 'Error', 'Error badge');
    assert.equal(await status('telegram:c'), 'Disabled', 'a disabled account stays Disabled');
    assert.equal(await status('telegram:d'), 'Retrying', 'the next failed try of an account being retried');
    h.server.event('channel.connected', { account_id: 'telegram:a' });
    await until(async () => (await status('telegram:a')) === 'Connected', 'Connected again');
    await closePage(page);
  });

  test('enable, disable, remove and test send send the account and toast the outcome', async () => {
    for (const m of ['channel.enable', 'channel.disable', 'channel.remove', 'channel.test_send']) h.server.setMethod(m, { ok: true });
    const page = await open([account('telegram:a', { platform_id: '777' }), account('telegram:b', { enabled: false })]);
    const mark = h.server.calls.length;
    await card(page, 'telegram:a').getByRole('button', { name: 'Disable' }).click();
    await waitToast(page, 'Channel disabled');
    assert.equal(await card(page, 'telegram:a').getByTestId('channel-status').innerText(), 'Disabled');
    await card(page, 'telegram:b').getByRole('button', { name: 'Enable' }).click();
    await waitToast(page, 'Channel enabled');
    h.server.setMethod('channel.enable', { $error: { code: -32000, message: 'account not found' } });
    await card(page, 'telegram:a').getByRole('button', { name: 'Enable' }).click();
    await waitToast(page, 'Failed to enable: account not found');
    assert.equal(await card(page, 'telegram:a').getByTestId('channel-status').innerText(), 'Disabled', 'a failure changes nothing');

    await card(page, 'telegram:b').getByRole('button', { name: 'Test' }).click();
    const d = page.getByTestId('test-send-dialog');
    assert.equal(await d.getByTestId('test-recipient').inputValue(), '');
    await d.getByTestId('test-recipient').fill('  42  ');
    assert.equal(await d.getByTestId('test-message').inputValue(), 'Hello from Ostrel I/O!');
    await screenshot(page, 'channels-test-send');
    h.server.setMethod('channel.test_send', { $error: { code: -32000, message: 'channel not found or not running' } });
    await d.getByRole('button', { name: 'Send' }).click();
    await waitToast(page, 'Failed to send: channel not found or not running');
    assert.equal(await d.isVisible(), true, 'the dialog stays open on failure');
    h.server.setMethod('channel.test_send', { ok: true });
    await d.getByRole('button', { name: 'Send' }).click();
    await waitToast(page, 'Test message sent');
    await until(async () => (await d.count()) === 0, 'closed on success');

    await card(page, 'telegram:b').getByRole('button', { name: 'Remove' }).click();
    const r = page.getByTestId('remove-dialog');
    assert.match(await r.innerText(), /This will permanently remove Name telegram:b and disconnect it from your AI\. This cannot be undone\./);
    await screenshot(page, 'channels-remove');
    await r.getByRole('button', { name: 'Remove' }).click();
    await waitToast(page, 'Channel removed');
    assert.equal(await card(page, 'telegram:b').count(), 0);

    const sent = h.server.calls.slice(mark).filter((c) => c.method.startsWith('channel.') && c.method !== 'channel.list');
    assert.deepEqual(sent.map((c) => [c.method, c.params]), [
      ['channel.disable', { id: 'telegram:a' }], ['channel.enable', { id: 'telegram:b' }], ['channel.enable', { id: 'telegram:a' }],
      ['channel.test_send', { id: 'telegram:b', recipient: '42', text: 'Hello from Ostrel I/O!' }],
      ['channel.test_send', { id: 'telegram:b', recipient: '42', text: 'Hello from Ostrel I/O!' }],
      ['channel.remove', { id: 'telegram:b' }],
    ]);
    await closePage(page);
  });

  test('a failed list offers Retry', async () => {
    const page = await open([], { 'channel.list': { $error: { code: -32000, message: 'list failed' } } });
    await page.getByTestId('load-error').waitFor();
    h.server.setMethod('channel.list', { accounts: [account('slack:x')] });
    await page.getByRole('button', { name: 'Retry' }).click();
    await card(page, 'slack:x').waitFor();
    await closePage(page);
  });
});
