// Call detail page: markdown, copy buttons, delete, cancel and reprocess.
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

async function open(file, options) {
  const page = await newPage(suite.browser, options);
  await page.goto(`${suite.server.base}/pages/${file}`);
  return page;
}

describe('markdown', () => {
  test('the summary is rendered after load', async () => {
    const page = await open('call-detail.html');
    const summary = page.locator('#summary-text');
    await summary.locator('h2').waitFor();
    const shape = await summary.evaluate((el) =>
      Array.from(el.children).map((c) => c.tagName + (c.children.length ? `(${c.children.length})` : '')),
    );
    assert.deepEqual(shape, ['H2', 'P(1)', 'H3', 'UL(2)', 'OL(2)', 'BLOCKQUOTE(1)']);
    assert.equal(await summary.locator('strong').textContent(), 'four regional teams');
    assert.equal(await summary.locator('ul li em').textContent(), 'two days');
    assert.equal(await summary.locator('ul li code').textContent(), 'pipeline');
    assert.equal(await summary.locator('blockquote p').textContent(), 'We need something the board can trust by Q3.');
    assert.deepEqual(page.errors, []);
  });

  test('renderMarkdown rules', async () => {
    const page = await open('call-detail.html');
    const cases = [
      ['', ''],
      [null, ''],
      ['Plain & simple <b>text</b>\nsecond line', '<p>Plain &amp; simple &lt;b&gt;text&lt;/b&gt;\nsecond line</p>'],
      ['## Title\n- one\n- two\n1. first', '<h2>Title</h2>\n<ul>\n<li>one</li>\n<li>two</li>\n</ul>\n<ol>\n<li>first</li>\n</ol>'],
      ['- a\n* b\n\nafter', '<ul>\n<li>a</li>\n<li>b</li>\n</ul>\n<p>after</p>'],
      ['> quoted **bold**\n>second\nplain', '<blockquote>\n<p>quoted <strong>bold</strong></p>\n<p>second</p>\n</blockquote>\n<p>plain</p>'],
      ['###### six\n####### seven', '<h6>six</h6>\n<p>####### seven</p>'],
      ['**a** and *b* and `c<d>` "q"', '<p><strong>a</strong> and <em>b</em> and <code>c&lt;d&gt;</code> &quot;q&quot;</p>'],
      ["- it's", "<ul>\n<li>it's</li>\n</ul>"],
      ['1. x\n- y', '<ol>\n<li>x</li>\n</ol>\n<ul>\n<li>y</li>\n</ul>'],
      ['# <script>alert(1)</script>', '<h1>&lt;script&gt;alert(1)&lt;/script&gt;</h1>'],
    ];
    for (const [input, want] of cases) {
      assert.equal(await page.evaluate((t) => renderMarkdown(t), input), want, JSON.stringify(input));
    }
  });

  test('polled content replaces the old and is rendered and copyable again', async () => {
    let polls = 0;
    suite.server.on('GET', '/calls/c-1003', (req, res) => {
      polls += 1;
      // Only the page's own polling request gets the content alone.
      assert.equal(req.headers['hx-request'], 'true');
      replyFile(suite.pagesDir, polls === 1 ? 'call-content-analysing.html' : 'call-content-done.html')(req, res);
    });
    const page = await open('call-detail-processing.html', { clipboard: true });
    assert.equal(await page.getByText('Processing call...').count(), 1);
    await page.locator('#summary-text h2').waitFor({ timeout: 15000 });
    assert.equal(await page.locator('#summary-text h2').textContent(), 'Demo recap');
    assert.equal(await page.locator('#summary-text strong').textContent(), 'Next:');
    // The fresh content has no polling attributes, so the polling stopped.
    assert.equal(await page.locator('#call-content').getAttribute('hx-get'), null);
    assert.equal(await page.locator('#call-content').count(), 1);

    await page.locator('#copy-transcript-btn').click();
    await page.locator('#copy-transcript-btn.text-green-400').waitFor();
    assert.equal(
      await page.evaluate(() => navigator.clipboard.readText()),
      '[0:03] You: Let me share my screen.\n\n[0:07] Other: That looks great.',
    );
    assert.deepEqual(page.errors, []);
  });
});

