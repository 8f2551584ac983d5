// The window's side of the browser sign-in: the sign-in page's button shows
// the waiting page, which keeps asking until the sign-in has arrived through
// the system browser and then moves on to /home by itself.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import readline from 'node:readline';

import { launch, newPage } from '../pages/harness.mjs';
import { awaitLine, env, waitUntil, writeBrowserOpener } from '../support.mjs';


const home = fs.mkdtempSync(path.join(os.tmpdir(), 'quendra-auth-browser-'));
const { opener, goFile, openedLog } = writeBrowserOpener(home);

// Resolves with the text of `file` once it matches `re` (the opener writes
// it from a process of its own; the wait is a guard, not a timing check).
async function awaitFile(file, re) {
  for (let i = 0; i < 300; i++) {
    const text = fs.existsSync(file) ? fs.readFileSync(file, 'utf8') : '';
    if (re.test(text)) return text;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`${file} never matched ${re}`);
}

let sim;
let app;
let browser;
let base;
// A second program where the desktop's own opener finds no browser to
// start (a home of its own, no display, no browser named), and its log.
let noBrowserApp;
let noBrowserBase;
const noBrowserLog = [];

before(async () => {
  sim = spawn(env('QUENDRA_SIM'), ['--record', path.join(home, 'sim-record.jsonl')], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const [, address] = await awaitLine(sim.stdout, /"address":"([^"]+)"/, 'simulator');
  const config = path.join(home, 'config.json');
  fs.writeFileSync(config, JSON.stringify({ ingest: { api_base_url: `http://${address}` } }));
  const appEnv = { ...process.env, HOME: home, QUENDRA_CONFIG: config, QUENDRA_OPENER: opener };
  delete appEnv.DISPLAY;
  delete appEnv.WAYLAND_DISPLAY;
  app = spawn(env('QUENDRA_BIN'), [], { env: appEnv, stdio: ['ignore', 'ignore', 'pipe'] });
  const [, port] = await awaitLine(app.stderr, /Starting server on http:\/\/localhost:(\d+)$/, 'program');
  base = `http://localhost:${port}`;

  const noBrowserHome = path.join(home, 'no-browser');
  fs.mkdirSync(noBrowserHome, { mode: 0o700 });
  const noBrowserEnv = { ...appEnv, HOME: noBrowserHome };
  for (const name of ['QUENDRA_OPENER', 'BROWSER', 'XDG_CURRENT_DESKTOP', 'DESKTOP_SESSION']) {
    delete noBrowserEnv[name];
  }
  noBrowserApp = spawn(env('QUENDRA_BIN'), [], { env: noBrowserEnv, stdio: ['ignore', 'ignore', 'pipe'] });
  readline.createInterface({ input: noBrowserApp.stderr }).on('line', (l) => noBrowserLog.push(l));
  await waitUntil(() => noBrowserLog.some((l) => /Starting server on /.test(l)), 'the second program', 20000);
  const started = noBrowserLog.find((l) => /Starting server on /.test(l));
  noBrowserBase = started.match(/(http:\/\/localhost:\d+)$/)[1];
  browser = await launch();
});

after(async () => {
  if (browser) await browser.close();
  for (const child of [app, noBrowserApp, sim]) if (child && child.exitCode === null) child.kill('SIGTERM');
  fs.rmSync(home, { recursive: true, force: true });
});

test('the waiting page keeps asking, then moves to /home once the browser signed in', async () => {
  const shots = env('QUENDRA_SCREENSHOT_DIR');
  fs.mkdirSync(shots, { recursive: true });
  const page = await newPage(browser);
  // The program listens before it logs its address: no wait is needed.
  await page.goto(`${base}/login`);
  await page.getByRole('link', { name: 'Sign in with Sorvane' }).click();
  await page.waitForURL(`${base}/auth/start`);
  assert.equal(await page.title(), 'Signing in...');
  assert.equal(await page.locator('h1').textContent(), 'Waiting for sign in...');
  assert.equal(await page.getByRole('link', { name: 'Cancel' }).getAttribute('href'), '/login');
  await page.screenshot({ path: path.join(shots, 'waiting-page.png') });

  // Not signed in yet: the page asks again and stays.
  await page.waitForFunction(
    () => window.__fetches.filter((f) => f.url === '/auth/status').length >= 2,
    null,
    { timeout: 15000 },
  );
  assert.equal(page.url(), `${base}/auth/start`);
  assert.match(
    await awaitFile(openedLog, /\n$/),
    /\/auth\/client\?redirect_uri=http%3A%2F%2Flocalhost%3A\d+%2Fauth%2Fcallback&state=[0-9a-f]{32}\n$/,
  );

  // The system browser completes the sign-in; the window follows by itself.
  fs.writeFileSync(goFile, '');
  await page.waitForURL(`${base}/home`, { timeout: 15000 });
  await page.screenshot({ path: path.join(shots, 'after-sign-in.png') });
  assert.match(await awaitFile(path.join(home, 'browser-page.html'), /<\/html>/), /Sign in successful!/);
  assert.deepEqual(page.errors, []);
});

