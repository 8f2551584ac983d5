// Calls dashboard: the delete dialog, the out-of-band answer, polling, and
// the notice shown when the calls could not be loaded.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import {
  countFinishedRequests,
  followScrolling,
  newPage,
  pageSuite,
  reply,
  replyFile,
  scrollEndsThrough,
  topBarTop,
  waitForFinishedRequests,
  wheelSeen,
} from './harness.mjs';

const suite = pageSuite();

async function openDashboard(file) {
  const page = await newPage(suite.browser);
  await page.goto(`${suite.server.base}/pages/${file}`);
  return page;
}

async function deleteCalls(page) {
  return page.evaluate(() => window.__fetches.filter((f) => f.method === 'DELETE'));
}

describe('delete dialog', () => {
  test('one DELETE per confirmation, then the card goes and the count updates', async () => {
    suite.server.on('DELETE', '/api/calls/c-2', replyFile(suite.pagesDir, 'oob-count-1.html'));
    const page = await openDashboard('home-two.html');
    const card = page.locator('#call-card-c-2');

    // Open, cancel, open again: only the last opening may act.
    await card.locator('button[title="Delete call"]').click();
    await page.locator('#delete-modal form[method="dialog"] button', { hasText: 'Cancel' }).click();
    assert.equal(await page.locator('#delete-modal').evaluate((d) => d.open), false);
    await card.locator('button[title="Delete call"]').click();
    assert.equal(await page.locator('#delete-modal').evaluate((d) => d.open), true);
    // The title is shown as text, markup characters and all.
    assert.equal(await page.locator('#delete-modal-title').textContent(), 'Second <call> & co');
    assert.equal(await page.locator('#delete-modal-title').evaluate((e) => e.children.length), 0);
    // The card's link was not followed.
    assert.match(page.url(), /\/pages\/home-two\.html$/);

    await page.locator('#delete-modal-confirm').click();
    assert.equal((await deleteCalls(page)).length, 1);
    await page.locator('#call-card-c-2').waitFor({ state: 'detached' });
    await page.waitForFunction(() => !document.getElementById('delete-modal').open);

    const deletes = suite.server.requests.filter((r) => r.method === 'DELETE');
    assert.equal(deletes.length, 1);
    assert.equal(deletes[0].target, '/api/calls/c-2');
    assert.equal(deletes[0].headers['hx-request'], 'true');

    const count = page.locator('#calls-count');
    assert.equal(await count.textContent(), '1 call');
    assert.equal(await count.getAttribute('hx-swap-oob'), null);
    assert.equal(await page.locator('#call-card-c-1').count(), 1);
    assert.deepEqual(page.errors, []);
  });

  test('deleting the last call puts the welcome hero in place of the list', async () => {
    suite.server.on('DELETE', '/api/calls/c-1', replyFile(suite.pagesDir, 'oob-empty.html'));
    const page = await openDashboard('home-one.html');
    await page.locator('#call-card-c-1 button[title="Delete call"]').click();
    await page.locator('#delete-modal-confirm').click();
    await page.locator('#calls-dashboard .hero').waitFor();
    assert.equal(await page.locator('#calls-dashboard').getAttribute('hx-swap-oob'), null);
    assert.equal(await page.locator('#call-card-c-1').count(), 0);
    // The header keeps its old count.
    assert.equal(await page.locator('#calls-count').textContent(), '1 call');
    assert.deepEqual(page.errors, []);
  });

  test('a refused deletion closes the dialog and changes nothing else', async () => {
    suite.server.on('DELETE', '/api/calls/c-2', reply(500, '{"success":false}', 'application/json'));
    const page = await openDashboard('home-two.html');
    await page.locator('#call-card-c-2 button[title="Delete call"]').click();
    await page.locator('#delete-modal-confirm').click();
    await page.waitForFunction(() => !document.getElementById('delete-modal').open);
    assert.equal(await page.locator('#call-card-c-2').count(), 1);
    assert.equal(await page.locator('#calls-count').textContent(), '2 calls');
    assert.deepEqual(page.dialogs, []);
  });

  test('a network failure is logged and closes the dialog', async () => {
    suite.server.on('DELETE', '/api/calls/c-2', (_req, res) => res.socket.destroy());
    const page = await openDashboard('home-two.html');
    const logged = page.waitForEvent('console', (m) => m.type() === 'error' && m.text().startsWith('Delete failed:'));
    await page.locator('#call-card-c-2 button[title="Delete call"]').click();
    await page.locator('#delete-modal-confirm').click();
    await logged;
    await page.waitForFunction(() => !document.getElementById('delete-modal').open);
    assert.equal(await page.locator('#call-card-c-2').count(), 1);
  });

  test('a call id with "/", "?", "#" and ".." stays one path segment', async () => {
    const id = '../admin/x?y=1#z';
    const encoded = '..%2Fadmin%2Fx%3Fy%3D1%23z';
    suite.server.on('DELETE', `/api/calls/${encoded}`, reply(200, ''));
    const page = await openDashboard('home-odd-id.html');
    const card = page.locator(`[id="call-card-${id}"]`);
    assert.equal(await card.getAttribute('href'), `/calls/${encoded}`);
    await card.locator('button[title="Delete call"]').click();
    await page.locator('#delete-modal-confirm').click();
    await card.waitFor({ state: 'detached' });
    const deletes = suite.server.requests.filter((r) => r.method === 'DELETE');
    assert.deepEqual(deletes.map((r) => r.target), [`/api/calls/${encoded}`]);
  });
});

