// Shared set-up of the copilot benchmarks: the program (from the given
// build folder, release preferred), the simulator playing a generated
// script, a private PulseAudio daemon with a tone on each source, and the
// copilot page in one of two browsers:
//
//   chromium  headless Chromium beside the program, which runs without a
//             display;
//   window    the program's own window on a private Xvfb, its web view
//             driven through WebKit's remote inspector (the program is
//             unchanged: WEBKIT_INSPECTOR_HTTP_SERVER only opens the door).
//             "window:on" and "window:off" force the rendering path through
//             QUENDRA_HARDWARE_ACCELERATION; plain "window" lets the program
//             choose, as users run it.
//
// Either way the processes the page costs are known, so that the user's
// whole bill (program and page) can be read from /proc.
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { children, descendants, snapshot, threadSeconds, usage as cpuBetween } from './procs.mjs';

export { loadavg } from './procs.mjs';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');

export function usage(text) {
  console.error(text);
  process.exit(2);
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls `predicate` (async) until it holds; a guard against hangs only.
export async function until(predicate, what, timeout = 60000) {
  const end = Date.now() + timeout;
  for (;;) {
    if (await predicate()) return;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// A private X server; resolves with its display name and a stop function.
function startXvfb() {
  return new Promise((resolve, reject) => {
    const x = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x1024x24', '-nolisten', 'tcp'], {
      stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
    });
    let text = '';
    x.once('error', (err) => reject(new Error(`Xvfb: ${err.message} (scripts/setup.sh installs it)`)));
    x.once('exit', (code) => reject(new Error(`Xvfb ended (${code}) before it was ready`)));
    x.stdio[3].on('data', (d) => {
      text += d;
      if (text.includes('\n')) {
        resolve({
          pid: x.pid,
          display: `:${text.trim()}`,
          stop: () => new Promise((r) => (x.exitCode !== null ? r() : (x.once('exit', r), x.kill('SIGTERM')))),
        });
      }
    });
  });
}

// ---- viewers ---------------------------------------------------------------
//
// A viewer shows one page and answers:
//   goto(path)              loads a page of the program and waits for it
//   evaluate(fn, arg)       runs fn(arg) in the page, resolves with its
//                           (JSON) value; fn must not return a promise
//   pagePids()              the processes that render the page
//   describe()              which browser and rendering path

// WebKit's inspector protocol over the HTTP inspector server of the UI
// process: a page target multiplexes its messages through the Target domain.
class Inspector {
  constructor(port) {
    this.port = port;
    this.target = null;
    this.nextId = 1;
    this.pending = new Map();
    this.listeners = [];
  }

  async connect() {
    let socketPath = null;
    await until(async () => {
      try {
        const listing = await (await fetch(`http://127.0.0.1:${this.port}/`)).text();
        const m = listing.match(/\/socket\/\d+\/\d+\/WebPage/);
        socketPath = m && m[0];
      } catch {}
      return socketPath !== null;
    }, 'the window to list its page in the inspector');
    if (typeof WebSocket !== 'function') throw new Error('run node with --experimental-websocket');
    this.ws = new WebSocket(`ws://127.0.0.1:${this.port}${socketPath}`);
    this.ws.onmessage = (e) => this.onMessage(JSON.parse(e.data));
    await new Promise((resolve, reject) => {
      this.ws.onopen = resolve;
      this.ws.onerror = () => reject(new Error('inspector socket failed'));
    });
    await until(() => this.target !== null, 'the inspector to name the page target', 20000);
  }

  onMessage(m) {
    if (m.method === 'Target.targetCreated' && m.params.targetInfo.type === 'page') {
      this.target = m.params.targetInfo.targetId;
    } else if (m.method === 'Target.targetDestroyed' && m.params.targetId === this.target) {
      this.target = null;
    } else if (m.method === 'Target.dispatchMessageFromTarget') {
      const inner = JSON.parse(m.params.message);
      if (inner.method) {
        for (const listener of this.listeners) listener(inner);
        return;
      }
      const p = this.pending.get(inner.id);
      if (!p) return;
      this.pending.delete(inner.id);
      if (inner.error) p.reject(new Error(inner.error.message));
      else if (p.raw) p.resolve(inner.result);
      else if (inner.result.wasThrown) p.reject(new Error(inner.result.result.description || 'script threw'));
      else p.resolve(inner.result.result.value);
    }
  }

  // Sends one command of the inspector protocol to the page; resolves with
  // its result.
  async command(method, params = {}, timeout = 20000) {
    return this.send(method, params, timeout, true);
  }

  async send(method, params, timeout, raw) {
    await until(() => this.target !== null, 'a page target', timeout);
    const id = this.nextId++;
    const message = JSON.stringify({ id, method, params });
    const answer = new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject, raw });
      setTimeout(() => {
        if (this.pending.delete(id)) reject(new Error('inspector: no answer'));
      }, timeout);
    });
    this.ws.send(JSON.stringify({ id, method: 'Target.sendMessageToTarget', params: { targetId: this.target, message } }));
    return answer;
  }

  // Evaluates `expression` in the page; the value comes back as JSON text.
  async evaluate(expression, timeout = 20000) {
    const text = await this.send('Runtime.evaluate', { expression: `JSON.stringify(${expression})`, returnByValue: true }, timeout, false);
    return text === undefined ? undefined : JSON.parse(text);
  }

  close() {
    this.ws?.close();
  }
}

