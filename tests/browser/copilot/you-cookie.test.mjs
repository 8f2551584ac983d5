// The You-speaker cookie through a real browser and the program itself: the
// script the program pushes after "set-you" stores the whole id as the
// cookie's one value, whatever the id holds, and the program reads the same
// id back when the page connects again with that cookie.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { newPage } from '../pages/harness.mjs';
import { programSuite } from '../app/program.mjs';

const suite = programSuite('you-cookie');

// Opens the copilot socket from the page, sends "set-you" with `speaker`,
// and puts every envelope of the answer that targets the body in place the
// way the page's extension does (its scripts run); resolves with how many.
function setYou(page, speaker) {
  return page.evaluate(
    (id) =>
      new Promise((resolve, reject) => {
        const ws = new WebSocket(`ws://${location.host}/api/copilot/ws`);
        let applied = 0;
        ws.onerror = () => reject(new Error('the socket failed'));
        ws.onopen = () =>
          ws.send(JSON.stringify({ type: 'request', request_id: 'r', values: { action: 'set-you', speaker: id } }));
        ws.onmessage = (m) => {
          const env = JSON.parse(m.data);
          if (env.target !== 'body') return;
          const range = document.createRange();
          range.selectNode(document.body);
          document.body.appendChild(range.createContextualFragment(env.payload));
          // The cookie script, then the scroll script: the answer is complete.
          if (++applied === 2) {
            ws.close();
            resolve(applied);
          }
        };
      }),
    speaker,
  );
}

test('a speaker id with ";" and "," is the cookie\'s whole value and comes back whole', async () => {
  const { app } = suite;
  const page = await newPage(suite.browser);
  await page.goto(`${app.base}/login`);
  const id = 'S;path=/nowhere, S2';
  await setYou(page, id);

  const [cookie] = (await page.context().cookies()).filter((c) => c.name === 'quendra_you_speaker');
  assert.equal(cookie.value, 'S%3Bpath%3D%2Fnowhere%2C%20S2');
  assert.equal(cookie.path, '/');

  // A new connection brings the cookie; the program took the whole id.
  const from = app.log.all.length;
  await setYou(page, 'S1');
  const [, was] = await app.log.wait(/\[CopilotWS\] Set 'You' speaker to: S1 \(was: (.*)\)$/, 'set-you', from);
  assert.equal(was, id);
  assert.deepEqual(page.errors, []);
});
