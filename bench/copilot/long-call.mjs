// A long call in the page, in the program's own window and in headless
// Chromium: what the page costs the user (every process of the browser
// that shows it) beside what the program costs, and how both grow.
//
//   bench/copilot/long-call.sh [build dir] [options]      (installs, builds, runs this)
//   node --experimental-websocket bench/copilot/long-call.mjs <build dir> [options]
//
// Options (defaults in brackets):
//   --viewers LIST   window, window:on, window:off, chromium, comma-separated
//                    [window,chromium]; plain "window" takes the rendering path
//                    the program chooses, :on and :off force one
//   --turns N        turns of the call [3000]
//   --rate R         turns a second [5]
//   --partials P     partial transcripts before each turn's final [2]
//   --block B        turns per reported block [250]
//   --idle S         seconds of each quiet measurement [10]
//   --insight-every K  an insight update after every K-th turn [10]
//   --pointer X,Y    where the pointer rests over the page from the call's
//                    start (the window's top left corner is 0,0); by default
//                    it stays where starting the call left it
//   --floor 0|1      run the floor page (floor.mjs) on the same script beside
//                    each viewer's page, and compare the two [1]
//   --css FILE       a stylesheet added to every page the viewer loads, after
//                    the page's own: an A/B experiment on what a rule costs
//
// For each viewer, beside the page and at the same time, the floor
// (floor.mjs: a page that only shows the same turns) on the same script.
// The page: the dashboard with a call in processing
// (its spinner running), the call-setup page (level meters running), an
// open call with no events, then the turns, block by block, then the open
// call again 8 s after the last turn (once the scrollbar has faded). Every
// turn is a new speaker's entry: its partials and its final each carry the
// moment the simulator sent them, and a mutation observer in the page takes
// the moment each one reaches the DOM (same machine, same clock).
import fs from 'node:fs';

import { callOpening, cost, costText, fmt, loadavg, sleep, startCall, until, usage } from './common.mjs';
import { FLOOR_PATH, showFloor } from './floor.mjs';

const args = process.argv.slice(2);
const buildDir = args.shift();
if (!buildDir || buildDir.startsWith('--')) usage('usage: node --experimental-websocket bench/copilot/long-call.mjs <build dir> [--viewers window,chromium] [--floor 0|1] [--turns N] [--rate R] [--partials P] [--block B] [--idle S] [--insight-every K]');
const opts = { viewers: 'window,chromium', floor: 1, turns: 3000, rate: 5, partials: 2, block: 250, idle: 10, 'insight-every': 10, css: '', pointer: '' };
while (args.length) {
  const name = args.shift().replace(/^--/, '');
  if (!(name in opts) || !args.length) usage(`unknown or incomplete option --${name}`);
  const value = args.shift();
  opts[name] = ['viewers', 'css', 'pointer'].includes(name) ? value : Number(value);
}
const { turns, rate, partials, block, idle } = opts;
const insightEvery = opts['insight-every'];
const eventsPerTurn = partials + 1;
const extraCss = opts.css ? fs.readFileSync(opts.css, 'utf8') : '';

// ---- the call the simulator plays ----------------------------------------------

const SETTLE_MS = 3000;
const SCROLLBAR_FADE_MS = 8000;
const words = ('so the main thing for us this quarter is getting the rollout plan agreed with finance before the budget ' +
  'review and making sure the security questions are answered early enough that procurement does not stall it').split(' ');

function callScript() {
  const lines = callOpening();
  const gap = 1000 / (rate * eventsPerTurn);
  // Quiet long enough for the bench to settle and measure the open call.
  let delay = SETTLE_MS + idle * 1000 + 4000;
  let late = 0;
  for (let t = 1; t <= turns; t++) {
    const length = 12 + (t % 13); // 12..24 words
    const speaker = `S${(t % 3) + 1}`; // a new speaker each turn: a new entry
    for (let k = 0; k < eventsPerTurn; k++) {
      const final = k === partials;
      const text = `${words.slice(0, Math.ceil((length * (k + 1)) / eventsPerTurn)).join(' ')} n=${t}.${k} t={{now_us}}`;
      // Whole milliseconds, the rest carried, so the rate holds on average.
      late += gap;
      const ms = Math.floor(late);
      late -= ms;
      lines.push(JSON.stringify({ delay_ms: delay + ms, send: { type: final ? 'transcript' : 'partial_transcript', segment: { text, speaker, is_final: final } } }));
      delay = 0;
    }
    if (insightEvery > 0 && t % insightEvery === 0) {
      lines.push(
        JSON.stringify({
          send: {
            type: 'insight_update',
            update: {
              nextSteps: [{ action: `Ask about the timeline (turn ${t})`, priority: ['high', 'medium', 'low'][t % 3] }],
              keyPoints: [`Budget review before rollout (turn ${t})`],
            },
          },
        }),
      );
    }
  }
  return lines;
}

