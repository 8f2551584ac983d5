// Latency from the simulator sending a realtime event to the copilot page's
// DOM showing it. Each event is a transcript turn whose text carries the
// moment the simulator sent it ({{now_us}}); the page notes when the entry
// lands in the transcript and subtracts. Same machine, same wall clock.
//
//   node --experimental-websocket bench/copilot/latency.mjs <build dir> [events=500] [per second=20]
//
// With a WebSocket in this Node (the flag above), a plain socket client
// beside the page takes the same measure at its arrival, which tells the
// program's share from the browser's.
import { loadavg, startCall, usage } from './common.mjs';

const [buildDir, eventsArg = '500', rateArg = '20'] = process.argv.slice(2);
if (!buildDir) usage('usage: node bench/copilot/latency.mjs <build dir> [events] [per second]');
const events = Number(eventsArg);
const gap = Math.round(1000 / Number(rateArg));

const lines = ['{"wait_for":"start"}', '{"delay_ms":1500,"send":{"type":"started"}}'];
for (let i = 1; i <= events; i++) {
  const speaker = `S${(i % 3) + 1}`;
  // A new speaker each time: every event is a new entry, appended.
  lines.push(
    JSON.stringify({
      delay_ms: gap,
      send: { type: 'transcript', segment: { text: `n=${i} t={{now_us}}`, speaker, is_final: true } },
    }),
  );
}

const call = await startCall(buildDir, lines, { toneSeconds: Math.ceil(events / Number(rateArg)) + 60 });
try {
  await call.page.evaluate(() => {
    window.__latency = [];
    // When the page's script first sees each message, to split the browser's
    // share into "reaching the page" and "putting it in place".
    window.__arrival = [];
    document.addEventListener('htmx:before:ws:message', (e) => {
      const now = (performance.timeOrigin + performance.now()) * 1000;
      const m = (e.detail.envelope.payload || '').match(/data-turn="\d+"[^]*?t=(\d+)/);
      if (m) window.__arrival.push(now - Number(m[1]));
    });
    new MutationObserver((records) => {
      const now = (performance.timeOrigin + performance.now()) * 1000;
      for (const r of records) {
        for (const node of r.addedNodes) {
          const m = node.nodeType === 1 && node.textContent.match(/t=(\d+)/);
          if (m) window.__latency.push(now - Number(m[1]));
        }
      }
    }).observe(document.getElementById('transcript-container'), { childList: true });
  });
  const raw = [];
  if (typeof WebSocket === 'function') {
    const ws = new WebSocket(`${call.stack.base.replace('http:', 'ws:')}/api/copilot/ws`);
    ws.onmessage = (e) => {
      const now = (performance.timeOrigin + performance.now()) * 1000;
      const m = JSON.parse(e.data).payload?.match(/data-turn="\d+"[^]*?t=(\d+)/);
      if (m) raw.push(now - Number(m[1]));
    };
    await new Promise((resolve, reject) => {
      ws.onopen = resolve;
      ws.onerror = reject;
    });
    call.rawSocket = ws;
  }
  const load0 = loadavg();
  await call.start();
  await call.page.waitForFunction((n) => window.__latency.length >= n, events, {
    timeout: (events * gap) + 60000,
    polling: 500,
  });
  const inOrder = await call.page.evaluate(() => window.__latency);
  const arrival = (await call.page.evaluate(() => window.__arrival)).sort((a, b) => a - b);
  // A queue that builds up shows as a rising trend, so print it.
  const windows = [];
  for (let i = 0; i < inOrder.length; i += 50) {
    const w = inOrder.slice(i, i + 50);
    windows.push((w.reduce((a, b) => a + b, 0) / w.length / 1000).toFixed(1));
  }
  console.log(`mean ms per 50 events, in order: ${windows.join(' ')}`);
  const us = [...inOrder].sort((a, b) => a - b);
  const pick = (q) => us[Math.min(us.length - 1, Math.ceil(q * us.length) - 1)];
  const ms = (v) => (v / 1000).toFixed(2);
  console.log(`events ${us.length} at ${rateArg}/s`);
  console.log(`latency ms: p50 ${ms(pick(0.5))} p90 ${ms(pick(0.9))} p99 ${ms(pick(0.99))} max ${ms(us.at(-1))} min ${ms(us[0])}`);
  if (arrival.length) {
    const q = (v) => arrival[Math.min(arrival.length - 1, Math.ceil(v * arrival.length) - 1)];
    console.log(`page script sees the message: p50 ${ms(q(0.5))} p90 ${ms(q(0.9))} p99 ${ms(q(0.99))} max ${ms(arrival.at(-1))}`);
  }
  if (raw.length) {
    raw.sort((a, b) => a - b);
    const q = (v) => raw[Math.min(raw.length - 1, Math.ceil(v * raw.length) - 1)];
    console.log(`socket client (program only), ${raw.length} events: p50 ${ms(q(0.5))} p90 ${ms(q(0.9))} p99 ${ms(q(0.99))} max ${ms(raw.at(-1))}`);
  }
  console.log(`load average before ${load0}, after ${loadavg()}`);
} finally {
  call.rawSocket?.close();
  await call.stop();
}