describe('polling', () => {
  test('an answer that cannot replace the content keeps it, and polling goes on to a good one', async () => {
    // What the local server may answer a poll: an error, the sign-in page
    // after the session ended, an error page, a failure status whatever it
    // holds, then the content itself.
    const answers = [
      ['a 500', reply(500, '<h1>Internal Server Error</h1>', 'text/html')],
      ['the sign-in page', replyFile(suite.pagesDir, 'login.html')],
      ['an error page', replyFile(suite.pagesDir, 'error.html', 404)],
      ['a 503 that holds content', replyFile(suite.pagesDir, 'call-content-done.html', 503)],
      ['the content', replyFile(suite.pagesDir, 'call-content-done.html')],
    ];
    let polls = 0;
    suite.server.on('GET', '/calls/c-1003', (req, res) => {
      const [, answer] = answers[Math.min(polls, answers.length - 1)];
      polls += 1;
      answer(req, res);
    });
    const page = await open('call-detail-processing.html');
    await countFinishedRequests(page, 'call-content');
    const title = await page.title();
    for (let i = 0; i < answers.length - 1; i++) {
      await waitForFinishedRequests(page, 'call-content', i + 1);
      const label = answers[i][0];
      assert.equal(await page.locator('#call-content').count(), 1, label);
      assert.equal(await page.getByText('Processing call...').count(), 1, label);
      assert.equal(await page.locator('#call-content').getAttribute('hx-get'), '/calls/c-1003', label);
      assert.equal(await page.title(), title, label);
    }
    await page.locator('#summary-text h2').waitFor({ timeout: 15000 });
    assert.equal(await page.locator('#summary-text h2').textContent(), 'Demo recap');
    assert.equal(await page.getByText('Processing call...').count(), 0);
    assert.equal(polls, answers.length);
    assert.deepEqual(page.errors, []);
  });
});

describe('copy buttons', () => {
  test('each section copies its text and the button confirms, then recovers', async () => {
    const page = await open('call-detail.html', { clipboard: true });
    await page.locator('#summary-text h2').waitFor();
    const clipboard = () => page.evaluate(() => navigator.clipboard.readText());

    const button = page.locator('#copy-keypoints-btn');
    const before = await button.innerHTML();
    await button.click();
    await page.locator('#copy-keypoints-btn.text-green-400').waitFor();
    assert.notEqual(await button.innerHTML(), before);
    assert.equal(
      await clipboard(),
      '1. Four regional teams consolidate forecasts by hand\n2. Board visibility needed by Q3\n3. IT requires SSO and audit logs',
    );
    // A second click while confirming must not lose the original icon.
    await button.click();
    await page.locator('#copy-keypoints-btn:not(.text-green-400)').waitFor({ timeout: 5000 });
    assert.equal(await button.innerHTML(), before);

    await page.locator('#copy-actions-btn').click();
    await page.locator('#copy-actions-btn.text-green-400').waitFor();
    assert.equal(
      await clipboard(),
      '1. Send the security questionnaire (Maya)\n2. Schedule a technical deep dive with IT (Jordan)\n3. Share two customer references',
    );

    await page.locator('#copy-transcript-btn').click();
    await page.locator('#copy-transcript-btn.text-green-400').waitFor();
    assert.equal(
      await clipboard(),
      '[0:04] You: Thanks for making the time. What prompted you to look at forecasting tools now?\n\n' +
        '[0:09] Other: Honestly, consolidating the four regions takes us two days every week, and the board wants numbers they can trust by Q3.\n\n' +
        '[0:19] You: Who else would need to sign off on a change like this?',
    );

    await page.locator('#copy-summary-section-btn').click();
    await page.locator('#copy-summary-section-btn.text-green-400').waitFor();
    const summary = await page.locator('#summary-text').evaluate((el) => el.textContent.trim());
    assert.equal(await clipboard(), summary);
    assert.match(summary, /^Overview\nGlobex is replacing/);
    assert.deepEqual(page.errors, []);
  });

  test('a missing element or an empty section changes nothing', async () => {
    const page = await open('call-detail.html', { clipboard: true });
    await page.evaluate(() => navigator.clipboard.writeText('unchanged'));
    await page.evaluate(() => copySection('no-such-id', 'copy-keypoints-btn'));
    await page.evaluate(() => {
      document.getElementById('key-points-list').innerHTML = '';
      copySection('key-points-list', 'copy-keypoints-btn');
    });
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'unchanged');
    assert.equal(await page.locator('#copy-keypoints-btn.text-green-400').count(), 0);
  });
});

