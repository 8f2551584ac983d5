// A live call on the copilot page, end to end: the program, the backend
// simulator playing a scripted call, and tones on both audio sources. Each
// step leaves a screenshot in the screenshot folder.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { launch, newPage } from '../pages/harness.mjs';
import { env, startLive, waitUntil } from './live.mjs';

let stack;
let browser;
const shots = env('QUENDRA_SCREENSHOT_DIR');

before(async () => {
  fs.mkdirSync(shots, { recursive: true });
  stack = await startLive({ script: path.join(env('QUENDRA_SCRIPTS_DIR'), 'live-call-script.jsonl') });
  stack.play();
  browser = await launch();
});

after(async () => {
  if (browser) await browser.close();
  if (stack) await stack.stop();
});

// Taken once the running transitions are over (the meters glide to each
// new level), so the picture shows what the user sees a moment later.
async function shot(page, name) {
  await page.evaluate(() =>
    Promise.all(
      document
        .getAnimations()
        .filter((a) => a.effect?.getTiming().iterations !== Infinity)
        .map((a) => a.finished.catch(() => {})),
    ),
  );
  await page.screenshot({ path: path.join(shots, `${name}.png`) });
}

const entries = (page) =>
  page.$$eval('#transcript-container .transcript-entry', (els) =>
    els.map((e) => ({
      id: e.id,
      speaker: e.dataset.speaker,
      colour: [...e.classList].find((c) => /^bg-[a-z]+-500\/10$/.test(c)),
      label: e.querySelector('.speaker-header button').textContent.trim(),
      text: e.querySelector('.transcript-text').textContent,
      italic: e.querySelector('.transcript-text .italic') !== null,
    })),
  );

const prompts = (page) =>
  page.$$eval('#insights-container p:has(> span.font-medium)', (ps) =>
    ps
      .filter((p) => p.textContent.includes('Ask:'))
      .map((p) => {
        const card = p.closest('.rounded-xl');
        return `${p.lastElementChild.textContent}${card.textContent.includes('Pinned') ? ' [pinned]' : ''}`;
      }),
  );

const checklist = (page) =>
  page.$$eval('#insights-container li', (lis) =>
    lis.map((li) => `${li.querySelector('span').classList.contains('font-medium') ? '[x]' : '[ ]'} ${li.textContent.trim()}`),
  );

const ratioSegments = (page) =>
  page.$$eval('#speaker-ratio-bar div.h-full.transition-all', (bars) => bars.map((b) => b.style.width));

async function waitForRatio(page, want) {
  try {
    await page.waitForFunction(
      (w) => JSON.stringify([...document.querySelectorAll('#speaker-ratio-bar div.h-full.transition-all')].map((b) => b.style.width)) === JSON.stringify(w),
      want,
      { timeout: 10000 },
    );
  } catch {
    assert.deepEqual(await ratioSegments(page), want);
  }
}

// Waits for the extension to have wired a pushed button, then clicks it.
async function press(locator) {
  await locator.waitFor();
  await locator.evaluate((b) => new Promise((resolve) => {
    const ready = () => (b._htmx?.wsSendInitialized ? resolve() : requestAnimationFrame(ready));
    ready();
  }));
  await locator.click();
}