describe('page behind the dialog', () => {
  // Each way out of the dialog must give the page its scrolling back.
  const closings = [
    ['Cancel', (page) => page.locator('#delete-modal form[method="dialog"] button', { hasText: 'Cancel' }).click()],
    ['Escape', (page) => page.keyboard.press('Escape')],
    ['a refused deletion', (page) => page.locator('#delete-modal-confirm').click()],
  ];
  for (const [how, close] of closings) {
    test(`stays still while the dialog is open and scrolls again after ${how}`, async () => {
      suite.server.on('DELETE', '/api/calls/c-2', reply(500, '{"success":false}', 'application/json'));
      const page = await openDashboard('home-two.html');
      // Short enough that the list scrolls, with room for both wheels'
      // scrolls, so that a scroll of the first would show.
      await page.setViewportSize({ width: 1024, height: 300 });
      await followScrolling(page);
      const step = 40;
      assert.ok((await page.evaluate(() => document.documentElement.scrollHeight - window.innerHeight)) >= 2 * step);
      await page.locator('#call-card-c-2 button[title="Delete call"]').click();
      // Over the backdrop, beside the dialog's box.
      await page.mouse.move(20, 20);
      await wheelSeen(page, step);
      assert.equal(await page.evaluate(() => window.scrollY), 0);

      await close(page);
      await page.waitForFunction(() => !document.getElementById('delete-modal').open);
      await wheelSeen(page, step);
      // The first wheel's scroll, had there been one, would have ended before
      // the second's or run on into it: only the second moved the page.
      assert.deepEqual(await scrollEndsThrough(page, 2), [{ wheels: 2, y: step }]);
      // The top bar sticks to the top of the window again.
      assert.equal(await topBarTop(page), 0);
      assert.deepEqual(page.errors, []);
    });
  }
});

