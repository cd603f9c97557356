// The real assistant server for the browser tests: the built ostrel-server
// in dynamic mode with a fixed port and token and a temporary workspace,
// connected with db.set to a fresh database on the test PostgreSQL cluster
// (OSTREL_TEST_PG_*), its OpenAI provider pointed at the fake OpenAI program
// that answers by rules (testing/fakes/openai/fake_openai_server).
//
// Without the cluster's facts or the built programs the tests skip, unless
// OSTREL_TEST_PG_REQUIRED=1 makes that a failure.
import { spawn, spawnSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { UI_ROOT } from './ui_server.mjs';

const BUILD = join(UI_ROOT, '..', '..', 'build', 'dev');
export const SERVER_PATH = process.env.OSTREL_SERVER_PATH || join(BUILD, 'server', 'ostrel-server');
export const FAKE_OPENAI_PATH = process.env.OSTREL_FAKE_OPENAI_PATH || join(BUILD, 'testing', 'fakes', 'openai', 'fake_openai_server');
const START_TIMEOUT_MS = 90_000;

/** The reason to skip the real-server tests, or null; throws when they must run. */
export function realServerSkipReason() {
  let why = null;
  if (!process.env.OSTREL_TEST_PG_HOST || !process.env.OSTREL_TEST_PG_PORT) why = 'no test PostgreSQL (OSTREL_TEST_PG_HOST unset)';
  else if (!existsSync(SERVER_PATH)) why = `ostrel-server not built (${SERVER_PATH})`;
  else if (!existsSync(FAKE_OPENAI_PATH)) why = `fake_openai_server not built (${FAKE_OPENAI_PATH})`;
  if (why && process.env.OSTREL_TEST_PG_REQUIRED === '1') throw new Error(`${why} (OSTREL_TEST_PG_REQUIRED=1)`);
  return why;
}

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = createServer();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

function pg(tool, ...args) {
  const e = process.env;
  const bin = e.OSTREL_TEST_PG_BIN ? join(e.OSTREL_TEST_PG_BIN, tool) : tool;
  const r = spawnSync(bin, ['-h', e.OSTREL_TEST_PG_HOST, '-p', e.OSTREL_TEST_PG_PORT, '-U', e.OSTREL_TEST_PG_USER, ...args], { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`${tool} ${args.join(' ')}: ${r.stderr || r.error}`);
  return r.stdout;
}

/** Runs one SQL statement on a database of the test cluster; resolves to its rows as unaligned text. */
export function queryTestDatabase(database, sql) {
  return pg('psql', '-d', database, '-At', '-c', sql).trim();
}

/** Starts the fake OpenAI with the rules, listing `models`; resolves to {baseUrl, child}. */
function startFakeOpenAI(rulesPath, models) {
  const child = spawn(FAKE_OPENAI_PATH, [rulesPath, ...models], { stdio: ['pipe', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('fake_openai_server printed no base URL')), 30_000);
    child.on('error', reject);
    child.on('exit', (code) => reject(new Error(`fake_openai_server exited with ${code}`)));
    createInterface({ input: child.stdout }).on('line', (line) => {
      if (!line.startsWith('base_url=')) return;
      clearTimeout(timer);
      resolve({ baseUrl: line.slice('base_url='.length), child });
    });
  });
}

/**
 * Starts everything. `rules(workspace)` gives the fake's rules; the workspace
 * exists by then, so rules may name files in it. With `connect` false the
 * server is left without a database and without provider settings, and
 * `database` holds what a user would type to connect one: the fresh database,
 * owned by the cluster's password role. `prepare(workspace)` runs before the
 * server starts; `env` is added to the server's environment; `models` are
 * the model ids the fake lists (GET /v1/models). Resolves to
 * {url, token, workspace, fakeBaseUrl, database (the
 * database's name when connected), rpc(method, params), rawRpc(method,
 * params), output(), close()}.
 */
export async function startRealServer({ rules, connect = true, prepare, env = {}, models = [] }) {
  const dir = mkdtempSync(join(tmpdir(), 'ostrel-ui-real-'));
  const workspace = join(dir, 'workspace');
  mkdirSync(workspace);
  const rulesPath = join(dir, 'rules.json');
  writeFileSync(rulesPath, JSON.stringify(rules(workspace)));
  const token = randomBytes(24).toString('base64url');
  const port = await freePort();
  const url = `http://127.0.0.1:${port}`;
  const database = `ostrel_ui_${randomBytes(6).toString('hex')}`;
  const cleanups = [() => rmSync(dir, { recursive: true, force: true })];
  const close = async () => {
    for (const c of cleanups.splice(0).reverse()) {
      try {
        await c();
      } catch {
        // keep tearing down the rest
      }
    }
  };

  try {
    const fake = await startFakeOpenAI(rulesPath, models);
    fake.child.removeAllListeners('exit');
    cleanups.push(() => new Promise((r) => {
      if (fake.child.exitCode !== null) return r();
      fake.child.once('exit', r);
      fake.child.stdin.end();
    }));

    const e = process.env;
    const owner = connect ? undefined : e.OSTREL_TEST_PG_PASSWORD_USER;
    if (!connect && !owner) throw new Error('no password role on the test cluster (OSTREL_TEST_PG_PASSWORD_USER unset)');
    pg('createdb', ...(owner ? ['-O', owner] : []), database);
    cleanups.push(() => pg('dropdb', '--if-exists', '--force', database));
    // Extensions need the superuser; the owner only uses them.
    if (owner) pg('psql', '-d', database, '-c', 'CREATE EXTENSION IF NOT EXISTS vector; CREATE EXTENSION IF NOT EXISTS "uuid-ossp";');
    prepare?.(workspace);

    const server = spawn(SERVER_PATH, [], {
      cwd: dir,
      stdio: ['ignore', 'pipe', 'pipe'],
      env: {
        OSTREL_IO_DB_MODE: 'dynamic',
        OSTREL_IO_HOME: join(dir, 'home'),
        OSTREL_IO_AUTH_TOKEN: token,
        OSTREL_IO_PORT: String(port),
        OSTREL_IO_WORKSPACE_DIR: workspace,
        OSTREL_CODER_WORKSPACE: workspace,
        PGPASSFILE: join(dir, 'no-pgpass'),
        HOME: dir,
        PATH: '/usr/bin:/bin',
        ...env,
      },
    });
    let output = '';
    server.stdout.on('data', (d) => (output += d));
    server.stderr.on('data', (d) => (output += d));
    cleanups.push(() => new Promise((r) => {
      if (server.exitCode !== null) return r();
      const kill = setTimeout(() => server.kill('SIGKILL'), 20_000);
      server.once('exit', () => {
        clearTimeout(kill);
        r();
      });
      server.kill('SIGTERM');
    }));

    const rpc = async (method, params = {}) => {
      const res = await fetch(`${url}/rpc`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${token}` },
        body: JSON.stringify({ jsonrpc: '2.0', id: 1, method, params }),
      });
      return res.json();
    };
    const call = async (method, params) => {
      const r = await rpc(method, params);
      if (r.error) throw new Error(`${method}: ${JSON.stringify(r.error)}`);
      return r.result;
    };

    const end = Date.now() + START_TIMEOUT_MS;
    for (;;) {
      if (server.exitCode !== null) throw new Error(`ostrel-server exited with ${server.exitCode}:\n${output}`);
      try {
        if ((await rpc('server.info')).result) break;
      } catch {
        // not listening yet
      }
      if (Date.now() > end) throw new Error(`ostrel-server did not answer:\n${output}`);
      await new Promise((r) => setTimeout(r, 100));
    }

    if (!connect) {
      const facts = { host: e.OSTREL_TEST_PG_HOST, port: Number(e.OSTREL_TEST_PG_PORT), database, user: owner, password: e.OSTREL_TEST_PG_PASSWORD ?? '' };
      return { url, token, workspace, fakeBaseUrl: fake.baseUrl, database: facts, rpc: call, rawRpc: rpc, output: () => output, close };
    }
    const params = { host: e.OSTREL_TEST_PG_HOST, port: Number(e.OSTREL_TEST_PG_PORT), database, user: e.OSTREL_TEST_PG_USER };
    const set = await call('db.set', params);
    if (set.state !== 'ready') throw new Error(`db.set: ${JSON.stringify(set)}`);
    for (const [key, value] of [
      ['llm.provider', 'openai'],
      ['llm.openai.api_key', 'sk-ui-test'],
      ['llm.openai.base_url', fake.baseUrl],
      ['llm.openai.model', 'gpt-test'],
    ]) {
      await call('config.set', { key, value });
    }
    // The coding agent runs the tools; a server without the switch answers
    // an unknown key, which changes nothing.
    await rpc('config.set', { key: 'coder.enabled', value: 'true' });
    // A reconnect builds the services from the stored configuration, whether
    // or not the server also applies it live.
    await call('db.unset');
    const again = await call('db.set', params);
    if (again.state !== 'ready') throw new Error(`db.set again: ${JSON.stringify(again)}`);

    return { url, token, workspace, fakeBaseUrl: fake.baseUrl, database, rpc: call, rawRpc: rpc, output: () => output, close };
  } catch (err) {
    await close();
    throw err;
  }
}
