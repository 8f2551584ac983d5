// A second tab on the copilot page during a call gets the same live
// updates; closing it leaves the first one working and gives back every
// thread its connections took (the browser's idle connections, which any of
// its tabs may use, keep one each).
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { launch, newPage } from '../pages/harness.mjs';
import { env, startLive, waitUntil } from './live.mjs';

let stack;
let browser;
let scriptDir;
const shots = env('QUENDRA_SCREENSHOT_DIR');

// A steady call: a final turn every 250 ms, the two speakers taking turns,
// each text numbered so that the tabs can be compared line by line.
function writeScript(dir) {
  const lines = ['{"wait_for":"start"}', '{"delay_ms":1000,"send":{"type":"started"}}'];
  for (let i = 1; i <= 400; i++) {
    const speaker = i % 2 ? 'S1' : 'S2';
    lines.push(
      JSON.stringify({
        delay_ms: 250,
        send: { type: 'transcript', segment: { text: `Line ${i} from ${speaker}.`, speaker, is_final: true } },
      }),
    );
  }
  const file = path.join(dir, 'steady-call.jsonl');
  fs.writeFileSync(file, lines.join('\n') + '\n');
  return file;
}

before(async () => {
  fs.mkdirSync(shots, { recursive: true });
  scriptDir = fs.mkdtempSync(path.join(os.tmpdir(), 'quendra-two-tabs-'));
  stack = await startLive({ script: writeScript(scriptDir) });
  stack.play();
  browser = await launch();
});

after(async () => {
  if (browser) await browser.close();
  if (stack) await stack.stop();
  if (scriptDir) fs.rmSync(scriptDir, { recursive: true, force: true });
});

const texts = (page) => page.$$eval('#transcript-container .transcript-text', (els) => els.map((e) => e.textContent));

// The program's threads beyond one for each connection a client holds open:
// the browser keeps idle connections for its tabs' later requests, whichever
// tab opened them, so a closed tab's threads are counted apart from them.
const spareThreads = () => stack.threads() - stack.connections();

// The spare threads once they held still for longer than the server keeps a
// thread that has nothing to serve (10 s): none of those is counted then.
async function settledSpareThreads() {
  let last = spareThreads();
  let since = Date.now();
  return waitUntil(
    () => {
      const now = spareThreads();
      if (now !== last) {
        last = now;
        since = Date.now();
      }
      return Date.now() - since > 11000 ? { spare: now, threads: stack.threads() } : null;
    },
    'a steady thread count',
    120000,
  );
}

test('a second tab follows the call; closing it leaves the first working and no threads behind', async (t) => {
  const first = await newPage(browser);
  await first.goto(`${stack.base}/copilot`);
  await first.getByRole('button', { name: /Just Start/ }).click();
  await first.locator('#active-panel').waitFor({ state: 'visible' });
  await first.locator('#transcript-entry-3').waitFor({ timeout: 15000 });
  const before = await settledSpareThreads();

  // The second tab opens on the live panel and receives what the first does.
  const second = await first.context().newPage();
  second.errors = [];
  second.on('pageerror', (err) => second.errors.push(String(err)));
  await second.goto(`${stack.base}/copilot`);
  assert.equal(await second.locator('#active-panel').isVisible(), true);
  assert.equal(await second.locator('#setup-panel').isVisible(), false);
  await second.locator('#transcript-entry-4').waitFor({ timeout: 15000 });
  const during = stack.threads();
  assert.ok(during > before.threads, `the second tab's connections run on threads (${before.threads} -> ${during})`);
  const [a, b] = [await texts(first), await texts(second)];
  // The second tab joined later: what it has is a run of the first's turns.
  const at = a.indexOf(b[0]);
  assert.ok(at >= 0, `"${b[0]}" is in the first tab`);
  assert.deepEqual(b.slice(0, 3), a.slice(at, at + 3));
  await second.screenshot({ path: path.join(shots, 'two-tabs-second.png') });
  await first.screenshot({ path: path.join(shots, 'two-tabs-first.png') });

  // Closing the second tab mid-call: the first keeps getting turns.
  await second.close();
  const count = (await texts(first)).length;
  await first.waitForFunction((n) => document.querySelectorAll('#transcript-container .transcript-entry').length >= n + 4, count, {
    timeout: 15000,
  });
  const latest = await texts(first);
  assert.match(latest.at(-1), /^Line \d+ from S[12]\.$/);
  // Its threads go once its connections have ended and the server let their
  // threads go; the bound is a guard against threads that never go.
  await waitUntil(
    () => spareThreads() <= before.spare,
    `spare threads back to ${before.spare} (now ${spareThreads()}: ${stack.threads()} threads, ${stack.connections()} connections)`,
    120000,
  );
  t.diagnostic(
    `program threads: ${before.threads} with one tab, ${during} with two, ${stack.threads()} after closing one ` +
      `(${stack.connections()} connections held)`,
  );

  // The call still ends from the remaining tab.
  await first.getByRole('button', { name: 'End Call' }).click();
  await first.locator('#setup-panel').waitFor({ state: 'visible' });
  assert.deepEqual([...first.errors, ...second.errors], []);
  // The stop's last line: what the call logged is all in by then.
  await stack.logged('[CopilotStopPost] Copilot stopped successfully');
  assert.deepEqual(
    // Sanitizer builds report here too. A push that was under way when the
    // second tab closed (its render or its write) fails as cancelled and is
    // only logged; the first tab still receiving turns above shows that its
    // own pushes went on.
    stack.log.filter(
      (l) =>
        /Failed to|panic|Sanitizer/i.test(l) &&
        !/\[CopilotWS\] Failed to [^:]*: (Operation canceled|context canceled)$/.test(l),
    ),
    [],
  );
});
