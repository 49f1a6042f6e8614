// The Setup screen in the real program's window through the real bridge and commands: the
// deployment that setup_window_test.cpp started on the test engine is detected, adopted with the
// env file's server IP and the stored database password (after the data directory was picked in
// the window's folder chooser and the form saved), and the remaining steps run to the end,
// where the HTTPS section offers the client files. Leaves a screenshot in CORLEN_ARTEFACTS.
// Run by setup_window_test.cpp with `node --experimental-websocket --test` inside scripts/isolate
// and xvfb-run; CORLEN_PROGRAM names the program.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { launchWindow, pageHelpers, typeIntoFileDialog, windows, xdotool } from './window_driver.mjs';

const program = process.env.CORLEN_PROGRAM;
const artefacts = process.env.CORLEN_ARTEFACTS;
const work = mkdtempSync(join(tmpdir(), 'corlen-setup-'));
const dataDir = '/tmp/corlen-setup-data';
let app;

const { eventually, shows, click } = pageHelpers(() => app);
const count = (selector) => app.inspector.evaluate(`document.querySelectorAll(${JSON.stringify(selector)}).length`);

before(async () => {
  app = await launchWindow(program, work);
});

after(() => {
  app?.stop();
  rmSync(work, { recursive: true, force: true });
});

test('the running deployment is adopted and the wizard ends with HTTPS configured', async () => {
  await click('a.nav-entry', 'Setup');
  // A stored password opens the second page; the deployment and all four prerequisites are seen.
  await shows('TAVO CORLEN - Setup', 'Configuration saved', 'Existing Tavo Setup Detected', 'Found 11 containers');
  await eventually(() => count('.prereqs li'), 'the prerequisites');
  // The machine's MariaDB client is named by the server version its line gives, not by its own
  // "15.1"; an entry found without a version shows none.
  const prerequisites = await app.inspector.evaluate("document.querySelector('.prereqs').innerText");
  assert.match(prerequisites, /MySQL\s+Version \d+\.\d+\.\d+-MariaDB/);
  assert.doesNotMatch(prerequisites, /null|Version 15\.1\b|\(\)/);

  // The data directory is picked in the window's folder chooser, and the form saved again.
  await click('button', 'Edit');
  await shows('Step 1: Configure Infrastructure', 'Tavo Data Directory');
  mkdirSync(dataDir, { recursive: true });
  await app.inspector.evaluate(
    "[...document.querySelectorAll('button')].filter((b) => b.textContent.includes('Browse'))[1].click(); true",
    { gesture: true },
  );
  await typeIntoFileDialog('^Select Tavo Data Directory$', dataDir);
  xdotool('key', 'Return');
  await eventually(() => app.inspector.evaluate(`document.querySelector('input[placeholder="/home/tavo/tavo-data"]').value === ${JSON.stringify(dataDir)}`), 'the chosen folder');
  await click('button', 'Save & Continue');
  await shows('Configuration saved', 'Existing Tavo Setup Detected');
  assert.equal(await count('.prereqs mat-icon.bad'), 0, await app.inspector.evaluate("document.querySelector('.prereqs').innerText"));

  await click('button', 'Adopt Existing');
  await shows('Config values differ from detected environment', 'Keep: 10.20.30.40', 'Use detected: 192.168.50.10');
  await click('button.choice', 'Keep: (existing)');
  await eventually(
    () => app.inspector.evaluate("[...document.querySelectorAll('.choice.chosen')].map((b) => b.textContent.trim()).join('|') === 'Use detected: 192.168.50.10|Keep: (existing)'"),
    'the chosen sides',
  );
  await click('button', 'Apply & Continue');

  await shows('Setup completed successfully!', 'HTTPS Configured', 'HTTPS URL: https://192.168.50.10', 'CA Download: http://192.168.50.10');
  // Nothing serves the front end or port 81 on this machine: the step and the section say so.
  await shows('HTTPS is set up, but not everything it hands out is served yet:', 'Nothing answers on port 81 of this server');
  assert.equal(await count('li.step.completed'), 10);
  assert.equal(await count('li.step.error'), 0);
  await app.inspector.evaluate("document.querySelector('.actions').scrollIntoView(); true");
  mkdirSync(artefacts, { recursive: true });
  execFileSync('import', ['-window', windows()[0], join(artefacts, 'setup-screen.png')]);

  const errors = app.output().split('\n').filter((line) => line.includes('Frontend error'));
  assert.deepEqual(errors, []);
  await click('button', 'Finish');
  await shows('System overview and quick actions');
});
