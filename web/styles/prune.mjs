// Takes out of the built stylesheet the rules for typeset ".prose" content,
// which no page of ours has. Their opt-out selector ("[class~=not-prose] *")
// makes a change of any element's class attribute restyle everything below
// it: htmx marks each swap's target with a class, so every live transcript
// entry appended restyled every entry before it.
//
//   node prune.mjs <stylesheet>      (rewritten in place)
import fs from 'node:fs';

const [file] = process.argv.slice(2);
if (!file) {
  console.error('usage: node prune.mjs <stylesheet>');
  process.exit(2);
}

const MARKER = '[class~=not-prose]';
let css = fs.readFileSync(file, 'utf8');
let removed = 0;
for (let at = css.indexOf(MARKER); at >= 0; at = css.indexOf(MARKER)) {
  // The rule starts after the end of whatever came before its selector and
  // ends with the brace that closes its block.
  const start = Math.max(css.lastIndexOf('{', at), css.lastIndexOf('}', at), css.lastIndexOf(';', at)) + 1;
  const selector = css.slice(start, css.indexOf('{', at)).trim();
  // ".prose ..." or a variant of it (".md\:prose ..."); anything else is a
  // rule of another kind that this script must not guess about.
  if (!/^\.([a-z0-9-]+\\:)*prose\s/.test(selector)) {
    console.error(`prune.mjs: a rule that is not for .prose uses ${MARKER}: ${selector.slice(0, 200)}`);
    process.exit(1);
  }
  let end = css.indexOf('{', at);
  for (let depth = 0; end < css.length; end++) {
    if (css[end] === '{') depth++;
    else if (css[end] === '}' && --depth === 0) break;
  }
  if (end >= css.length) {
    console.error(`prune.mjs: unbalanced braces after ${selector.slice(0, 200)}`);
    process.exit(1);
  }
  css = css.slice(0, start) + css.slice(end + 1);
  removed++;
}
fs.writeFileSync(file, css);
console.log(`prune.mjs: ${removed} .prose rules taken out`);
