// Sign-in and session-expired pages.
import assert from 'node:assert/strict';
import { after, afterEach, before, beforeEach, test } from 'node:test';

import { closePages, launch, newPage, renderPages, reply, startServer } from './harness.mjs';

let server;
let browser;

before(async () => {
  server = await startServer(renderPages());
  browser = await launch();
});
after(async () => {
  await browser.close();
  await server.close();
});
beforeEach(() => server.reset());
afterEach(() => closePages());

for (const [status, label] of [[200, 'answered'], [500, 'refused']]) {
  test(`a website link asks the local server to open it and the window stays (${label})`, async () => {
    server.on('GET', (t) => t.startsWith('/api/open-external'), reply(status, ''));
    const page = await newPage(browser);
    const url = `${server.base}/pages/login.html`;
    await page.goto(url);
    await page.getByText('Terms', { exact: true }).click();
    await server.waitFor((rs) => rs.some((r) => r.target.startsWith('/api/open-external')));
    const opens = server.apiRequests();
    assert.deepEqual(opens.map((r) => r.target), ['/api/open-external?url=https%3A%2F%2Fsorvane.com%2Fterms']);
    assert.equal(page.url(), url);
    assert.deepEqual(page.errors, []);
  });
}

test('the session-expired page signs out once on load and survives a failure', async () => {
  server.on('DELETE', '/api/auth/session', (_req, res) => res.socket.destroy());
  const page = await newPage(browser);
  await page.goto(`${server.base}/pages/session-expired.html`);
  await server.waitFor((rs) => rs.some((r) => r.method === 'DELETE'));
  // One request from the script (the browser itself may retry an
  // idempotent request whose connection dropped).
  const fetches = await page.evaluate(() => window.__fetches);
  assert.deepEqual(fetches, [{ url: '/api/auth/session', method: 'DELETE' }]);
  assert.ok(server.apiRequests().every((r) => `${r.method} ${r.target}` === 'DELETE /api/auth/session'));
  assert.equal(await page.locator('h1').textContent(), 'Session Expired');
  assert.equal(await page.getByRole('link', { name: 'Sign In Again' }).getAttribute('href'), '/login');
  assert.deepEqual(page.errors, []);
  assert.deepEqual(page.dialogs, []);
});
