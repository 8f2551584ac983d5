// Pages of other sites (another loopback address, and another port of
// localhost) try every way a page has to send a GET to the three addresses
// that open the system browser: images with and without a referrer, no-cors
// fetches, hidden frames, a link the user follows. The program opens
// nothing for them, and the user's own sign-in started before them still
// completes; the program's own pages still open the browser.
import assert from 'node:assert/strict';
import { once } from 'node:events';
import fs from 'node:fs';
import http from 'node:http';
import { after, test } from 'node:test';

import { newPage } from '../pages/harness.mjs';
import { programSuite, until } from '../app/program.mjs';

const ACTING = ['/auth/start', '/account', '/api/open-external'];
const WEBSITE_TERMS = 'https://sorvane.com/terms';
// As many sign-in starts as it took to push a pending one out of the store.
const EXTRA_STARTS = 40;

const suite = programSuite('cross-site');
const sites = [];
after(() => {
  for (const s of sites) s.close();
});

// The attacking page: every way to send the GETs, with and without a
// referrer; it counts in window.__settled what has been answered.
function attackPage(base) {
  const targets = [
    `${base}/auth/start`,
    `${base}/account`,
    `${base}/api/open-external?url=${encodeURIComponent(WEBSITE_TERMS)}`,
  ];
  return `<!doctype html><html><head><meta charset="utf-8"><title>another site</title></head><body>
<a id="follow" href="${base}/account">Account</a>
<script>
const targets = ${JSON.stringify(targets)};
let n = 0;
// A fresh query each time, so no answer comes from a cache.
const fresh = (url) => url + (url.includes('?') ? '&' : '?') + 'n=' + (n++);
const image = (url, policy) => new Promise((done) => {
  const img = new Image();
  if (policy) img.referrerPolicy = policy;
  img.onload = img.onerror = done;
  img.src = fresh(url);
  document.body.appendChild(img);
});
const frame = (url, policy) => new Promise((done) => {
  const f = document.createElement('iframe');
  f.style.display = 'none';
  if (policy) f.referrerPolicy = policy;
  f.onload = done;
  f.src = fresh(url);
  document.body.appendChild(f);
});
const noCors = (url, policy) =>
  fetch(fresh(url), { mode: 'no-cors', credentials: 'include', referrerPolicy: policy || 'strict-origin-when-cross-origin' })
    .then(() => 0, () => 0);
const sent = [];
for (const url of targets) {
  for (const policy of ['', 'no-referrer']) {
    sent.push(image(url, policy), frame(url, policy), noCors(url, policy));
  }
}
for (let i = 0; i < ${EXTRA_STARTS}; i++) sent.push(image(targets[0], ''));
Promise.all(sent).then(() => { window.__settled = sent.length; });
</script></body></html>`;
}
// Per page view: six ways to each of the three addresses, and the extra starts.
const PER_VIEW = { '/auth/start': 6 + EXTRA_STARTS, '/account': 6, '/api/open-external': 6 };

async function serveSite(host, base) {
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(attackPage(base));
  });
  server.listen(0, host);
  await once(server, 'listening');
  sites.push(server);
  return server.address().port;
}

// The program's answers to `path` (without its query) from its request log.
function answered(path) {
  const { app } = suite;
  const re = new RegExp(`"GET http://localhost:\\d+${path.replace(/[/?]/g, '\\$&')} HTTP/1\\.1" from .* - (\\d{3}) `);
  return app.requestLog.all.map((l) => l.match(re)).filter(Boolean).map((m) => Number(m[1]));
}

test('pages of other sites open nothing, and the pending sign-in survives them', async () => {
  const { app, browser } = suite;
  // The user starts signing in from the window's own page.
  const own = await newPage(browser);
  await own.goto(`${app.base}/login`);
  await own.getByRole('link', { name: 'Sign in with Sorvane' }).click();
  await own.waitForURL(`${app.base}/auth/start`);
  const [start] = await until(() => app.opened().length && app.opened(), 'the own sign-in opened');
  assert.match(start, /\/auth\/client\?.*&state=[0-9a-f]{32}$/);

  // Another loopback address is another site; another port of localhost is
  // the same site but another origin.
  const views = [
    `http://127.0.0.2:${await serveSite('127.0.0.2', app.base)}/`,
    `http://localhost:${await serveSite('127.0.0.1', app.base)}/`,
  ];
  for (const view of views) {
    const attacker = await newPage(browser);
    await attacker.goto(view);
    await attacker.waitForFunction(() => window.__settled > 0, null, { timeout: 30000 });
    // The user follows a link of that page to the account address.
    const [followed] = await Promise.all([attacker.waitForNavigation(), attacker.click('#follow')]);
    assert.equal(followed.status(), 403, view);
    assert.equal(await attacker.locator('body').textContent(), 'Forbidden\n');
    await attacker.close();
  }

  // Every one of those requests reached the program and was refused.
  for (const acting of ACTING) {
    const expected = views.length * PER_VIEW[acting] + (acting === '/account' ? views.length : 0);
    const ours = acting === '/auth/start' ? 1 : 0; // the user's own start
    await until(() => answered(acting).length >= expected + ours, `the requests for ${acting}`);
    const statuses = answered(acting);
    assert.equal(statuses.filter((s) => s === 403).length, expected, acting);
    assert.equal(statuses.length, expected + ours, acting);
  }
  assert.deepEqual(app.opened(), [start]);
  // The log tells of them (which one first is the browser's choice).
  await app.log.wait(
    /Refused GET \/(auth\/start|account|api\/open-external) from another site \(Sec-Fetch-Site: cross-site\)/,
    'the refusal line',
  );

  // The sign-in started before them is still pending: the browser's
  // callback completes it, and the waiting page moves on.
  app.letBrowserGoOn();
  await own.waitForURL(`${app.base}/home`, { timeout: 20000 });
  assert.match(fs.readFileSync(app.browserPage, 'utf8'), /Sign in successful!/);
  assert.deepEqual(own.errors, []);
});

test('the program\'s own pages still open the browser', async () => {
  const { app, browser, sim } = suite;
  const page = await newPage(browser);
  const before = app.opened().length;
  await page.goto(`${app.base}/home`);
  // Account Settings, from the menu of the bar; the window comes back.
  await page.locator('.navbar-end [role="button"]').click();
  await page.getByRole('link', { name: 'Account Settings' }).click();
  await page.waitForURL(`${app.base}/home`);
  await until(() => app.opened().length === before + 1, 'the settings page opened');
  assert.equal(app.opened()[before], `http://${sim.address}/app/settings`);

  // The website links of the sign-in page.
  await page.goto(`${app.base}/login`);
  for (const [name, address] of [
    [/Sign up on/, 'https://sorvane.com/signup'],
    ['Terms', WEBSITE_TERMS],
    ['Privacy Policy', 'https://sorvane.com/privacy'],
  ]) {
    const n = app.opened().length;
    await page.getByRole('link', { name }).click();
    await until(() => app.opened().length === n + 1, `${address} opened`);
    assert.equal(app.opened()[n], address);
  }
  assert.equal(page.url(), `${app.base}/login`);
  assert.deepEqual(page.errors, []);
});
