// Runs the Tailwind CLI and passes on all it prints but one known warning.
// Its minifier does not read an @property rule nested in @layer, as daisyUI
// writes its two (--radialprogress and --aura-angle, which no rule of ours
// uses): it reports each as "Unknown at rule: @property" and copies it into
// the stylesheet as written. Those reports read like a failed build, while
// the stylesheet is the same with or without them. A report that names
// anything else is passed on whole.
//
//   node tailwind.mjs <cli> <its arguments...>
import { spawnSync } from 'node:child_process';
import { pathToFileURL } from 'node:url';

const ANSI = /\x1b\[[0-9;]*m/g;
const HEADER = /^Found (\d+) warnings? while optimizing generated CSS:$/;
const ISSUE = /^Issue #\d+:$/;
const QUOTE = /^[│┆]/; // a line of the quoted stylesheet, or under it the message
const MESSAGE = /^┆\s*\^-- (.*)$/;
const KNOWN = 'Unknown at rule: @property';

// The CLI's error output without the minifier's reports that are all of the
// known kind. A report: its header, then for each issue an empty line,
// "Issue #n:" when there are several, and the quoted lines around it with the
// message under the one it is about; an empty line ends it.
export function dropKnownWarnings(text) {
  const lines = text.split('\n');
  const plain = (i) => (lines[i] ?? '').replace(ANSI, '');
  const out = [];
  let i = 0;
  while (i < lines.length) {
    const header = plain(i).match(HEADER);
    if (!header) {
      out.push(lines[i++]);
      continue;
    }
    let j = i + 1;
    const messages = [];
    while (j < lines.length) {
      const line = plain(j);
      if (line === '') {
        j++;
        if (ISSUE.test(plain(j)) || QUOTE.test(plain(j))) continue;
        break;
      }
      if (!ISSUE.test(line) && !QUOTE.test(line)) break;
      const message = line.match(MESSAGE);
      if (message) messages.push(message[1]);
      j++;
    }
    const known =
      messages.length === Number(header[1]) && messages.every((m) => m === KNOWN);
    if (!known) out.push(...lines.slice(i, j));
    i = j;
  }
  return out.join('\n');
}

if (process.argv[1] && import.meta.url === pathToFileURL(process.argv[1]).href) {
  const [cli, ...args] = process.argv.slice(2);
  const run = spawnSync(process.execPath, [cli, ...args], {
    stdio: ['inherit', 'inherit', 'pipe'],
    encoding: 'utf8',
    maxBuffer: 64 << 20,
  });
  process.stderr.write(dropKnownWarnings(run.stderr ?? ''));
  if (run.error) {
    console.error(`tailwind.mjs: ${run.error.message}`);
    process.exit(1);
  }
  process.exit(run.status ?? 1);
}