// ---- in the page ---------------------------------------------------------------

// Installed once the call page is up: each stamp seen for the first time in
// what the page adds to the transcript is one event's latency.
function installObserver() {
  const bench = (window.__bench = { lat: [], seen: new Set() });
  new MutationObserver((records) => {
    const now = (performance.timeOrigin + performance.now()) * 1000;
    for (const r of records) {
      for (const node of r.addedNodes) {
        const text = node.textContent;
        if (!text || text.indexOf('t=') < 0) continue;
        for (const m of text.matchAll(/n=(\d+)\.(\d+) t=(\d+)/g)) {
          const key = `${m[1]}.${m[2]}`;
          if (bench.seen.has(key)) continue;
          bench.seen.add(key);
          bench.lat.push([Number(m[1]), now - Number(m[3])]);
        }
      }
    }
  }).observe(document.getElementById('transcript-container'), { childList: true, subtree: true });
  // Where a slow frame's time went, where the browser tells (Chromium's
  // long animation frames: 50 ms or longer, with the scripts that ran in
  // them and the layouts they forced).
  bench.frames = [];
  if (PerformanceObserver.supportedEntryTypes?.includes('long-animation-frame')) {
    new PerformanceObserver((list) => {
      for (const f of list.getEntries()) {
        bench.frames.push({
          duration: f.duration,
          render: f.startTime + f.duration - (f.renderStart || f.startTime + f.duration),
          styleLayout: f.startTime + f.duration - (f.styleAndLayoutStart || f.startTime + f.duration),
          scripts: f.scripts.map((x) => ({ what: `${x.invokerType} ${x.invoker}`.slice(0, 80), ms: x.duration, forced: x.forcedStyleAndLayoutDuration })),
        });
      }
    }).observe({ type: 'long-animation-frame' });
  }
  return true;
}

// What the slow frames of the call were made of.
function slowFrames() {
  const frames = window.__bench.frames;
  const by = new Map();
  let forced = 0;
  let render = 0;
  let styleLayout = 0;
  for (const f of frames) {
    render += f.render;
    styleLayout += f.styleLayout;
    for (const x of f.scripts) {
      by.set(x.what, (by.get(x.what) || 0) + x.ms);
      forced += x.forced;
    }
  }
  const top = [...by].sort((a, b) => b[1] - a[1]).slice(0, 5).map(([what, ms]) => `${what} ${Math.round(ms)} ms`);
  return { count: frames.length, worst: Math.max(0, ...frames.map((f) => f.duration)), render, styleLayout, forced, top };
}

const drain = () => window.__bench.lat.splice(0);
const entryCount = () => document.querySelectorAll('#transcript-container .transcript-entry').length;

function addStyle(css) {
  const style = document.createElement('style');
  style.textContent = css;
  document.head.appendChild(style);
  return true;
}

// ---- figures -------------------------------------------------------------------

function quantile(sorted, q) {
  return sorted.length ? sorted[Math.min(sorted.length - 1, Math.ceil(q * sorted.length) - 1)] : NaN;
}

async function quiet(call, label, settleMs = SETTLE_MS) {
  await sleep(settleMs);
  const a = call.sample();
  await sleep(idle * 1000);
  const c = cost(a, call.sample());
  console.log(`  idle: ${label.padEnd(34)} ${costText(c)} | load ${loadavg()}`);
  return { label, ...c };
}

// ---- one viewer ----------------------------------------------------------------

