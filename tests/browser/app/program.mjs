// Runs the program itself against the backend simulator for the browser
// tests: a private HOME with a configuration naming the simulator, and an
// opener stand-in on QUENDRA_OPENER that plays the system browser: it
// records the address, waits until the test lets it go on (a file), then
// follows the authorisation page to the callback as a browser would.
import { spawn } from 'node:child_process';
import { EventEmitter, once } from 'node:events';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { after, before } from 'node:test';

import { launch } from '../pages/harness.mjs';
import { env, waitUntil, writeBrowserOpener } from '../support.mjs';

export { env };

// Every line of a child's stream, kept, with a wait for the first line (from
// `from` on) that matches.
class Lines {
  constructor(stream) {
    this.all = [];
    this.closed = false;
    this.events = new EventEmitter();
    const rl = readline.createInterface({ input: stream });
    rl.on('line', (line) => {
      this.all.push(line);
      this.events.emit('change');
    });
    rl.on('close', () => {
      this.closed = true;
      this.events.emit('change');
    });
  }

  // Resolves with the match; the time-out is a guard against a hang.
  wait(re, what, from = 0) {
    return new Promise((resolve, reject) => {
      const check = () => {
        for (let i = from; i < this.all.length; i++) {
          const m = this.all[i].match(re);
          if (m) return done(null, m);
        }
        if (this.closed) done(new Error(`${what} ended before ${re}`));
      };
      const timer = setTimeout(() => done(new Error(`${what}: no line matching ${re}`)), 20000);
      const done = (err, m) => {
        clearTimeout(timer);
        this.events.off('change', check);
        if (err) reject(err);
        else resolve(m);
      };
      this.events.on('change', check);
      check();
    });
  }
}

// Resolves once `predicate` holds; a guard, not a timing check.
export const until = (predicate, what) => waitUntil(predicate, what, 20000);

export class Simulator {
  // Starts quendra-backend-sim with `args`, its REST requests recorded to
  // `record`; `port` 0 takes any free port.
  static async start(record, args = [], port = 0) {
    const sim = new Simulator();
    sim.record = record;
    sim.child = spawn(env('QUENDRA_SIM'), ['--record', record, '--port', String(port), ...args], {
      stdio: ['ignore', 'pipe', 'inherit'],
    });
    sim.stdout = new Lines(sim.child.stdout);
    const [, address] = await sim.stdout.wait(/"address":"([^"]+)"/, 'simulator');
    sim.address = address;
    sim.port = Number(address.split(':').pop());
    return sim;
  }

  // The REST requests received so far.
  requests() {
    const text = fs.existsSync(this.record) ? fs.readFileSync(this.record, 'utf8') : '';
    return text
      .split('\n')
      .filter((l) => l.trim())
      .map((l) => JSON.parse(l))
      .filter((e) => e.service === 'rest' && e.event === 'request');
  }

  async stop() {
    if (this.child.exitCode !== null || this.child.signalCode !== null) return;
    const exited = once(this.child, 'exit');
    this.child.kill('SIGTERM');
    await exited;
  }
}

export class Program {
  // A private HOME, the configuration naming the simulator at `address`, the
  // opener stand-in, and the program started with no display.
  static async start(address) {
    const p = new Program();
    p.home = fs.mkdtempSync(path.join(os.tmpdir(), 'quendra-app-browser-'));
    const { opener, goFile, openedLog, browserPage } = writeBrowserOpener(p.home);
    Object.assign(p, { goFile, openedLog, browserPage });
    p.sessionFile = path.join(p.home, '.config', 'sorvane', '.sorvane-session.json');
    const config = path.join(p.home, 'config.json');
    fs.writeFileSync(config, JSON.stringify({ ingest: { api_base_url: `http://${address}` } }));
    p.env = { ...process.env, HOME: p.home, QUENDRA_CONFIG: config, QUENDRA_OPENER: opener };
    delete p.env.DISPLAY;
    delete p.env.WAYLAND_DISPLAY;
    await p.run();
    return p;
  }

  async run() {
    this.child = spawn(env('QUENDRA_BIN'), [], { env: this.env, stdio: ['ignore', 'pipe', 'pipe'] });
    this.log = new Lines(this.child.stderr);
    // The request log: one line per request answered.
    this.requestLog = new Lines(this.child.stdout);
    const [, port] = await this.log.wait(/Starting server on http:\/\/localhost:(\d+)$/, 'program');
    this.base = `http://localhost:${port}`;
  }

  // Ends the program as the system does (SIGTERM) and starts it again with
  // the same home folder; `log` then holds the new run's lines.
  async restart() {
    await this.end();
    await this.run();
  }

  async end() {
    if (this.child.exitCode === null && this.child.signalCode === null) {
      const exited = once(this.child, 'exit');
      this.child.kill('SIGTERM');
      await exited;
    }
  }

  // The addresses the opener was asked to open so far.
  opened() {
    return fs.existsSync(this.openedLog)
      ? fs.readFileSync(this.openedLog, 'utf8').split('\n').filter(Boolean)
      : [];
  }

  letBrowserGoOn() {
    fs.writeFileSync(this.goFile, '');
  }

  async stop() {
    await this.end();
    fs.rmSync(this.home, { recursive: true, force: true });
  }
}

// Registers the hooks of a test file that runs against one simulator and one
// program, with one browser: started before the first test, ended after
// the last. The answer's sim, app and browser are filled in by then.
export function programSuite(name) {
  const suite = { work: fs.mkdtempSync(path.join(os.tmpdir(), `quendra-${name}-`)) };
  before(async () => {
    suite.sim = await Simulator.start(path.join(suite.work, 'backend.jsonl'));
    suite.app = await Program.start(suite.sim.address);
    suite.browser = await launch();
  });
  after(async () => {
    if (suite.browser) await suite.browser.close();
    if (suite.app) await suite.app.stop();
    if (suite.sim) await suite.sim.stop();
    fs.rmSync(suite.work, { recursive: true, force: true });
  });
  return suite;
}
