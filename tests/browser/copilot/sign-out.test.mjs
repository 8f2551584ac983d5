// Signing out on the call-setup page: the page's body becomes the sign-in
// page without a navigation, and the microphone and system capture that fed
// the setup meters must end with it.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { launch, newPage } from '../pages/harness.mjs';
import { env, startLive, waitUntil } from './live.mjs';

let stack;
let browser;

before(async () => {
  stack = await startLive({ script: path.join(env('QUENDRA_SCRIPTS_DIR'), 'live-call-script.jsonl'), simRecord: false });
  browser = await launch();
});

after(async () => {
  if (browser) await browser.close();
  if (stack) await stack.stop();
});

// The record streams that clients hold open on the private sound server
// (the server's own modules have none): what the program captures of the
// microphone and of the system audio.
function clientRecordStreams() {
  const r = spawnSync('pactl', ['list', 'short', 'source-outputs'], {
    env: { ...process.env, ...stack.pulseEnv },
    encoding: 'utf8',
  });
  assert.equal(r.status, 0, r.stderr);
  return r.stdout.split('\n').filter((line) => line && line.split('\t')[2] !== '-').length;
}

test('signing out on the setup page closes the capture of its meters', async () => {
  const page = await newPage(browser);
  await page.goto(`${stack.base}/copilot`);
  await page.locator('#setup-panel').waitFor({ state: 'visible' });
  // Microphone and system audio, both opened for the meters.
  await waitUntil(() => clientRecordStreams() === 2, 'monitoring to open both sources');

  await page.locator('header [role="button"]').click();
  await page.getByText('Sign Out').click();
  await page.getByText('Sign in to get started').waitFor();
  assert.equal(await page.locator('#setup-panel').count(), 0);

  await waitUntil(() => clientRecordStreams() === 0, 'the capture to close');
  // The streams close inside the stop; its line comes once it is done.
  await stack.logged('Audio monitoring stopped');
  // The stream that drove the meters ends too: a report would find none.
  await stack.logged('SSE client disconnected');
  assert.deepEqual(page.errors, []);
});
