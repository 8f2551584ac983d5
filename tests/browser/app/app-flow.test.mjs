// The whole application in headless Chromium, against the program itself and
// the backend simulator: sign in through the (stand-in) system browser, the
// dashboard with its polling, a call's detail page, deleting from both pages,
// a restart, a key the backend no longer accepts, retrying a failed call, and
// signing out. The tests run in order and each starts where the one before
// left the user.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { launch, newPage } from '../pages/harness.mjs';
import { Program, Simulator, env, until } from './program.mjs';

const fixture = JSON.parse(
  fs.readFileSync(path.join(env('QUENDRA_SIM_FIXTURES'), 'calls.json'), 'utf8'),
).calls;
const byId = (id) => fixture.find((c) => c.id === id);

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'quendra-app-flow-'));
let sim;
let app;
let browser;
let page;
let shots;
let firstDashboard; // the HTML of the first /home after signing in

const shot = (name) => page.screenshot({ path: path.join(shots, `${name}.png`), fullPage: true });
const deletesOf = (s) => s.requests().filter((r) => r.method === 'DELETE');
// Whether the element is fully in view once its opening transition is over.
const shownAfterTransition = (selector) =>
  page.locator(selector).evaluate(async (el) => {
    await Promise.all(el.getAnimations({ subtree: true }).map((a) => a.finished));
    return getComputedStyle(el).opacity === '1' && getComputedStyle(el).visibility === 'visible';
  });
const cardTitles = () => page.locator('#calls-dashboard h3').allTextContents();

before(async () => {
  shots = env('QUENDRA_SCREENSHOT_DIR');
  // The folder is this test's alone: no picture of an earlier run stays.
  fs.rmSync(shots, { recursive: true, force: true });
  fs.mkdirSync(shots, { recursive: true });
  // One read of a call in processing still sees it processing; the next
  // one (the dashboard's first poll) sees it completed.
  sim = await Simulator.start(path.join(work, 'first-backend.jsonl'), ['--complete-after', '1']);
  app = await Program.start(sim.address);
  browser = await launch();
  page = await newPage(browser);
});

after(async () => {
  if (browser) await browser.close();
  if (app) await app.stop();
  if (sim) await sim.stop();
  fs.rmSync(work, { recursive: true, force: true });
});

// Signs in from the sign-in page; the opener follows as soon as it is let go.
async function signIn() {
  await page.goto(`${app.base}/login`);
  await page.getByRole('link', { name: 'Sign in with Sorvane' }).click();
  await page.waitForURL(`${app.base}/auth/start`);
}

test('sign in from /login through the browser; the waiting page moves to /home by itself', async () => {
  // The program listens before it logs its address: no wait is needed.
  await page.goto(`${app.base}/login`);
  assert.equal(page.url(), `${app.base}/login`);
  await shot('01-login');
  await signIn();
  assert.equal(await page.locator('h1').textContent(), 'Waiting for sign in...');
  const [opened] = await until(() => app.opened().length && app.opened(), 'the opener was called');
  assert.ok(opened.startsWith(`http://${sim.address}/auth/client?`), opened);
  await shot('02-waiting');
  assert.equal(fs.existsSync(app.sessionFile), false);

  const firstHome = page.waitForResponse((r) => r.url() === `${app.base}/home`, { timeout: 15000 });
  app.letBrowserGoOn();
  await page.waitForURL(`${app.base}/home`, { timeout: 15000 });
  firstDashboard = await (await firstHome).text();
  assert.match(fs.readFileSync(app.browserPage, 'utf8'), /Sign in successful!/);
  assert.equal(fs.statSync(app.sessionFile).mode & 0o777, 0o600);
  const token = sim.requests().filter((r) => r.path === '/api/auth/token');
  assert.deepEqual(token.map((r) => [r.method, r.status]), [['POST', 200]]);
  assert.deepEqual(page.errors, []);
});

