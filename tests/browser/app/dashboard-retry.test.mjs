// The dashboard in headless Chromium against the program itself while its
// backend fails and recovers: the program talks to the simulator through a
// front that the test switches between failing (connection dropped, an
// error status, an answer that is no list) and passing everything on. A
// failed fetch shows the notice and Try again, never the welcome of an
// account without calls; the dashboard comes back once the calls load, and
// its own refresh rides out an outage.
import assert from 'node:assert/strict';
import { once } from 'node:events';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { countFinishedRequests, launch, newPage, waitForFinishedRequests } from '../pages/harness.mjs';
import { Program, Simulator, env, until } from './program.mjs';

const KEY = 'dashboard-retry-key';
const WELCOME = 'Stay focused during high-stakes calls';

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'quendra-dashboard-retry-'));
let sim;
let front;
let app;
let browser;
let page;
let mode = 'down';
const frontRequests = [];

// Between the program and the simulator: what the backend does now.
function startFront() {
  const server = http.createServer((req, res) => {
    frontRequests.push({ mode, path: req.url });
    if (mode === 'down') return req.socket.destroy();
    if (mode === 'error') {
      res.writeHead(503, { 'Content-Type': 'text/html' });
      return res.end('<h1>Service Unavailable</h1><script>alert("backend")</script>');
    }
    if (mode === 'unreadable') {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      return res.end('{"calls": [{"id": "cut');
    }
    const relay = http.request(
      { host: '127.0.0.1', port: sim.port, method: req.method, path: req.url, headers: req.headers },
      (answer) => {
        res.writeHead(answer.statusCode, answer.headers);
        answer.pipe(res);
      },
    );
    relay.on('error', () => res.destroy());
    req.pipe(relay);
  });
  server.listen(0, '127.0.0.1');
  return server;
}

const notice = () => page.getByRole('alert').locator('p').textContent();
const shot = (name) =>
  page.screenshot({ path: path.join(env('QUENDRA_SCREENSHOT_DIR'), `${name}.png`), fullPage: true });

before(async () => {
  fs.mkdirSync(env('QUENDRA_SCREENSHOT_DIR'), { recursive: true });
  // The call in processing completes on the fourth read of the list.
  sim = await Simulator.start(path.join(work, 'backend.jsonl'), ['--api-key', KEY, '--complete-after', '3']);
  front = startFront();
  await once(front, 'listening');
  app = await Program.start(`127.0.0.1:${front.address().port}`);
  // Signed in already (the sign-in is another suite's subject): the kept
  // sign-in, read at the next start.
  fs.mkdirSync(path.dirname(app.sessionFile), { recursive: true, mode: 0o700 });
  fs.writeFileSync(
    app.sessionFile,
    JSON.stringify({ api_key: KEY, user: { id: 'u-1', email: 'maya.chen@northwind.io', name: 'Maya Chen' } }),
    { mode: 0o600 },
  );
  await app.restart();
  browser = await launch();
  page = await newPage(browser);
});

after(async () => {
  if (browser) await browser.close();
  if (app) await app.stop();
  if (front) {
    front.closeAllConnections();
    front.close();
  }
  if (sim) await sim.stop();
  fs.rmSync(work, { recursive: true, force: true });
});

test('each kind of failed fetch shows its notice, and Try again brings the dashboard once the calls load', async () => {
  mode = 'down';
  await page.goto(`${app.base}/home`);
  assert.equal(await notice(), 'Sorvane could not reach its service. Check your internet connection and try again.');
  assert.equal(await page.getByText(WELCOME).count(), 0);
  await shot('dashboard-unreachable');
  await app.log.wait(/^\S+ \S+ Failed to fetch calls: /, 'the program');

  const tries = [
    ['error', 'The service answered with an error (status 503). Try again in a moment.'],
    ['unreadable', 'The service sent an answer Sorvane could not read. Try again in a moment.'],
  ];
  for (const [kind, text] of tries) {
    mode = kind;
    const asked = frontRequests.length;
    const loaded = page.waitForResponse((r) => r.url() === `${app.base}/home`);
    await page.getByRole('link', { name: 'Try again' }).click();
    await loaded;
    await page.getByRole('alert').waitFor();
    assert.equal(await notice(), text, kind);
    assert.ok(frontRequests.slice(asked).some((r) => r.mode === kind && r.path === '/api/calls'), kind);
    // Nothing of the backend's answer reaches the page.
    assert.equal(await page.getByText('Service Unavailable').count(), 0, kind);
    assert.equal(await page.getByText(WELCOME).count(), 0, kind);
  }
  assert.deepEqual(page.dialogs, []);

  mode = 'forward';
  await page.getByRole('link', { name: 'Try again' }).click();
  await page.locator('#calls-count').waitFor();
  assert.equal(await page.locator('#calls-count').textContent(), '4 calls');
  assert.equal(await page.getByRole('alert').count(), 0);
  assert.equal(page.url(), `${app.base}/home`);
  // A call is in processing: the list refreshes itself.
  assert.equal(await page.locator('#calls-dashboard').getAttribute('hx-get'), '/');
  await shot('dashboard-after-retry');
  assert.deepEqual(page.errors, []);
});

test('an outage during the list\'s refresh keeps the list and its refreshing, which completes once the calls load', async () => {
  const list = page.locator('#calls-dashboard');
  const initech = page.locator('#call-card-call-initech-pricing');
  assert.equal(await initech.getByText('Processing', { exact: true }).count(), 1);
  await countFinishedRequests(page, 'calls-dashboard');
  mode = 'down';
  // A refresh that met the outage, and its handling over.
  await until(() => frontRequests.some((r) => r.mode === 'down' && r.path === '/api/calls'), 'a refresh during the outage');
  const finished = await page.evaluate(() => window.__finished['calls-dashboard']);
  await waitForFinishedRequests(page, 'calls-dashboard', finished + 1);
  assert.equal(await list.getAttribute('hx-get'), '/');
  assert.equal(await page.locator('#calls-dashboard > a').count(), 4);
  assert.equal(await page.getByRole('alert').count(), 0);

  mode = 'forward';
  await initech.getByText('Follow Up', { exact: true }).waitFor({ timeout: 60000 });
  assert.equal(await list.getAttribute('hx-get'), null);
  assert.equal(await page.locator('#calls-dashboard > a').count(), 4);
  assert.equal(await page.locator('#calls-count').textContent(), '4 calls');
  assert.deepEqual(page.errors, []);
});
