// What one streamed chunk of an answer costs the conversation page, in a
// conversation of a given length: the page opens a stored conversation of
// --messages messages (user questions and markdown answers with code and
// lists), an answer then streams in --chunks text deltas, one per display
// frame, and the browser's own counters (CDP Performance.getMetrics) give
// the main thread's script, style and layout time per chunk. Run by hand:
//
//   cd desktop/ui && npm run build && node bench/stream_frames.mjs --messages=300
//
// --build=<dir> measures another built UI. The cost of a chunk should not
// grow with the conversation: compare --messages=30 with --messages=300.
import { parseArgs } from 'node:util';
import { readyCommands, waitForListeners } from '../tests/support/bridge.mjs';
import { closePage, launch, openPage, until } from '../tests/support/browser.mjs';
import { startFakeServer } from '../tests/support/fake_server.mjs';
import { serveBuild } from '../tests/support/serve.mjs';
import { BUILD_DIR } from '../tests/support/ui_server.mjs';

const { values: opts } = parseArgs({
  options: {
    messages: { type: 'string', default: '300' },
    chunks: { type: 'string', default: '200' },
    rounds: { type: 'string', default: '3' },
    build: { type: 'string', default: BUILD_DIR },
  },
});
const MESSAGES = Number(opts.messages);
const CHUNKS = Number(opts.chunks);
const ROUNDS = Number(opts.rounds);

const ANSWER = [
  'Here is what I found in the project, step by step:',
  '',
  '1. The **configuration** is read once at start-up, then kept in memory.',
  '2. Each request goes through `handle()` and its `Context`.',
  '3. Errors are returned, never thrown across the boundary.',
  '',
  '```ts',
  'export function handle(req: Request, ctx: Context): Result<Response> {',
  '  const parsed = parse(req.body);',
  '  if (!parsed.ok) return fail(parsed.error);',
  '  return ok(render(parsed.value, ctx));',
  '}',
  '```',
  '',
  'A table of the cases:',
  '',
  '| case | result |',
  '|---|---|',
  '| empty body | 400 |',
  '| bad JSON | 400 |',
  '| fine | 200 |',
  '',
  'See [the guide](https://example.com/guide) for more.',
].join('\n');

function storedConversation(key, n) {
  const messages = [];
  for (let i = 0; i < n; i++) {
    const user = i % 2 === 0;
    const text = user ? `Question ${i}: how does the request handling work here?` : `${ANSWER}\n\nAnswer ${i}.`;
    messages.push({ id: `m${i}`, role: user ? 'user' : 'assistant', content: [{ type: 'text', text }], text_content: text, created_at: '2026-01-01T10:00:00Z' });
  }
  return {
    metadata: { session_key: key, status: 'idle', message_count: n, branch_count: 0 },
    tree: { session_key: key, node_count: n, branch_count: 0, max_depth: n, leaves: [] },
    messages,
    active_id: `m${n - 1}`,
    is_new: false,
  };
}

const sse = (type, payload, extra) =>
  `event: ${type}\ndata: ${JSON.stringify({ type, timestamp: new Date().toISOString(), ...extra, payload })}\n\n`;

async function metrics(cdp) {
  const { metrics: list } = await cdp.send('Performance.getMetrics');
  const m = Object.fromEntries(list.map((x) => [x.name, x.value]));
  return { script: m.ScriptDuration, style: m.RecalcStyleDuration, layout: m.LayoutDuration, task: m.TaskDuration };
}

async function round(browser, ui, server, r) {
  const key = `chat-bench-${r}`;
  server.setMethod('session.get', () => storedConversation(key, MESSAGES));
  const page = await openPage(browser, readyCommands(server.url, server.token));
  await page.goto(`${ui.url}/chat/${key}`);
  await waitForListeners(page, ['desktop:state-changed']);
  await until(async () => (await page.locator('[data-testid=message]').count()) === MESSAGES, 'the stored conversation', 60_000);
  await server.waitForStreams(1);
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Performance.enable');
  const ids = { session_id: key, run_id: `run-${r}` };
  server.push(sse('run.started', {}, ids), '/api/stream');
  // One chunk per frame: each is flushed (and shown) on its own.
  const frame = () => page.evaluate(() => new Promise((res) => requestAnimationFrame(() => requestAnimationFrame(res))));
  server.push(sse('text.delta', { delta: 'Streaming: ' }, ids), '/api/stream');
  await frame();
  const start = await metrics(cdp);
  const began = performance.now();
  for (let i = 0; i < CHUNKS; i++) {
    server.push(sse('text.delta', { delta: i % 20 === 19 ? ' word.\n\n' : ' word' }, ids), '/api/stream');
    await frame();
  }
  const end = await metrics(cdp);
  const wall = performance.now() - began;
  server.push(sse('run.completed', {}, ids), '/api/stream');
  await closePage(page);
  const per = (k) => ((end[k] - start[k]) * 1000) / CHUNKS;
  return { script: per('script'), style: per('style'), layout: per('layout'), task: per('task'), wall: wall / CHUNKS };
}

const browser = await launch();
const ui = await serveBuild(opts.build);
const server = await startFakeServer({ methods: {
  'db.status': { state: 'ready', host: 'localhost', database: 'ostrel', server_version: '17.2' },
  'config.list': { items: [{ key: 'llm.openai.api_key', effective_value: '••••', state: 'set' }] },
} });
try {
  const results = [];
  for (let r = 0; r < ROUNDS; r++) results.push(await round(browser, ui, server, r));
  const median = (k) => results.map((x) => x[k]).sort((a, b) => a - b)[Math.floor(results.length / 2)];
  const f = (v) => v.toFixed(3);
  console.log(`messages=${MESSAGES} chunks=${CHUNKS} rounds=${ROUNDS} (median ms per chunk)`);
  console.log(`main thread ${f(median('task'))}  script ${f(median('script'))}  style ${f(median('style'))}  layout ${f(median('layout'))}  wall ${f(median('wall'))}`);
} finally {
  await browser.close();
  await ui.close();
  await server.close();
}
