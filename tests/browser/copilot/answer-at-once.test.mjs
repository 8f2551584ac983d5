// A service that answers at once: the checklist and the first turns go out
// right after the start message, while the program is still starting the
// call. The page that starts the call shows them from the first, and its
// event stream carries them too.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { newPage } from '../pages/harness.mjs';
import { liveSuite, waitUntil } from './live.mjs';

const turn = (speaker, text) =>
  JSON.stringify({ send: { type: 'transcript', segment: { text, speaker, is_final: true } } });

const live = liveSuite({
  scriptLines: [
    '{"wait_for":"start"}',
    turn('S1', 'Thanks for joining today.'),
    turn('S2', 'Happy to be here.'),
    // After the turns: the first turn's panel (the speaker question) would
    // hide a checklist sent before it until the next insight push.
    JSON.stringify({
      send: {
        type: 'insight_init',
        checklist: [
          { item: 'Confirm the decision maker', checked: false },
          { item: 'Agree on a timeline', checked: false },
        ],
      },
    }),
  ],
});

test('the checklist and the first turns reach the page that starts the call', async () => {
  const page = await newPage(live.browser);
  // The realtime events of the page's event stream, as the page gets them.
  await page.addInitScript(() => {
    const Native = window.EventSource;
    window.realtimeEvents = [];
    window.EventSource = class extends Native {
      constructor(...args) {
        super(...args);
        this.addEventListener('realtime', (e) => {
          const event = JSON.parse(e.data);
          window.realtimeEvents.push(event.segment ? `${event.type} ${event.segment.text}` : event.type);
        });
      }
    };
  });
  await page.goto(`${live.stack.base}/copilot`);
  // Both of the page's channels are open before the call starts.
  await live.stack.logged('[CopilotWS] Client connected');
  await live.stack.logged('SSE client connected for telemetry');

  await page.getByRole('button', { name: /Just Start/ }).click();
  await page.locator('#transcript-entry-2').waitFor({ timeout: 15000 });
  assert.deepEqual(
    await page.$$eval('#transcript-container .transcript-entry', (els) =>
      els.map((e) => `${e.dataset.speaker}: ${e.querySelector('.transcript-text').textContent}`),
    ),
    ['S1: Thanks for joining today.', 'S2: Happy to be here.'],
  );
  await page.locator('#insights-container li').nth(1).waitFor({ timeout: 15000 });
  assert.deepEqual(
    await page.$$eval('#insights-container li', (lis) => lis.map((li) => li.textContent.trim())),
    ['Confirm the decision maker', 'Agree on a timeline'],
  );
  const events = await waitUntil(
    () => page.evaluate(() => (window.realtimeEvents.length >= 3 ? window.realtimeEvents : null)),
    'the realtime events on the event stream',
  );
  assert.deepEqual(events, [
    'transcript Thanks for joining today.',
    'transcript Happy to be here.',
    'insight_init',
  ]);
  await page.close();
});
