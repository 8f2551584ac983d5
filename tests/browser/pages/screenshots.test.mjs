// Screenshots of every page at the window's size (1024x900) for looking at,
// written to QUENDRA_SCREENSHOT_DIR. Each page must load its stylesheet,
// logo and scripts without an error.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { before, test } from 'node:test';

import { newPage, pageSuite } from './harness.mjs';

const suite = pageSuite();
const outDir = process.env.QUENDRA_SCREENSHOT_DIR;
before(() => fs.mkdirSync(outDir, { recursive: true }));

// The live panel's containers get the fragments the copilot socket pushes.
const LIVE_FRAGMENTS = {
  '#status-indicator-wrapper': 'fragment-status.html',
  '#speaker-ratio-bar': 'fragment-talk-ratio.html',
  '#transcript-container': 'fragment-transcript.html',
  '#insights-container': 'fragment-insights.html',
};

const SHOTS = [
  ['login', 'login.html'],
  ['dashboard', 'home.html'],
  ['home-empty', 'home-empty.html'],
  ['home-unavailable', 'home-unavailable.html'],
  ['dashboard-long-name', 'home-long-name.html'],
  ['call-detail', 'call-detail.html', { fullPage: true }],
  ['call-detail-processing', 'call-detail-processing.html'],
  ['copilot-setup', 'copilot-setup.html'],
  ['copilot-setup-chosen', 'copilot-setup.html', { choose: 'default-discovery' }],
  ['copilot-live', 'copilot-live.html', { live: true }],
  ['error', 'error.html', { noBar: true }],
  ['session-expired', 'session-expired.html', { noBar: true }],
];

for (const [name, file, options = {}] of SHOTS) {
  test(`${name} renders styled and without errors`, async () => {
    const page = await newPage(suite.browser);
    await page.route('**/static/copilot-htmx.js*', (r) => r.fulfill({ contentType: 'text/javascript', body: '' }));
    await page.route('**/api/**', (r) => r.fulfill({ status: 204, body: '' }));
    const failed = [];
    page.on('response', (r) => {
      if (r.url().startsWith(suite.server.base) && r.url().includes('/static/') && r.status() !== 200) failed.push(r.url());
    });
    await page.goto(`${suite.server.base}/pages/${file}`, { waitUntil: 'load' });
    if (options.live) {
      for (const [selector, fragment] of Object.entries(LIVE_FRAGMENTS)) {
        const html = fs.readFileSync(path.join(suite.pagesDir, fragment), 'utf8');
        await page.locator(selector).evaluate((el, h) => (el.innerHTML = h), html);
      }
    }
    if (options.choose) {
      await page.locator(`label.playbook-option[data-playbook-id="${options.choose}"]`).click();
      await page.waitForFunction(() => document.getElementById('context-section').style.opacity === '1');
    }
    // The dark theme's page background comes from the built stylesheet.
    const background = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    assert.equal(background, 'rgb(10, 15, 26)');
    const logos = await page.$$eval('img[src^="/static/logo.png"]', (imgs) => imgs.map((i) => i.naturalWidth));
    // Error pages have no top bar; every other page shows the logo in it.
    assert.equal(logos.length, options.noBar ? 0 : 1);
    assert.ok(logos.every((w) => w > 0), 'logo loaded');
    // Let CSS transitions and the first animation frames settle for the picture.
    await page.evaluate(() => Promise.all(document.getAnimations().filter((a) => a.effect?.getTiming().iterations !== Infinity).map((a) => a.finished)));
    await page.screenshot({ path: path.join(outDir, `${name}.png`), fullPage: !!options.fullPage });
    assert.deepEqual(failed, []);
    assert.deepEqual(page.errors, []);
  });
}