// Shows the turns block by block: a block closes once the page has shown
// the first event of the next block's first turn (or the last turn's
// final). Answers the blocks' figures and every latency (us).
async function turnsInBlocks(call, result) {
  const lat = new Map(); // turn -> latencies (us)
  let seen = 0;
  let last = call.sample();
  let firstSeenAt = null;
  let lastSeenAt = null;
  const timeout = (turns / rate) * 1000 * 3 + 60000;
  const started = Date.now();
  for (let from = 1; from <= turns; from += block) {
    const to = Math.min(turns, from + block - 1);
    for (;;) {
      const got = await call.view.evaluate(drain);
      for (const [turn, us] of got) {
        if (!lat.has(turn)) lat.set(turn, []);
        lat.get(turn).push(us);
        seen = Math.max(seen, turn);
      }
      if (got.length) {
        lastSeenAt = Date.now();
        firstSeenAt ??= lastSeenAt;
      }
      const done = seen > to || (to === turns && (lat.get(turns)?.length ?? 0) >= eventsPerTurn);
      if (done) break;
      if (Date.now() - started > timeout || (lastSeenAt && Date.now() - lastSeenAt > 30000)) {
        throw new Error(`the page stopped showing turns (last turn seen: ${seen})`);
      }
      await sleep(250);
    }
    const now = call.sample();
    const c = cost(last, now);
    last = now;
    const values = [];
    let events = 0;
    for (let t = from; t <= to; t++) {
      const l = lat.get(t) || [];
      events += l.length;
      values.push(...l);
    }
    values.sort((x, y) => x - y);
    const b = {
      from,
      to,
      p50: quantile(values, 0.5) / 1000,
      p99: quantile(values, 0.99) / 1000,
      max: values.at(-1) / 1000,
      lost: (to - from + 1) * eventsPerTurn - events,
      entries: await call.view.evaluate(entryCount),
      ...c,
    };
    result.blocks.push(b);
    console.log(
      `  ${result.floor ? 'floor ' : ''}turns ${String(from).padStart(4)}-${String(to).padEnd(4)} send-to-DOM p50 ${fmt(b.p50)} ms p99 ${fmt(b.p99)} ms max ${fmt(b.max)} ms` +
        (b.lost ? ` (${b.lost} events never shown)` : '') +
        ` | ${costText(c)} | entries ${b.entries} | load ${loadavg()}`,
    );
  }
  result.rate = firstSeenAt && lastSeenAt > firstSeenAt ? turns / ((lastSeenAt - firstSeenAt) / 1000) : NaN;
  const all = [...lat.values()].flat().sort((x, y) => x - y);
  result.p50 = quantile(all, 0.5) / 1000;
  result.p99 = quantile(all, 0.99) / 1000;
  result.lost = turns * eventsPerTurn - all.length;
  result.renderer = result.blocks.reduce((s, b) => s + b.renderer * b.seconds, 0) / result.blocks.reduce((s, b) => s + b.seconds, 0);
  console.log(`  ${result.floor ? 'floor, ' : ''}whole call: send-to-DOM p50 ${fmt(result.p50)} ms p99 ${fmt(result.p99)} ms, renderer mean ${fmt(result.renderer)}% of a core`);
  const slow = await call.view.evaluate(slowFrames);
  if (call.view.kind === 'chromium') {
    console.log(`  ${result.floor ? 'floor, ' : ''}frames of 50 ms or more: ${slow.count} (worst ${fmt(slow.worst)} ms); in them rendering ${fmt(slow.render, 0)} ms` +
      ` (style and layout ${fmt(slow.styleLayout, 0)} ms), layouts forced by scripts ${fmt(slow.forced, 0)} ms; scripts: ${slow.top.join('; ') || 'none'}`);
  }
}

// The floor, in a call of its own beside the page's (its own program,
// simulator, sound server, browser or window, so that each side's processes
// are its own), on the same script: it waits on a plain page, starts its
// call when the page starts the page's, then the floor page in place of the
// copilot page takes the same turns at the same time.
async function runFloor(viewer, pageStarting) {
  const seconds = Math.ceil(turns / rate) + idle * 4 + 120;
  const call = await startCall(buildDir, callScript(), { viewer, toneSeconds: seconds, simArgs: ['--complete-after', '1000000000'], firstPath: FLOOR_PATH });
  const result = { viewer, floor: true, idle: [], blocks: [] };
  try {
    result.path = call.view.describe();
    await pageStarting;
    await call.view.goto('/copilot');
    await call.start();
    await showFloor(call.view, until);
    await call.view.evaluate(installObserver);
    await turnsInBlocks(call, result);
  } finally {
    await call.stop();
  }
  return result;
}

