// Serves a built UI directory on 127.0.0.1:0 the way the desktop serves its
// embedded asset table: the same path lookup, content types and production
// content-security policy (script hashes added to script-src, a fresh nonce
// for the inline style element of index.html).
//
// The nonce goes into the style element only, not into style-src: a nonce in
// the source list makes browsers ignore the 'unsafe-inline' the policy grants,
// which would block the inline styles of the document and of the components.
// 'unsafe-inline' already admits the element.
import { createHash, randomBytes } from 'node:crypto';
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { createServer } from 'node:http';
import { join, relative, sep } from 'node:path';

export const STYLE_NONCE_PLACEHOLDER = '__OSTREL_STYLE_NONCE__';
export const ACCOUNT_ORIGIN = 'https://account.ostrel.io';

const TYPES = {
  '.html': 'text/html',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.json': 'application/json',
  '.woff2': 'font/woff2',
};

const sha256 = (text) => `'sha256-${createHash('sha256').update(text).digest('base64')}'`;

/** Every file under root, keyed by its request path ("/index.html"). */
export function loadTable(root) {
  const table = new Map();
  const walk = (dir) => {
    for (const name of readdirSync(dir)) {
      const full = join(dir, name);
      if (statSync(full).isDirectory()) walk(full);
      else table.set('/' + relative(root, full).split(sep).join('/'), readFileSync(full));
    }
  };
  walk(root);
  return table;
}

/** The digests of every script file, and of each page's inline scripts. */
export function scriptHashes(table) {
  const global = [];
  const perPage = new Map();
  for (const [key, body] of table) {
    if (key.endsWith('.js')) global.push(sha256(body));
    if (key.endsWith('.html')) {
      const inline = [...body.toString('utf8').matchAll(/<script(?![^>]*\bsrc=)[^>]*>([\s\S]*?)<\/script>/g)];
      perPage.set(key, inline.map((m) => sha256(m[1])));
    }
  }
  return { global, perPage };
}

export function productionCsp(scriptSources) {
  return [
    "default-src 'self'",
    ["script-src 'self'", ...scriptSources].join(' '),
    "style-src 'self' 'unsafe-inline'",
    "img-src 'self' data: asset:",
    "font-src 'self' data:",
    `connect-src 'self' ipc: http://ipc.localhost http://localhost:* http://127.0.0.1:* ${ACCOUNT_ORIGIN}`,
    "object-src 'none'",
    "base-uri 'self'",
    "form-action 'self'",
    "frame-ancestors 'none'",
  ].join('; ');
}

/** Percent-decoding that replaces invalid sequences instead of failing. */
export function lenientDecode(path) {
  try {
    return decodeURIComponent(path);
  } catch {
    return path.replace(/(%[0-9a-fA-F]{2})+/g, (run) => {
      try {
        return decodeURIComponent(run);
      } catch {
        return '\uFFFD';
      }
    });
  }
}

/** The asset lookup: the path, then the path + ".html", then "/index.html". */
export function lookup(table, rawPath) {
  let path = lenientDecode(rawPath);
  if (path === '' || path === '/') path = '/index.html';
  if (table.has(path)) return path;
  if (table.has(path + '.html')) return path + '.html';
  return '/index.html';
}

export function serveBuild(root) {
  const table = loadTable(root);
  const hashes = scriptHashes(table);
  const server = createServer((req, res) => {
    const rawPath = (req.url ?? '/').split('?')[0];
    const key = lookup(table, rawPath);
    const body = table.get(key);
    if (!body) {
      // Only a directory without index.html (the test fixtures) gets here.
      res.writeHead(404);
      return res.end();
    }
    const ext = key.slice(key.lastIndexOf('.'));
    const headers = { 'Content-Type': TYPES[ext] ?? 'application/octet-stream', 'Cache-Control': 'no-cache' };
    let out = body;
    if (ext === '.html') {
      const nonce = randomBytes(16).toString('base64');
      out = Buffer.from(body.toString('utf8').replaceAll(STYLE_NONCE_PLACEHOLDER, nonce));
      headers['Content-Security-Policy'] = productionCsp([...hashes.global, ...(hashes.perPage.get(key) ?? [])]);
    }
    res.writeHead(200, headers);
    res.end(out);
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      resolve({
        url: `http://127.0.0.1:${port}`,
        close: () => new Promise((r) => { server.closeAllConnections?.(); server.close(() => r()); }),
      });
    });
  });
}
