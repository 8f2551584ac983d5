// One speaker who talks on and on: the page still shows every word, in
// entries of bounded size, and a speaker merge afterwards redraws only the
// entries it moves.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { newPage } from '../pages/harness.mjs';
import { liveSuite } from './live.mjs';

// What one entry gathers before its speaker goes on in the next.
const TURN_BOUND = 32 * 1024;

// Six finals of about 12 KiB from S1, each after a partial of its first
// half; then S2, a merge of S1 into S3, and S2 once more to mark the end.
const finals = [];
for (let i = 0; i < 6; i++) {
  const words = [];
  for (let j = 0; words.join(' ').length < 12000; j++) words.push(`f${i}w${j}`);
  finals.push(words.join(' '));
}

function scriptLines() {
  const segment = (type, speaker, text) =>
    JSON.stringify({ delay_ms: 100, send: { type, segment: { text, speaker, is_final: type === 'transcript' } } });
  // The call goes on once the test has seen the page subscribe (and says so
  // with an update_ratio): an event before that would not reach the page.
  const lines = ['{"wait_for":"start"}', '{"wait_for":"update_ratio"}', '{"send":{"type":"started"}}'];
  for (const text of finals) {
    lines.push(segment('partial_transcript', 'S1', text.slice(0, text.length / 2)));
    lines.push(segment('transcript', 'S1', text));
  }
  lines.push(segment('transcript', 'S2', 'That is all from me.'));
  // The merge once the test has looked at the page (an update_you).
  lines.push('{"wait_for":"update_you"}');
  lines.push(JSON.stringify({ send: { type: 'speaker_merge', mergeMap: { S1: 'S3' } } }));
  lines.push(segment('transcript', 'S2', 'Done.'));
  return lines;
}

const live = liveSuite({ scriptLines: scriptLines() });

const entries = (page) =>
  page.$$eval('#transcript-container .transcript-entry', (els) =>
    els.map((e) => ({
      id: e.id,
      speaker: e.dataset.speaker,
      label: e.querySelector('.speaker-header button').textContent.trim(),
      text: e.querySelector('.transcript-text').textContent,
      italic: e.querySelector('.transcript-text .italic') !== null,
    })),
  );

test('a long monologue keeps every word in bounded entries; a merge redraws only what it moves', async () => {
  const { stack, browser } = live;
  const page = await newPage(browser);
  const envelopes = [];
  page.on('websocket', (ws) => {
    if (!ws.url().endsWith('/api/copilot/ws')) return;
    ws.on('framereceived', ({ payload }) => {
      try {
        envelopes.push(JSON.parse(payload));
      } catch {
        // not an envelope
      }
    });
  });
  await page.goto(`${stack.base}/copilot`);
  await page.getByRole('button', { name: /Just Start/ }).click();
  await page.locator('#active-panel').waitFor({ state: 'visible' });
  await stack.logged('[CopilotWS] Subscribed to realtime events');
  const ratio = await stack.post('/api/copilot/update-ratio', { speaking_ratio: '{"youPercentage":0}' });
  assert.equal(ratio.status, 200);

  await page.locator('#transcript-container .transcript-text').filter({ hasText: 'That is all from me.' }).waitFor({ timeout: 30000 });
  const spoken = await entries(page);
  const monologue = spoken.filter((e) => e.speaker === 'S1');
  // Two finals and their blank fit in one entry; the third goes on in the next.
  assert.equal(monologue.length, 3);
  assert.equal(monologue.map((e) => e.text).join(' '), finals.join(' '));
  for (const e of monologue) {
    assert.ok(e.text.length <= TURN_BOUND, `${e.id} holds ${e.text.length} characters`);
    assert.equal(e.italic, false, `${e.id} is still in italics`);
    assert.equal(e.label, 'Speaker 1 (click to set as You)');
  }
  // No push carried more than one entry's text and its markup.
  const largest = Math.max(...envelopes.map((e) => e.payload.length));
  assert.ok(largest <= TURN_BOUND + 2048, `a push of ${largest} characters`);

  // The merge: S1's entries become S3's, S2's entry is left alone and not sent again.
  const beforeMerge = envelopes.length;
  const you = await stack.post('/api/copilot/update-you', { speaker_id: 'S9' });
  assert.equal(you.status, 200);
  // S2's turn goes on after the merge, so the mark ends its text.
  await page.locator('#transcript-container .transcript-text').filter({ hasText: 'from me. Done.' }).waitFor({ timeout: 15000 });
  const redrawn = envelopes
    .slice(beforeMerge)
    .filter((e) => e.swap === 'outerHTML')
    .map((e) => e.target);
  assert.deepEqual(redrawn, monologue.map((e) => `#${e.id}`));
  const merged = await entries(page);
  assert.deepEqual(
    merged.map((e) => [e.speaker, e.label]),
    [
      ...monologue.map(() => ['S3', 'Speaker 3 (click to set as You)']),
      ['S2', 'Speaker 2 (click to set as You)'],
    ],
  );
  assert.equal(merged.slice(0, 3).map((e) => e.text).join(' '), finals.join(' '));
  assert.deepEqual(page.errors, []);
  assert.deepEqual(
    stack.log.filter((l) => /Failed to|panic|Sanitizer|Channel full/i.test(l)),
    [],
  );
});
