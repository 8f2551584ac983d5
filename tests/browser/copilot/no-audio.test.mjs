// A call on a machine whose sound server cannot be reached: no microphone
// and no system audio open, so the call does not start. The page says why
// and stays on the setup panel, and the service sees the call's start ended
// in order with no audio.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { launch, newPage } from '../pages/harness.mjs';
import { env, startLive, waitUntil } from './live.mjs';

let stack;
let browser;
const shots = env('QUENDRA_SCREENSHOT_DIR');

before(async () => {
  fs.mkdirSync(shots, { recursive: true });
  const nowhere = path.join(os.tmpdir(), `quendra-no-sound-server-${process.pid}`);
  stack = await startLive({
    script: path.join(env('QUENDRA_SCRIPTS_DIR'), 'live-call-script.jsonl'),
    appEnv: { PULSE_SERVER: `unix:${nowhere}` },
  });
  browser = await launch();
});

after(async () => {
  if (browser) await browser.close();
  if (stack) await stack.stop();
});

test('a call with no audio source does not start and the page says why', async () => {
  const page = await newPage(browser);
  await page.goto(`${stack.base}/copilot`);
  await page.locator('#setup-panel').waitFor({ state: 'visible' });

  await page.getByRole('button', { name: /Just Start/ }).click();
  const error = page.locator('#copilot-error-text');
  await error.waitFor({ timeout: 15000 });
  assert.equal(
    await error.textContent(),
    'Could not start the call: Failed to start copilot: No microphone or system audio could be opened: ' +
      'the sound server cannot be reached (Connection refused)',
  );
  assert.equal(await page.getByRole('alert').count(), 1);
  await page.screenshot({ path: path.join(shots, 'no-audio-source.png') });
  // Still on the setup panel, ready for another try.
  assert.equal(await page.locator('#setup-panel').isVisible(), true);
  assert.equal(await page.locator('#active-panel').isVisible(), false);
  // The buttons come back once the page has restarted its level monitoring.
  await page.waitForFunction(() => !document.getElementById('yolo-start-btn').disabled, null, { timeout: 15000 });

  // The service: the call's start, then its stop and a normal close; no audio.
  const name = (e) => (e.event === 'message' ? `message ${e.message.type}` : e.event === 'close' ? `close ${e.code}` : e.event);
  const events = await waitUntil(() => {
    const seen = stack.record().map(name);
    return seen.includes('close 1000') ? seen : null;
  }, 'the call to be closed');
  assert.deepEqual(events, ['connect', 'message start', 'message stop', 'close 1000']);
  const audio = fs
    .readFileSync(stack.recordPath, 'utf8')
    .split('\n')
    .filter(Boolean)
    .filter((l) => JSON.parse(l).event === 'audio');
  assert.equal(audio.length, 0);
  await stack.logged('[startCapture] Neither mic nor system audio — nothing to send');
  assert.deepEqual(page.errors, []);
  await page.close();
});
