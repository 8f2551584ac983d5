// The npm packages of web/, read from the lock file that set-up installs.
// A machine with a newer node than Debian 12's hides a package that needs
// one: npm only warns, or skips it without a word when it is an optional
// native part, and the stylesheet build or the browser tests fail later.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { test } from 'node:test';

const webDir = process.env.QUENDRA_WEB_DIR;
if (!webDir) throw new Error('QUENDRA_WEB_DIR is not set (the ctest entry sets it)');
// npm's own reading of version ranges, from the test tools of web/.
const semver = createRequire(path.join(webDir, 'package.json'))('semver');

// Debian 12's nodejs, the one set-up installs where node is missing.
const DEBIAN_12_NODE = '18.20.4';

const lock = JSON.parse(fs.readFileSync(path.join(webDir, 'package-lock.json'), 'utf8'));
const entries = Object.entries(lock.packages).filter(([where]) => where !== '');

// npm's rule for the os, cpu and libc lists of a package: "!x" rules x out,
// and a list of plain names admits only those.
function admits(list, value) {
  if (!list || list.length === 0) return true;
  if (list.includes(`!${value}`)) return false;
  const named = list.filter((v) => !v.startsWith('!'));
  return named.length === 0 || named.includes(value);
}

const fitsHere = (e) =>
  admits(e.os, process.platform) && admits(e.cpu, process.arch) && admits(e.libc, 'glibc');

// A package nested in one that is left out is left out with it.
function installedHere([where, e]) {
  const parts = where.split('/node_modules/');
  for (let i = 1; i < parts.length; i++) {
    const outer = lock.packages[parts.slice(0, i).join('/node_modules/')];
    if (outer && !fitsHere(outer)) return false;
  }
  return fitsHere(e);
}

test("every package installed on this platform runs on Debian 12's node", () => {
  const here = entries.filter(installedHere);
  // The platform parts are among them, not filtered away (Tailwind's
  // native part was the one npm dropped).
  assert.ok(here.some(([where]) => where.startsWith('node_modules/@tailwindcss/oxide-linux')), 'no native part of Tailwind for this platform in the lock');
  const refused = here
    .filter(([, e]) => e.engines?.node && !semver.satisfies(DEBIAN_12_NODE, e.engines.node))
    .map(([where, e]) => `${where}@${e.version} wants node ${e.engines.node}`);
  assert.deepEqual(refused, []);
});

test('what the page build reads from node_modules is installed for running (not a test tool)', () => {
  // The packages web/CMakeLists.txt takes files from.
  const cmake = fs.readFileSync(path.join(webDir, 'CMakeLists.txt'), 'utf8');
  const used = [...new Set([...cmake.matchAll(/\$\{node_dir\}\/((?:@[^/\s]+\/)?[^/\s]+)\//g)].map((m) => m[1]))];
  assert.ok(used.includes('htmx.org') && used.includes('@tailwindcss/cli'), `read: ${used}`);
  const dev = used.filter((name) => lock.packages[`node_modules/${name}`]?.dev === true);
  const missing = used.filter((name) => !lock.packages[`node_modules/${name}`]);
  assert.deepEqual({ missing, dev }, { missing: [], dev: [] });
});
