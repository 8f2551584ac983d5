// CPU and resident memory of the program over a long copilot call: both
// audio sources captured (a tone on each), streamed to the simulator, and a
// busy script of 20 events a second (partial and final turns of three
// speakers, an insight update every second) pushed to one open page.
//
//   node bench/copilot/cpu-memory.mjs <build dir> [minutes=10]
import fs from 'node:fs';

import { loadavg, startCall, usage } from './common.mjs';

const [buildDir, minutesArg = '10'] = process.argv.slice(2);
if (!buildDir) usage('usage: node bench/copilot/cpu-memory.mjs <build dir> [minutes]');
const minutes = Number(minutesArg);

const lines = [
  '{"wait_for":"start"}',
  '{"delay_ms":1000,"send":{"type":"started"}}',
  JSON.stringify({
    send: {
      type: 'insight_init',
      checklist: ['Confirm the decision maker', 'Agree on a timeline', 'Book the next meeting'].map((item) => ({ item, checked: false })),
    },
  }),
];
const priorities = ['high', 'medium', 'low'];
const words = 'we could look at the rollout plan for next quarter and the budget that finance set aside'.split(' ');
let turn = 0;
for (let i = 0; i < (minutes + 1) * 60 * 20; i++) {
  let send;
  if (i % 20 === 19) {
    send = {
      type: 'insight_update',
      update: {
        nextSteps: [{ action: `Ask about item ${i}`, priority: priorities[i % 3] }],
        keyPoints: [`Point ${i}`],
        ...(i % 200 === 19 ? { alert: { message: `Alert ${i}`, severity: 'warning' } } : {}),
      },
    };
  } else {
    // Turns of three partials and a final, the speaker changing each turn.
    const step = i % 4;
    if (step === 0) turn++;
    const text = words.slice(0, 4 + step * 3).join(' ');
    send = {
      type: step === 3 ? 'transcript' : 'partial_transcript',
      segment: { text, speaker: `S${(turn % 3) + 1}`, is_final: step === 3 },
    };
  }
  lines.push(JSON.stringify({ delay_ms: 50, send }));
}

const call = await startCall(buildDir, lines, { toneSeconds: (minutes + 2) * 60 });
const pid = call.stack.app.pid;
const hz = 100; // CLK_TCK on Linux
const cpuTicks = () => {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return Number(fields[11]) + Number(fields[12]); // utime + stime
};
const rssKiB = () => Number(fs.readFileSync(`/proc/${pid}/status`, 'utf8').match(/^VmRSS:\s+(\d+)/m)[1]);
try {
  await call.start();
  console.log(`call started; program pid ${pid}, rss ${rssKiB()} KiB, load ${loadavg()}`);
  let last = cpuTicks();
  const first = last;
  for (let m = 1; m <= minutes; m++) {
    await new Promise((r) => setTimeout(r, 60000));
    const now = cpuTicks();
    const entries = await call.page.evaluate(() => document.querySelectorAll('.transcript-entry').length);
    console.log(
      `minute ${m}: cpu ${(((now - last) / hz / 60) * 100).toFixed(2)}% of one core, rss ${rssKiB()} KiB, ` +
        `threads ${call.stack.threads()}, page entries ${entries}, load ${loadavg()}`,
    );
    last = now;
  }
  console.log(`overall: cpu ${(((last - first) / hz / (minutes * 60)) * 100).toFixed(2)}% of one core`);
} finally {
  await call.stop();
}
