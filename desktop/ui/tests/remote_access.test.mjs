// The remote access page in the real build with a fake bridge: its cards per
// relay state, the uptime timer, connecting and the tunnels disclosure.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { calls, emit, setCommand, waitForListeners } from './support/bridge.mjs';
import { closePage, screenshot, until } from './support/browser.mjs';
import { openRoute } from './support/pages.mjs';
import { browserSuite } from './support/suite.mjs';

const SIGNED_IN = { status: 'authenticated', user: { id: 'u1', email: 'ada@example.com', relay_subdomain: 'ada' } };
const CLIPBOARD = `window.__clipboard = []; Object.defineProperty(navigator, 'clipboard', { value: { writeText: (t) => { window.__clipboard.push(t); return Promise.resolve(); } } });`;

browserSuite('remote access page', {}, (h) => {
  async function open({ extra = {}, clock = false } = {}) {
    const page = await openRoute(h, '/remote-access', {
      clock,
      init: CLIPBOARD,
      extra: {
        get_relay_mode: 'managed',
        get_auth_state: SIGNED_IN,
        get_relay_uptime: { connected_since: 'x', total_connected_secs: 59, total_disconnected_secs: 0, connection_count: 1 },
        disconnect_relay: null,
        retry_relay: null,
        ...extra,
      },
    });
    await waitForListeners(page, ['relay:state-changed', 'relay:public-url']);
    return page;
  }
  const relayState = (page, state) => emit(page, 'relay:state-changed', { state, timestamp: 't' });
  const cardText = (page) => page.getByTestId('relay-card').innerText();

  test('the managed card follows the relay state', async () => {
    const page = await open();
    await page.getByTestId('local-url').waitFor();
    assert.equal(await page.getByTestId('local-url').innerText(), `http://localhost:${new URL(h.server.url).port}`);

    await relayState(page, { state: 'reconnecting', attempt: 2, last_error: 'socket closed' });
    await until(async () => (await cardText(page)).includes('Reconnecting (attempt 2)...'), 'reconnecting');
    assert.match(await cardText(page), /socket closed/);
    await screenshot(page, 'remote-reconnecting');
    await page.getByTestId('relay-card').getByRole('button', { name: 'Cancel' }).click();
    await until(async () => (await calls(page, 'disconnect_relay')).length === 1, 'disconnect_relay');

    const errors = [
      { state: { state: 'error', code: 'RECONNECT_EXHAUSTED', message: 'gave up', can_retry: true },
        buttons: ['Retry', 'Disconnect'], message: 'gave up', guidance: 'Check your internet connection and try again.' },
      { state: { state: 'error', code: 'VERSION_MISMATCH', can_retry: false },
        buttons: ['Dismiss'], message: 'An unexpected error occurred.', guidance: 'A newer version of Ostrel is required. Check for updates.' },
    ];
    for (const c of errors) {
      await relayState(page, c.state);
      await page.getByTestId('relay-message').waitFor();
      assert.equal(await page.getByTestId('relay-message').innerText(), c.message);
      assert.equal(await page.getByTestId('relay-guidance').innerText(), c.guidance);
      assert.equal(await page.getByTestId('relay-code').innerText(), c.state.code);
      assert.deepEqual(await page.getByTestId('relay-card').getByRole('button').allInnerTexts(), c.buttons);
    }
    await screenshot(page, 'remote-error');
    await page.getByRole('button', { name: 'Dismiss' }).click();
    await until(async () => (await calls(page, 'disconnect_relay')).length === 2, 'dismiss disconnects');
    await relayState(page, { state: 'error', code: 'X', message: 'm', can_retry: true });
    await page.getByRole('button', { name: 'Retry' }).click();
    await until(async () => (await calls(page, 'retry_relay')).length === 1, 'retry_relay');
    // A refused retry or disconnect says why.
    await setCommand(page, 'retry_relay', { reject: { type: 'RelayNotReady', data: { reason: 'server_not_ready' } } });
    await page.getByRole('button', { name: 'Retry' }).click();
    await until(async () => (await page.getByTestId('relay-action-failure').count()) === 1, 'the retry refusal');
    assert.equal(await page.getByTestId('relay-action-failure').innerText(), 'Cannot start relay: server is not ready yet.');
    await setCommand(page, 'disconnect_relay', { reject: 'relay agent is gone' });
    await page.getByRole('button', { name: 'Disconnect' }).click();
    await until(async () => (await page.getByTestId('relay-action-failure').innerText()) === 'relay agent is gone', 'the disconnect refusal');
    await setCommand(page, 'disconnect_relay', null);

    await relayState(page, { state: 'stopping' });
    await until(async () => (await cardText(page)).includes('Stopping...'), 'stopping');
    assert.equal(await page.getByTestId('relay-card').getByRole('button').count(), 0);

    await relayState(page, { state: 'inactive' });
    await page.getByRole('button', { name: 'Connect', exact: true }).waitFor();
    await closePage(page);
  });

  test('connect shows the sentence for a refusal; anonymous users are asked to sign in', async () => {
    const page = await open({ extra: { connect_relay: { reject: { type: 'RelayNotReady', data: { reason: 'server_not_ready' } } } } });
    await page.getByRole('button', { name: 'Connect', exact: true }).click();
    await page.getByTestId('connect-failure').waitFor();
    assert.equal(await page.getByTestId('connect-failure').innerText(), 'Cannot start relay: server is not ready yet.');
    assert.equal(await page.getByRole('button', { name: 'Connect', exact: true }).isEnabled(), true);
    await screenshot(page, 'remote-connect-refused');
    await closePage(page);

    const anon = await open({
      extra: { get_auth_state: { status: 'anonymous', user: null }, sign_in_start: null, get_server_port: null },
    });
    await anon.getByRole('button', { name: 'Sign in to connect' }).waitFor();
    assert.match(await anon.getByTestId('local-card').innerText(), /Server not running/);
    assert.equal(await anon.getByTestId('port-note').count(), 0);
    await screenshot(anon, 'remote-anonymous');
    await anon.getByRole('button', { name: 'Sign in to connect' }).click();
    await until(async () => (await calls(anon, 'sign_in_start')).length === 1, 'sign_in_start');
    await closePage(anon);
  });

  test('uptime loads on connecting and every 30 s only while connected; the tunnels close while connected', async () => {
    const page = await open({ clock: true });
    const tunnelsOpen = () => page.getByTestId('tunnels').evaluate((d) => d.open);
    const uptimeCalls = async () => (await calls(page, 'get_relay_uptime')).length;
    assert.equal(await tunnelsOpen(), true);
    assert.equal(await uptimeCalls(), 0);

    await relayState(page, { state: 'connected', subdomain: 'ada', relay_id: 'r' });
    await page.getByTestId('uptime').waitFor();
    assert.equal(await uptimeCalls(), 1);
    assert.equal(await page.getByTestId('uptime').innerText(), '59s');
    assert.equal(await page.getByTestId('public-url').count(), 0, 'no public address before relay:public-url');
    assert.equal(await tunnelsOpen(), false);
    await emit(page, 'relay:public-url', { url: 'https://ada.relay.ostrel.io' });
    await page.getByTestId('public-url').waitFor();
    await page.getByTestId('copy-public').click();
    await until(async () => (await page.getByTestId('copy-public').innerText()) === 'Copied', 'Copied');
    assert.deepEqual(await page.evaluate(() => window.__clipboard), ['https://ada.relay.ostrel.io']);
    await page.clock.runFor(1500);
    await until(async () => (await page.getByTestId('copy-public').innerText()) === 'Copy', 'Copy again');

    for (const [secs, text] of [[3599, '59m'], [3660, '1h 1m'], [86400, '24h']]) {
      await setCommand(page, 'get_relay_uptime', { total_connected_secs: secs, total_disconnected_secs: 0, connection_count: 1 });
      const before = await uptimeCalls();
      await page.clock.runFor(30_000);
      await until(async () => (await uptimeCalls()) === before + 1, 'one more uptime call');
      await until(async () => (await page.getByTestId('uptime').innerText()) === text, text);
    }
    await screenshot(page, 'remote-connected');

    await relayState(page, { state: 'inactive' });
    await until(tunnelsOpen, 'tunnels reopen');
    const after = await uptimeCalls();
    await page.clock.runFor(90_000);
    assert.equal(await uptimeCalls(), after, 'no uptime calls while not connected');
    await closePage(page);
  });
});
