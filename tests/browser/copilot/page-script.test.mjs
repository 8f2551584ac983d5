// The copilot page script on the rendered page, against a loopback server
// of the test's own (session endpoints, telemetry stream) and a socket the
// test plays itself: what it sends, what it shows, what it does with the
// envelopes the extension applies.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { newPage, pageSuite, reply } from '../pages/harness.mjs';

const suite = pageSuite();
const JSON_TYPE = 'application/json';

// Answers the session endpoints like the program does when all goes well,
// and keeps the telemetry stream open for the test to write to.
function serveSession({ start = reply(200, '{"success":true}\n', JSON_TYPE), stop } = {}) {
  const server = suite.server;
  const streams = [];
  server.on('POST', '/api/monitoring/start', reply(200, '{"monitoring":true,"success":true}\n', JSON_TYPE));
  server.on('POST', '/api/monitoring/stop', reply(200, '{"monitoring":false,"success":true}\n', JSON_TYPE));
  server.on('POST', '/api/copilot/start', start);
  server.on('POST', '/api/copilot/stop', stop || reply(200, '{"sessionId":"s1","success":true}\n', JSON_TYPE));
  server.on('GET', '/api/telemetry/stream', (_req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' });
    res.write('data: {"connected": true}\n\n');
    streams.push(res);
  });
  return {
    telemetry(fields) {
      const t = { active: false, copilotMode: false, micLevel: -60, systemLevel: -60, sessionId: '', ...fields };
      for (const s of streams) s.write(`data: ${JSON.stringify(t)}\n\n`);
    },
    connected: () => streams.length > 0,
  };
}

// The session endpoint calls of the given pages (by the address each was
// opened at), in the order they arrived, with their fields. A page closed by
// the test before still says goodbye, and that must not count here.
function sessionCalls(...pages) {
  const from = new Set(pages.map((p) => p.opened));
  return suite.server
    .apiRequests()
    .filter((r) => r.method === 'POST' && from.has(r.headers.referer))
    .map((r) => [r.target, Object.fromEntries(new URLSearchParams(r.body))]);
}

let opened = 0;

async function open(file, { socket } = {}) {
  const page = await newPage(suite.browser);
  const sockets = [];
  await page.routeWebSocket(/\/api\/copilot\/ws$/, (ws) => {
    ws.received = [];
    ws.onMessage((m) => ws.received.push(JSON.parse(m)));
    sockets.push(ws);
    if (socket) socket(ws);
  });
  page.sockets = sockets;
  page.opened = `${suite.server.base}/pages/${file}?page=${++opened}`;
  await page.goto(page.opened);
  return page;
}

const monitoringStart = (mic = '', system = 'true') => ['/api/monitoring/start', { mic_device: mic, system_audio: system }];
const monitoringStop = ['/api/monitoring/stop', {}];

test('the setup panel becomes the start request, after monitoring has stopped', async (t) => {
  const discovery = 'Understand their current situation; Identify pain points; Quantify the impact; ' +
    'Discuss timeline & urgency; Identify decision makers; Lock next step';
  const cases = [
    {
      name: 'Just Start with two speakers and the second microphone',
      steps: async (page) => {
        await page.locator('#mic-select').selectOption('alsa_input.pci-0000_00_1f.3.analog-stereo');
        await page.locator('#setup-speakers-decrease').click();
        await page.locator('#setup-speakers-decrease').click();
        await page.locator('#yolo-start-btn').click();
      },
      mic: 'alsa_input.pci-0000_00_1f.3.analog-stereo',
      system: 'true',
      fields: { call_nature: '', help_required: '', call_context: '', max_speakers: '2', yolo: 'true' },
    },
    {
      name: 'a playbook with a context, no system audio',
      steps: async (page) => {
        await page.locator('#system-audio-select').selectOption('false');
        await page.locator('label.playbook-option[data-playbook-id="default-discovery"]').click();
        await page.locator('#call-context').fill('Renewal with ACME & <co>; CFO joins');
        await page.locator('#start-copilot-btn').click();
      },
      mic: '',
      system: 'false',
      fields: {
        call_nature: 'discovery',
        help_required: discovery,
        call_context: 'Renewal with ACME & <co>; CFO joins',
        max_speakers: '4',
        yolo: 'false',
      },
    },
    {
      // The item holding "|" splits into two, as the card's data says.
      name: 'a playbook whose checklist item holds a bar',
      steps: async (page) => {
        await page.locator('label.playbook-option[data-playbook-id="pb-77"]').click();
        await page.locator('#start-copilot-btn').click();
      },
      mic: '',
      system: 'true',
      fields: {
        call_nature: 'renewal',
        help_required: 'Usage review; Expansion; upsell; Renewal date',
        call_context: '',
        max_speakers: '4',
        yolo: 'false',
      },
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      suite.server.reset();
      serveSession();
      const page = await open('copilot-setup.html');
      await suite.server.waitFor((rs) => rs.some((r) => r.target === '/api/monitoring/start'));
      await c.steps(page);
      await page.locator('#active-panel').waitFor({ state: 'visible' });
      assert.equal(await page.locator('#setup-panel').isVisible(), false);
      const calls = sessionCalls(page);
      // Device changes restart monitoring; whatever ran before, the last
      // two calls are the stop and then the start.
      assert.deepEqual(calls.slice(-2), [
        monitoringStop,
        ['/api/copilot/start', { mic_device: c.mic, system_audio: c.system, ...c.fields }],
      ]);
      assert.deepEqual(calls[0], monitoringStart());
      assert.deepEqual(page.errors, []);
      await page.context().close();
    });
  }
});

test('a new device restarts monitoring with it', async () => {
  serveSession();
  const page = await open('copilot-setup.html');
  await suite.server.waitFor((rs) => rs.some((r) => r.target === '/api/monitoring/start'));
  await page.locator('#mic-select').selectOption('alsa_input.usb-Rode_NT-USB');
  await suite.server.waitFor((rs) => rs.filter((r) => r.target === '/api/monitoring/start').length === 2);
  assert.deepEqual(sessionCalls(page), [monitoringStart(), monitoringStop, monitoringStart('alsa_input.usb-Rode_NT-USB')]);
});