describe('polling', () => {
  test('an answer that cannot replace the list keeps it, and polling goes on to a good one', async () => {
    const answers = [
      ['a 500', reply(500, 'Internal Server Error')],
      ['the sign-in page', replyFile(suite.pagesDir, 'login.html')],
      ['an error page', replyFile(suite.pagesDir, 'error.html', 404)],
      ['a 502 that holds a list', replyFile(suite.pagesDir, 'home-two.html', 502)],
      ['the calls could not be loaded', replyFile(suite.pagesDir, 'home-unavailable.html')],
      ['the dashboard', replyFile(suite.pagesDir, 'home-two.html')],
    ];
    let polls = 0;
    suite.server.on('GET', '/', (req, res) => {
      assert.equal(req.headers['hx-request'], 'true');
      const [, answer] = answers[Math.min(polls, answers.length - 1)];
      polls += 1;
      answer(req, res);
    });
    // A call is processing, so the list polls.
    const page = await openDashboard('home.html');
    await countFinishedRequests(page, 'calls-dashboard');
    for (let i = 0; i < answers.length - 1; i++) {
      await waitForFinishedRequests(page, 'calls-dashboard', i + 1);
      const label = answers[i][0];
      assert.equal(await page.locator('#calls-dashboard').count(), 1, label);
      assert.equal(await page.locator('#calls-dashboard').getAttribute('hx-get'), '/', label);
      assert.equal(await page.locator('#call-card-c-1003').count(), 1, label);
      assert.equal(await page.locator('#call-card-c-2').count(), 0, label);
    }
    await page.locator('#call-card-c-2').waitFor({ timeout: 15000 });
    assert.equal(await page.locator('#call-card-c-1003').count(), 0);
    // Nothing processes any more: the fresh list does not poll.
    assert.equal(await page.locator('#calls-dashboard').getAttribute('hx-get'), null);
    assert.equal(polls, answers.length);
    assert.deepEqual(page.errors, []);
  });
});

describe('calls that could not be loaded', () => {
  test('the notice offers Try again, which loads the dashboard once the calls come', async () => {
    // The first try fails again, the second finds the calls.
    const answers = ['home-unavailable.html', 'home-two.html'];
    let tries = 0;
    suite.server.on('GET', '/home', (req, res) => {
      const file = answers[Math.min(tries, answers.length - 1)];
      tries += 1;
      replyFile(suite.pagesDir, file)(req, res);
    });
    const page = await openDashboard('home-unavailable.html');
    const notice = page.getByRole('alert');
    const message = 'The service answered with an error (status 503). Try again in a moment.';
    assert.equal(await notice.locator('h2').textContent(), 'Your calls could not be loaded');
    assert.equal(await notice.locator('p').textContent(), message);
    assert.equal(await page.getByText('Stay focused during high-stakes calls').count(), 0);
    assert.ok(await notice.isVisible());

    await page.getByRole('link', { name: 'Try again' }).click();
    await page.waitForURL(`${suite.server.base}/home`);
    assert.equal(tries, 1);
    assert.equal(await page.getByRole('alert').locator('p').textContent(), message);

    await page.getByRole('link', { name: 'Try again' }).click();
    await page.locator('#call-card-c-2').waitFor();
    assert.equal(tries, 2);
    assert.equal(await page.getByRole('alert').count(), 0);
    assert.equal(await page.locator('#calls-count').textContent(), '2 calls');
    // The dashboard works as after any load: its delete dialog opens.
    await page.locator('#call-card-c-2 button[data-call-id]').click();
    assert.equal(await page.locator('#delete-modal').evaluate((d) => d.open), true);
    assert.deepEqual(page.errors, []);
  });
});

describe('tooltips', () => {
  // The browser's own tooltip is held back while the pointer is on the
  // button (in the window it outlived the button); the page's goes with it.
  test('the "Delete call" tooltip goes with its card, refreshed or removed', async () => {
    const page = await openDashboard('home-two.html');
    const tooltip = page.getByRole('tooltip');
    const button = page.locator('#call-card-c-2 button[data-call-id]');
    // The list as the program sends it, for a refresh.
    await page.evaluate(() => (window.freshList = document.getElementById('calls-dashboard').outerHTML));
    for (const [name, change] of [
      ['the list refreshed', () => (document.getElementById('calls-dashboard').outerHTML = window.freshList)],
      ['the card removed', () => document.getElementById('call-card-c-2').remove()],
    ]) {
      await page.mouse.move(0, 0);
      await button.hover();
      await tooltip.filter({ hasText: 'Delete call' }).waitFor();
      assert.equal(await button.getAttribute('title'), null, name);
      assert.equal(await button.getAttribute('aria-label'), 'Delete call', name);
      await page.evaluate(change);
      assert.equal(await tooltip.count(), 0, name);
    }
    assert.deepEqual(page.errors, []);
  });
});