async function windowViewer(stack, inspectorPort, forced, display) {
  const inspector = new Inspector(inspectorPort);
  await inspector.connect();
  const app = stack.app.pid;
  const viewer = {
    kind: forced ? `window:${forced}` : 'window',
    async evaluate(fn, arg) {
      return inspector.evaluate(`(${fn})(${JSON.stringify(arg)})`);
    },
    async goto(pagePath) {
      // A navigation may replace the page target; a call that meets the old
      // one fails and is tried again. The window's own first load may still
      // be under way and win over ours: then ours is asked for again.
      let asked = 0;
      await until(async () => {
        try {
          if (Date.now() - asked > 5000) {
            asked = Date.now();
            await inspector.evaluate(`location.assign(${JSON.stringify(stack.base + pagePath)})`, 2000);
          }
          const at = await inspector.evaluate('[location.pathname, document.readyState]', 2000);
          return at && at[0] === pagePath && at[1] === 'complete';
        } catch {
          return false;
        }
      }, `the window to show ${pagePath}`);
    },
    async click(selector) {
      await inspector.evaluate(`document.querySelector(${JSON.stringify(selector)}).click()`);
    },
    // Puts the X pointer at (x, y) of the screen (the window sits at its
    // top left corner); where it rests decides what the page hit-tests.
    async pointer(x, y) {
      execFileSync('xdotool', ['mousemove', String(x), String(y)], { env: { ...process.env, DISPLAY: display } });
    },
    // The program itself is the window's UI process; its web and network
    // processes (and the sandbox around them) are its children.
    pagePids: () => descendants(app),
    // The window's own share of the program: GTK's main thread draws what
    // the web process paints.
    uiThreadSeconds: () => threadSeconds(app),
    describe() {
      const line = stack.log.find((l) => l.includes('[window] rendering'));
      return `the program's window (WebKitGTK under Xvfb), ${line ? line.slice(line.indexOf('[window]')) : 'rendering path not logged'}`;
    },
    // The inspector itself, for a look inside (timelines, style changes).
    inspector,
    close: () => inspector.close(),
  };
  return viewer;
}

// Browsers are started one at a time, so that each knows its own process
// among this process's children when two calls run side by side.
let launching = Promise.resolve();

async function chromiumViewer(stack) {
  const { launch, newPage } = await import('../../tests/browser/pages/harness.mjs');
  const turn = launching.then(async () => {
    const before = new Set(children(process.pid).map((c) => c.pid));
    const browser = await launch();
    const roots = children(process.pid)
      .filter((c) => !before.has(c.pid) && c.comm.startsWith('chrom'))
      .map((c) => c.pid);
    if (!roots.length) throw new Error('could not tell the browser process among this process\'s children');
    return { browser, roots };
  });
  launching = turn.catch(() => {});
  const { browser, roots } = await turn;
  const page = await newPage(browser);
  return {
    kind: 'chromium',
    page,
    evaluate: (fn, arg) => page.evaluate(fn, arg),
    async goto(pagePath) {
      await page.goto(`${stack.base}${pagePath}`);
    },
    async click(selector) {
      await page.locator(selector).click();
    },
    async pointer(x, y) {
      await page.mouse.move(x, y);
    },
    // Every process of this viewer's browser, none of another's.
    pagePids: () => [...roots, ...roots.flatMap(descendants)],
    uiThreadSeconds: () => 0,
    describe: () => `headless Chromium ${browser.version()} (--disable-gpu: software compositing)`,
    close: () => browser.close(),
  };
}

// ---- a call ----------------------------------------------------------------

