// Sign-in and session-expired pages.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { newPage, pageSuite, reply } from './harness.mjs';

const suite = pageSuite();

for (const [status, label] of [[200, 'answered'], [500, 'refused']]) {
  test(`a website link asks the local server to open it and the window stays (${label})`, async () => {
    suite.server.on('GET', (t) => t.startsWith('/api/open-external'), reply(status, ''));
    const page = await newPage(suite.browser);
    const url = `${suite.server.base}/pages/login.html`;
    await page.goto(url);
    await page.getByText('Terms', { exact: true }).click();
    await suite.server.waitFor((rs) => rs.some((r) => r.target.startsWith('/api/open-external')));
    const opens = suite.server.apiRequests();
    assert.deepEqual(opens.map((r) => r.target), ['/api/open-external?url=https%3A%2F%2Fsorvane.com%2Fterms']);
    assert.equal(page.url(), url);
    assert.deepEqual(page.errors, []);
  });
}

test('the session-expired page signs out once on load and survives a failure', async () => {
  suite.server.on('DELETE', '/api/auth/session', (_req, res) => res.socket.destroy());
  const page = await newPage(suite.browser);
  await page.goto(`${suite.server.base}/pages/session-expired.html`);
  await suite.server.waitFor((rs) => rs.some((r) => r.method === 'DELETE'));
  // One request from the script (the browser itself may retry an
  // idempotent request whose connection dropped).
  const fetches = await page.evaluate(() => window.__fetches);
  assert.deepEqual(fetches, [{ url: '/api/auth/session', method: 'DELETE' }]);
  assert.ok(suite.server.apiRequests().every((r) => `${r.method} ${r.target}` === 'DELETE /api/auth/session'));
  assert.equal(await page.locator('h1').textContent(), 'Session Expired');
  assert.equal(await page.getByRole('link', { name: 'Sign In Again' }).getAttribute('href'), '/login');
  assert.deepEqual(page.errors, []);
  assert.deepEqual(page.dialogs, []);
});
