// Draws images/mesh.png, the page background's wash of colour, with the
// browser the tests use: the same radial gradients the stylesheet once drew
// live, rendered once into a small picture that the pages stretch to fill
// the window. A stretched picture costs a CPU painter a fraction of three
// gradients, and it is painted again under every live update.
//
//   node mesh.mjs        (run by ../make-images.sh; needs the test browser)
import path from 'node:path';
import { fileURLToPath } from 'node:url';

process.env.QUENDRA_WEB_DIR ??= path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const { launch } = await import('../../tests/browser/pages/harness.mjs');

// Each gradient is an ellipse sized by the box it fills, so a picture drawn
// at any size and stretched to the window keeps the same shape.
const gradients = [
  'radial-gradient(at 12% 0%, rgb(99 102 241 / 0.14) 0, transparent 50%)',
  'radial-gradient(at 88% 8%, rgb(79 189 137 / 0.08) 0, transparent 45%)',
  'radial-gradient(at 50% 100%, rgb(99 102 241 / 0.06) 0, transparent 55%)',
];
const out = path.join(path.dirname(fileURLToPath(import.meta.url)), 'mesh.png');
const browser = await launch();
try {
  const page = await browser.newPage({ viewport: { width: 160, height: 128 } });
  await page.setContent(
    `<html><body style="margin:0;background:transparent"><div style="position:fixed;inset:0;background-image:${gradients.join(',')}"></div></body></html>`,
  );
  await page.screenshot({ path: out, omitBackground: true });
  console.log(`images/mesh.png: 160x128`);
} finally {
  await browser.close();
}
