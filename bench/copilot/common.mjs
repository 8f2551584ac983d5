// Shared set-up of the copilot benchmarks: the program (from the given
// build folder, release preferred), the simulator playing a generated
// script, a private PulseAudio daemon with a tone on each source, and a
// headless Chromium on the copilot page that has pressed "Just Start".
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');

export function usage(text) {
  console.error(text);
  process.exit(2);
}

export async function startCall(buildDir, scriptLines, { toneSeconds }) {
  const build = path.resolve(buildDir);
  for (const [name, value] of Object.entries({
    QUENDRA_WEB_DIR: path.join(repo, 'web'),
    QUENDRA_BIN: path.join(build, 'bin/quendra'),
    QUENDRA_SIM: path.join(build, 'bin/quendra-backend-sim'),
    QUENDRA_PULSE_DAEMON: path.join(repo, 'scripts/pulse-test-daemon.sh'),
  })) {
    process.env[name] = value;
  }
  const { startLive } = await import('../../tests/browser/copilot/live.mjs');
  const { launch, newPage } = await import('../../tests/browser/pages/harness.mjs');

  const stack = await startLive({ scriptLines, toneSeconds, toneRate: 16000, simRecord: false });
  stack.play();
  const browser = await launch();
  const page = await newPage(browser);
  await page.setViewportSize({ width: 1280, height: 900 });
  await page.goto(`${stack.base}/copilot`);
  return {
    stack,
    page,
    async start() {
      await page.getByRole('button', { name: /Just Start/ }).click();
      await page.locator('#active-panel').waitFor({ state: 'visible' });
    },
    async stop() {
      await browser.close();
      await stack.stop();
    },
  };
}

export const loadavg = () => fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