test('the dashboard lists the simulator\'s calls, and polls a call in processing until it is done', async () => {
  assert.equal(page.url(), `${app.base}/home`);
  assert.equal(await page.locator('#calls-count').textContent(), `${fixture.length} calls`);
  // Untitled calls are named after their type; titles are text, never markup.
  assert.deepEqual(await cardTitles(), [
    'Acme Corp: discovery with Dana <Ops>',
    'Demo Call',
    'Initech pricing review',
    'Umbrella intro & next steps',
  ]);
  // The page as first served (the live one may have polled already): the
  // call was in processing on the backend's first read, and the list asks
  // again every 5 s.
  const firstCard = firstDashboard.match(/<a id="call-card-call-initech-pricing".*?<\/a>/s)[0];
  assert.match(firstCard, />Processing<\/span>/);
  assert.match(firstCard, /Generating summary\.\.\./);
  assert.match(firstDashboard, /<div id="calls-dashboard"[^>]* hx-get="\/" hx-trigger="every 5s"/);
  await shot('03-dashboard-processing');

  // The simulator completes the call on its next read: the dashboard's own
  // poll brings the finished card and stops asking.
  const initech = page.locator('#call-card-call-initech-pricing');
  await initech.getByText('Follow Up', { exact: true }).waitFor({ timeout: 20000 });
  assert.equal(await initech.getByText('Processing', { exact: true }).count(), 0);
  assert.equal(await initech.locator('[title^="Deal confidence"]').getAttribute('title'), 'Deal confidence: 64/100 (warm)');
  assert.equal(await page.locator('#calls-dashboard').getAttribute('hx-get'), null);
  assert.ok(
    sim.requests().filter((r) => r.method === 'GET' && r.path === '/api/calls').length >= 2,
    'the completed card came from a fresh backend read',
  );
  assert.equal(page.url(), `${app.base}/home`);
  await shot('04-dashboard-completed');
  assert.deepEqual(page.errors, []);
});

test('a call\'s detail page shows summary, key points, action items, deal confidence and transcript', async () => {
  const acme = byId('call-acme-discovery');
  await page.locator('#call-card-call-acme-discovery').click();
  await page.waitForURL(`${app.base}/calls/call-acme-discovery`);
  assert.equal(await page.locator('h1').first().textContent(), acme.title);

  const summary = page.locator('#summary-text');
  await summary.locator('h2').waitFor();
  assert.equal(await summary.locator('h2').textContent(), 'Summary');
  assert.equal(await summary.locator('strong').first().textContent(), 'operations');
  assert.deepEqual(
    (await page.locator('#key-points-list li').allTextContents()).map((t) => t.trim()),
    acme.analysisJson.summary.keyPoints,
  );
  const actions = await page.locator('#action-items-list').textContent();
  for (const item of acme.analysisJson.actionItems) assert.ok(actions.includes(item.description), item.description);

  // The card is the nearest box around its heading that holds the score.
  const confidence = page
    .locator('div.rounded-2xl')
    .filter({ has: page.locator('h2', { hasText: /^Deal Confidence$/ }) })
    .last();
  const confidenceText = await confidence.textContent();
  assert.match(confidenceText, /72/);
  assert.ok(confidenceText.includes(acme.confidenceJson.recommendation), confidenceText);
  for (const signal of acme.confidenceJson.buyingSignals) assert.ok(confidenceText.includes(signal), signal);

  const transcript = await page.locator('#transcript-content').textContent();
  // A segment with no cleaned text shows what was transcribed.
  const shown = acme.segments.map((s) => s.textClean || s.textRaw).filter(Boolean);
  assert.ok(shown.includes(acme.segments.find((s) => !s.textClean && s.textRaw).textRaw));
  for (const text of shown) assert.ok(transcript.includes(text), text);
  await shot('05-call-detail');
  assert.deepEqual(page.errors, []);
});

