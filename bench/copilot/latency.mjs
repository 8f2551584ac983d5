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
    // Each event counts once, at the first sight of its number: the page
    // later moves older entries into blocks, and a moved entry must not be
    // counted again with its old stamp.
    window.__latency = new Map();
    // When the page's script first sees each message, to split the browser's
    // share into "reaching the page" and "putting it in place".
    window.__arrival = new Map();
    const stamp = /n=(\d+) t=(\d+)/g;
    document.addEventListener('htmx:before:ws:message', (e) => {
      const now = (performance.timeOrigin + performance.now()) * 1000;
      for (const m of (e.detail.envelope.payload || '').matchAll(stamp)) {
        if (!window.__arrival.has(m[1])) window.__arrival.set(m[1], now - Number(m[2]));
      }
    });
    new MutationObserver((records) => {
      const now = (performance.timeOrigin + performance.now()) * 1000;
      for (const r of records) {
        for (const node of r.addedNodes) {
          if (node.nodeType !== 1) continue;
          for (const m of node.textContent.matchAll(stamp)) {
            if (!window.__latency.has(m[1])) window.__latency.set(m[1], now - Number(m[2]));
          }
        }
      }
    }).observe(document.getElementById('transcript-container'), { childList: true, subtree: true });
  });
  const raw = [];
  const rawSeen = new Set();
  if (typeof WebSocket === 'function') {
    const ws = new WebSocket(`${call.stack.base.replace('http:', 'ws:')}/api/copilot/ws`);
    ws.onmessage = (e) => {
      const now = (performance.timeOrigin + performance.now()) * 1000;
      for (const m of (JSON.parse(e.data).payload || '').matchAll(/n=(\d+) t=(\d+)/g)) {
        if (!rawSeen.has(m[1])) {
          rawSeen.add(m[1]);
          raw.push(now - Number(m[2]));
        }
      }
    };
    await new Promise((resolve, reject) => {
      ws.onopen = resolve;
      ws.onerror = reject;
    });
    call.rawSocket = ws;
  }
  const load0 = loadavg();
  await call.start();
  // Every event, or as many as came before the page stopped showing new
  // ones for a while (a guard, not a timing: those missing are counted).
  let shown = 0;
  let lastChange = Date.now();
  const end = Date.now() + events * gap + 120000;
  while (shown < events && Date.now() < end && Date.now() - lastChange < 30000) {
    await new Promise((r) => setTimeout(r, 500));
    const now = await call.page.evaluate(() => window.__latency.size);
    if (now !== shown) lastChange = Date.now();
    shown = now;
  }
  // In the order sent.
  const byNumber = (entries) => entries.sort((a, b) => Number(a[0]) - Number(b[0])).map((e) => e[1]);
  const inOrder = byNumber(await call.page.evaluate(() => [...window.__latency]));
  const arrival = byNumber(await call.page.evaluate(() => [...window.__arrival])).sort((a, b) => a - b);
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
  console.log(`events ${us.length} of ${events} at ${rateArg}/s` + (us.length < events ? ` (${events - us.length} never shown)` : ''));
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
