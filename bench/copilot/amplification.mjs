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
// The turns and the merges are measured apart, each once the page has taken
// in what came before. Each case runs once per N given, so the growth
// shows. Run it against a release build of each version to compare them:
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

// The script of a case, in phases: each phase's steps follow a gate that
// the bench opens (an update_ratio for the first, an update_you for the
// second) once the page has taken in everything before it, so that each
// phase is measured on its own; each ends with a final whose text marks it.
function script(kind, n) {
  const phases = [];
  if (kind === 'one-speaker' || kind === 'spread') {
    const steps = [];
    for (let i = 0; i < n; i++) steps.push(final(kind === 'spread' ? `S${(i % 4) + 1}` : 'S1', longText(i), 50));
    phases.push({ name: 'finals', steps });
  } else {
    const turns = [];
    for (let i = 0; i < 10 * n; i++) {
      const speaker = kind === 'merges' ? `S${(i % 41) + 1}` : `S${(i % 2) + 1}`;
      turns.push(final(speaker, `Line ${i} from ${speaker}, a short sentence of an ordinary length.`, 20));
    }
    const merges = [];
    for (let k = 0; k < n / 10; k++) {
      const map = kind === 'merges' ? { [`S${k + 2}`]: 'S1' } : k % 2 ? { S2: 'S1' } : { S1: 'S2' };
      merges.push({ delay_ms: 250, send: { type: 'speaker_merge', mergeMap: map } });
    }
    phases.push({ name: 'turns', steps: turns }, { name: 'merges', steps: merges });
  }
  const gates = ['update_ratio', 'update_you'];
  const lines = ['{"wait_for":"start"}', '{"send":{"type":"started"}}'];
  phases.forEach((phase, i) => {
    phase.mark = `end-of-${phase.name}`;
    // After a pause, so that a page still busy with the phase has room for it.
    phase.steps.push(final(`M${i}`, phase.mark, 2000));
    phase.gate = gates[i];
    phase.input = phase.steps.reduce((sum, s) => sum + Buffer.byteLength(JSON.stringify(s.send)), 0);
    lines.push(JSON.stringify({ wait_for: phase.gate }), ...phase.steps.map((s) => JSON.stringify(s)));
  });
  return { lines, phases };
}

// Opens a phase's gate.
const openGate = {
  update_ratio: (stack) => stack.post('/api/copilot/update-ratio', { speaking_ratio: '{"youPercentage":0}' }),
  update_you: (stack) => stack.post('/api/copilot/update-you', { speaker_id: 'S1' }),
};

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
// Losses at the full subscriber queue so far: one line each, or one a
// second with a count.
const lostSoFar = (log) => {
  let lost = 0;
  for (const l of log) {
    if (!l.includes('Channel full for subscriber')) continue;
    const m = l.match(/\((\d+) dropped since/);
    lost += m ? Number(m[1]) : 1;
  }
  return lost;
};

console.log(`build ${buildDir}, load ${loadavg()}`);
console.log('case         phase      N   input MB  to page MB  ratio  program s  browser s  wall s  lost events');
for (const kind of cases) {
  for (const n of sizes) {
    const { lines, phases } = script(kind, n);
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
      for (const phase of phases) {
        const appBefore = treeTicks(app);
        const browserBefore = browserTicks();
        const receivedBefore = received;
        const lostBefore = lostSoFar(call.stack.log);
        const t0 = Date.now();
        const opened = await openGate[phase.gate](call.stack);
        if (opened.status !== 200) throw new Error(`${phase.gate} answered ${opened.status}`);
        try {
          await call.page
            .locator('#transcript-container .transcript-text')
            .filter({ hasText: phase.mark })
            .waitFor({ timeout: 10 * 60 * 1000 });
        } catch {
          console.log(
            `${kind.padEnd(12)} ${phase.name.padEnd(7)} ${String(n).padStart(4)} not on the page within 10 minutes: ` +
              `${mb(received - receivedBefore)} MB received, ${lostSoFar(call.stack.log) - lostBefore} events lost   load ${loadavg()}`,
          );
          break;
        }
        // The mark's own ratio card.
        await new Promise((r) => setTimeout(r, 500));
        const wall = (Date.now() - t0) / 1000;
        const program = spent(appBefore, treeTicks(app));
        const browser = spent(browserBefore, browserTicks());
        const got = received - receivedBefore;
        console.log(
          `${kind.padEnd(12)} ${phase.name.padEnd(7)} ${String(n).padStart(4)} ${mb(phase.input).padStart(9)} ${mb(got).padStart(11)}` +
            ` ${(got / phase.input).toFixed(1).padStart(6)} ${program.toFixed(2).padStart(10)} ${browser.toFixed(2).padStart(10)}` +
            ` ${wall.toFixed(1).padStart(7)} ${String(lostSoFar(call.stack.log) - lostBefore).padStart(12)}   load ${loadavg()}`,
        );
      }
    } finally {
      await call.stop();
    }
  }
}