test('leaving the setup page ends its monitoring; leaving a live call does not touch it', async () => {
  serveSession();
  const page = await open('copilot-setup.html');
  await suite.server.waitFor((rs) => rs.some((r) => r.target === '/api/monitoring/start'));
  const setup = page.opened;
  const live = `${suite.server.base}/pages/copilot-live.html?page=${++opened}`;
  await page.goto(live);
  await suite.server.waitFor((rs) => rs.some((r) => r.target === '/api/monitoring/stop' && r.headers.referer === setup));
  const again = `${suite.server.base}/pages/copilot-setup.html?page=${++opened}`;
  await page.goto(again);
  await suite.server.waitFor((rs) => rs.some((r) => r.target === '/api/monitoring/start' && r.headers.referer === again));
  assert.deepEqual(sessionCalls({ opened: setup }, { opened: live }, { opened: again }), [
    monitoringStart(),
    monitoringStop,
    monitoringStart(),
  ]);
});

// Signing out puts another page in the body at once, maybe while the
// meters' monitoring is still starting: the stop must not overtake that
// start, or the capture would run on with nobody to end it.
test('a setup panel taken out while monitoring starts stops it after the start', async () => {
  let release;
  const held = new Promise((resolve) => (release = resolve));
  const started = reply(200, '{"monitoring":true,"success":true}\n', JSON_TYPE);
  suite.server.on('POST', '/api/monitoring/start', (req, res) => held.then(() => started(req, res)));
  suite.server.on('POST', '/api/monitoring/stop', reply(200, '{"monitoring":false,"success":true}\n', JSON_TYPE));
  const page = await open('copilot-setup.html');
  await suite.server.waitFor((rs) => rs.some((r) => r.target === '/api/monitoring/start'));
  await page.evaluate(() => {
    document.body.innerHTML = '<main><h1>Welcome</h1></main>';
  });
  const monitoringFetches = () =>
    page.evaluate(() => window.__fetches.map((f) => f.url).filter((u) => u.includes('/api/monitoring/')));
  assert.deepEqual(await monitoringFetches(), ['/api/monitoring/start']);
  release();
  // Pages of earlier tests say goodbye as they close: only this page's stop
  // counts.
  await suite.server.waitFor(() => sessionCalls(page).length === 2);
  assert.deepEqual(sessionCalls(page), [monitoringStart(), monitoringStop]);
  assert.deepEqual(page.errors, []);
});

test('errors of start and stop are shown, and the panel stays', async () => {
  let stopStatus = 500;
  serveSession({
    start: (req, res) => {
      const yolo = new URLSearchParams(req.body).get('yolo');
      if (yolo === 'true') {
        res.writeHead(500, { 'Content-Type': 'text/plain; charset=utf-8' });
        res.end('Failed to start copilot: dial realtime: connection refused\n');
      } else {
        res.writeHead(400, { 'Content-Type': 'text/plain; charset=utf-8' });
        res.end('Session already active\n');
      }
    },
    stop: (_req, res) => {
      res.writeHead(stopStatus, { 'Content-Type': 'text/plain; charset=utf-8' });
      res.end(stopStatus === 500 ? 'Failed to stop copilot: <b>timeout</b>\n' : '{"success":true}\n');
    },
  });
  const page = await open('copilot-setup.html');
  await page.locator('#yolo-start-btn').click();
  const alert = page.getByRole('alert');
  await alert.waitFor();
  assert.equal(
    await alert.locator('#copilot-error-text').textContent(),
    'Could not start the call: Failed to start copilot: dial realtime: connection refused',
  );
  assert.equal(await page.locator('#setup-panel').isVisible(), true);
  assert.equal(await page.locator('#active-panel').isVisible(), false);
  fs.mkdirSync(process.env.QUENDRA_SCREENSHOT_DIR, { recursive: true });
  await page.screenshot({ path: path.join(process.env.QUENDRA_SCREENSHOT_DIR, 'start-error.png') });
  // The meters come back after the failed start.
  await suite.server.waitFor((rs) => rs.filter((r) => r.target === '/api/monitoring/start').length === 2);
  assert.equal(await page.locator('#yolo-start-btn').isDisabled(), false);

  // The next attempt clears the old message and shows its own.
  await page.locator('label.playbook-option[data-playbook-id="default-demo"]').click();
  await page.locator('#start-copilot-btn').click();
  await page.waitForFunction(() =>
    document.getElementById('copilot-error-text')?.textContent.endsWith('Session already active'),
  );
  assert.equal(await page.getByRole('alert').count(), 1);
  await page.getByRole('button', { name: 'Dismiss' }).click();
  assert.equal(await page.getByRole('alert').count(), 0);

  // Stop failing on the live page: the message is text, the call stays.
  const live = await open('copilot-live.html');
  await live.locator('#stop-copilot-btn').click();
  await live.getByRole('alert').waitFor();
  assert.equal(
    await live.locator('#copilot-error-text').textContent(),
    'Could not end the call: Failed to stop copilot: <b>timeout</b>',
  );
  assert.equal(await live.locator('#copilot-error b').count(), 0);
  assert.equal(await live.locator('#active-panel').isVisible(), true);
  stopStatus = 200;
  await live.locator('#stop-copilot-btn').click();
  await live.locator('#setup-panel').waitFor({ state: 'visible' });
  assert.equal(await live.getByRole('alert').count(), 0);
  assert.deepEqual([...page.errors, ...live.errors], []);
});

