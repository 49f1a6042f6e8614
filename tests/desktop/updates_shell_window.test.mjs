// The Remote shell and Updates screens in the real program's window, through the real bridge and
// commands: an allowed command runs on the host and is audited, a refused one is neither run nor
// audited; the Updates screen shows the update history file and the check's failure without a
// key file. Leaves screenshots of both screens in CORLEN_ARTEFACTS.
// Run with `node --experimental-websocket --test` inside scripts/isolate and xvfb-run;
// CORLEN_PROGRAM names the program.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { launchWindow, pageHelpers, windows } from './window_driver.mjs';

const program = process.env.CORLEN_PROGRAM;
const artefacts = process.env.CORLEN_ARTEFACTS;
const configDir = '/usr/local/etc/tavo-corlen';
const auditFile = join(configDir, 'shell_audit.toml');
const work = mkdtempSync(join(tmpdir(), 'corlen-updates-shell-'));
let app;

const { eventually, pageText, shows, click } = pageHelpers(() => app);

// Types `command` into the input as a person would, then presses Execute.
async function run(command) {
  await app.inspector.evaluate(`(() => {
    const input = document.querySelector('input[placeholder="e.g. docker ps"]');
    input.value = ${JSON.stringify(command)};
    input.dispatchEvent(new Event('input', { bubbles: true }));
  })()`);
  await click('button.execute', 'Execute');
}

function screenshot(name) {
  mkdirSync(artefacts, { recursive: true });
  execFileSync('import', ['-window', windows()[0], join(artefacts, name)]);
}

before(async () => {
  mkdirSync(configDir, { recursive: true });
  rmSync(auditFile, { force: true });
  writeFileSync(
    join(configDir, 'update_history.toml'),
    [
      ['tavo-brask', 'registry.local/tavo/tavo-brask:1.9.0', 'registry.local/tavo/tavo-brask:1.10.0', true, false, '2025-03-04T10:00:00Z'],
      ['tavo-wexa', 'tavo-wexa:1.2.0', 'tavo-wexa:1.2.1', false, true, '2025-03-05T09:30:00Z'],
    ]
      .map(
        ([service, previous, next, success, rolledBack, timestamp]) =>
          `[[records]]\nservice = "${service}"\nprevious_image = "${previous}"\nnew_image = "${next}"\n` +
          `success = ${success}\nrolled_back = ${rolledBack}\ntimestamp = "${timestamp}"\n` +
          'duration_seconds = 14\nmessage = ""\n',
      )
      .join('\n'),
  );
  app = await launchWindow(program, work);
});

after(() => {
  app?.stop();
  rmSync(work, { recursive: true, force: true });
});

test('the remote shell runs an allowed command and refuses a blocked one', async () => {
  await click('a.nav-entry', 'Shell');
  await shows('Execute diagnostic commands on the host', 'No commands executed yet', '25 commands available');

  await run('uname -a');
  await shows('exit 0', 'Linux');
  await eventually(() => app.inspector.evaluate("document.querySelectorAll('tr.audit-row').length === 1"), 'one audit row');
  assert.match(readFileSync(auditFile, 'utf8'), /command = "uname -a"/);

  await run('rm -rf /tmp/corlen-window-x');
  await shows("Validation failed: Command contains blocked pattern 'rm -rf'. This operation is not allowed for safety.");
  const text = await pageText();
  assert.doesNotMatch(text, /exit 0/, 'a refusal clears the output');
  assert.doesNotMatch(readFileSync(auditFile, 'utf8'), /rm -rf/);
  assert.equal(await app.inspector.evaluate("document.querySelectorAll('tr.audit-row').length"), 1);
  screenshot('remote-shell-screen.png');
});

test('the updates screen shows the history and the check that cannot run', async () => {
  await click('a.nav-entry', 'Updates');
  await shows('tavo-brask:1.9.0', 'tavo-brask:1.10.0', 'Success', 'tavo-wexa:1.2.1', 'Rolled Back', '14s');
  await shows('No GCS credentials configured. Set credentials in Settings.');
  const records = await app.inspector.evaluate(
    "[...document.querySelectorAll('mat-card.record .service-name')].map((name) => name.textContent.trim())",
  );
  assert.deepEqual(records, ['tavo-wexa', 'tavo-brask'], 'newest first');
  assert.ok(existsSync(join(configDir, 'update_history.toml')));
  const errors = app.output().split('\n').filter((line) => line.includes('Frontend error'));
  assert.deepEqual(errors, []);
  screenshot('updates-screen.png');
});
