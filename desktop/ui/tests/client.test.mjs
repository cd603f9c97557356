// The server client (rpc and the event-stream reader) from a test build of the
// client modules, against the fake server.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { calls, readyCommands, setCommand } from './support/bridge.mjs';
import { closePage, openPage, pauseClock, until } from './support/browser.mjs';
import { startFakeServer } from './support/fake_server.mjs';
import { browserSuite } from './support/suite.mjs';
import { FIXTURES_DIR } from './support/ui_server.mjs';

browserSuite('server client', { dir: FIXTURES_DIR }, (h) => {
  async function client(opts, extra = {}) {
    const page = await openPage(h.browser, { ...readyCommands(h.server.url, h.server.token), ...extra }, opts);
    await page.goto(h.ui.url + '/client.html');
    await page.waitForFunction(() => window.__ready === true);
    if (opts?.clock) await pauseClock(page);
    return page;
  }
  // Runs rpc in the page and reports {ok, value} or the error's fields.
  const call = (page, method, params) =>
    page.evaluate(
      ([m, p]) =>
        window.__ui.rpc.rpc(m, p).then(
          (value) => ({ ok: true, value }),
          (e) => ({ ok: false, name: e.name, code: e.code, message: e.message, data: e.data }),
        ),
      [method, params],
    );

  test('rpc turns every kind of bad answer into an RpcError', async () => {
    const page = await client();
    const cases = [
      ['null result', null, { code: -32600, message: "RPC 'm' returned empty result" }],
      ['error as a string', { $error: 'bad' }, { code: -32600, message: 'Server returned a malformed error response' }],
      ['non-numeric code', { $error: { code: 'E1', message: 'nope' } }, { code: -32600, message: 'nope' }],
      ['non-string message', { $error: { code: 7, message: 42 } }, { code: 7, message: 'Unknown server error' }],
      ['server code and data', { $error: { code: -32001, message: 'db down', data: { category: 'not_configured' } } },
        { code: -32001, message: 'db down', data: { category: 'not_configured' } }],
      ['not JSON', { $body: '<html>oops</html>' }, { code: -32700, message: 'Server returned a non-JSON response' }],
      ['HTTP 500', { $status: 500 }, { code: -1, message: 'HTTP 500: Internal Server Error' }],
      ['too large', { $body: `{"jsonrpc":"2.0","result":"${'x'.repeat(10 * 1024 * 1024)}","id":1}` },
        { code: -1, message: 'Server response too large' }],
    ];
    for (const [name, entry, want] of cases) {
      h.server.setMethod('m', entry);
      const got = await call(page, 'm');
      assert.equal(got.ok, false, name);
      assert.equal(got.name, 'RpcError', name);
      assert.equal(got.code, want.code, name);
      assert.equal(got.message, want.message, name);
      assert.deepEqual(got.data, want.data, name);
    }
    for (const value of [false, 0, '', [], {}]) {
      h.server.setMethod('m', value);
      assert.deepEqual(await call(page, 'm'), { ok: true, value }, JSON.stringify(value));
    }
    await closePage(page);
  });

  test('a wrong token answers HTTP 401, and each call asks for address and token afresh', async () => {
    const other = await startFakeServer({ token: 'second-token', methods: { 'ping': 'pong' } });
    try {
      h.server.setMethod('ping', 'pong');
      const page = await client(undefined, { get_server_auth_token: 'wrong' });
      const denied = await call(page, 'ping');
      assert.deepEqual([denied.code, denied.message], [-1, 'HTTP 401: Unauthorized']);

      await setCommand(page, 'get_server_auth_token', h.server.token);
      assert.equal((await call(page, 'ping', { a: 1 })).value, 'pong');
      await setCommand(page, 'get_server_url', other.url);
      await setCommand(page, 'get_server_auth_token', other.token);
      assert.equal((await call(page, 'ping')).value, 'pong');

      const mine = h.server.calls.filter((c) => c.method === 'ping').slice(-2);
      assert.deepEqual(mine.map((c) => [c.id, c.authorization, c.params]), [
        [1, 'Bearer wrong', {}],
        [2, 'Bearer test-token', { a: 1 }],
      ]);
      assert.deepEqual(other.calls.map((c) => [c.id, c.authorization]), [[3, 'Bearer second-token']]);
      assert.equal((await calls(page, 'get_server_url')).length, 3);
      await closePage(page);
    } finally {
      await other.close();
    }
  });

  test('while the database is not ready, methods answer -32001 with its status and db.* still work', async () => {
    const page = await client();
    h.server.setMethod('session.list', { sessions: [], total: 0 });
    h.server.setMethod('db.status', { state: 'disconnected' });
    h.server.setDatabaseReady(false);
    try {
      const gated = await call(page, 'session.list', { limit: 20, offset: 0 });
      assert.deepEqual([gated.code, gated.message], [-32001, 'Database is not connected. Configure your database in Settings.']);
      assert.equal(gated.data.category, 'not_configured');
      const classified = await page.evaluate((m) => window.__ui.dbErrors.classifyDbError(m), gated.message);
      assert.deepEqual(classified, { category: 'not_configured', isDbError: true });
      assert.deepEqual(await call(page, 'db.status'), { ok: true, value: { state: 'disconnected' } });
    } finally {
      h.server.setDatabaseReady(true);
    }
    await closePage(page);
  });

  test('a stall before or during the body times out after 30 s', async () => {
    const page = await client({ clock: true });
    // Count responses whose headers have arrived, to know which phase a stall is in.
    await page.evaluate(() => {
      const original = window.fetch;
      window.__headers = 0;
      window.fetch = async (...args) => {
        const r = await original(...args);
        window.__headers++;
        return r;
      };
    });
    for (const [stall, message] of [
      ['headers', "RPC call 'slow' timed out"],
      ['body', "RPC call 'slow' timed out reading response"],
    ]) {
      h.server.setMethod('slow', { $stall: stall });
      const before = h.server.calls.filter((c) => c.method === 'slow').length;
      await page.evaluate(() => {
        window.__headers = 0;
        window.__result = window.__ui.rpc.rpc('slow').then(
          () => 'resolved',
          (e) => `${e.code} ${e.message}`,
        );
      });
      await h.server.waitForCalls('slow', before + 1);
      if (stall === 'body') await page.waitForFunction(() => window.__headers === 1);
      await page.clock.runFor(29_999);
      assert.equal(await page.evaluate(() => Promise.race([window.__result, Promise.resolve('pending')])), 'pending');
      await page.clock.runFor(2);
      assert.equal(await page.evaluate(() => window.__result), `-1 ${message}`);
    }
    await closePage(page);
  });

  test('chat.send refuses a body over 100,000 characters before any request', async () => {
    const page = await client();
    h.server.setMethod('chat.send', { runId: 'r1', status: 'accepted', sessionKey: 's' });
    const sent = h.server.calls.length;
    const refused = await page.evaluate(() =>
      window.__ui.methods.chatSend('x'.repeat(100_001), 's').then(() => 'sent', (e) => e.message),
    );
    assert.equal(refused, 'Message too long (100001 chars, max 100000)');
    assert.equal(h.server.calls.length, sent);
    await page.evaluate(() => window.__ui.methods.chatSend('x'.repeat(100_000), 's'));
    const last = h.server.calls.at(-1);
    assert.equal(last.method, 'chat.send');
    assert.deepEqual(Object.keys(last.params), ['body', 'session_key', 'channel']);
    assert.equal(last.params.body.length, 100_000);
    assert.equal(last.params.channel, 'web');
    await closePage(page);
  });

  // Starts a stream in the page that collects its events and errors.
  const startStream = (page, path) =>
    page.evaluate((p) => {
      window.__events = [];
      window.__errors = [];
      window.__closed = 0;
      window.__stream = window.__ui.sse.createEventStream({
        path: p,
        onEvent: (e) => window.__events.push(e),
        onError: (e) => window.__errors.push(e.message),
        onClose: () => window.__closed++,
      });
      window.__stream.start();
    }, path);
  const events = (page) => page.evaluate(() => window.__events);

  test('stream events are reassembled across chunks and line ends', async () => {
    const page = await client();
    const requests = h.server.streamRequests.length;
    await startStream(page, '/api/events');
    await h.server.waitForStreams(1);
    for (const chunk of [
      'event: a\nda', 'ta: {"x":1}\n\n', // split inside a line
      'event: b\r\ndata: one\r\ndata: two\r\n\r\n', // CR LF, two data lines
      'event: c\rdata: three\r\r', // lone CR
      'data: s\r', '\n\r\n', // CR LF split across chunks
      ':keepalive\n\n', // comment
      'event: d\n\n', // no data: dropped
      'id: 7\nevent:  e  \ndata:  z \n\n', // trimmed fields and an id
      'data: plain\n\n', // no event name
      'retry: 5\nevent: f\ndata: g\n\n', // unknown field ignored
    ]) h.server.push(chunk);
    await until(async () => (await events(page)).length === 7, '7 events');
    assert.deepEqual(await events(page), [
      { event: 'a', data: '{"x":1}' },
      { event: 'b', data: 'one\ntwo' },
      { event: 'c', data: 'three' },
      { event: 'message', data: 's' },
      { event: 'e', data: 'z', id: '7' },
      { event: 'message', data: 'plain' },
      { event: 'f', data: 'g' },
    ]);
    // The server ends the stream: the client reconnects after 1 s and sends the last id.
    h.server.closeStreams();
    await h.server.waitForStreamRequests(requests + 2);
    const again = h.server.streamRequests.at(-1);
    assert.equal(again.headers['last-event-id'], '7');
    assert.equal(again.headers.authorization, 'Bearer test-token');
    assert.equal(again.headers.accept, 'text/event-stream');
    await page.evaluate(() => window.__stream.stop());
    await closePage(page);
  });

  test('with the server down, attempts are 1, 2, 4, 8, 16, 30, 30 s apart and stop ends the waiting', async () => {
    const page = await client({ clock: true }, { get_server_url: 'http://127.0.0.1:1' });
    const attempts = async () => (await calls(page, 'get_server_url')).length;
    const errors = () => page.evaluate(() => window.__errors.length);
    await startStream(page, '/api/events');
    await until(async () => (await errors()) === 1, 'first failure');
    for (const [i, delay] of [1000, 2000, 4000, 8000, 16000, 30000, 30000].entries()) {
      await page.clock.runFor(delay - 1);
      assert.equal(await attempts(), i + 1, `no attempt before ${delay} ms`);
      await page.clock.runFor(1);
      assert.equal(await attempts(), i + 2, `attempt after ${delay} ms`);
      await until(async () => (await errors()) === i + 2, `failure ${i + 2}`);
    }
    await page.evaluate(() => window.__stream.stop());
    await page.clock.runFor(120_000);
    assert.equal(await attempts(), 8);
    assert.equal(await page.evaluate(() => window.__closed), 0);
    await closePage(page);
  });

  test('start twice opens one connection; stop then start ignores the old attempt', async () => {
    const page = await client();
    const before = h.server.streamRequests.length;
    await page.evaluate(() => {
      window.__e2 = [];
      window.__s2 = window.__ui.sse.createEventStream({ onEvent: (e) => window.__e2.push(e.event) });
      window.__s2.start();
      window.__s2.start();
    });
    await h.server.waitForStreams(1);
    h.server.event('run.started', {});
    await until(() => page.evaluate(() => window.__e2.length === 1), 'one event');
    assert.equal(h.server.streamRequests.length, before + 1);
    await page.evaluate(() => window.__s2.stop());
    await until(() => h.server.openStreams() === 0, 'stream closed');

    // The old attempt's address arrives only after stop and a new start.
    await setCommand(page, 'get_server_url', { pending: true });
    await page.evaluate(() => {
      window.__s2.start();
      window.__s2.stop();
      window.__s2.start();
    });
    await until(async () => (await calls(page, 'get_server_url')).length === 3, 'both attempts asked');
    await page.evaluate((url) => window.__settle('get_server_url', { result: url }), h.server.url);
    await h.server.waitForStreams(1);
    await new Promise((r) => setTimeout(r, 200));
    assert.equal(h.server.streamRequests.length, before + 2);
    h.server.event('run.completed', {});
    await until(() => page.evaluate(() => window.__e2.length === 2), 'second event');
    assert.deepEqual(await page.evaluate(() => window.__e2), ['run.started', 'run.completed']);
    await page.evaluate(() => window.__s2.stop());
    await closePage(page);
  });

  test('while the desktop knows no server, calls and the stream fail with its sentence, not "[object Object]"', async () => {
    const page = await client();
    const cases = [
      ['no port (the desktop restarts the server)', 'get_server_url', { type: 'PortNotAvailable', data: { mode: 'release' } },
        'Server connection is not available in release mode. Please check that the required servers are running.'],
      ['no token', 'get_server_auth_token', { type: 'AuthTokenNotAvailable', data: { reason: 'No auth token available from server manager' } },
        'No auth token available from server manager'],
      ['an error without a text', 'get_server_url', { type: 'Other', data: {} }, 'Server connection is not available.'],
    ];
    for (const [name, cmd, reject, want] of cases) {
      await setCommand(page, cmd, { reject });
      const got = await call(page, 'ping');
      assert.deepEqual([got.name, got.code, got.message], ['RpcError', -1, want], name);
      await startStream(page, '/api/events');
      await until(() => page.evaluate(() => window.__errors.length >= 1), `${name}: a stream error`);
      assert.equal(await page.evaluate(() => window.__errors[0]), want, name);
      await page.evaluate(() => window.__stream.stop());
      await setCommand(page, cmd, cmd === 'get_server_url' ? h.server.url : h.server.token);
    }
    // A page's failure text for a desktop rejection that never reached rpc.
    assert.deepEqual(await page.evaluate(() => [
      window.__ui.rpc.failureText({ type: 'DatabaseError', data: { message: 'disk full' } }),
      window.__ui.rpc.failureText({ type: 'X', data: {} }),
      window.__ui.rpc.failureText('plain'),
    ]), ['disk full', 'Unknown error', 'plain']);
    await closePage(page);
  });

  test('stream paths are checked and HTTP failures reach onError', async () => {
    const page = await client(undefined, { get_server_auth_token: 'wrong' });
    for (const bad of ['//evil.example/x', 'api/events']) {
      const msg = await page.evaluate((p) => {
        try {
          window.__ui.sse.createEventStream({ path: p, onEvent: () => {} });
          return 'created';
        } catch (e) {
          return e.message;
        }
      }, bad);
      assert.equal(msg, `Invalid SSE path: ${bad}`);
    }
    await startStream(page, '/api/stream?session=abc');
    await until(() => page.evaluate(() => window.__errors.length >= 1), 'an error');
    assert.equal(await page.evaluate(() => window.__errors[0]), 'SSE connection failed: HTTP 401');
    await page.evaluate(() => window.__stream.stop());
    await closePage(page);
  });
});
