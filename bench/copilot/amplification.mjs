// What realtime text costs on its way to the copilot page: bytes the page
// receives over its WebSocket and CPU seconds of the program and of the
// browser (every Chromium process, the page's renderer included), against
// the bytes the simulated service sent, for text-heavy input:
//
//   one-speaker  N finals of 16 KiB from one speaker (one long turn)
//   spread       the same finals, the speaker changing each time
//   merges       10*N short turns over 41 speakers, then N/10 merges each
//                folding one speaker into S1
//   flip-merges  10*N short turns of two speakers, then N/10 merges that
//                swap all of them between the two (each moves every entry)
//
// Each case runs once per N given, so the growth shows. Run it against a
// release build of each version to compare them:
//
//   node bench/copilot/amplification.mjs <build dir> [N,...=100,200,400] [case,...]
import fs from 'node:fs';

import { loadavg, startCall, usage } from './common.mjs';

const [buildDir, sizesArg = '100,200,400', casesArg = 'one-speaker,spread,merges,flip-merges'] = process.argv.slice(2);
if (!buildDir) usage('usage: node bench/copilot/amplification.mjs <build dir> [N,...] [case,...]');
const sizes = sizesArg.split(',').map(Number);
const cases = casesArg.split(',');

const final = (speaker, text, delay) => ({
  delay_ms: delay,
  send: { type: 'transcript', segment: { text, speaker, is_final: true } },
});

// 16 KiB of words, different for each final.
function longText(i) {
  let t = '';
  for (let j = 0; t.length < 16384; j++) t += `f${i}w${j} `;
  return t.slice(0, 16384);
}

function script(kind, n) {
  const steps = [];
  if (kind === 'one-speaker' || kind === 'spread') {
    for (let i = 0; i < n; i++) steps.push(final(kind === 'spread' ? `S${(i % 4) + 1}` : 'S1', longText(i), 50));
  } else {
    const turns = 10 * n;
    const merges = n / 10;
    for (let i = 0; i < turns; i++) {
      const speaker = kind === 'merges' ? `S${(i % 41) + 1}` : `S${(i % 2) + 1}`;
      steps.push(final(speaker, `Line ${i} from ${speaker}, a short sentence of an ordinary length.`, 5));
    }
    for (let k = 0; k < merges; k++) {
      const map = kind === 'merges' ? { [`S${k + 2}`]: 'S1' } : k % 2 ? { S2: 'S1' } : { S1: 'S2' };
      steps.push({ delay_ms: 250, send: { type: 'speaker_merge', mergeMap: map } });
    }
  }
  steps.push(final('END', 'end-of-run', 250));
  const input = steps.reduce((sum, s) => sum + Buffer.byteLength(JSON.stringify(s.send)), 0);
  // The call goes on once the page has subscribed (the bench says so with
  // an update_ratio): nothing is sent before anyone can see it.
  const lines = ['{"wait_for":"start"}', '{"wait_for":"update_ratio"}', '{"send":{"type":"started"}}', ...steps.map((s) => JSON.stringify(s))];
  return { lines, input };
}

const HZ = 100; // CLK_TCK
function ticks(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return { ppid: Number(f[1]), cpu: Number(f[11]) + Number(f[12]) };
  } catch {
    return null;
  }
}
// CPU ticks of `root` and every process below it, by pid; with `only`,
// just those whose command line passes it.
function treeTicks(root, only = () => true) {
  const all = new Map();
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    const t = ticks(Number(name));
    if (t) all.set(Number(name), t);
  }
  const out = new Map();
  const walk = (pid) => {
    const t = all.get(pid);
    if (!t) return;
    if (only(pid)) out.set(pid, t.cpu);
    for (const [child, c] of all) if (c.ppid === pid) walk(child);
  };
  walk(root);
  return out;
}
// Chromium runs below this process (Playwright starts it), beside the program.
const isChromium = (pid) => {
  try {
    return fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').includes('chromium');
  } catch {
    return false;
  }
};
const browserTicks = () => treeTicks(process.pid, isChromium);
const spent = (before, after) => {
  let sum = 0;
  for (const [pid, cpu] of after) sum += cpu - (before.get(pid) ?? 0);
  return sum / HZ;
};

const mb = (n) => (n / 1e6).toFixed(1);
console.log(`build ${buildDir}, load ${loadavg()}`);
console.log('case          N   input MB  to page MB  ratio  program s  browser s  wall s  lost events');
for (const kind of cases) {
  for (const n of sizes) {
    const { lines, input } = script(kind, n);
    const call = await startCall(buildDir, lines, { toneSeconds: 1200 });
    try {
      let received = 0;
      call.page.on('websocket', (ws) => {
        if (!ws.url().endsWith('/api/copilot/ws')) return;
        ws.on('framereceived', ({ payload }) => {
          received += Buffer.byteLength(payload);
        });
      });
      // The page's socket opens with the page; reload so the listener sees it.
      await call.page.reload();
      await call.start();
      const app = call.stack.app.pid;
      const { waitUntil } = await import('../../tests/browser/copilot/live.mjs');
      await waitUntil(() => call.stack.log.some((l) => l.includes('[CopilotWS] Subscribed to realtime events')), 'the page to subscribe');
      const appBefore = treeTicks(app);
      const browserBefore = browserTicks();
      const t0 = Date.now();
      const ratio = await call.stack.post('/api/copilot/update-ratio', { speaking_ratio: '{"youPercentage":0}' });
      if (ratio.status !== 200) throw new Error(`update-ratio answered ${ratio.status}`);
      await call.page
        .locator('#transcript-container .transcript-text')
        .filter({ hasText: 'end-of-run' })
        .waitFor({ timeout: 20 * 60 * 1000 });
      // The end mark's own ratio card.
      await new Promise((r) => setTimeout(r, 500));
      const wall = (Date.now() - t0) / 1000;
      const program = spent(appBefore, treeTicks(app));
      const browser = spent(browserBefore, browserTicks());
      // One line per loss, or one a second with a count.
      let lost = 0;
      for (const l of call.stack.log) {
        if (!l.includes('Channel full for subscriber')) continue;
        const m = l.match(/\((\d+) dropped since/);
        lost += m ? Number(m[1]) : 1;
      }
      console.log(
        `${kind.padEnd(12)} ${String(n).padStart(4)} ${mb(input).padStart(9)} ${mb(received).padStart(11)} ${(received / input).toFixed(1).padStart(6)}` +
          ` ${program.toFixed(2).padStart(10)} ${browser.toFixed(2).padStart(10)} ${wall.toFixed(1).padStart(7)} ${String(lost).padStart(12)}` +
          `   load ${loadavg()}`,
      );
    } finally {
      await call.stop();
    }
  }
}