test('meters, duration and panels follow the telemetry stream', async () => {
  const session = serveSession();
  const page = await open('copilot-setup.html');
  await suite.server.waitFor(() => session.connected());
  await suite.server.waitFor((rs) => rs.some((r) => r.target === '/api/monitoring/start'));
  const meters = () =>
    page.evaluate(() => [
      document.getElementById('mic-meter-bar').style.width,
      document.getElementById('mic-level-text').textContent,
      document.getElementById('system-meter-bar').style.width,
      document.getElementById('system-level-text').textContent,
    ]);
  // The bars move in the whole dB that the texts show.
  const levels = [
    [{ micLevel: -12.4, systemLevel: -60 }, ['80%', '-12 dB', '0%', '-- dB']],
    [{ micLevel: -60, systemLevel: -30 }, ['0%', '-- dB', '50%', '-30 dB']],
    [{ micLevel: 3, systemLevel: 'loud' }, ['100%', '0 dB', '0%', '-- dB']],
  ];
  for (const [fields, shown] of levels) {
    session.telemetry(fields);
    await page.waitForFunction((want) => document.getElementById('mic-level-text').textContent === want, shown[1]);
    const got = await meters();
    assert.equal(parseFloat(got[0]).toFixed(2), parseFloat(shown[0]).toFixed(2));
    assert.deepEqual(got.slice(1), shown.slice(1));
  }

  // A call started in another window: this one follows, and its meters'
  // monitoring ends.
  suite.server.reset();
  serveSessionRoutesOnly();
  session.telemetry({ active: true, copilotMode: true, duration: 75.9, micLevel: -20 });
  await page.locator('#active-panel').waitFor({ state: 'visible' });
  await page.waitForFunction(() => document.getElementById('duration-text').textContent === '01:15');
  session.telemetry({ active: true, copilotMode: true, duration: 3725, micLevel: -20 });
  await page.waitForFunction(() => document.getElementById('duration-text').textContent === '1:02:05');
  // ... and ended there: back to setup, monitoring again, clock reset.
  session.telemetry({ active: false, copilotMode: false });
  await page.locator('#setup-panel').waitFor({ state: 'visible' });
  await suite.server.waitFor((rs) => rs.some((r) => r.target === '/api/monitoring/start'));
  assert.equal(await page.locator('#duration-text').textContent(), '00:00');
  assert.deepEqual(sessionCalls(page), [monitoringStop, monitoringStart()]);
  assert.deepEqual(page.errors, []);
});

// After a reset: the same endpoints without a second telemetry route.
function serveSessionRoutesOnly() {
  const server = suite.server;
  server.on('POST', '/api/monitoring/start', reply(200, '{"monitoring":true,"success":true}\n', JSON_TYPE));
  server.on('POST', '/api/monitoring/stop', reply(200, '{"monitoring":false,"success":true}\n', JSON_TYPE));
}

test('a report older than this page\'s own start does not send it back to setup', async () => {
  const session = serveSession();
  const page = await open('copilot-setup.html');
  await suite.server.waitFor(() => session.connected());
  session.telemetry({ active: false });
  await page.waitForFunction(() => document.getElementById('mic-level-text').textContent === '-- dB');
  await page.locator('#yolo-start-btn').click();
  await page.locator('#active-panel').waitFor({ state: 'visible' });
  // Built before the start took effect, delivered after its answer.
  session.telemetry({ active: false, micLevel: -33 });
  await page.waitForFunction(() => document.getElementById('mic-level-text').textContent === '-33 dB');
  assert.equal(await page.locator('#active-panel').isVisible(), true);
});

// Envelopes as the program sends them.
const env = (target, swap, payload) => JSON.stringify({ channel: 'ui', format: 'html', target, swap, payload });
const entry = (turn, speaker, text) =>
  `<div id="transcript-entry-${turn}" class="transcript-entry p-3 rounded-xl border transition-all bg-accent-500/10 border-accent-500/30" data-speaker="${speaker}" data-turn="${turn}">` +
  `<div class="speaker-header"><button class="text-xs" hx-ws-send hx-vals='{"action":"set-you","speaker":"${speaker}"}'>` +
  `Speaker ${speaker.slice(1)} <span class="opacity-60">(click to set as You)</span></button></div>` +
  `<div id="transcript-text-${turn}" class="transcript-text text-sm">${text}</div></div>`;
const longText = 'Lorem ipsum dolor sit amet, consectetur adipiscing elit. '.repeat(6);

// A burst of `turns` entries of three speakers, long and short texts in
// turn, every one sent at once; resolves once the last is on the page.
async function sendBurst(page, ws, turns) {
  ws.send(env('#transcript-container', 'innerHTML', entry(1, 'S1', `turn 1 ${longText}`)));
  for (let turn = 2; turn <= turns; turn++) {
    ws.send(env('#transcript-container', 'beforeend', entry(turn, `S${(turn % 3) + 1}`, `turn ${turn} ${turn % 2 ? longText : 'Short.'}`)));
  }
  await page.locator(`#transcript-entry-${turns}`).waitFor();
}

// The live panel of a call in progress, with its socket.
async function openLiveCall() {
  serveSession();
  const page = await open('copilot-live.html');
  await page.waitForFunction(() => document.querySelector('#active-panel'));
  return { page, ws: await waitForSocket(page) };
}

