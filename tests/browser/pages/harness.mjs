// Shared set-up of the page browser tests: renders the fixture pages with
// the render tool, serves them and the static assets on loopback, records
// every request, and drives headless Chromium.
import { spawnSync } from 'node:child_process';
import { EventEmitter, once } from 'node:events';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import { after, afterEach, before, beforeEach } from 'node:test';

import { env } from '../support.mjs';

const require = createRequire(path.join(env('QUENDRA_WEB_DIR'), 'package.json'));
const { chromium } = require('playwright-core');

// Debian's Chromium, started through a wrapper that keeps it as users run it
// (see there).
const CHROMIUM = fileURLToPath(new URL('../chromium.sh', import.meta.url));
const CHROMIUM_ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

// Renders every fixture page once per test file, into a folder the caller
// removes.
export function renderPages() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quendra-pages-'));
  const r = spawnSync(env('QUENDRA_RENDER_PAGES'), [env('QUENDRA_PAGES_FIXTURE'), dir], {
    encoding: 'utf8',
  });
  if (r.status !== 0) {
    fs.rmSync(dir, { recursive: true, force: true });
    throw new Error(`render-pages failed: ${r.stderr}`);
  }
  return dir;
}

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.png': 'image/png',
};

// A loopback server: /pages/<file> from the rendered pages, /static/<file>
// from the built assets, and whatever the test registers with on(). Every
// request is recorded with its raw target as the browser sent it.
export async function startServer(pagesDir) {
  const staticDir = env('QUENDRA_STATIC_DIR');
  const requests = [];
  const arrivals = new EventEmitter();
  let routes = [];
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const rec = {
        method: req.method,
        target: req.url,
        headers: req.headers,
        body: Buffer.concat(chunks).toString('utf8'),
      };
      requests.push(rec);
      answer(rec, res);
      // Waiters look once the answer is under way, so that what a route
      // did for this request (an open stream, say) is there to be seen:
      // otherwise a request that arrives last would be checked too early
      // and never again.
      arrivals.emit('request');
    });
  });
  const answer = (rec, res) => {
    for (const r of routes) {
      if (r.method === rec.method && (typeof r.target === 'string' ? r.target === rec.target : r.target(rec.target))) {
        return r.respond(rec, res);
      }
    }
    const url = new URL(rec.target, 'http://127.0.0.1');
    let file = null;
    if (url.pathname.startsWith('/pages/')) file = path.join(pagesDir, path.basename(url.pathname));
    if (url.pathname.startsWith('/static/')) file = path.join(staticDir, path.basename(url.pathname));
    if (rec.method === 'GET' && file && fs.existsSync(file)) {
      res.writeHead(200, { 'Content-Type': TYPES[path.extname(file)] || 'application/octet-stream' });
      return res.end(fs.readFileSync(file));
    }
    res.writeHead(404, { 'Content-Type': 'text/plain' });
    res.end('not found');
  };
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  const base = `http://127.0.0.1:${server.address().port}`;
  return {
    base,
    requests,
    // Answers method + target (a string, or a predicate on the raw target).
    on(method, target, respond) {
      routes.push({ method, target, respond });
    },
    reset() {
      routes = [];
      requests.length = 0;
    },
    // Requests other than page and asset loads.
    apiRequests() {
      return requests.filter((r) => !r.target.startsWith('/pages/') && !r.target.startsWith('/static/'));
    },
    // Resolves once `predicate` holds for the recorded requests.
    waitFor(predicate, timeout = 5000) {
      return new Promise((resolve, reject) => {
        const check = () => {
          if (!predicate(requests)) return;
          clearTimeout(timer);
          arrivals.off('request', check);
          resolve();
        };
        const timer = setTimeout(() => {
          arrivals.off('request', check);
          reject(new Error('expected request did not arrive'));
        }, timeout);
        arrivals.on('request', check);
        check();
      });
    },
    async close() {
      server.closeAllConnections();
      server.close();
      await once(server, 'close');
    },
  };
}

export function reply(status, body = '', type = 'text/plain') {
  return (_req, res) => {
    res.writeHead(status, { 'Content-Type': type });
    res.end(body);
  };
}

export function replyFile(pagesDir, name, status = 200) {
  return reply(status, fs.readFileSync(path.join(pagesDir, name), 'utf8'), 'text/html; charset=utf-8');
}

