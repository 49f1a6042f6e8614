// The Remote shell screen in headless Chromium against scripted answers of the three shell
// commands: runs and refusals, the output card's streams, quick commands, picking texts into the
// input, the allowed list, the audit table, and the busy marks that must end.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { eventually, openInterface } from './support.mjs';

const allowed = ['docker ps', 'docker logs', 'df -h', 'free -m', 'uptime', 'top -bn1'];
const entry = (command, exit_code, timestamp) => ({
  command,
  exit_code,
  duration_ms: 31,
  timestamp,
  success: exit_code === 0,
});
const audit = [entry('uptime', 0, '2025-03-04T10:00:00Z'), entry('docker ps', 1, '2025-03-04T09:00:00Z')];
const run = (command, stdout, stderr = '', exit_code = 0) => ({ command, stdout, stderr, exit_code, duration_ms: 12 });
const refusal =
  "Validation failed: Command contains blocked pattern 'rm -rf'. This operation is not allowed for safety.";

async function openShell(extra = {}) {
  return openInterface('/remote-shell', {
    answers: {
      get_allowed_shell_commands: allowed,
      get_shell_audit_log: audit,
      execute_shell_command: run('uptime', ' 10:00:00 up 3 days\n'),
    },
    ...extra,
  });
}

const input = (page) => page.getByLabel('Command');
const execute = (page) => page.getByRole('button', { name: 'Execute' });
const runs = async (ui) =>
  (await ui.calls()).filter((call) => call.command === 'execute_shell_command').map((call) => call.args.command);
const auditLoads = async (ui) => (await ui.calls()).filter((call) => call.command === 'get_shell_audit_log').length;

test('a run shows its output and reloads the audit table, newest first', async () => {
  const ui = await openShell();
  try {
    const { page } = ui;
    await page.locator('tr.audit-row').first().waitFor();
    assert.deepEqual(await page.locator('th').allInnerTexts(), ['Time', 'Command', 'Exit', 'Duration']);
    const rows = await page.locator('tr.audit-row').allInnerTexts();
    assert.match(rows[0], /^\d{1,2}\/\d{1,2}\/\d\d, \d{1,2}:\d\d\s[AP]M\s+uptime\s+0\s+31ms$/);
    assert.match(rows[1], /docker ps\s+1\s+31ms$/);
    const exitColours = await page.locator('.exit-code').evaluateAll((cells) => cells.map((c) => c.classList.contains('ok')));
    assert.deepEqual(exitColours, [true, false]);
    await page.getByText('6 commands available').waitFor();

    // Blank input: Enter sends nothing and Execute stays disabled.
    await input(page).fill('   ');
    await input(page).press('Enter');
    assert.ok(await execute(page).isDisabled());

    await ui.hold('execute_shell_command');
    await input(page).fill('  uptime  ');
    await input(page).press('Enter');
    await page.locator('button.execute mat-spinner').waitFor();
    assert.ok(await execute(page).isDisabled());
    await ui.release('execute_shell_command');
    const output = page.locator('.output');
    await output.getByText('10:00:00 up 3 days').waitFor();
    assert.equal(await output.locator('.output-title code').innerText(), 'uptime');
    assert.equal((await output.locator('.exit').innerText()).trim(), 'exit 0');
    assert.match(await output.locator('.output-title').innerText(), /12ms/);
    assert.equal(await output.locator('.stderr').count(), 0);
    assert.deepEqual(await runs(ui), ['uptime']);
    await ui.waitForCalls('get_shell_audit_log', 2);
    assert.ok(await execute(page).isEnabled());
  } finally {
    await ui.close();
  }
});

test('standard error alone, no output at all, and a refused command', async () => {
  const ui = await openShell();
  try {
    const { page } = ui;
    await page.locator('tr.audit-row').first().waitFor();
    const output = page.locator('.output');

    await ui.queue(
      'execute_shell_command',
      { answer: run('docker ps', '', 'Cannot connect to the Docker daemon', 1) },
      { answer: run('date', '', '') },
      { fail: refusal },
    );
    await input(page).fill('docker ps');
    await execute(page).click();
    await output.locator('.stderr', { hasText: 'Cannot connect to the Docker daemon' }).waitFor();
    assert.match(await output.locator('.stderr').innerText(), /^stderr:/);
    assert.equal(await output.locator(':scope > pre.stream').count(), 0);
    assert.equal((await output.locator('.exit').innerText()).trim(), 'exit 1');
    assert.ok(!(await output.locator('.exit').evaluate((badge) => badge.classList.contains('ok'))));

    await input(page).fill('date');
    await execute(page).click();
    await output.getByText('No output').waitFor();

    await ui.waitForCalls('get_shell_audit_log', 3);
    await input(page).fill('rm -rf /tmp/x');
    await execute(page).click();
    await page.locator('mat-card.error-card', { hasText: refusal }).waitFor();
    assert.equal(await output.count(), 0, 'a refusal clears the output');
    assert.equal(await auditLoads(ui), 3, 'a refusal does not reload the audit log');
    assert.equal(await page.locator('.snackbar-error, .snackbar-warning').count(), 0);

    // The next run clears the error.
    await input(page).fill('uptime');
    await execute(page).click();
    await output.waitFor();
    assert.equal(await page.locator('mat-card.error-card').count(), 0);
  } finally {
    await ui.close();
  }
});

test('quick commands run their exact text; picked prefixes and audit rows only fill the input', async () => {
  const ui = await openShell();
  try {
    const { page } = ui;
    await page.locator('tr.audit-row').first().waitFor();
    const quick = await page.locator('.quick .chip-button').allInnerTexts();
    assert.deepEqual(quick, ['docker ps', 'docker stats --no-stream', 'df -h', 'free -m', 'uptime', 'top -bn1']);
    await page.locator('.quick .chip-button', { hasText: 'free -m' }).click();
    await ui.waitForCalls('execute_shell_command', 1);
    await eventually(() => input(page).inputValue(), 'free -m');

    await page.getByText('Allowed Commands').click();
    await page.locator('.allowed-list .chip-button', { hasText: 'docker logs' }).click();
    await eventually(() => input(page).inputValue(), 'docker logs');

    await page.locator('tr.audit-row', { hasText: 'docker ps' }).click();
    await eventually(() => input(page).inputValue(), 'docker ps');
    assert.deepEqual(await runs(ui), ['free -m']);
    await execute(page).click();
    await ui.waitForCalls('execute_shell_command', 2);
    assert.deepEqual(await runs(ui), ['free -m', 'docker ps']);
  } finally {
    await ui.close();
  }
});

test('failed list loads show nothing and the audit spinner ends', async () => {
  const ui = await openShell({ hold: ['get_shell_audit_log'], failures: { get_allowed_shell_commands: 'unreachable' } });
  try {
    const { page } = ui;
    await page.getByText('Loading audit log...').waitFor();
    await ui.fail('get_shell_audit_log', 'Invalid configuration: Failed to parse shell audit log: bad');
    await ui.release('get_shell_audit_log');
    await page.getByText('No commands executed yet').waitFor();
    await page.getByText('Command execution history will appear here.').waitFor();
    await page.getByText('0 commands available').waitFor();
    assert.equal(await page.locator('mat-spinner').count(), 0);
    assert.equal(await page.locator('.snackbar-error, .snackbar-warning').count(), 0);
  } finally {
    await ui.close();
  }
});