test('pushed entries stay in view unless the reader scrolled up; forceScroll brings them back', async () => {
  const { page, ws } = await openLiveCall();
  // Read after the next frame has been drawn: the script scrolls there.
  const scroll = () =>
    page.locator('#transcript-container').evaluate(async (b) => {
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      return {
        gap: b.scrollHeight - b.scrollTop - b.clientHeight,
        top: b.scrollTop,
        overflow: b.scrollHeight > b.clientHeight,
      };
    });
  ws.send(env('#transcript-container', 'innerHTML', entry(1, 'S1', longText)));
  for (let turn = 2; turn <= 12; turn++) {
    ws.send(env('#transcript-container', 'beforeend', entry(turn, `S${(turn % 3) + 1}`, longText)));
  }
  await page.locator('#transcript-entry-12').waitFor();
  let s = await scroll();
  assert.equal(s.overflow, true, 'the fixture must overflow the column');
  assert.ok(s.gap <= 1, `newest entry in view (gap ${s.gap})`);

  // A growing partial text of the newest turn keeps it in view too.
  ws.send(env('#transcript-text-12', 'innerHTML', `${longText}<span class="opacity-60 italic">${longText}</span>`));
  await page.locator('#transcript-text-12 span.italic').waitFor();
  s = await scroll();
  assert.ok(s.gap <= 1, `partial text in view (gap ${s.gap})`);

  // The scroll event of the script's own scroll comes a frame later; an
  // entry that lands in between must not read as the reader scrolling up.
  await page.evaluate(async (html) => {
    const box = document.getElementById('transcript-container');
    const source = document.getElementById('active-panel');
    const frame = () => new Promise((r) => requestAnimationFrame(r));
    htmx.swap({ sourceElement: source, target: box, swap: 'beforeend', text: html[0], transition: false });
    await Promise.resolve(); // the script notices the entry and asks for a frame first
    await frame(); // it has scrolled; its scroll event is due next frame
    htmx.swap({ sourceElement: source, target: box, swap: 'beforeend', text: html[1], transition: false });
  }, [entry(101, 'S1', longText), entry(102, 'S2', longText)]);
  await page.locator('#transcript-entry-102').waitFor();
  s = await scroll();
  assert.ok(s.gap <= 1, `entry that landed during the script's own scroll in view (gap ${s.gap})`);

  // The reader goes back up to read: new entries leave them there.
  await page.locator('#transcript-container').evaluate((b) => {
    b.scrollTop = 0;
  });
  await page.waitForFunction(() => document.getElementById('transcript-container').scrollTop === 0);
  assert.equal((await scroll()).top, 0);
  ws.send(env('#transcript-container', 'beforeend', entry(13, 'S2', longText)));
  await page.locator('#transcript-entry-13').waitFor();
  assert.equal((await scroll()).top, 0);

  // The program's scroll script forces the view back to the newest entry.
  ws.send(
    env('body', 'beforeend', '<script>document.dispatchEvent(new CustomEvent("copilot:forceScroll"))</script>'),
  );
  await page.waitForFunction(() => {
    const b = document.getElementById('transcript-container');
    return b.scrollHeight - b.scrollTop - b.clientHeight <= 1;
  });
  // ... and it follows again from there.
  ws.send(env('#transcript-container', 'beforeend', entry(14, 'S3', longText)));
  await page.locator('#transcript-entry-14').waitFor();
  assert.ok((await scroll()).gap <= 1);
  assert.deepEqual(page.errors, []);
});

// Every frame of anything moving in the transcript lays it out and paints it
// again, and entries arrive several times a second for an hour.
test('a new entry sets nothing in motion in the transcript', async () => {
  const { page, ws } = await openLiveCall();
  ws.send(env('#transcript-container', 'innerHTML', entry(1, 'S1', longText)));
  ws.send(env('#transcript-container', 'beforeend', entry(2, 'S2', longText)));
  await page.locator('#transcript-entry-2').waitFor();
  const moving = await page.evaluate((html) => {
    const box = document.getElementById('transcript-container');
    getComputedStyle(box.lastElementChild).marginBottom; // the styles the arrival changes
    htmx.swap({ sourceElement: document.getElementById('active-panel'), target: box, swap: 'beforeend', text: html, transition: false });
    // Asking for the animations resolves the styles: a transition the
    // arrival started is among them.
    return document
      .getAnimations()
      .filter((a) => box.contains(a.effect?.target))
      .map((a) => `${a.effect.target.id || a.effect.target.className}: ${a.transitionProperty || a.animationName}`);
  }, entry(3, 'S3', longText));
  assert.deepEqual(moving, []);
  // The arrival did change the spacing it would have eased in.
  assert.equal(await page.locator('#transcript-entry-2').evaluate((e) => getComputedStyle(e).marginBottom), '12px');
  assert.deepEqual(page.errors, []);
});

