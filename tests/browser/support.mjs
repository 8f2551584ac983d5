// Helpers shared by the browser tests that run the program and the backend
// simulator as child processes.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';

// Every test file runs in a home, XDG folders and a temporary folder
// (TMPDIR, os.tmpdir()) of its own, removed when it ends: Chromium (its
// crash reports, certificate store and profile) and the programs the tests
// start inherit them, and nothing lands in the home of whoever runs the
// tests, nor in the shared temporary folder. A test that needs another HOME
// for a child sets its own. What a test puts in the temporary folder it
// removes itself, failed or not: anything still there at the end fails the
// test file, named.
const privateRoot = fs.mkdtempSync(path.join(os.tmpdir(), 'quendra-test-home-'));
const privateTmp = path.join(privateRoot, 'tmp');
for (const [name, dir] of [
  ['HOME', 'home'],
  ['XDG_CONFIG_HOME', 'config'],
  ['XDG_CACHE_HOME', 'cache'],
  ['XDG_DATA_HOME', 'data'],
  ['XDG_STATE_HOME', 'state'],
  ['XDG_RUNTIME_DIR', 'runtime'],
  ['TMPDIR', 'tmp'],
]) {
  const folder = path.join(privateRoot, dir);
  fs.mkdirSync(folder, { mode: 0o700 });
  process.env[name] = folder;
}
process.on('exit', () => {
  const left = fs.readdirSync(privateTmp).sort();
  fs.rmSync(privateRoot, { recursive: true, force: true });
  if (left.length > 0) {
    console.error(`private test home: the test left in its temporary folder (TMPDIR): ${left.join(' ')}`);
    process.exitCode = 1;
  }
});

export const env = (name) => {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set (the ctest entry sets it)`);
  return v;
};

// Resolves with the first match of `re` among the lines of `stream`; the
// rest of the stream keeps being read so the child never blocks on it.
export function awaitLine(stream, re, what, timeout = 20000) {
  return new Promise((resolve, reject) => {
    const lines = readline.createInterface({ input: stream });
    let done = false;
    const timer = setTimeout(() => {
      if (!done) reject(new Error(`${what}: no line matching ${re}`));
    }, timeout);
    lines.on('line', (line) => {
      const m = !done && line.match(re);
      if (m) {
        done = true;
        clearTimeout(timer);
        resolve(m);
      }
    });
    lines.on('close', () => {
      if (!done) reject(new Error(`${what} ended before ${re}`));
    });
  });
}

// Resolves once `predicate` holds; the time-out is a guard against a hang,
// not a timing check.
export async function waitUntil(predicate, what, timeout = 15000) {
  const end = Date.now() + timeout;
  for (;;) {
    const v = await predicate();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Writes the stand-in for the system browser into `home`: it records the
// address it was given, waits until the test creates `goFile`, then follows
// the authorisation page to the callback the way a browser does.
export function writeBrowserOpener(home) {
  const o = {
    opener: path.join(home, 'opener.sh'),
    goFile: path.join(home, 'go'),
    openedLog: path.join(home, 'opened.txt'),
    browserPage: path.join(home, 'browser-page.html'),
  };
  fs.writeFileSync(
    o.opener,
    `#!/bin/sh
printf '%s\\n' "$1" >> "${o.openedLog}"
i=0
while [ ! -e "${o.goFile}" ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done
exec curl -sS -L --max-time 30 -o "${o.browserPage}" "$1"
`,
    { mode: 0o700 },
  );
  return o;
}