export async function launch() {
  return chromium.launch({ executablePath: CHROMIUM, args: CHROMIUM_ARGS });
}

// A 1024x900 page that records script errors and alerts, with the web-font
// service cut off (tests have no network).
const openContexts = new Set();

export async function newPage(browser, { clipboard = false } = {}) {
  const context = await browser.newContext({ viewport: { width: 1024, height: 900 } });
  openContexts.add(context);
  if (clipboard) await context.grantPermissions(['clipboard-read', 'clipboard-write']);
  await context.route(/^https:\/\/fonts\./, (route) => route.abort());
  const page = await context.newPage();
  page.errors = [];
  page.on('pageerror', (err) => page.errors.push(String(err)));
  // Every fetch the page starts, counted when it is called: a listener left
  // behind would call fetch in the same click.
  await page.addInitScript(() => {
    const original = window.fetch;
    window.__fetches = [];
    window.fetch = function (input, init) {
      window.__fetches.push({ url: String(input), method: (init && init.method) || 'GET' });
      return original.apply(this, arguments);
    };
  });
  page.dialogs = [];
  page.on('dialog', async (dialog) => {
    page.dialogs.push(dialog.message());
    await dialog.dismiss();
  });
  return page;
}

// Counts, in window.__finished[id], the requests of the element `id` whose
// handling (answer, swap or no swap) is over.
export async function countFinishedRequests(page, id) {
  await page.evaluate((watched) => {
    window.__finished = window.__finished || {};
    window.__finished[watched] = 0;
    document.addEventListener('htmx:finally:request', (event) => {
      const source = event.detail.ctx.sourceElement;
      if (source && source.id === watched) window.__finished[watched] += 1;
    });
  }, id);
}

export function waitForFinishedRequests(page, id, count) {
  return page.waitForFunction(([watched, n]) => window.__finished[watched] >= n, [id, count], {
    timeout: 15000,
  });
}

// Follows the document's scrolling from now on: counts the wheel events that
// reach the page, and records where each scroll of the document came to rest
// with the count at that moment. A wheel's scroll is animated and ends
// later, so a check that a wheel moved nothing looks at where a later
// wheel's scroll ended, never at the page after a while.
export async function followScrolling(page) {
  await page.evaluate(() => {
    window.__wheels = 0;
    window.__scrollEnds = [];
    window.addEventListener('wheel', () => (window.__wheels += 1), { passive: true });
    document.addEventListener('scrollend', () => window.__scrollEnds.push({ wheels: window.__wheels, y: window.scrollY }));
  });
}

// Turns the wheel by `delta` where the mouse is, and waits until the page
// has seen the event.
export async function wheelSeen(page, delta) {
  const before = await page.evaluate(() => window.__wheels);
  await page.mouse.wheel(0, delta);
  await page.waitForFunction((n) => window.__wheels > n, before);
}

// Where the top bar is, from the top of the window (0 where it sticks).
export async function topBarTop(page) {
  return page.evaluate(() => document.querySelector('header').getBoundingClientRect().top);
}

// Where the document's scrolls came to rest once the scroll of the `n`th
// wheel ended: [{ wheels, y }, ...].
export async function scrollEndsThrough(page, n) {
  await page.waitForFunction((count) => window.__scrollEnds.some((e) => e.wheels >= count), n);
  return page.evaluate(() => window.__scrollEnds);
}

// Closes every page a test opened, so that no polling page of one test sends
// requests during the next.
export async function closePages() {
  for (const context of openContexts) await context.close();
  openContexts.clear();
}

// Registers the hooks every page suite needs: the fixture pages rendered
// once, a loopback server and a browser for the file, a fresh server state
// and no open pages between tests. The answer is filled in before the first
// test runs.
export function pageSuite() {
  const suite = {};
  before(async () => {
    suite.pagesDir = renderPages();
    suite.server = await startServer(suite.pagesDir);
    suite.browser = await launch();
  });
  after(async () => {
    await suite.browser?.close();
    await suite.server?.close();
    if (suite.pagesDir) fs.rmSync(suite.pagesDir, { recursive: true, force: true });
  });
  beforeEach(() => suite.server.reset());
  afterEach(() => closePages());
  return suite;
}