test('deleting from the dashboard sends one DELETE and updates the list', async () => {
  await page.goto(`${app.base}/home`);
  // A user who thinks better of it first: the dialog of another call, cancelled.
  const acme = page.locator('#call-card-call-acme-discovery');
  await acme.hover();
  await acme.getByTitle('Delete call').click();
  await page.locator('#delete-modal form[method="dialog"] button', { hasText: 'Cancel' }).click();
  await page.waitForFunction(() => !document.getElementById('delete-modal').open);

  const card = page.locator('#call-card-call-umbrella-other');
  await card.hover();
  await card.getByTitle('Delete call').click();
  assert.equal(await page.locator('#delete-modal-title').textContent(), 'Umbrella intro & next steps');
  assert.equal(await page.locator('#delete-modal').evaluate((d) => d.open), true);
  assert.equal(await shownAfterTransition('#delete-modal'), true);
  await shot('06-dashboard-delete-dialog');
  await page.locator('#delete-modal-confirm').click();
  await card.waitFor({ state: 'detached' });
  await page.locator('#calls-count', { hasText: `${fixture.length - 1} calls` }).waitFor();
  assert.equal(await page.locator('#delete-modal').evaluate((d) => d.open), false);
  assert.deepEqual(
    deletesOf(sim).map((r) => [r.path, r.status]),
    [['/api/calls/call-umbrella-other', 200]],
  );
  await shot('07-dashboard-after-delete');
  // The backend forgot it: a fresh page does not list it either.
  await page.reload();
  assert.equal((await cardTitles()).includes('Umbrella intro & next steps'), false);
  assert.deepEqual(page.errors, []);
});

test('deleting from the detail page sends one DELETE and returns to the dashboard', async () => {
  await page.goto(`${app.base}/calls/call-globex-demo`);
  const deleteButton = page.locator('button', { hasText: /^Delete$/ }).first();
  await deleteButton.click();
  await page.locator('#delete-modal-detail form[method="dialog"] button', { hasText: 'Cancel' }).click();
  await page.waitForFunction(() => !document.getElementById('delete-modal-detail').open);
  await deleteButton.click();
  assert.equal(await page.locator('#delete-modal-detail').evaluate((d) => d.open), true);
  assert.equal(await shownAfterTransition('#delete-modal-detail'), true);
  await shot('08-detail-delete-dialog');
  await Promise.all([
    page.waitForURL(`${app.base}/home`),
    page.locator('#delete-modal-detail-confirm').click(),
  ]);
  assert.deepEqual(await cardTitles(), ['Acme Corp: discovery with Dana <Ops>', 'Initech pricing review']);
  assert.equal(await page.locator('#calls-count').textContent(), '2 calls');
  assert.deepEqual(
    deletesOf(sim).map((r) => r.path),
    ['/api/calls/call-umbrella-other', '/api/calls/call-globex-demo'],
  );
  await shot('09-dashboard-after-detail-delete');
  assert.deepEqual(page.errors, []);
});

test('a restart keeps the sign-in', async () => {
  await app.restart();
  await app.log.wait(/Restored session for pat@example\.com$/, 'program');
  await page.goto(`${app.base}/`);
  assert.equal(page.url(), `${app.base}/home`);
  assert.equal(await page.locator('#calls-count').textContent(), '2 calls');
  assert.equal(app.opened().length, 1, 'no second sign-in');
  await shot('10-after-restart');
  assert.deepEqual(page.errors, []);
});