test('the browser result page shows a refusal as text with the red cross', async () => {
  const page = await newPage(browser);
  await page.goto(`${base}/auth/callback?error=${encodeURIComponent('access_denied <b>now</b>')}`);
  assert.equal(await page.title(), 'Sign in failed');
  assert.equal(await page.locator('h1').textContent(), 'Sign in failed');
  assert.equal(await page.locator('p').textContent(), 'access_denied <b>now</b>');
  assert.equal(await page.locator('b').count(), 0);
  assert.equal(await page.locator('svg.icon').getAttribute('stroke'), '#ef4444');
  const box = await page.locator('svg.icon').boundingBox();
  assert.deepEqual([box.width, box.height], [64, 64]);
  await page.screenshot({ path: path.join(env('QUENDRA_SCREENSHOT_DIR'), 'sign-in-failed.png') });
  assert.deepEqual(page.errors, []);
});

// Where the desktop's opener starts and fails at once, the window says so,
// gives the whole address to open by hand and the way back to the sign-in
// page; the address opened elsewhere signs in, and the window moves on.
test('without a browser to open, the window gives the address to open by hand and a way back', async () => {
  const page = await newPage(browser);
  await page.goto(`${noBrowserBase}/login`);
  await page.getByRole('link', { name: 'Sign in with Sorvane' }).click();
  await page.waitForURL(`${noBrowserBase}/auth/start`);
  assert.equal(await page.title(), 'Failed to open browser');
  assert.equal(await page.locator('h1').textContent(), 'Failed to open browser');
  await waitUntil(
    () => noBrowserLog.some((l) => /Failed to open browser: "xdg-open" exited with status 3$/.test(l)),
    'the log line of the failed opener',
  );
  const back = page.getByRole('link', { name: 'Back to sign in' });
  assert.equal(await back.getAttribute('href'), '/login');
  await back.click();
  await page.waitForURL(`${noBrowserBase}/login`);
  assert.equal(await page.locator('h1').textContent(), 'Welcome to Sorvane');
  assert.deepEqual(page.errors, []);
});

test('the address opened by hand signs in, and the window moves on to /home', async () => {
  const page = await newPage(browser, { clipboard: true });
  await page.goto(`${noBrowserBase}/login`);
  await page.getByRole('link', { name: 'Sign in with Sorvane' }).click();
  await page.waitForURL(`${noBrowserBase}/auth/start`);
  // The whole address, as the log gave it, shown whole on the screen.
  const address = (await page.locator('#auth-address').textContent()).trim();
  const logged = noBrowserLog.filter((l) => / Opening system browser for auth: /.test(l)).at(-1);
  assert.equal(address, logged.split('Opening system browser for auth: ')[1]);
  assert.match(address, /\/auth\/client\?redirect_uri=http%3A%2F%2Flocalhost%3A\d+%2Fauth%2Fcallback&state=[0-9a-f]{32}$/);
  const shown = await page.locator('#auth-address').evaluate((e) => {
    const r = e.getBoundingClientRect();
    return r.top >= 0 && r.bottom <= innerHeight && r.left >= 0 && r.right <= innerWidth &&
      e.scrollWidth <= e.clientWidth && getComputedStyle(e).userSelect === 'all';
  });
  assert.equal(shown, true);
  await page.getByRole('button', { name: 'Copy address' }).click();
  await page.getByRole('button', { name: 'Copied' }).waitFor();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), address);
  await page.screenshot({ path: path.join(env('QUENDRA_SCREENSHOT_DIR'), 'open-by-hand.png') });

  // Not signed in yet: the page keeps asking.
  await page.waitForFunction(
    () => window.__fetches.filter((f) => f.url === '/auth/status').length >= 2,
    null,
    { timeout: 15000 },
  );
  // A browser elsewhere on this machine: the authorisation page sends it on
  // to the program's callback.
  const res = await fetch(address);
  assert.match(await res.text(), /Sign in successful!/);
  await page.waitForURL(`${noBrowserBase}/home`, { timeout: 15000 });
  assert.deepEqual(page.errors, []);
});
