// The window's side of the browser sign-in: the sign-in page's button shows
// the waiting page, which keeps asking until the sign-in has arrived through
// the system browser and then moves on to /home by itself.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { launch, newPage } from '../pages/harness.mjs';
import { awaitLine, env, writeBrowserOpener } from '../support.mjs';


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
  browser = await launch();
});

after(async () => {
  if (browser) await browser.close();
  for (const child of [app, sim]) if (child && child.exitCode === null) child.kill('SIGTERM');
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