test('a long transcript keeps few children, looks the same, follows its newest entry and still takes updates', async () => {
  const { page, ws } = await openLiveCall();
  const turns = 260;
  await sendBurst(page, ws, turns);
  // Folded blocks off screen are skipped by the engine, and still take the
  // room their entries take when drawn: the scroll height, the scroll bar
  // and a reader scrolling back see the whole transcript; also once the
  // text has wrapped anew at another width. (Measured before anything
  // below asks for the entries' boxes.)
  const folded = () =>
    page.locator('#transcript-container').evaluate(async (box) => {
      for (let i = 0; i < 3; i++) await new Promise((r) => requestAnimationFrame(r));
      const blocks = [...box.querySelectorAll('.transcript-block')];
      const skipped = blocks.filter((b) => !b.firstElementChild.checkVisibility({ contentVisibilityAuto: true })).length;
      const height = box.scrollHeight;
      const drawn = document.createElement('style');
      drawn.textContent = '.transcript-block { content-visibility: visible !important; }';
      document.head.append(drawn);
      const drawnHeight = box.scrollHeight;
      drawn.remove();
      return { blocks: blocks.length, skipped, height, drawnHeight };
    });
  for (const width of [1024, 420, 1024]) {
    await page.setViewportSize({ width, height: 900 });
    const f = await folded();
    assert.ok(f.skipped > 0, `at ${width}px ${f.skipped} of ${f.blocks} blocks skipped`);
    assert.ok(Math.abs(f.height - f.drawnHeight) <= 1, `at ${width}px scroll height ${f.height}, all drawn ${f.drawnHeight}`);
  }
  const layout = () =>
    page.locator('#transcript-container').evaluate(async (box) => {
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      const entries = [...box.querySelectorAll('.transcript-entry')];
      const rects = entries.map((e) => e.getBoundingClientRect());
      return {
        ids: entries.map((e) => Number(e.dataset.turn)),
        gaps: [...new Set(rects.slice(1).map((r, i) => Math.round((r.top - rects[i].bottom) * 100) / 100))],
        left: [...new Set(rects.map((r) => r.left))].length,
        children: box.children.length,
        gap: box.scrollHeight - box.scrollTop - box.clientHeight,
      };
    });
  const s = await layout();
  assert.deepEqual(s.ids, Array.from({ length: turns }, (_, i) => i + 1), 'every entry, in order');
  assert.ok(s.children < 150, `the container holds ${s.children} children for ${turns} entries`);
  // Whatever holds them, entries stand one under another, 12px apart, as
  // the container spaces its own children.
  assert.deepEqual(s.gaps, [12]);
  assert.equal(s.left, 1);
  assert.ok(s.gap <= 1, `newest entry in view after the burst (gap ${s.gap})`);

  // An update for an entry long since folded away still finds it, in place.
  ws.send(env('#transcript-entry-3', 'outerHTML', entry(3, 'S1', 'turn 3 redrawn')));
  await page.locator('#transcript-entry-3').filter({ hasText: 'turn 3 redrawn' }).waitFor();
  ws.send(env('#transcript-container', 'beforeend', entry(turns + 1, 'S2', `turn ${turns + 1}`)));
  await page.locator(`#transcript-entry-${turns + 1}`).waitFor();
  const after = await layout();
  assert.deepEqual(after.ids, Array.from({ length: turns + 1 }, (_, i) => i + 1));
  assert.deepEqual(after.gaps, [12]);
  assert.ok(after.gap <= 1, `newest entry in view (gap ${after.gap})`);

  // Scrolling back up to the first entry, each step moves the transcript by
  // just what was scrolled: no block changes its height as it comes into
  // view, and the scroll height stays what it was.
  const jumps = await page.locator('#transcript-container').evaluate(async (box) => {
    const frame = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    const view = box.getBoundingClientRect();
    const entryAtTop = () => {
      for (let y = view.top + 20; y < view.bottom; y += 20) {
        const e = document.elementFromPoint(view.left + view.width / 2, y)?.closest('.transcript-entry');
        if (e) return e;
      }
      return null;
    };
    const height = box.scrollHeight;
    const found = [];
    let steps = 0;
    while (box.scrollTop > 0) {
      const anchor = entryAtTop();
      const before = { scroll: box.scrollTop, at: anchor.getBoundingClientRect().top };
      const step = Math.min(Math.floor(box.clientHeight * 0.75), box.scrollTop);
      box.scrollTop -= step;
      await frame();
      steps++;
      const moved = anchor.getBoundingClientRect().top - before.at;
      if (box.scrollHeight !== height || Math.abs(box.scrollTop - (before.scroll - step)) > 1 || Math.abs(moved - step) > 1) {
        found.push({ entry: anchor.id, scrollTop: box.scrollTop, expected: before.scroll - step, moved, step, height: box.scrollHeight });
      }
    }
    return { found, steps, first: entryAtTop().id };
  });
  assert.deepEqual(jumps.found, []);
  assert.ok(jumps.steps > 10, `${jumps.steps} steps up`);
  assert.equal(jumps.first, 'transcript-entry-1');

  // A reader selecting text loses nothing to the folding: the selection
  // outlives further arrivals.
  await page.evaluate(() => {
    const range = document.createRange();
    range.selectNodeContents(document.querySelector('#transcript-container > .transcript-entry .transcript-text'));
    getSelection().removeAllRanges();
    getSelection().addRange(range);
  });
  const selected = await page.evaluate(() => getSelection().toString());
  for (let turn = turns + 2; turn <= turns + 80; turn++) {
    ws.send(env('#transcript-container', 'beforeend', entry(turn, 'S3', `turn ${turn}`)));
  }
  await page.locator(`#transcript-entry-${turns + 80}`).waitFor();
  assert.ok(selected.length > 0);
  assert.equal(await page.evaluate(() => getSelection().toString()), selected);

  // A selection reaching back through skipped blocks holds their text.
  const across = await page.evaluate(() => {
    const range = document.createRange();
    range.setStart(document.getElementById('transcript-text-3'), 0);
    range.setEnd(document.querySelector('#transcript-container > .transcript-entry .transcript-text'), 1);
    getSelection().removeAllRanges();
    getSelection().addRange(range);
    return getSelection().toString();
  });
  const firstLoose = await page.locator('#transcript-container > .transcript-entry').first().evaluate((e) => Number(e.dataset.turn));
  const shown = [...across.matchAll(/turn (\d+)/g)].map((m) => Number(m[1]));
  assert.deepEqual(shown, Array.from({ length: firstLoose - 2 }, (_, i) => i + 3));
  await page.evaluate(() => getSelection().removeAllRanges());

  assert.deepEqual(page.errors, []);
});

