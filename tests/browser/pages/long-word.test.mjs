// A long unbroken word (an address, a long number) wraps inside its box: in
// the live transcript, the insight panel's prompts, checklist and alert, and
// on a call's page. The pages and fragments are the rendered fixtures; the
// word takes the place of the text in each box that shows one.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { newPage, pageSuite } from './harness.mjs';

const suite = pageSuite();

// 300 characters without a break opportunity.
const WORD = Array.from({ length: 300 }, (_, i) => '0123456789abcdef'[i % 16]).join('');

async function open(file) {
  const page = await newPage(suite.browser);
  // The live page without its socket: the fragments are put in by the test.
  await page.route('**/static/copilot-htmx.js*', (r) => r.fulfill({ contentType: 'text/javascript', body: '' }));
  await page.goto(`${suite.server.base}/pages/${file}`, { waitUntil: 'load' });
  return page;
}

// Puts the word into the text of every element `selector` finds under
// `container`, after what it said.
function sayWord(page, container, selector) {
  return page.evaluate(
    ([c, s, word]) => {
      const found = document.querySelectorAll(`${c} ${s}`);
      for (const e of found) e.textContent = `${e.textContent} ${word}`;
      return found.length;
    },
    [container, selector, WORD],
  );
}

// For each element whose own text holds the word inside `container`: how
// far it, or any box between it and the container, reaches past the
// container's right edge or scrolls sideways; and how far the container
// scrolls sideways.
function measure(page, container) {
  return page.evaluate(
    ([c, word]) => {
      const box = c === 'page' ? document.scrollingElement : document.querySelector(c);
      const right = box.getBoundingClientRect().right;
      const holders = [];
      const walk = document.createTreeWalker(box, NodeFilter.SHOW_TEXT);
      for (let t = walk.nextNode(); t; t = walk.nextNode()) if (t.data.includes(word)) holders.push(t.parentElement);
      let past = 0;
      for (const h of holders) {
        for (let e = h; e && e !== box; e = e.parentElement) {
          past = Math.max(past, Math.ceil(e.getBoundingClientRect().right - right));
          if (e.clientWidth > 0) past = Math.max(past, e.scrollWidth - e.clientWidth);
        }
      }
      return { holders: holders.length, past, scrolls: box.scrollWidth - box.clientWidth };
    },
    [container, WORD],
  );
}

test('the live transcript and the insight panel wrap a long word', async () => {
  const page = await open('copilot-live.html');
  for (const [selector, fragment] of [
    ['#transcript-container', 'fragment-transcript.html'],
    ['#insights-container', 'fragment-insights.html'],
  ]) {
    const html = fs.readFileSync(path.join(suite.pagesDir, fragment), 'utf8');
    await page.locator(selector).evaluate((el, h) => (el.innerHTML = h), html);
  }
  // A final text and a partial one; a prompt's action, every checklist item
  // and the alert.
  assert.equal(await sayWord(page, '#transcript-container', '.transcript-text'), 4);
  const prompts = await sayWord(page, '#insights-container', '.animate-slide-in p > span:last-child');
  const items = await sayWord(page, '#insights-container', 'li > span');
  const alerts = await sayWord(page, '#insights-container', '.mb-4.flex-shrink-0 > div > p');
  assert.deepEqual([prompts, items, alerts], [3, 4, 1]);

  for (const [container, holders] of [
    ['#transcript-container', 4],
    ['#insights-container', 8],
    ['page', 12],
  ]) {
    assert.deepEqual(await measure(page, container), { holders, past: 0, scrolls: 0 }, container);
  }
  assert.deepEqual(page.errors, []);
});

test("a call's page wraps a long word", async () => {
  const page = await open('call-detail.html');
  await page.locator('#summary-text p').first().waitFor();
  const said = {
    segments: await sayWord(page, '#transcript-content', 'p[data-text]'),
    summary: await sayWord(page, '#summary-text', 'p'),
    keyPoints: await sayWord(page, '#key-points-list', 'li > span'),
    actions: await sayWord(page, '#action-items-list', 'li > span:not(.text-surface-500)'),
    // The deal-confidence card's signals and recommendation.
    signals: await sayWord(page, '#call-content', 'ul:not([id]) li > span:last-child'),
    recommendation: await sayWord(page, '#call-content', 'p.uppercase + p.leading-relaxed'),
  };
  assert.deepEqual(said, { segments: 3, summary: 2, keyPoints: 3, actions: 3, signals: 3, recommendation: 1 });
  for (const [container, holders] of [
    ['#transcript-content', 3],
    ['#call-content', 15],
    ['page', 15],
  ]) {
    assert.deepEqual(await measure(page, container), { holders, past: 0, scrolls: 0 }, container);
  }
  assert.deepEqual(page.errors, []);
});
