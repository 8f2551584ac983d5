// CPU and memory of a long copilot call, minute by minute: the program
// (both audio sources captured, a tone on each, streamed to the simulator)
// and the page that shows the call (every process of the browser), under a
// busy script of 20 events a second (partial and final turns of three
// speakers, an insight update every second) pushed to one open page.
//
//   node bench/copilot/cpu-memory.mjs <build dir> [minutes=10] [viewer=chromium]
//
// The viewer is "chromium" or the program's own window ("window"; run node
// with --experimental-websocket for it); see common.mjs.
import { callOpening, cost, costText, fmt, loadavg, startCall, usage } from './common.mjs';

const [buildDir, minutesArg = '10', viewer = 'chromium'] = process.argv.slice(2);
if (!buildDir) usage('usage: node bench/copilot/cpu-memory.mjs <build dir> [minutes] [chromium|window]');
const minutes = Number(minutesArg);

const lines = callOpening();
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

const call = await startCall(buildDir, lines, { toneSeconds: (minutes + 2) * 60, viewer });
try {
  await call.start();
  console.log(`call started in ${call.view.describe()}; program pid ${call.stack.app.pid}, load ${loadavg()}`);
  const first = call.sample();
  let last = first;
  for (let m = 1; m <= minutes; m++) {
    await new Promise((r) => setTimeout(r, 60000));
    const now = call.sample();
    const entries = await call.view.evaluate(() => document.querySelectorAll('.transcript-entry').length);
    console.log(`minute ${m}: ${costText(cost(last, now))} | threads ${call.stack.threads()} | page entries ${entries} | load ${loadavg()}`);
    last = now;
  }
  const all = cost(first, last);
  console.log(`overall: renderer ${fmt(all.renderer, 2)}% of a core, program ${fmt(all.program, 2)}%, together ${fmt(all.renderer + all.program, 2)}%`);
} finally {
  await call.stop();
}