test('through any resize a follower stays at the newest entry and a reader at the entry they read', async () => {
  const { page, ws } = await openLiveCall();
  const turns = 260;
  await sendBurst(page, ws, turns);
  // Once the blocks drawn for the new width are skipped again: how far the
  // view is from the end, and which entry is at its top, how far down.
  const settled = () =>
    page.locator('#transcript-container').evaluate(async (box) => {
      const frame = () => new Promise((r) => requestAnimationFrame(r));
      do await frame();
      while ([...box.querySelectorAll('.transcript-block')].some((b) => b.style.contentVisibility === 'visible'));
      for (let i = 0; i < 3; i++) await frame();
      const view = box.getBoundingClientRect().top + box.clientTop;
      const top = [...box.querySelectorAll('.transcript-entry')].find((e) => e.getBoundingClientRect().bottom > view);
      return {
        gap: box.scrollHeight - box.scrollTop - box.clientHeight,
        turn: Number(top.dataset.turn),
        offset: Math.round(top.getBoundingClientRect().top - view),
      };
    });
  const sizes = [[420, 900], [1380, 900], [700, 600], [1024, 900]];
  await settled();
  for (const [width, height] of sizes) {
    await page.setViewportSize({ width, height });
    const s = await settled();
    assert.ok(s.gap <= 1, `following at ${width}x${height}: ${JSON.stringify(s)}`);
  }

  // The reader scrolls back to turn 150, and the window changes under them.
  await page.locator('#transcript-container').evaluate(async (box) => {
    for (let i = 0; i < 20; i++) {
      const delta = document.getElementById('transcript-entry-150').getBoundingClientRect().top - (box.getBoundingClientRect().top + box.clientTop) - 8;
      if (Math.abs(delta) < 1) break;
      box.scrollTop += delta;
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    }
  });
  const read = await settled();
  assert.equal(read.turn, 150);
  for (const [width, height] of sizes) {
    await page.setViewportSize({ width, height });
    const s = await settled();
    assert.equal(s.turn, 150, `reading at ${width}x${height}: ${JSON.stringify(s)}`);
    assert.ok(Math.abs(s.offset - read.offset) <= 2, `reading at ${width}x${height}: ${JSON.stringify(s)}`);
    assert.ok(s.gap > 100, `not sent to the end at ${width}x${height}: ${JSON.stringify(s)}`);
  }
  assert.deepEqual(page.errors, []);
});

test('scripts in pushed payloads run, and pushed buttons send their values', async () => {
  serveSession();
  const page = await open('copilot-live.html');
  const ws = await waitForSocket(page);
  ws.send(
    env(
      'body',
      'beforeend',
      '<script>document.cookie = "quendra_you_speaker=" + "S2" + ";path=/;max-age=31536000;SameSite=Lax"</script>',
    ),
  );
  await page.waitForFunction(() => document.cookie.includes('quendra_you_speaker=S2'));
  ws.send(env('#transcript-container', 'innerHTML', entry(1, 'S3', 'Hello')));
  // The extension wires pushed buttons once they are in place.
  await page.waitForFunction(() => document.querySelector('#transcript-entry-1 button')?._htmx?.wsSendInitialized);
  await page.getByRole('button', { name: /Speaker 3/ }).click();
  await waitUntil(() => ws.received.length > 0);
  assert.equal(ws.received[0].type, 'request');
  assert.deepEqual(ws.received[0].values, { action: 'set-you', speaker: 'S3' });
  assert.match(ws.received[0].request_id, /^[0-9a-f-]{36}$/);
  assert.deepEqual(page.errors, []);
});

test('the page puts new entries and their text in place itself, and their buttons still send', async () => {
  const { page, ws } = await openLiveCall();
  await page.evaluate(() => {
    window.__swaps = [];
    document.addEventListener('htmx:before:swap', (e) => window.__swaps.push(e.detail.ctx.target?.id ?? null));
  });
  // The first entry takes the place of the waiting text: the extension's.
  ws.send(env('#transcript-container', 'innerHTML', entry(1, 'S1', 'Hello')));
  ws.send(env('#transcript-container', 'beforeend', entry(2, 'S2', 'Hi')));
  ws.send(env('#transcript-text-2', 'innerHTML', 'Hi there <span class="opacity-60 italic">and</span>'));
  ws.send(env('#transcript-container', 'beforeend', entry(3, 'S3', 'Third')));
  await page.locator('#transcript-entry-3').waitFor();
  assert.deepEqual(
    await page.evaluate(() => [...document.querySelectorAll('#transcript-container .transcript-entry')].map((e) => e.id)),
    ['transcript-entry-1', 'transcript-entry-2', 'transcript-entry-3'],
  );
  assert.equal(await page.locator('#transcript-text-2').innerHTML(), 'Hi there <span class="opacity-60 italic">and</span>');
  assert.deepEqual(await page.evaluate(() => window.__swaps), ['transcript-container'], 'only the first entry went through a swap');

  // Text for a turn the page does not show goes nowhere (the extension
  // would have put it in place of the whole live panel); what is for
  // another target is still the extension's.
  ws.send(env('#transcript-text-99', 'innerHTML', 'nowhere'));
  ws.send(env('#insights-container', 'beforeend', '<p id="beside">beside</p>'));
  await page.locator('#beside').waitFor();
  assert.equal(await page.locator('#transcript-entry-3').count(), 1);
  assert.equal(await page.getByText('nowhere').count(), 0);

  await page.waitForFunction(() => document.querySelector('#transcript-entry-3 button')?._htmx?.wsSendInitialized);
  await page.getByRole('button', { name: /Speaker 3/ }).click();
  await waitUntil(() => ws.received.length > 0);
  assert.deepEqual(ws.received[0].values, { action: 'set-you', speaker: 'S3' });
  assert.deepEqual(page.errors, []);
});

test('a live button pressed while the socket is down says so', async () => {
  serveSession();
  const page = await open('copilot-live.html');
  const ws = await waitForSocket(page);
  ws.send(env('#transcript-container', 'innerHTML', entry(1, 'S1', 'Hello')));
  await page.waitForFunction(() => document.querySelector('#transcript-entry-1 button')?._htmx?.wsSendInitialized);
  // Reconnection is the extension's; until then a click has nowhere to go.
  await page.evaluate(() => (htmx.config.websockets.reconnectDelay = 60000));
  await ws.close({ code: 1011, reason: 'gone' });
  await page.waitForFunction(() => {
    const entry = htmx.ext.ws.getRegistry().get('/api/copilot/ws');
    return entry && entry.socket.readyState === WebSocket.CLOSED;
  });
  await page.getByRole('button', { name: /Speaker 1/ }).click();
  await page.getByRole('alert').waitFor();
  assert.equal(
    await page.locator('#copilot-error-text').textContent(),
    'Not connected to the live call; try again in a moment.',
  );
});