test('a live call: meters, Just Start, turns, insights, You, prompt actions, merge, End Call', async () => {
  const page = await newPage(browser);
  await page.setViewportSize({ width: 1280, height: 900 });
  await page.goto(`${stack.base}/copilot`);
  assert.equal(await page.locator('#setup-panel').isVisible(), true);

  // 1. Both meters move with their tones (monitoring runs on the setup panel).
  await page.waitForFunction(
    () =>
      ['mic', 'system'].every(
        (m) =>
          document.getElementById(`${m}-level-text`).textContent !== '-- dB' &&
          parseFloat(document.getElementById(`${m}-meter-bar`).style.width) > 10,
      ),
    null,
    { timeout: 15000 },
  );
  await shot(page, '01-setup-meters');
  const levels = await page.evaluate(() => [
    document.getElementById('mic-level-text').textContent,
    document.getElementById('system-level-text').textContent,
  ]);
  for (const l of levels) assert.match(l, /^-\d+ dB$/);

  // 2. Just Start switches to the live panel; the service hears the start.
  await page.getByRole('button', { name: /Just Start/ }).click();
  await page.locator('#active-panel').waitFor({ state: 'visible' });
  assert.equal(await page.locator('#setup-panel').isVisible(), false);
  const startMsg = await waitUntil(
    () => stack.record().find((r) => r.event === 'message' && r.message.type === 'start'),
    'the start message',
  );
  assert.equal(startMsg.message.yoloMode, true);
  assert.equal(startMsg.message.maxSpeakers, 4);
  await page.locator('#status-text').filter({ hasText: 'Recording' }).waitFor();
  await page.waitForFunction(() => document.getElementById('duration-text').textContent !== '00:00', null, {
    timeout: 10000,
  });
  await shot(page, '02-live-started');

  // 3. Turns by speaker in their colours; a partial is replaced by its final.
  await page.locator('#transcript-entry-3 .transcript-text').filter({ hasText: 'evaluation.' }).waitFor();
  assert.deepEqual(await entries(page), [
    { id: 'transcript-entry-1', speaker: 'S1', colour: 'bg-accent-500/10', label: 'Speaker 1 (click to set as You)', text: 'Thanks for joining today.', italic: false },
    { id: 'transcript-entry-2', speaker: 'S2', colour: 'bg-amber-500/10', label: 'Speaker 2 (click to set as You)', text: 'Happy to be here, we are reviewing vendors this quarter.', italic: false },
    { id: 'transcript-entry-3', speaker: 'S3', colour: 'bg-rose-500/10', label: 'Speaker 3 (click to set as You)', text: 'I run the finance side of the evaluation.', italic: false },
  ]);
  await shot(page, '03-transcript');

  // 4. The alert, the prompt cards by priority, the checklist; the talk
  // ratio has one segment per speaker (4, 10 and 8 words).
  await page.getByText('A competing vendor is part of the evaluation').waitFor();
  assert.deepEqual(await prompts(page), [
    '"Ask who signs off on the purchase"',
    '"Ask about their timeline"',
    '"Offer a pricing walkthrough"',
  ]);
  assert.deepEqual(await checklist(page), [
    '[ ] Confirm the decision maker',
    '[ ] Agree on a timeline',
    '[ ] Book the next meeting',
  ]);
  // Largest share first (You leads once chosen), whole percent rounded down.
  await waitForRatio(page, ['45%', '36%', '18%']);
  assert.equal(await page.getByText('Tap your name').count(), 1);
  await shot(page, '04-insights');

  // 5. "(click to set as You)": the cookie, the service told, the entry and
  // the ratio redrawn for You, the banner gone.
  await press(page.locator('#transcript-entry-1 .speaker-header button'));
  await page.locator('#transcript-entry-1 .speaker-header').getByText('You', { exact: true }).first().waitFor();
  await page.waitForFunction(() => document.cookie.includes('quendra_you_speaker=S1'));
  await waitUntil(
    () => stack.record().find((r) => r.event === 'message' && r.message.type === 'update_you' && r.message.userSpeakerId === 'S1'),
    'update_you on the service',
  );
  assert.equal((await entries(page))[0].colour, 'bg-primary-500/10');
  assert.equal(await page.locator('#speaker-ratio-bar span.text-xl').textContent(), '18%');
  assert.equal(await page.getByText('Tap your name').count(), 0);
  await shot(page, '05-set-you');

  // 6. Pin, unpin, dismiss, tick: each redraws the panel.
  const card = (text) => page.locator('#insights-container .rounded-xl').filter({ hasText: text }).last();
  await press(card('Ask about their timeline').getByRole('button', { name: 'Pin this prompt', exact: true }));
  await page.waitForFunction(() => document.querySelector('#insights-container').textContent.includes('Pinned'));
  assert.deepEqual(await prompts(page), [
    '"Ask about their timeline" [pinned]',
    '"Ask who signs off on the purchase"',
    '"Offer a pricing walkthrough"',
  ]);
  await press(card('Ask about their timeline').getByRole('button', { name: 'Unpin', exact: true }));
  await page.waitForFunction(() => !document.querySelector('#insights-container').textContent.includes('Pinned'));
  await press(card('Ask who signs off on the purchase').getByRole('button', { name: 'Pin this prompt', exact: true }));
  await page.waitForFunction(() => document.querySelector('#insights-container').textContent.includes('Pinned'));
  await press(card('Offer a pricing walkthrough').getByRole('button', { name: 'Dismiss', exact: true }));
  await page.getByText('Offer a pricing walkthrough').waitFor({ state: 'detached' });
  await press(page.locator('#insights-container li').nth(0).locator('button'));
  await page.locator('#insights-container li').nth(0).locator('span.font-medium').waitFor();
  await press(page.locator('#insights-container li').nth(2).locator('button'));
  await page.locator('#insights-container li').nth(2).locator('span.font-medium').waitFor();
  const afterActions = {
    prompts: ['"Ask who signs off on the purchase" [pinned]', '"Ask about their timeline"'],
    checklist: ['[x] Confirm the decision maker', '[ ] Agree on a timeline', '[x] Book the next meeting'],
  };
  assert.deepEqual({ prompts: await prompts(page), checklist: await checklist(page) }, afterActions);
  await shot(page, '06-prompt-actions');

  // 7. The next pushed update adds its prompt and keeps pin, dismissal and
  // ticks. (The test asks the service for it through the ratio endpoint.)
  const ratio = await fetch(`${stack.base}/api/copilot/update-ratio`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
    body: new URLSearchParams({ speaking_ratio: '{"youPercentage":18}' }).toString(),
  });
  assert.equal(ratio.status, 200);
  await page.getByText('Confirm the budget range').waitFor();
  assert.deepEqual(
    { prompts: await prompts(page), checklist: await checklist(page) },
    {
      prompts: ['"Ask who signs off on the purchase" [pinned]', '"Confirm the budget range"', '"Ask about their timeline"'],
      checklist: afterActions.checklist,
    },
  );
  await shot(page, '07-next-update');

  // 8. The merge folds Speaker 3 into Speaker 2: its entry takes Speaker 2's
  // label and colour, the ratio has two segments; the next turn follows.
  await page.locator('#transcript-entry-4').waitFor();
  const merged = await entries(page);
  assert.deepEqual(
    merged.map((e) => [e.speaker, e.colour, e.label, e.text]),
    [
      ['S1', 'bg-primary-500/10', 'You', 'Thanks for joining today.'],
      ['S2', 'bg-amber-500/10', 'Speaker 2 (click to set as You)', 'Happy to be here, we are reviewing vendors this quarter.'],
      ['S2', 'bg-amber-500/10', 'Speaker 2 (click to set as You)', 'I run the finance side of the evaluation.'],
      ['S2', 'bg-amber-500/10', 'Speaker 2 (click to set as You)', 'That timeline works for us.'],
    ],
  );
  await waitForRatio(page, ['14%', '85%']);
  await shot(page, '08-merged');

  // 9. End Call: back to setup; the service gets its stop and a close.
  await page.getByRole('button', { name: 'End Call' }).click();
  await page.locator('#setup-panel').waitFor({ state: 'visible' });
  await waitUntil(() => stack.record().some((r) => r.event === 'message' && r.message.type === 'stop'), 'stop on the service');
  await waitUntil(() => stack.record().some((r) => r.event === 'close'), 'close on the service');
  // The meters come back with monitoring.
  await page.waitForFunction(() => document.getElementById('mic-level-text').textContent !== '-- dB', null, {
    timeout: 10000,
  });
  await shot(page, '09-ended');
  assert.deepEqual(page.errors, []);
  // The stop's last line: what the call logged is all in by then.
  await stack.logged('[CopilotStopPost] Copilot stopped successfully');
  assert.deepEqual(
    // Sanitizer builds report here too.
    stack.log.filter((l) => /Failed to|panic|Sanitizer/i.test(l)),
    [],
  );
});
