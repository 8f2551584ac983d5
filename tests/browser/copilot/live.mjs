// The whole program for the live copilot tests and benchmarks: a private
// PulseAudio daemon (tones played into the microphone and the default
// output with paplay's default buffers), the backend simulator playing a
// realtime script, and the program signed in through its session file.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { after, before } from 'node:test';

import { launch } from '../pages/harness.mjs';

export { env, awaitLine, waitUntil } from '../support.mjs';
import { awaitLine, env, waitUntil } from '../support.mjs';

const API_KEY = 'copilot-test-key';

// One live stack and one browser for the tests of a file, started before
// them and stopped after; the returned object holds both once started.
export function liveSuite(options) {
  const live = {};
  before(async () => {
    live.stack = await startLive(options);
    live.stack.play();
    live.browser = await launch();
  });
  after(async () => {
    if (live.browser) await live.browser.close();
    if (live.stack) await live.stack.stop();
  });
  return live;
}

// Starts daemon, simulator and program. `script` is the path of the
// realtime script, or `scriptLines` its lines (kept in the stack's folder);
// `log` (a path) keeps the program's standard error. `appEnv` adds to the
// program's environment (a DISPLAY there gives it a window); `simArgs` adds
// simulator options.
export async function startLive({ script, scriptLines, toneSeconds = 120, toneRate = 44100, programLog, simRecord = true, appEnv = {}, simArgs = [] } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quendra-copilot-'));
  const children = [];
  const stack = { dir, children };
  if (scriptLines) {
    script = path.join(dir, 'script.jsonl');
    fs.writeFileSync(script, scriptLines.join('\n') + '\n');
  }

  // The daemon stops by itself when this process ends, even after a crash.
  const started = spawnSync(env('QUENDRA_PULSE_DAEMON'), ['start', path.join(dir, 'pulse'), String(process.pid)], {
    encoding: 'utf8',
  });
  if (started.status !== 0) throw new Error(`pulse daemon: ${started.stderr}`);
  const pulseEnv = Object.fromEntries(
    started.stdout
      .trim()
      .split('\n')
      .map((l) => [l.slice(0, l.indexOf('=')), l.slice(l.indexOf('=') + 1)]),
  );
  stack.pulseEnv = pulseEnv;
  const home = pulseEnv.HOME;

  // Two tones, one per source, so each meter can only move from its own.
  const tone = (name, freq) => {
    const file = path.join(dir, `${name}.wav`);
    const r = spawnSync('sox', ['-n', '-r', String(toneRate), '-c', '1', '-b', '16', file, 'synth', String(toneSeconds), 'sine', String(freq), 'vol', '0.5']);
    if (r.status !== 0) throw new Error(`sox: ${r.stderr}`);
    return file;
  };
  stack.tones = { mic: tone('mic', 440), system: tone('system', 660) };
  stack.play = () => {
    for (const [sink, file] of [['micsink', stack.tones.mic], ['testsink', stack.tones.system]]) {
      children.push(spawn('paplay', [`--device=${sink}`, file], { env: { ...process.env, ...pulseEnv }, stdio: 'ignore' }));
    }
  };

  try {
    await startProcesses(stack, { script, simRecord, programLog, home, appEnv, simArgs });
  } catch (err) {
    for (const child of children) if (child.exitCode === null) child.kill('SIGTERM');
    spawnSync(env('QUENDRA_PULSE_DAEMON'), ['stop', path.join(dir, 'pulse')]);
    fs.rmSync(dir, { recursive: true, force: true });
    throw err;
  }
  return stack;
}