test('a talk-ratio card pushed again unchanged is left standing; a changed one replaces it', async () => {
  const { page, ws } = await openLiveCall();
  const card = (you) => `<div class="ratio-card"><span class="you">${you}%</span></div>`;
  const mark = () => page.evaluate(() => (document.querySelector('#speaker-ratio-bar .ratio-card').dataset.seen = 'yes'));
  const seen = () => page.evaluate(() => document.querySelector('#speaker-ratio-bar .ratio-card')?.dataset.seen ?? null);
  const shows = (text) => page.locator('#speaker-ratio-bar .you').filter({ hasText: text }).waitFor();

  ws.send(env('#speaker-ratio-bar', 'innerHTML', card(40)));
  await shows('40%');
  await mark();
  // The same card, then an entry behind it: once the entry is there the
  // card's push has been dealt with, and the card is the one marked.
  ws.send(env('#speaker-ratio-bar', 'innerHTML', card(40)));
  ws.send(env('#transcript-container', 'innerHTML', entry(1, 'S1', 'Hello')));
  await page.locator('#transcript-entry-1').waitFor();
  assert.equal(await seen(), 'yes');

  ws.send(env('#speaker-ratio-bar', 'innerHTML', card(55)));
  await shows('55%');
  assert.equal(await seen(), null, 'a changed card is swapped in');
  // Back to an earlier card: it differs from what is shown, so it goes in.
  await mark();
  ws.send(env('#speaker-ratio-bar', 'innerHTML', card(40)));
  await shows('40%');
  assert.equal(await seen(), null);

  // A bar element put in anew starts afresh, even with the same card in it.
  await mark();
  ws.send(env('#speaker-ratio-bar', 'outerHTML', `<div id="speaker-ratio-bar">${card(40)}</div>`));
  await page.waitForFunction(() => !document.querySelector('#speaker-ratio-bar .ratio-card').dataset.seen);
  await mark();
  ws.send(env('#speaker-ratio-bar', 'innerHTML', card(40)));
  await page.waitForFunction(() => !document.querySelector('#speaker-ratio-bar .ratio-card').dataset.seen);
  assert.deepEqual(page.errors, []);
});

// What the page's hooks into htmx (web/htmx-hooks.js) rely on htmx doing,
// checked against the htmx the pages load: an upgrade that changes it fails
// here.

test('htmx parks what a swap preserves right after <body>; the page keeps a hidden element there for good', async () => {
  const { page, ws } = await openLiveCall();
  await page.evaluate(() => {
    window.__afterBody = [];
    new MutationObserver((records) => {
      for (const r of records) {
        for (const [how, nodes] of [['added', r.addedNodes], ['removed', r.removedNodes]]) {
          for (const n of nodes) {
            window.__afterBody.push({
              how,
              afterBody: r.previousSibling === document.body,
              last: r.nextSibling === null,
              hidden: n.nodeType === 1 && (n.hidden || n.style.display === 'none'),
            });
          }
        }
      }
    }).observe(document.documentElement, { childList: true });
  });
  ws.send(env('#insights-container', 'innerHTML', '<p>first panel</p>'));
  ws.send(env('#insights-container', 'innerHTML', '<p id="second-panel">second panel</p>'));
  await page.locator('#second-panel').waitFor();
  const seen = await page.evaluate(() => window.__afterBody);
  // Each swap puts a hidden element right after <body> and takes it out
  // again; with the page's own element behind it, <body> was never last.
  assert.deepEqual(seen, [
    { how: 'added', afterBody: true, last: false, hidden: true },
    { how: 'removed', afterBody: true, last: false, hidden: true },
    { how: 'added', afterBody: true, last: false, hidden: true },
    { how: 'removed', afterBody: true, last: false, hidden: true },
  ]);
  assert.equal(await page.evaluate(() => document.body.matches(':last-child')), false);
  assert.deepEqual(page.errors, []);
});

test('the extension asks before it applies a message: a cancellable event with the envelope as sent', async () => {
  const { page, ws } = await openLiveCall();
  await page.evaluate(() => {
    window.__asked = [];
    document.addEventListener('htmx:before:ws:message', (e) => {
      const { target, swap, payload } = e.detail.envelope;
      window.__asked.push({ cancelable: e.cancelable, target, swap, payload });
      if (payload.includes('held back')) e.preventDefault();
    });
  });
  const held = entry(1, 'S1', 'held back');
  const shown = entry(2, 'S2', 'shown');
  ws.send(env('#transcript-container', 'innerHTML', held));
  ws.send(env('#transcript-container', 'beforeend', shown));
  await page.locator('#transcript-entry-2').waitFor();
  assert.deepEqual(await page.evaluate(() => window.__asked), [
    { cancelable: true, target: '#transcript-container', swap: 'innerHTML', payload: held },
    { cancelable: true, target: '#transcript-container', swap: 'beforeend', payload: shown },
  ]);
  assert.equal(await page.locator('#transcript-entry-1').count(), 0, 'a cancelled message swaps nothing');
  assert.deepEqual(page.errors, []);
});

// Insight panels as the program renders them: prompt cards (their buttons
// carry the prompt id) and a checklist.
const promptButton = (title, action, id) =>
  `<button class="p-1 rounded hover:bg-red-500/20 transition-colors text-surface-400" title="${title}" hx-ws-send ` +
  `hx-vals="{&#34;action&#34;:&#34;${action}&#34;,&#34;prompt-id&#34;:${id}}"><svg class="w-4 h-4" fill="none" ` +
  `stroke="currentColor" viewBox="0 0 24 24" aria-hidden="true"><path d="M6 18L18 6M6 6l12 12"></path></svg></button>`;
