// The Setup screen of a window that debian_admin_container_test.sh started in the booted container
// for an account that may not read the configuration: the page shows what works where the form
// would be, not a spinner, and the Services page says the same. Run in the container's network with `node --experimental-websocket`:
//
//   clerk_window.mjs PORT SENTENCE SCREENSHOT
//
// PORT is the window's inspector port on the loopback address; SCREENSHOT is taken of the display
// that DISPLAY names.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';

import { attachToWindow, pageHelpers } from '../desktop/window_driver.mjs';

const [port, sentence, screenshot] = process.argv.slice(2);
const app = { inspector: undefined, output: () => '' };
const { eventually, pageText, click } = pageHelpers(() => app);
const evaluate = (expression) => app.inspector.evaluate(expression);

try {
  // Inside: a window that never shows its page is the screenshot most worth having.
  app.inspector = await attachToWindow(Number(port));
  await click('a.nav-entry', 'Setup');
  await eventually(() => evaluate("document.querySelector('.load-error span')?.textContent"), 'the reason on the page');
  assert.equal(await evaluate("document.querySelector('.load-error span').textContent"), sentence);
  const text = await pageText();
  assert.doesNotMatch(text, /Loading/);
  assert.equal(await evaluate("document.querySelectorAll('.first-page input, .first-page mat-spinner').length"), 0);
  // The Services screen says the same, not that Docker may be missing.
  await click('a.nav-entry', 'Services');
  await eventually(async () => (await pageText()).includes(sentence), 'the sentence on the Services page');
  assert.doesNotMatch(await pageText(), /Docker may not be installed/);
} finally {
  try {
    execFileSync('import', ['-window', 'root', screenshot]);
  } catch {
    // A screenshot is a help, not a check.
  }
  app.inspector?.close();
}
