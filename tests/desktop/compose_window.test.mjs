// The Compose screen in the real program's window through the real bridge and commands: a text
// typed into the editor is saved as the deployment's Compose file (checked by the real
// docker-compose), saved again over it with the previous one kept beside it, refused while it
// holds a placeholder, and read back by Reset. Leaves a screenshot in CORLEN_ARTEFACTS.
// Run with `node --experimental-websocket --test` inside scripts/isolate and xvfb-run;
// CORLEN_PROGRAM names the program.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { launchWindow, pageHelpers, windows } from './window_driver.mjs';

const program = process.env.CORLEN_PROGRAM;
const artefacts = process.env.CORLEN_ARTEFACTS;
const work = mkdtempSync(join(tmpdir(), 'corlen-compose-'));
const deploy = join(work, 'deploy');
const composeFile = join(deploy, 'docker-compose.yml');
let app;

const { eventually, shows, click } = pageHelpers(() => app);

// Types `text` into the Compose editor as an input event delivers it.
const typeCompose = (text) =>
  app.inspector.evaluate(`(() => {
    const editor = document.querySelector('textarea.compose-editor');
    editor.value = ${JSON.stringify(text)};
    editor.dispatchEvent(new Event('input', { bubbles: true }));
    return true;
  })()`);

const editorText = () => app.inspector.evaluate("document.querySelector('textarea.compose-editor').value");

const first = 'version: "3.8"\nservices:\n  web:\n    image: busybox:latest\n    network_mode: none\n';
const second = `${first}    environment:\n      SITE: "St. Mary's"\n`;

before(async () => {
  mkdirSync('/usr/local/etc/tavo-corlen', { recursive: true });
  writeFileSync('/usr/local/etc/tavo-corlen/corlen.toml', `docker_compose_path = "${composeFile}"\n`);
  app = await launchWindow(program, work);
});

after(() => {
  app?.stop();
  rmSync(work, { recursive: true, force: true });
});

test('the Compose screen saves the edited text, keeps the previous file and reads it back', async () => {
  await click('a.nav-entry', 'Compose');
  await shows('Docker Compose', 'Template Variables', 'Service Modules', 'Save All Locally');
  await eventually(() => app.inspector.evaluate("!document.querySelector('.compose-page mat-spinner')"), 'the opening to end');

  await typeCompose(first);
  await click('button', 'Save All Locally');
  await shows('All files saved locally', composeFile);
  assert.equal(readFileSync(composeFile, 'utf8'), first);
  assert.equal(statSync(composeFile).mode & 0o777, 0o600);
  assert.equal(existsSync(`${composeFile}.bak`), false);

  await typeCompose(second);
  await click('button', 'Save All Locally');
  await eventually(() => existsSync(`${composeFile}.bak`), 'the backup');
  await eventually(() => readFileSync(composeFile, 'utf8') === second, 'the second save');
  assert.equal(readFileSync(`${composeFile}.bak`, 'utf8'), first);

  await typeCompose(`${second}      TAG: {{AUTH_TAG}}\n`);
  await click('button', 'Save All Locally');
  await shows('still holds the placeholder {{AUTH_TAG}}');
  assert.equal(readFileSync(composeFile, 'utf8'), second);

  await click('button', 'Reset');
  await shows('All files reset from disk');
  assert.equal(await editorText(), second);
  // No cloud here: the opening's module and template fetches fail as they must without a key.
  const errors = app
    .output()
    .split('\n')
    .filter((line) => line.includes('Frontend error') && !line.includes('placeholder'))
    .filter((line) => !/command=(get_service_modules|download_compose_template) /.test(line));
  assert.deepEqual(errors, []);
  mkdirSync(artefacts, { recursive: true });
  execFileSync('import', ['-window', windows()[0], join(artefacts, 'compose-screen.png')]);
});
