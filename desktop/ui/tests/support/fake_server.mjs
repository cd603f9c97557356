// A fake of the assistant server for the browser tests: POST /rpc answered
// from a per-test method table, and the two event streams /api/events and
// /api/stream, which the test feeds with raw text so it can split events
// across chunks, use CR LF or lone CR line ends, and close the stream.
//
// Method table entries (the "$" keys mark the answers that are not a result):
//   value                    {"result": value}
//   {$error: any}            {"error": any}
//   {$body: text}            the text as the response body, as is
//   {$status: n}             HTTP status n with an empty body
//   {$stall: 'headers'}      never answers
//   {$stall: 'body'}         sends the headers and part of a body, then nothing
//   (params, call) => entry  computed per call (may return a promise)
// Unknown methods answer -32601. With databaseReady false, every method
// except db.*, llm.test and server.info answers -32001.
import { createServer } from 'node:http';

export const DB_NOT_CONNECTED = 'Database is not connected. Configure your database in Settings.';

export async function startFakeServer({ token = 'test-token', methods = {}, keepAliveMs = 0 } = {}) {
  const table = { ...methods };
  const calls = [];
  const streams = [];
  const streamRequests = [];
  let databaseReady = true;
  const stalled = new Set();
  // Stream requests waiting, unanswered, while streams are held.
  let heldStreams = null;

  const cors = (req, res) => {
    res.setHeader('Access-Control-Allow-Origin', req.headers.origin ?? '*');
    res.setHeader('Access-Control-Allow-Headers', 'Content-Type, Authorization, Last-Event-ID');
    res.setHeader('Access-Control-Allow-Methods', 'GET, POST, OPTIONS');
    res.setHeader('Vary', 'Origin');
  };
  const authorised = (req) => req.headers.authorization === `Bearer ${token}`;

  const server = createServer((req, res) => {
    cors(req, res);
    const url = new URL(req.url, 'http://127.0.0.1');
    if (req.method === 'OPTIONS') {
      res.writeHead(204);
      return res.end();
    }
    if (url.pathname === '/rpc') return handleRpc(req, res);
    if (url.pathname === '/api/events' || url.pathname === '/api/stream') return handleStream(req, res, url);
    res.writeHead(404);
    res.end();
  });

  function handleRpc(req, res) {
    let raw = '';
    req.on('data', (d) => (raw += d));
    req.on('end', async () => {
      let request;
      try {
        request = JSON.parse(raw);
      } catch {
        res.writeHead(400, { 'Content-Type': 'application/json' });
        return res.end(JSON.stringify({ jsonrpc: '2.0', error: { code: -32700, message: 'invalid JSON-RPC request' }, id: null }));
      }
      const call = { method: request.method, params: request.params, id: request.id, authorization: req.headers.authorization ?? null };
      calls.push(call);
      if (!authorised(req)) {
        res.writeHead(401, { 'Content-Type': 'text/plain' });
        return res.end('unauthorized');
      }
      const exempt = request.method.startsWith('db.') || request.method === 'llm.test' || request.method === 'server.info';
      let entry = table[request.method];
      if (!databaseReady && !exempt) {
        entry = { $error: { code: -32001, message: DB_NOT_CONNECTED, data: { category: 'not_configured', detail: '', action: '' } } };
      }
      if (typeof entry === 'function') entry = await entry(request.params, call);
      if (entry === undefined) entry = { $error: { code: -32601, message: 'method not found' } };
      respond(res, request.id, entry);
    });
  }

  function respond(res, id, entry) {
    const isObj = entry !== null && typeof entry === 'object' && !Array.isArray(entry);
    if (isObj && entry.$stall === 'headers') {
      stalled.add(res);
      return;
    }
    if (isObj && entry.$stall === 'body') {
      stalled.add(res);
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.write('{"jsonrpc":"2.0","res');
      return;
    }
    if (isObj && '$status' in entry) {
      res.writeHead(entry.$status);
      return res.end();
    }
    res.writeHead(200, { 'Content-Type': 'application/json' });
    if (isObj && '$body' in entry) return res.end(entry.$body);
    if (isObj && '$error' in entry) return res.end(JSON.stringify({ jsonrpc: '2.0', error: entry.$error, id }));
    res.end(JSON.stringify({ jsonrpc: '2.0', result: entry, id }));
  }

  function handleStream(req, res, url) {
    if (heldStreams) {
      heldStreams.push(() => handleStream(req, res, url));
      return;
    }
    streamRequests.push({ path: url.pathname + url.search, headers: { ...req.headers } });
    if (!authorised(req)) {
      res.writeHead(401);
      return res.end();
    }
    if (url.pathname === '/api/stream' && !url.searchParams.get('session')) {
      res.writeHead(400, { 'Content-Type': 'text/plain' });
      return res.end('session query parameter required');
    }
    res.writeHead(200, {
      'Content-Type': 'text/event-stream',
      'Cache-Control': 'no-cache',
      Connection: 'keep-alive',
      'X-Accel-Buffering': 'no',
    });
    res.flushHeaders();
    const stream = { res, path: url.pathname, session: url.searchParams.get('session') };
    streams.push(stream);
    const timer = keepAliveMs > 0 ? setInterval(() => res.write(':keepalive\n\n'), keepAliveMs) : null;
    req.on('close', () => {
      if (timer) clearInterval(timer);
      const at = streams.indexOf(stream);
      if (at >= 0) streams.splice(at, 1);
    });
  }

  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const url = `http://127.0.0.1:${server.address().port}`;

  const waitFor = async (pred, what, timeoutMs = 10_000) => {
    const until = Date.now() + timeoutMs;
    while (!pred()) {
      if (Date.now() > until) throw new Error(`fake server: timed out waiting for ${what}`);
      await new Promise((r) => setTimeout(r, 10));
    }
  };

  return {
    url,
    token,
    calls,
    streamRequests,
    setMethod: (name, entry) => (table[name] = entry),
    setDatabaseReady: (ready) => (databaseReady = ready),
    /** Writes raw text to every open stream (or those of one path). */
    push(text, path) {
      for (const s of streams) if (!path || s.path === path) s.res.write(text);
    },
    /** Writes one event in the server's own format. */
    event(type, payload, extra = {}) {
      const data = JSON.stringify({ type, timestamp: new Date().toISOString(), ...extra, payload });
      this.push(`event: ${type}\ndata: ${data}\n\n`);
    },
    openStreams: () => streams.length,
    /**
     * Holds new stream requests unanswered (not yet connected, not yet
     * counted) until the returned release() answers them.
     */
    holdStreams() {
      const held = (heldStreams = []);
      return () => {
        if (heldStreams === held) heldStreams = null;
        for (const answer of held.splice(0)) answer();
      };
    },
    heldStreamRequests: () => heldStreams?.length ?? 0,
    waitForStreams: (n, timeoutMs) => waitFor(() => streams.length >= n, `${n} open stream(s)`, timeoutMs),
    waitForStreamRequests: (n, timeoutMs) => waitFor(() => streamRequests.length >= n, `${n} stream request(s)`, timeoutMs),
    waitForCalls: (method, n = 1, timeoutMs) =>
      waitFor(() => calls.filter((c) => c.method === method).length >= n, `${n} call(s) of ${method}`, timeoutMs),
    closeStreams() {
      for (const s of streams.splice(0)) s.res.end();
    },
    async close() {
      for (const s of streams.splice(0)) s.res.destroy();
      for (const r of stalled) r.destroy();
      server.closeAllConnections?.();
      await new Promise((r) => server.close(() => r()));
    },
  };
}

/**
 * A method entry whose answers wait: each call is held until release(answer)
 * settles the oldest one; count() tells how many wait.
 */
export function heldAnswers() {
  const waiting = [];
  return {
    entry: () => new Promise((resolve) => waiting.push(resolve)),
    release: (answer) => waiting.shift()?.(answer),
    count: () => waiting.length,
  };
}
