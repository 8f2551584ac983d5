// The pages' stylesheet holds only the classes named in the files that the
// @source lines of web/styles/input.css scan (and the build reruns it only
// when one of those changes). A source elsewhere that writes class names
// into a page gets no rules for them, and nothing else would say so.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

const webDir = process.env.QUENDRA_WEB_DIR;
const srcDir = process.env.QUENDRA_SRC_DIR;
if (!webDir || !srcDir) throw new Error('QUENDRA_WEB_DIR or QUENDRA_SRC_DIR is not set (the ctest entry sets them)');

const stylesDir = path.join(webDir, 'styles');
const input = fs.readFileSync(path.join(stylesDir, 'input.css'), 'utf8');

// The two forms web/CMakeLists.txt follows: a folder, scanned whole, and a
// folder with one * in the file name.
function scanned() {
  const lines = input.split('\n').filter((l) => /^\s*@source\b/.test(l));
  assert.ok(lines.length > 0, 'input.css has no @source line');
  return lines.map((line) => {
    const m = line.match(/^\s*@source\s+"([^"*{}]*(?:\*[^"*{}/]*)?)"\s*;/);
    assert.ok(m, `a form web/CMakeLists.txt does not read: ${line}`);
    const where = path.resolve(stylesDir, m[1]);
    if (!where.includes('*')) return (file) => file === where || file.startsWith(where + path.sep);
    const dir = path.dirname(where);
    const [before, after] = path.basename(where).split('*');
    return (file) => path.dirname(file) === dir && path.basename(file).startsWith(before) &&
      path.basename(file).endsWith(after) &&
      path.basename(file).length >= before.length + after.length;
  });
}

function* files(dir) {
  for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, e.name);
    if (e.isDirectory() && e.name !== 'node_modules') yield* files(p);
    else if (e.isFile()) yield p;
  }
}

// A class attribute as HTML in a C++ string (quotes escaped) or as it is.
const CLASS_ATTR = /\bclass=\\?"/;

test('every source that writes class names into a page is one the stylesheet scans', () => {
  const covered = scanned();
  assert.ok(covered.some((c) => c(path.join(srcDir, 'pages', 'layout.cpp'))),
    'the page layout is not among the scanned files');
  const outside = [];
  for (const file of [...files(srcDir), ...files(webDir)]) {
    if (covered.some((c) => c(file))) continue;
    const text = fs.readFileSync(file, 'utf8');
    // A page with a <style> of its own does not take its classes from the stylesheet.
    if (CLASS_ATTR.test(text) && !text.includes('<style')) outside.push(file);
  }
  assert.deepEqual(outside, [], 'add an @source line for these to web/styles/input.css');
});
