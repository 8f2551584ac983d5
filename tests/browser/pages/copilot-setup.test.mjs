// Copilot page, setup panel: the speaker stepper and the playbook choice.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { newPage, pageSuite } from './harness.mjs';

const suite = pageSuite();

async function openSetup() {
  const page = await newPage(suite.browser);
  // The static copilot script drives sessions; these tests are about the
  // page's own inline script, so it is left out.
  await page.route('**/static/copilot-htmx.js*', (r) => r.fulfill({ contentType: 'text/javascript', body: '' }));
  await page.goto(`${suite.server.base}/pages/copilot-setup.html`);
  return page;
}

test('the speaker stepper stays within 1..6', async () => {
  const page = await openSetup();
  const count = page.locator('#setup-speaker-count');
  const inc = page.locator('#setup-speakers-increase');
  const dec = page.locator('#setup-speakers-decrease');
  assert.equal(await count.textContent(), '4');

  await inc.click();
  await inc.click();
  assert.equal(await count.textContent(), '6');
  assert.equal(await inc.isDisabled(), true);
  assert.equal(await dec.isDisabled(), false);
  // Calls beyond the bound change nothing, whoever makes them.
  await page.evaluate(() => window.updateSetupSpeakers(1));
  await page.evaluate(() => window.updateSetupSpeakers(5));
  assert.equal(await count.textContent(), '6');
  assert.equal(await page.evaluate(() => window.getSetupMaxSpeakers()), 6);

  for (let i = 0; i < 5; i++) await dec.click();
  assert.equal(await count.textContent(), '1');
  assert.equal(await dec.isDisabled(), true);
  assert.equal(await inc.isDisabled(), false);
  await page.evaluate(() => window.updateSetupSpeakers(-1));
  assert.equal(await count.textContent(), '1');
  assert.equal(await page.evaluate(() => window.getSetupMaxSpeakers()), 1);

  await inc.click();
  assert.equal(await count.textContent(), '2');
  assert.equal(await dec.isDisabled(), false);
  assert.deepEqual(page.errors, []);
});

test('choosing a playbook sets the call type, folds the others and shows the context', async () => {
  const page = await openSetup();
  assert.equal(await page.locator('#context-section').isVisible(), false);
  await page.locator('label.playbook-option[data-playbook-id="default-demo"]').click();
  assert.equal(await page.locator('#call-type').inputValue(), 'demo');
  await page.locator('#context-section').waitFor({ state: 'visible' });
  await page.waitForFunction(() => document.getElementById('context-section').style.opacity === '1');
  assert.equal(await page.locator('#context-section').evaluate((e) => e.style.transform), 'translateY(0px)');
  const styles = await page.$$eval('.playbook-option', (options) =>
    options.map((o) => [o.dataset.playbookId, o.style.maxHeight, o.style.opacity]),
  );
  assert.deepEqual(styles, [
    ['default-discovery', '0px', '0'],
    ['default-demo', '500px', '1'],
    ['default-pricing', '0px', '0'],
    ['pb-77', '0px', '0'],
  ]);

  // A playbook without a call type falls back to discovery.
  await page.evaluate(() => {
    const radio = document.querySelector('input[value="pb-77"]');
    radio.dataset.callType = '';
    radio.checked = true;
    radio.dispatchEvent(new Event('change'));
  });
  assert.equal(await page.locator('#call-type').inputValue(), 'discovery');
  assert.deepEqual(page.errors, []);
});

// Whether the element's centre is the topmost thing there, inside the window.
function unobstructed(locator) {
  return locator.evaluate((el) => {
    const r = el.getBoundingClientRect();
    const hit = document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2);
    return hit !== null && el.contains(hit);
  });
}

// Resolves when the running transitions and finite animations are over.
function settled(page) {
  return page.evaluate(() =>
    Promise.all(
      document
        .getAnimations()
        .filter((a) => a.effect?.getTiming().iterations !== Infinity)
        .map((a) => a.finished),
    ),
  );
}

test('Start Call is shown above the audio footer after choosing, and when reached by keyboard', async () => {
  const page = await openSetup();
  const start = page.locator('#start-copilot-btn');
  await page.locator('label.playbook-option[data-playbook-id="default-discovery"]').click();
  await page.waitForFunction(() => document.getElementById('context-section').style.opacity === '1');
  await settled(page);
  assert.equal(await unobstructed(start), true, 'after choosing');

  // From the top of the panel, Tab from the context field to the button.
  await page.locator('#setup-panel').evaluate((panel) => (panel.scrollTop = 0));
  await page.locator('#call-context').focus();
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'start-copilot-btn');
  assert.equal(await unobstructed(start), true, 'focused by keyboard');
  assert.deepEqual(page.errors, []);
});

test('a playbook card shows the keyboard focus of its radio', async () => {
  const page = await openSetup();
  // Read once the card's transitions are over (they include the outline).
  const outline = async (id) => {
    await settled(page);
    return page.locator(`label.playbook-option[data-playbook-id="${id}"] .playbook-card`).evaluate((card) => {
      const s = getComputedStyle(card);
      return `${s.outlineStyle} ${s.outlineWidth}`;
    });
  };
  await page.locator('#setup-speakers-increase').focus();
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement.value), 'default-discovery');
  assert.equal(await outline('default-discovery'), 'solid 2px');
  assert.match(await outline('default-demo'), /^none /);
  // Moving through the group moves the ring.
  await page.keyboard.press('ArrowDown');
  assert.equal(await page.evaluate(() => document.activeElement.value), 'default-demo');
  assert.equal(await outline('default-demo'), 'solid 2px');
  assert.match(await outline('default-discovery'), /^none /);
});
