// The top bar with the user menu: a long user name is cut, never the bar.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { newPage, pageSuite } from './harness.mjs';

const suite = pageSuite();

const LONG_NAME = 'Maximiliana Alexandrina Konstantinopoulou-Vanderbilt de la Fuente y Montenegro';

async function bar(file) {
  const page = await newPage(suite.browser);
  await page.goto(`${suite.server.base}/pages/${file}`);
  const shape = await page.evaluate(() => {
    const header = document.querySelector('header');
    const trigger = header.querySelector('[role="button"]');
    const [avatar, name] = trigger.children;
    const box = (el) => el.getBoundingClientRect();
    return {
      header: box(header).height,
      avatar: [box(avatar).width, box(avatar).height],
      logo: box(header.querySelector('img')).x,
      name: { shown: name.clientWidth, full: name.scrollWidth, height: box(name).height, title: name.title },
      trigger: box(trigger).right,
      pageWidth: document.documentElement.scrollWidth,
    };
  });
  return { page, shape };
}

test('a long user name is cut with its whole text as tooltip, and the bar keeps its shape', async () => {
  const { shape: short } = await bar('home-one.html');
  const { page, shape: long } = await bar('home-long-name.html');
  assert.equal(long.header, short.header);
  assert.deepEqual(long.avatar, short.avatar);
  assert.equal(long.logo, short.logo);
  assert.equal(long.name.height, short.name.height, 'one line');
  assert.ok(long.name.full > long.name.shown, 'the name is cut');
  assert.equal(long.name.title, LONG_NAME);
  assert.ok(long.trigger <= 1024 && long.pageWidth <= 1024, 'nothing leaves the window');
  // A short name is shown whole.
  assert.equal(short.name.full, short.name.shown);
  assert.equal(short.name.title, 'Maya Chen');
  assert.deepEqual(page.errors, []);
});
