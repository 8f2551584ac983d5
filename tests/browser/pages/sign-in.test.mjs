// Sign-in and session-expired pages, and signing out.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { newPage, pageSuite, reply, replyFile } from './harness.mjs';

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

test('Sign Out shows a working sign-in page in a document that keeps its body', async () => {
  suite.server.on('DELETE', '/api/auth/session', replyFile(suite.pagesDir, 'login.html'));
  suite.server.on('GET', (t) => t.startsWith('/api/open-external'), reply(200, ''));
  const page = await newPage(suite.browser);
  await page.goto(`${suite.server.base}/pages/home-two.html`);
  const bodyClass = await page.evaluate(() => document.body.className);

  await page.locator('header [role="button"]').click();
  await page.getByText('Sign Out', { exact: true }).click();
  await page.getByRole('heading', { name: 'Welcome to Sorvane' }).waitFor();

  assert.deepEqual(
    suite.server.apiRequests().map((r) => `${r.method} ${r.target}`),
    ['DELETE /api/auth/session'],
  );
  assert.equal(await page.evaluate(() => document.body && document.body.className), bodyClass);
  // The body still holds the page's content and styles, so scripts that
  // reach for it keep working.
  assert.equal(await page.evaluate(() => document.body.querySelector('#calls-dashboard')), null);
  assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), 'rgb(10, 15, 26)');
  assert.equal(await page.title(), 'Sorvane - AI Call Assistant');
  // The sign-in page's own script came with it and runs.
  await page.getByText('Terms', { exact: true }).click();
  await suite.server.waitFor((rs) => rs.some((r) => r.target.startsWith('/api/open-external')));
  assert.equal(await page.getByRole('link', { name: /Sign in with Sorvane/ }).getAttribute('href'), '/auth/start');
  assert.deepEqual(page.errors, []);
});