describe('delete', () => {
  test('one DELETE per confirmation, then home', async () => {
    suite.server.on('DELETE', '/api/calls/c-1002', reply(200, '{"success":true}', 'application/json'));
    suite.server.on('GET', '/home', reply(200, '<p id="home">home</p>', 'text/html'));
    const page = await open('call-detail.html');
    const deleteButton = page.locator('button', { hasText: /^Delete$/ }).first();
    await deleteButton.click();
    await page.locator('#delete-modal-detail form[method="dialog"] button', { hasText: 'Cancel' }).click();
    await deleteButton.click();
    await Promise.all([page.waitForURL(`${suite.server.base}/home`), page.locator('#delete-modal-detail-confirm').click()]);
    const deletes = suite.server.requests.filter((r) => r.method === 'DELETE');
    assert.deepEqual(deletes.map((r) => r.target), ['/api/calls/c-1002']);
    assert.equal(deletes[0].headers['hx-request'], 'true');
  });

  test('a refused deletion closes the dialog and stays, without a message', async () => {
    suite.server.on('DELETE', '/api/calls/c-1002', reply(500, 'boom'));
    const page = await open('call-detail.html');
    await page.locator('button', { hasText: /^Delete$/ }).first().click();
    await page.locator('#delete-modal-detail-confirm').click();
    await page.waitForFunction(() => !document.getElementById('delete-modal-detail').open);
    assert.match(page.url(), /call-detail\.html$/);
    assert.deepEqual(page.dialogs, []);
    assert.equal(await page.evaluate(() => window.__fetches.filter((f) => f.method === 'DELETE').length), 1);
  });

  test('the page stays still behind the open dialog and scrolls again once it closes', async () => {
    const page = await open('call-detail.html');
    await followScrolling(page);
    // Room for both wheels' scrolls, so that a scroll of the first would show.
    assert.ok((await page.evaluate(() => document.documentElement.scrollHeight - window.innerHeight)) >= 200);
    await page.locator('button', { hasText: /^Delete$/ }).first().click();
    // Over the backdrop, beside the dialog's box.
    await page.mouse.move(20, 20);
    await wheelSeen(page, 100);
    assert.equal(await page.evaluate(() => window.scrollY), 0);
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => !document.getElementById('delete-modal-detail').open);
    await wheelSeen(page, 100);
    // The first wheel's scroll, had there been one, would have ended before
    // the second's or run on into it: only the second moved the page.
    assert.deepEqual(await scrollEndsThrough(page, 2), [{ wheels: 2, y: 100 }]);
    assert.equal(await topBarTop(page), 0);
  });
});

describe('cancel and reprocess', () => {
  const alerts = [
    ['cancel', 500, '{"error":"already done"}', 'application/json', 'Failed to cancel: already done'],
    ['cancel', 409, '{"message":"x"}', 'application/json', 'Failed to cancel: Unknown error'],
    ['cancel', 500, 'Internal error', 'text/plain', 'Failed to cancel processing'],
    ['reprocess', 400, '{"error":"not allowed"}', 'application/json', 'Failed to reprocess: not allowed'],
    ['reprocess', 500, 'null', 'application/json', 'Failed to reprocess: Unknown error'],
    ['reprocess', 502, '<html>', 'text/html', 'Failed to start reprocessing'],
  ];
  for (const [action, status, body, type, message] of alerts) {
    test(`${action} answered ${status} ${type} alerts "${message}"`, async () => {
      suite.server.on('POST', `/api/calls/c-1003/${action}`, reply(status, body, type));
      const page = await open('call-detail-processing.html');
      // Wait from before the action: the alert may come before evaluate returns.
      const dialog = page.waitForEvent('dialog');
      await page.evaluate((a) => (a === 'cancel' ? cancelProcessing('c-1003') : reprocessCall('c-1003')), action);
      await dialog;
      assert.deepEqual(page.dialogs, [message]);
      const posts = suite.server.requests.filter((r) => r.method === 'POST');
      assert.equal(posts.length, 1);
      assert.equal(posts[0].headers['content-type'], 'application/json');
      assert.equal(posts[0].body, '');
    });
  }

  test('the Cancel button of the processing banner posts and a success reloads', async () => {
    suite.server.on('POST', '/api/calls/c-1003/cancel', reply(200, '{"success":true}', 'application/json'));
    const page = await open('call-detail-processing.html');
    await Promise.all([
      page.waitForEvent('load'),
      page.locator('button', { hasText: /^Cancel$/ }).first().click(),
    ]);
    const loads = suite.server.requests.filter((r) => r.target === '/pages/call-detail-processing.html');
    assert.equal(loads.length, 2);
    assert.deepEqual(page.dialogs, []);
  });
});

test('a call id with "/", "?", "#" and ".." stays one path segment in every action', async () => {
  const encoded = '..%2Fadmin%2Fx%3Fy%3D1%23z';
  suite.server.on('POST', `/api/calls/${encoded}/reprocess`, reply(400, '{"error":"no"}', 'application/json'));
  suite.server.on('DELETE', `/api/calls/${encoded}`, reply(404, ''));
  const page = await open('call-detail-odd-id.html');
  // Wait from before the click: the alert may come before the click returns.
  const dialog = page.waitForEvent('dialog');
  await page.locator('button', { hasText: 'Retry Processing' }).click();
  await dialog;
  await page.locator('button', { hasText: /^Delete$/ }).first().click();
  await page.locator('#delete-modal-detail-confirm').click();
  await page.waitForFunction(() => !document.getElementById('delete-modal-detail').open);
  const api = suite.server.apiRequests().map((r) => `${r.method} ${r.target}`);
  assert.deepEqual(api, [`POST /api/calls/${encoded}/reprocess`, `DELETE /api/calls/${encoded}`]);
});