const promptCard = ({ id, action, pinned = false }) =>
  `<div class="${pinned ? 'border-2 rounded-xl ring-1 ring-cyan-500/20' : 'border rounded-xl'} animate-slide-in bg-cyan-500/10 border-cyan-500/30">` +
  `<div class="p-4"><div class="flex items-start gap-3"><div class="flex-1 min-w-0"><p class="text-sm text-surface-100">` +
  `<span class="font-medium text-cyan-300">Ask: </span> <span>"${action}"</span></p></div>` +
  `<div class="flex items-center gap-1 flex-shrink-0">` +
  (pinned
    ? `<span class="text-xs text-cyan-400 font-medium px-1.5 py-0.5 bg-cyan-500/10 rounded">Pinned</span>${promptButton('Unpin', 'unpin-prompt', id)}`
    : promptButton('Pin this prompt', 'pin-prompt', id)) +
  `${promptButton('Dismiss', 'delete-prompt', id)}</div></div></div></div>`;
const insightPanel = (cards, ticked = false) =>
  `<div class="h-full flex flex-col"><div class="space-y-3 mb-4 flex-shrink-0">${cards.map(promptCard).join('')}</div>` +
  `<div class="flex-1"></div><div class="bg-surface-800/80 rounded-xl flex-shrink-0"><div class="p-5"><ul class="space-y-3">` +
  `<li class="flex items-center gap-3"><span class="text-sm">${ticked ? 'Budget [x]' : 'Budget [ ]'}</span></li></ul></div></div></div>`;
// Each card of the panel by its text, with the animations it plays.
const cardMotion = (page) =>
  page.evaluate(() =>
    Object.fromEntries(
      [...document.querySelectorAll('#insights-container .animate-slide-in')].map((c) => [
        c.querySelector('p span:last-child').textContent,
        c.getAnimations().map((a) => a.animationName),
      ]),
    ),
  );

test('only a prompt card new to the panel slides in; one already shown stays still', async () => {
  const { page, ws } = await openLiveCall();
  const budget = { id: 1, action: 'Ask about the budget' };
  const timeline = { id: 2, action: 'Ask about the timeline' };
  const push = async (cards, ticked, text) => {
    ws.send(env('#insights-container', 'innerHTML', insightPanel(cards, ticked)));
    await page.locator('#insights-container').filter({ hasText: text }).waitFor();
    return cardMotion(page);
  };
  assert.deepEqual(await push([budget], false, 'Budget [ ]'), { '"Ask about the budget"': ['slide-in'] });
  const steps = [
    // A new prompt: only its card moves.
    { cards: [budget, timeline], ticked: false, text: 'the timeline', want: { '"Ask about the budget"': [], '"Ask about the timeline"': ['slide-in'] } },
    // A tick of the checklist, then a pin: the same prompts.
    { cards: [budget, timeline], ticked: true, text: 'Budget [x]', want: { '"Ask about the budget"': [], '"Ask about the timeline"': [] } },
    { cards: [{ ...budget, pinned: true }, timeline], ticked: true, text: 'Pinned', want: { '"Ask about the budget"': [], '"Ask about the timeline"': [] } },
    // A dismissed prompt's card goes; another prompt under a known id is new.
    { cards: [timeline], ticked: true, text: 'Budget [x]', want: { '"Ask about the timeline"': [] } },
    { cards: [timeline, { id: 1, action: 'Ask who signs' }], ticked: true, text: 'who signs', want: { '"Ask about the timeline"': [], '"Ask who signs"': ['slide-in'] } },
    // A card that left and comes back slides in again.
    { cards: [budget], ticked: false, text: 'Budget [ ]', want: { '"Ask about the budget"': ['slide-in'] } },
  ];
  for (const step of steps) {
    assert.deepEqual(await push(step.cards, step.ticked, step.text), step.want, step.text);
  }
  assert.deepEqual(page.errors, []);
});

test("a prompt button's tooltip goes with its button", async () => {
  const { page, ws } = await openLiveCall();
  const budget = { id: 1, action: 'Ask about the budget' };
  const timeline = { id: 2, action: 'Ask about the timeline' };
  ws.send(env('#insights-container', 'innerHTML', insightPanel([budget, timeline])));
  const tooltip = page.getByRole('tooltip');
  const dismiss = (text) => page.locator('#insights-container .animate-slide-in').filter({ hasText: text }).getByRole('button', { name: 'Dismiss' });

  // While the pointer is on a button the page shows its tooltip, and holds
  // its title back from the browser, whose own tooltip would outlive it.
  await dismiss('the budget').hover();
  await tooltip.filter({ hasText: 'Dismiss' }).waitFor();
  assert.equal(await dismiss('the budget').getAttribute('title'), null);

  // The panel swaps the button away under the resting pointer: the tooltip
  // goes with it, whether the card was replaced (a tick) or removed.
  for (const [cards, ticked, text] of [
    [[budget, timeline], true, 'Budget [x]'],
    [[timeline], true, 'Budget [x]'],
  ]) {
    await dismiss(cards[0].action.slice(10)).hover();
    await tooltip.filter({ hasText: 'Dismiss' }).waitFor();
    ws.send(env('#insights-container', 'innerHTML', insightPanel(cards, ticked)));
    await page.locator('#insights-container').filter({ hasText: text }).waitFor();
    assert.equal(await tooltip.count(), 0, text);
    await page.mouse.move(0, 0);
  }

  // The pointer leaving a button ends its tooltip and gives its title back.
  const pin = page.getByRole('button', { name: 'Pin this prompt' });
  await pin.hover();
  await tooltip.filter({ hasText: 'Pin this prompt' }).waitFor();
  await page.mouse.move(0, 0);
  await tooltip.waitFor({ state: 'detached' });
  assert.equal(await pin.getAttribute('title'), 'Pin this prompt');
  assert.deepEqual(page.errors, []);
});

async function waitUntil(predicate, timeout = 5000) {
  const end = Date.now() + timeout;
  while (!predicate()) {
    if (Date.now() > end) throw new Error('condition not met');
    await new Promise((r) => setTimeout(r, 20));
  }
}

async function waitForSocket(page) {
  await waitUntil(() => page.sockets.length > 0);
  return page.sockets[0];
}
