// The stylesheet build (web/styles/tailwind.mjs around the Tailwind CLI)
// prints no warning that reads like a failure when there is none, passes on
// every other, and leaves the stylesheet and the CLI's exit status as they
// are.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';

const webDir = process.env.QUENDRA_WEB_DIR;
if (!webDir) throw new Error('QUENDRA_WEB_DIR is not set (the ctest entry sets them)');
const wrapper = path.join(webDir, 'styles', 'tailwind.mjs');
const cli = path.join(webDir, 'node_modules', '@tailwindcss', 'cli', 'dist', 'index.mjs');
const { dropKnownWarnings } = await import(wrapper);

// The CLI's own colours, as it prints them to a pipe too.
const dim = (s) => `\x1b[2m${s}\x1b[22m`;
const quoted = (s) => dim(`│ ${s}`);
const under = (column, message) =>
  `${dim('┆')}${' '.repeat(column)}\x1b[33m${dim('^--')} ${message}\x1b[39m\n${dim('┆')}`;
const issue = (n, message) =>
  [n ? `\nIssue #${n}:` : '', quoted('@layer base {'), `${dim('│')}   @property --x {`,
    under(12, message), quoted('  syntax: "<angle>";')].filter((l) => l !== '').join('\n');
const report = (...messages) =>
  `Found ${messages.length} warning${messages.length > 1 ? 's' : ''} while optimizing generated CSS:\n` +
  (messages.length > 1 ? messages.map((m, i) => issue(i + 1, m)).join('\n') : `\n${issue(0, messages[0])}`) +
  '\n\n';
const banner = '≈ tailwindcss v4.1.18\n\n';
const done = 'Done in 838ms\n';
const known = 'Unknown at rule: @property';
const other = "Unexpected token Delim('!')";

test('the minifier\'s reports of @property in @layer are left out, the rest is kept', () => {
  const cases = [
    { name: 'two known', given: banner + report(known, known) + done, want: banner + done },
    { name: 'one known', given: banner + report(known) + done, want: banner + done },
    { name: 'another', given: banner + report(other) + done, kept: true },
    { name: 'known beside another', given: banner + report(known, other) + done, kept: true },
    { name: 'another before a known', given: banner + report(other, known) + done, kept: true },
    { name: 'no report', given: banner + done, kept: true },
  ];
  for (const c of cases) {
    assert.equal(dropKnownWarnings(c.given), c.kept ? c.given : c.want, c.name);
  }
});

test('the real build: no such report, the same stylesheet, the CLI\'s status', () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quendra-stylesheet-'));
  try {
    const build = (runner, out, input = 'styles/input.css') =>
      spawnSync(process.execPath, [...runner, '--input', input, '--output', out, '--minify'],
        { cwd: webDir, encoding: 'utf8' });
    const direct = build([cli], path.join(dir, 'direct.css'));
    assert.equal(direct.status, 0, direct.stderr);
    const wrapped = build([wrapper, cli], path.join(dir, 'wrapped.css'));
    assert.equal(wrapped.status, 0, wrapped.stderr);
    assert.doesNotMatch(wrapped.stderr, /while optimizing generated CSS/);
    assert.match(wrapped.stderr, /Done in/);
    assert.ok(fs.readFileSync(path.join(dir, 'wrapped.css')).equals(
      fs.readFileSync(path.join(dir, 'direct.css'))), 'the stylesheet differs');

    const failed = build([wrapper, cli], path.join(dir, 'none.css'), path.join(dir, 'missing.css'));
    assert.notEqual(failed.status, 0);
    assert.match(failed.stderr, /missing\.css/);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