test('a key the backend no longer accepts shows the session-expired page, drops the sign-in and leads to /login', async () => {
  // A fresh backend on the same address has never issued our key.
  const port = sim.port;
  await sim.stop();
  sim = await Simulator.start(path.join(work, 'second-backend.jsonl'), ['--complete-after', '1'], port);
  assert.equal(fs.existsSync(app.sessionFile), true);

  const from = app.log.all.length;
  await page.goto(`${app.base}/home`);
  assert.equal(page.url(), `${app.base}/home`);
  assert.equal(await page.locator('h1').textContent(), 'Session Expired');
  await app.log.wait(/API returned 401 - session expired or API key revoked$/, 'program', from);
  assert.equal(fs.existsSync(app.sessionFile), false);
  assert.deepEqual(
    sim.requests().map((r) => [r.method, r.path, r.status]),
    [['GET', '/api/calls', 401]],
  );
  await shot('11-session-expired');

  await page.getByRole('link', { name: 'Sign In Again' }).click();
  await page.waitForURL(`${app.base}/login`);
  assert.equal(await page.getByRole('link', { name: 'Sign in with Sorvane' }).count(), 1);
  // Nothing of the old sign-in is left: the dashboard sends back here.
  await page.goto(`${app.base}/home`);
  assert.equal(page.url(), `${app.base}/login`);
  await shot('12-login-after-expiry');
  assert.deepEqual(page.errors, []);
});

test('signing in again brings the dashboard back', async () => {
  await signIn();
  await page.waitForURL(`${app.base}/home`, { timeout: 15000 });
  assert.equal(fs.existsSync(app.sessionFile), true);
  assert.equal(app.opened().length, 2);
  // The fresh backend has its fixture calls again.
  assert.equal(await page.locator('#calls-count').textContent(), `${fixture.length} calls`);
  assert.deepEqual(page.errors, []);
});

test('retrying a failed call: its page polls until the backend has processed it', async () => {
  const id = 'call-umbrella-other';
  await page.goto(`${app.base}/calls/${id}`);
  assert.equal(await page.getByText('Processing failed', { exact: true }).count(), 1);
  await shot('13-detail-failed');

  // The page reloads itself once the backend took the retry; that first
  // read still finds the call in processing.
  const reloaded = page.waitForResponse((r) => r.url() === `${app.base}/calls/${id}` && r.request().method() === 'GET');
  await page.getByRole('button', { name: 'Retry Processing' }).click();
  const processing = await (await reloaded).text();
  assert.match(processing, /Processing call\.\.\./);
  assert.match(processing, new RegExp(`<div id="call-content"[^>]* hx-get="/calls/${id}" hx-trigger="every 3s"`));
  await shot('14-detail-processing');

  // The page's poll brings the processed call and stops asking.
  await page.getByText('Processing call...').waitFor({ state: 'detached', timeout: 20000 });
  assert.equal(await page.getByText('Processing failed', { exact: true }).count(), 0);
  assert.equal(await page.locator('#call-content').count(), 1);
  assert.equal(await page.locator('#call-content').getAttribute('hx-get'), null);
  assert.equal(page.url(), `${app.base}/calls/${id}`);
  const mine = sim.requests().filter((r) => r.path.startsWith(`/api/calls/${id}`));
  assert.deepEqual(
    mine.filter((r) => r.method === 'POST').map((r) => [r.path, r.status]),
    [[`/api/calls/${id}/reprocess`, 200]],
  );
  // The failed page, the reloaded one, and at least one poll.
  assert.ok(mine.filter((r) => r.method === 'GET').length >= 3);
  await shot('15-detail-processed');
  assert.deepEqual(page.errors, []);
});

test('sign-out from the bar returns to the sign-in page and forgets the sign-in', async () => {
  await page.goto(`${app.base}/home`);
  await page.locator('header .dropdown [role="button"]').click();
  assert.equal(await shownAfterTransition('header .dropdown-content'), true);
  await shot('16-account-menu');
  const from = app.log.all.length;
  await page.getByText('Sign Out', { exact: true }).click();
  await page.getByRole('link', { name: 'Sign in with Sorvane' }).waitFor();
  assert.equal(await page.locator('header .dropdown').count(), 0);
  assert.equal(fs.existsSync(app.sessionFile), false);
  await app.log.wait(/User logged out$/, 'program', from);
  await shot('17-signed-out');

  await page.goto(`${app.base}/`);
  assert.equal(page.url(), `${app.base}/login`);
  assert.deepEqual(page.errors, []);
});