async function run(viewer, starting = () => {}) {
  const script = callScript();
  const seconds = Math.ceil(turns / rate) + idle * 4 + 120;
  // The processing call on the dashboard stays in processing: its spinner
  // is the page's idle animation.
  const call = await startCall(buildDir, script, { viewer, toneSeconds: seconds, simArgs: ['--complete-after', '1000000000'], firstPath: '/home' });
  const result = { viewer, idle: [], blocks: [] };
  try {
    result.path = call.view.describe();
    if (extraCss) await call.view.evaluate(addStyle, extraCss);
    console.log(`\n== ${viewer}: ${result.path}${opts.css ? ` (with ${opts.css} added)` : ''}`);
    console.log(`   ${turns} turns at ${rate}/s, ${eventsPerTurn} events a turn (${partials} partials and a final), ` +
      `an insight update every ${insightEvery} turns; blocks of ${block} turns; load ${loadavg()}`);
    result.idle.push(await quiet(call, 'dashboard, a call in processing'));
    await call.view.goto('/copilot');
    if (extraCss) await call.view.evaluate(addStyle, extraCss);
    result.idle.push(await quiet(call, 'call setup (meters running)'));
    starting();
    await call.start();
    if (opts.pointer) await call.view.pointer(...opts.pointer.split(',').map(Number));
    await call.view.evaluate(installObserver);
    result.idle.push(await quiet(call, 'open call, no events yet'));
    const early = await call.view.evaluate(drain);
    if (early.length) console.log(`  (warning: ${early.length} events arrived during the quiet measurement)`);
    await turnsInBlocks(call, result);
    // After the last scroll the window's overlay scrollbar stays shown and
    // fades for about five seconds (some 30 repaints a second): a page left
    // open pays that once, so the quiet that follows is measured after it.
    result.idle.push(await quiet(call, `open call after ${turns} turns`, SCROLLBAR_FADE_MS));
  } finally {
    await call.stop();
  }
  return result;
}

// ---- the aims ------------------------------------------------------------------

function verdict(r, floor) {
  const lines = [];
  const check = (ok, text) => lines.push(`    ${ok ? 'met   ' : 'MISSED'} ${text}`);
  const worstIdle = r.idle.reduce((w, i) => (i.renderer > w.renderer ? i : w), r.idle[0]);
  check(worstIdle.renderer < 2, `every page left open under 2% of a core: worst ${fmt(worstIdle.renderer)}% (${worstIdle.label})`);
  check(rate > 5 || r.renderer < 10, `${rate} turns a second under 10% of a core (aim stated at 5/s): renderer mean ${fmt(r.renderer)}%`);
  const first = r.blocks[0];
  const lastBlock = r.blocks.at(-1);
  check(lastBlock.p99 <= first.p99 * 1.5 && lastBlock.p99 < 16,
    `last block's p99 within 1.5x the first's and under 16 ms: ${fmt(first.p99)} -> ${fmt(lastBlock.p99)} ms (${fmt(lastBlock.p99 / first.p99, 2)}x)`);
  // Flat: the last block costs no more than a quarter over the first.
  check(lastBlock.renderer <= first.renderer * 1.25 + 0.5,
    `renderer CPU flat across the call: ${fmt(first.renderer)}% -> ${fmt(lastBlock.renderer)}% (${fmt(lastBlock.renderer / first.renderer, 2)}x)`);
  if (floor) {
    // Under 25 ms where the floor leaves room for it (its own p99 under half that).
    const cap = floor.p99 * 2 < 25 ? 25 : Infinity;
    check(r.p99 <= floor.p99 * 2 && r.p99 < cap,
      `whole call's p99 within 2x the floor's${cap < Infinity ? ' and under 25 ms' : ''}: page ${fmt(r.p99)} ms, floor ${fmt(floor.p99)} ms (${fmt(r.p99 / floor.p99, 2)}x)`);
    check(r.renderer <= floor.renderer * 2,
      `renderer CPU during the turns within 2x the floor's: page ${fmt(r.renderer)}%, floor ${fmt(floor.renderer)}% (${fmt(r.renderer / floor.renderer, 2)}x)`);
  }
  return lines.join('\n');
}

// Each viewer's floor runs beside its page, at the same time.
const results = [];
for (const viewer of opts.viewers.split(',').map((v) => v.trim())) {
  let release;
  let abandon;
  const pageStarting = new Promise((resolve, reject) => {
    release = resolve;
    abandon = reject;
  });
  pageStarting.catch(() => {});
  const page = run(viewer, release).catch((err) => {
    abandon(err);
    throw err;
  });
  const [pageResult, floor] = await Promise.all([page, opts.floor ? runFloor(viewer, pageStarting) : null]);
  results.push({ ...pageResult, floorResult: floor });
}
console.log('\n== summary (aims on a quiet machine)');
for (const r of results) {
  console.log(`  ${r.viewer}: ${r.path}; turns shown at ${fmt(r.rate, 2)}/s` + (r.floorResult ? ` (floor ${fmt(r.floorResult.rate, 2)}/s)` : ''));
  if (r.lost || r.floorResult?.lost) console.log(`    events never shown: page ${r.lost}, floor ${r.floorResult?.lost ?? '-'}`);
  console.log(verdict(r, r.floorResult));
}
console.log(`load average at the end ${loadavg()}`);