// The start of every benchmark call's script: the session starts and the
// service sends its checklist.
export function callOpening() {
  return [
    '{"wait_for":"start"}',
    '{"delay_ms":1000,"send":{"type":"started"}}',
    JSON.stringify({
      send: {
        type: 'insight_init',
        checklist: ['Confirm the decision maker', 'Agree on a timeline', 'Book the next meeting'].map((item) => ({ item, checked: false })),
      },
    }),
  ];
}

// Starts everything for one viewer and loads `firstPath` ("/copilot" unless
// told). `simArgs` go to the simulator.
export async function startCall(buildDir, scriptLines, { toneSeconds, viewer = 'chromium', simArgs = [], firstPath = '/copilot' }) {
  const build = path.resolve(buildDir);
  for (const [name, value] of Object.entries({
    QUENDRA_WEB_DIR: path.join(repo, 'web'),
    QUENDRA_BIN: path.join(build, 'bin/quendra'),
    QUENDRA_SIM: path.join(build, 'bin/quendra-backend-sim'),
    QUENDRA_PULSE_DAEMON: path.join(repo, 'scripts/pulse-test-daemon.sh'),
  })) {
    process.env[name] = value;
  }
  const { startLive } = await import('../../tests/browser/copilot/live.mjs');

  const [kind, forced] = viewer.split(':');
  if (kind !== 'window' && kind !== 'chromium') throw new Error(`unknown viewer ${viewer}`);
  let xvfb = null;
  const appEnv = {};
  let inspectorPort = 0;
  if (kind === 'window') {
    xvfb = await startXvfb();
    inspectorPort = await freePort();
    Object.assign(appEnv, {
      DISPLAY: xvfb.display,
      GDK_BACKEND: 'x11',
      WEBKIT_INSPECTOR_HTTP_SERVER: `127.0.0.1:${inspectorPort}`,
    });
    if (forced) appEnv.QUENDRA_HARDWARE_ACCELERATION = forced;
  }
  let stack;
  let view;
  try {
    stack = await startLive({ scriptLines, toneSeconds, toneRate: 16000, simRecord: false, appEnv, simArgs });
    stack.play();
    view = kind === 'window' ? await windowViewer(stack, inspectorPort, forced, xvfb.display) : await chromiumViewer(stack);
    await view.goto(firstPath);
  } catch (err) {
    await view?.close();
    await stack?.stop();
    await xvfb?.stop();
    throw err;
  }

  const app = stack.app.pid;
  return {
    stack,
    view,
    // The playwright page, for the Chromium-only benchmark of latency.
    page: view.page,
    async start() {
      await view.click('#yolo-start-btn');
      await until(
        () => view.evaluate(() => !document.getElementById('active-panel').classList.contains('hidden')),
        'the live panel',
      );
    },
    // One reading of what the call costs: the program, the page's processes,
    // the window's UI thread inside the program, and the display server.
    sample() {
      return {
        program: snapshot([app]),
        page: snapshot(view.pagePids()),
        display: snapshot(xvfb ? [xvfb.pid] : []),
        uiSeconds: view.uiThreadSeconds(),
      };
    },
    async stop() {
      await view.close();
      await stack.stop();
      await xvfb?.stop();
    },
  };
}

// ---- what a stretch of the call cost -------------------------------------------

export const fmt = (v, digits = 1) => (Number.isFinite(v) ? v.toFixed(digits) : '-');

// What one stretch of time cost, from two samples of the call.
export function cost(a, b) {
  const page = cpuBetween(a.page, b.page);
  const program = cpuBetween(a.program, b.program);
  const display = cpuBetween(a.display, b.display);
  const ui = page.seconds > 0 ? ((b.uiSeconds - a.uiSeconds) / page.seconds) * 100 : 0;
  // The window's UI thread draws the page: it belongs to the renderer, not
  // to the program's own work.
  return {
    renderer: page.percent + ui,
    rendererMiB: page.mib,
    program: program.percent - ui,
    programMiB: program.mib,
    ui,
    display: display.percent,
    seconds: page.seconds,
  };
}

export function costText(c) {
  return (
    `renderer ${fmt(c.renderer)}% of a core (${fmt(c.rendererMiB, 0)} MiB)` +
    (c.ui ? `, of which the window's UI thread ${fmt(c.ui)}%` : '') +
    ` | program ${fmt(c.program)}% (${fmt(c.programMiB, 0)} MiB)` +
    (c.display ? ` | Xvfb ${fmt(c.display)}%` : '')
  );
}
