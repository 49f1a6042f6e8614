// The Compose screen in the real program's window through the real bridge and commands, against
// the fake Google server and the older Compose file that compose_window_test.cpp set up (and
// checks afterwards): the opening fetches the fragments and env templates and assembles the
// hospital's modules, the typed variables are applied, a hand edit is saved (checked by the real
// docker-compose, the older file kept beside it), a text still holding a placeholder is refused,
// Reset reads the saved file back, and Save & Upload sends it to the cloud. Leaves a screenshot
// in CORLEN_ARTEFACTS.
// Run with `node --experimental-websocket --test` under xvfb-run; CORLEN_PROGRAM names the
// program, CORLEN_COMPOSE_FILE the configured Compose file, CORLEN_OLD_COMPOSE its text before.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { after, before, test } from 'node:test';

import { launchWindow, pageHelpers, windows } from './window_driver.mjs';

const program = process.env.CORLEN_PROGRAM;
const artefacts = process.env.CORLEN_ARTEFACTS;
const composeFile = process.env.CORLEN_COMPOSE_FILE;
const oldCompose = process.env.CORLEN_OLD_COMPOSE;
const envDir = join(dirname(composeFile), 'env');
const work = mkdtempSync(join(tmpdir(), 'corlen-compose-'));
let app;

const { eventually, shows, click } = pageHelpers(() => app);
const page = (expression) => app.inspector.evaluate(expression);

// Types `text` into the Compose editor as an input event delivers it.
const typeCompose = (text) =>
  page(`(() => {
    const editor = document.querySelector('textarea.compose-editor');
    editor.value = ${JSON.stringify(text)};
    editor.dispatchEvent(new Event('input', { bubbles: true }));
    return true;
  })()`);

const editorText = () => page("document.querySelector('textarea.compose-editor').value");

// The input of the variables field labelled `label`.
const field = (label) =>
  `[...document.querySelectorAll('.variables-panel mat-form-field')]
     .find((form) => form.querySelector('mat-label')?.textContent.trim() === ${JSON.stringify(label)})
     ?.querySelector('input')`;
const fieldValue = (label) => page(`${field(label)}?.value`);
const typeField = (label, text) =>
  page(`(() => {
    const input = ${field(label)};
    input.value = ${JSON.stringify(text)};
    input.dispatchEvent(new Event('input', { bubbles: true }));
    return true;
  })()`);

// The module switches by label: on or off.
const switches = () =>
  page(`Object.fromEntries([...document.querySelectorAll('.modules mat-slide-toggle')]
    .map((toggle) => [toggle.textContent.trim(), toggle.querySelector('button[role="switch"]').getAttribute('aria-checked') === 'true']))`);

before(async () => {
  app = await launchWindow(program, work);
});

after(() => {
  app?.stop();
  rmSync(work, { recursive: true, force: true });
});

test('the Compose screen assembles, fills, edits, saves and uploads the Compose file', async () => {
  await click('a.nav-entry', 'Compose');
  await shows('Docker Compose', 'Template Variables', 'Service Modules', 'Save All Locally');
  await eventually(() => page("!document.querySelector('.compose-page mat-spinner')"), 'the opening to end');

  // Five fragments fetched, ten modules on (the document turns PACS off), two env templates.
  await shows('Downloaded 5 fragments, assembled from 10 services | 2 env files downloaded', composeFile);
  const modules = await switches();
  assert.equal(modules['PACS (Radiology)'], false);
  assert.equal(Object.values(modules).filter(Boolean).length, 10);
  const assembled = await editorText();
  assert.match(assembled, /^version: "3\.8"\n# Hospital \{\{HOSPITAL_CODE\}\}\nservices:\n  auth:\n/);
  assert.match(assembled, /  backend:\n[^]*  frontend:\n[^]*"logo=\{\{HOSPITAL_LOGO_URL\}\}"\n$/);
  assert.doesNotMatch(assembled, /pacs/);
  // The configuration's values fill their fields.
  assert.equal(await fieldValue('Hospital Code'), 'H042');
  assert.equal(await fieldValue('Server IP'), '10.20.30.40');
  assert.equal(await fieldValue('MySQL Password'), 'Db!pass#1');

  await typeField('Hospital Name', "St. Mary's: General");
  await typeField('RabbitMQ Password', 'r@bbit $ecret');
  await typeField('Auth Tag', '1.4.2');
  await click('button.apply', 'Apply Variables');
  await shows('Variables applied to all files');
  const applied = await editorText();
  assert.doesNotMatch(applied, /\{\{/);
  assert.match(applied, /^# Hospital H042$/m);
  assert.match(applied, /^ {6}HOSPITAL_NAME: "St\. Mary's: General"$/m);
  assert.match(applied, /^ {6}SPRING_RABBITMQ_PASSWORD: "r@bbit \$\$ecret"$/m);
  assert.match(applied, /^ {4}image: registry\.example\/tavo\/auth:1\.4\.2$/m);

  const edited = `${applied}    environment:\n      EDITED_BY_HAND: "yes"\n`;
  await typeCompose(edited);
  await click('button', 'Save All Locally');
  await shows('All files saved locally');
  assert.equal(readFileSync(composeFile, 'utf8'), edited);
  assert.equal(readFileSync(`${composeFile}.bak`, 'utf8'), oldCompose);
  assert.equal(statSync(composeFile).mode & 0o777, 0o600);
  assert.equal(
    readFileSync(join(envDir, 'general.env'), 'utf8'),
    "HOSPITAL_CODE=H042\nHOSPITAL_NAME=St. Mary's: General\nEMPLOYEE_PREFIX=EMP\n",
  );
  assert.equal(readFileSync(join(envDir, 'database.env'), 'utf8'), 'MYSQL_PASSWORD=Db!pass#1\n');

  await typeCompose(`${edited}      TAG: {{AUTH_TAG}}\n`);
  await click('button', 'Save All Locally');
  await shows('still holds the placeholder {{AUTH_TAG}}');
  assert.equal(readFileSync(composeFile, 'utf8'), edited);

  await click('button', 'Reset');
  await shows('All files reset from disk');
  assert.equal(await editorText(), edited);

  await click('button', 'Save & Upload to Cloud');
  await shows('Uploaded compose + 2 env files to cloud');

  // The only error the page reported is the refused placeholder.
  const errors = app
    .output()
    .split('\n')
    .filter((line) => line.includes('Frontend error') && !line.includes('placeholder'));
  assert.deepEqual(errors, []);
  // The picture shows the saved text in the editor, not the notices over it.
  await page("document.querySelector('.compose-page .editors').scrollIntoView({ block: 'start' }), true");
  await eventually(() => page("!document.querySelector('mat-snack-bar-container')"), 'the notices to go');
  mkdirSync(artefacts, { recursive: true });
  execFileSync('import', ['-window', windows()[0], join(artefacts, 'compose-screen.png')]);
});