async function startProcesses(stack, { script, simRecord, programLog, home, appEnv: extraEnv, simArgs }) {
  const { dir, children, pulseEnv } = stack;
  stack.recordPath = path.join(dir, 'sim-record.jsonl');
  // Long runs record nothing: every audio message would be on the record.
  const sim = spawn(env('QUENDRA_SIM'), ['--script', script, '--record', simRecord ? stack.recordPath : '/dev/null', '--api-key', API_KEY, ...simArgs], {
    stdio: ['ignore', 'pipe', 'ignore'],
  });
  children.push(sim);
  const [, address] = await awaitLine(sim.stdout, /"address":"([^"]+)"/, 'simulator');

  const config = path.join(dir, 'config.json');
  fs.writeFileSync(
    config,
    JSON.stringify({
      session: { system_audio_enabled: true },
      ingest: {
        realtime_websocket_url: `ws://${address}/ws/realtime`,
        websocket_url: `ws://${address}/ws/ingest`,
        api_base_url: `http://${address}`,
      },
    }),
  );
  // Signed in already: the sign-in itself is another suite's subject.
  fs.mkdirSync(path.join(home, '.config/sorvane'), { recursive: true });
  fs.writeFileSync(
    path.join(home, '.config/sorvane/.sorvane-session.json'),
    JSON.stringify({ api_key: API_KEY, user: { id: 'u-1', email: 'maya.chen@northwind.io', name: 'Maya Chen' } }),
    { mode: 0o600 },
  );
  const appEnv = { ...process.env, ...pulseEnv, QUENDRA_CONFIG: config };
  delete appEnv.DISPLAY;
  delete appEnv.WAYLAND_DISPLAY;
  delete appEnv.QUENDRA_AUDIO_BACKEND;
  Object.assign(appEnv, extraEnv);
  const app = spawn(env('QUENDRA_BIN'), [], { env: appEnv, stdio: ['ignore', 'ignore', 'pipe'] });
  children.push(app);
  stack.app = app;
  stack.log = [];
  const logFile = programLog ? fs.createWriteStream(programLog) : null;
  const portLine = awaitLine(app.stderr, /Starting server on http:\/\/localhost:(\d+)$/, 'program');
  readline.createInterface({ input: app.stderr }).on('line', (l) => {
    stack.log.push(l);
    if (logFile) logFile.write(l + '\n');
  });
  const [, port] = await portLine;
  stack.base = `http://localhost:${port}`;
  // Bound before the line is printed, but be patient with a busy machine.
  await waitUntil(async () => {
    try {
      return (await fetch(`${stack.base}/login`, { redirect: 'manual' })).status > 0;
    } catch {
      return false;
    }
  }, 'the program to answer');

  stack.record = () =>
    fs.existsSync(stack.recordPath)
      ? fs
          .readFileSync(stack.recordPath, 'utf8')
          .split('\n')
          .filter(Boolean)
          .map((l) => JSON.parse(l))
          .filter((r) => r.service === 'realtime' && r.event !== 'audio')
      : [];
  // A form POST to the program, as the page's own script sends one.
  stack.post = (target, fields) =>
    fetch(`${stack.base}${target}`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
      body: new URLSearchParams(fields).toString(),
    });
  // Resolves once a line of the program's log contains `text`. Its log
  // reaches us through a pipe, so a line written before an answer the test
  // already has may still be on its way; a check that a line is absent
  // waits here first for one the program writes after the moment in question.
  stack.logged = (text) => waitUntil(() => stack.log.some((l) => l.includes(text)), `"${text}" in the program's log`);
  stack.threads = () => {
    const status = fs.readFileSync(`/proc/${app.pid}/status`, 'utf8');
    return Number(status.match(/^Threads:\s+(\d+)$/m)[1]);
  };
  // The connections to the program's server that a client still holds: its
  // sockets on its own port that are established, or closed by the client
  // and not yet by the program. A browser keeps idle ones open for later
  // requests of any of its tabs, each served by a thread of the program.
  stack.connections = () => {
    let open = 0;
    for (const table of ['tcp', 'tcp6']) {
      const lines = fs.readFileSync(`/proc/${app.pid}/net/${table}`, 'utf8').split('\n').slice(1);
      for (const line of lines) {
        const [, local, , state] = line.trim().split(/\s+/);
        if (local && parseInt(local.split(':').at(-1), 16) === Number(port) && (state === '01' || state === '08')) open++;
      }
    }
    return open;
  };
  stack.stop = async () => {
    for (const child of children.reverse()) {
      if (child.exitCode === null && child.signalCode === null) {
        child.kill('SIGTERM');
        await new Promise((r) => child.once('exit', r));
      }
    }
    spawnSync(env('QUENDRA_PULSE_DAEMON'), ['stop', path.join(dir, 'pulse')]);
    if (logFile) logFile.end();
    fs.rmSync(dir, { recursive: true, force: true });
  };
}
