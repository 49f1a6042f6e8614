// The Updates screen in headless Chromium against scripted answers of the self-update and
// service-update commands: the program's card in each of its states, the service cards and their
// buttons, the history, the confirmation before an install, and the busy marks that must end.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { openInterface } from './support.mjs';

const corlen = (update_available, download_size_mb = 42.25) => ({
  update_available,
  current_version: '0.3.11',
  latest_version: update_available ? '0.4.0' : '0.3.11',
  release_date: '2025-03-01',
  release_notes: 'Faster backups.',
  download_size_mb: update_available ? download_size_mb : null,
});
const service = (name, current, latest, update_available, changelog = '', image_update_refusal = null) => ({
  service: name,
  current_version: current,
  latest_version: latest,
  update_available,
  release_date: '2025-02-01',
  changelog,
  size_mb: 12,
  latest_tag: `v${latest}`,
  image_update_refusal,
});
const brask = service('tavo-brask', '1.9.0', '1.10.0', true, 'Fixes the ward list.');
const wexa = service('tavo-wexa', '1.2.1', '1.2.1', false, 'never shown');
const record = (name, previous_image, new_image, success, rolled_back, timestamp) => ({
  service: name,
  previous_image,
  new_image,
  success,
  rolled_back,
  timestamp,
  duration_seconds: 14,
  message: '',
});
const history = [
  record('tavo-brask', 'registry/x/tavo-brask:1.9.0', 'registry/x/tavo-brask:1.10.0', true, false, '2025-03-04T10:00:00Z'),
  record('tavo-wexa', 'tavo-wexa:1.2.0', 'tavo-wexa:1.2.1', false, true, '2025-03-03T09:30:00Z'),
  record('tavo-pacs', 'tavo-pacs:2.0', 'registry/', false, false, '2025-03-02T08:00:00Z'),
];
const answers = () => ({
  check_corlen_update: corlen(true),
  check_service_updates: [brask, wexa],
  get_update_history: history,
  log_error: null,
});

const card = (page, name) => page.locator('mat-card.service', { hasText: name });
const buttonsOf = async (locator) =>
  (await locator.locator('button').allInnerTexts()).map((text) => text.replace(/\s+/g, ' ').trim());
const commandsCalled = async (ui, command) =>
  (await ui.calls()).filter((call) => call.command === command).map((call) => call.args);

test('an update of the program and of one service, with the history newest first', async () => {
  const ui = await openInterface('/updates', { answers: answers() });
  try {
    const { page } = ui;
    await page.locator('.snackbar-success', { hasText: '2 update(s) available' }).waitFor();
    const program = page.locator('mat-card.corlen');
    for (const text of ['Corlen', 'Desktop application', 'v0.3.11', 'v0.4.0', 'Update Available',
      'Released: 2025-03-01', '42.3 MB', 'Faster backups.']) {
      await program.getByText(text, { exact: true }).waitFor();
    }
    assert.deepEqual(await buttonsOf(program), ['download Download', 'system_update_alt Download & Install']);

    assert.deepEqual(await buttonsOf(card(page, 'tavo-brask')), ['system_update_alt Update', 'download JAR']);
    assert.match(await card(page, 'tavo-brask').innerText(), /Changes: Fixes the ward list\./);
    assert.ok(await card(page, 'tavo-brask').evaluate((element) => element.classList.contains('has-update')));
    assert.deepEqual(await buttonsOf(card(page, 'tavo-wexa')), ['undo Rollback']);
    assert.doesNotMatch(await card(page, 'tavo-wexa').innerText(), /Changes|never shown/);
    assert.match(await card(page, 'tavo-wexa').innerText(), /Current/);

    const records = page.locator('mat-card.record');
    assert.equal(await records.count(), 3);
    const texts = await records.allInnerTexts();
    assert.match(texts[0], /tavo-brask\s+tavo-brask:1\.9\.0\s+arrow_forward\s+tavo-brask:1\.10\.0\s+Success/);
    assert.match(texts[1], /tavo-wexa:1\.2\.0\s+arrow_forward\s+tavo-wexa:1\.2\.1\s+Rolled Back/);
    // The text after the last slash, or the whole text when nothing follows it.
    assert.match(texts[2], /tavo-pacs:2\.0\s+arrow_forward\s+registry\/\s+Failed/);
    assert.match(texts[0], /\d{1,2}\/\d{1,2}\/\d\d, \d{1,2}:\d\d\s[AP]M\s+14s/);
    const borders = await records.evaluateAll((cards) => cards.map((c) => (c.classList.contains('good') ? 'good' : 'bad')));
    assert.deepEqual(borders, ['good', 'bad', 'bad']);
    assert.deepEqual(await commandsCalled(ui, 'get_update_history'), [{}]);
  } finally {
    await ui.close();
  }
});

test('a service the image update cannot take offers neither update nor rollback, and says why', async () => {
  const refused = (name, update) =>
    service(name, '1.0', update ? '2.0' : '1.0', update, 'New sign-in', `The image update does not handle ${name}`);
  const ui = await openInterface('/updates', {
    answers: { ...answers(), check_service_updates: [refused('tavo-auth', true), refused('tavo-sendal', false), wexa] },
  });
  try {
    const { page } = ui;
    await page.locator('.snackbar-success', { hasText: '2 update(s) available' }).waitFor();
    assert.deepEqual(await buttonsOf(card(page, 'tavo-auth')), ['download JAR']);
    assert.deepEqual(await buttonsOf(card(page, 'tavo-sendal')), []);
    assert.deepEqual(await buttonsOf(card(page, 'tavo-wexa')), ['undo Rollback']);
    for (const name of ['tavo-auth', 'tavo-sendal']) {
      const hint = await card(page, name).locator('.hint').textContent();
      assert.equal(hint.replace(/\s+/g, ' ').trim(), `info The image update does not handle ${name}`);
    }
    assert.equal(await card(page, 'tavo-wexa').locator('.hint').count(), 0);
    assert.match(await card(page, 'tavo-auth').innerText(), /Changes: New sign-in/);
  } finally {
    await ui.close();
  }
});

test('nothing newer, no installer size, and empty lists', async () => {
  const ui = await openInterface('/updates', {
    answers: { ...answers(), check_corlen_update: corlen(false), check_service_updates: [], get_update_history: [] },
  });
  try {
    const { page } = ui;
    await page.getByText('Up to Date', { exact: true }).waitFor();
    await page.getByText('No services found', { exact: true }).waitFor();
    await page.getByText('No running Tavo services detected. Make sure Docker is running.').waitFor();
    await page.getByText('No update history', { exact: true }).waitFor();
    await page.getByText('Docker update records will appear here after updates are performed.').waitFor();
    assert.equal(await page.locator('mat-card.corlen button').count(), 0);
    assert.equal(await page.locator('.snackbar-success').count(), 0);

    // An installer this system lacks hides the size, not the buttons.
    await ui.answer('check_corlen_update', corlen(true, null));
    await page.getByRole('button', { name: 'Check for Updates' }).click();
    await page.getByText('Update Available', { exact: true }).waitFor();
    assert.deepEqual(await buttonsOf(page.locator('mat-card.corlen')), ['download Download', 'system_update_alt Download & Install']);
    assert.doesNotMatch(await page.locator('mat-card.corlen').innerText(), /MB/);
  } finally {
    await ui.close();
  }
});

test('a failed program check shows its text, keeps the earlier answer counted and the services listed', async () => {
  const ui = await openInterface('/updates', { answers: answers() });
  try {
    const { page } = ui;
    await page.locator('.snackbar-success', { hasText: '2 update(s) available' }).waitFor();
    await ui.fail('check_corlen_update', 'GCS connection failed: No GCS credentials configured. Set credentials in Settings.');
    await ui.hold('check_service_updates');
    await page.getByRole('button', { name: 'Check for Updates' }).click();
    await page.getByText('Checking services...').waitFor();
    assert.ok(await page.getByRole('button', { name: 'Check for Updates' }).isDisabled());
    await ui.release('check_service_updates');
    await page.getByText('No GCS credentials configured. Set credentials in Settings.', { exact: false }).waitFor();
    await page.getByText('Checking services...').waitFor({ state: 'detached' });
    assert.ok(await page.getByRole('button', { name: 'Check for Updates' }).isEnabled());
    await card(page, 'tavo-brask').waitFor();
    // The earlier program update still counts beside the service's.
    await page.locator('.snackbar-success:not([mat-exit])', { hasText: '2 update(s) available' }).waitFor();
    assert.equal((await commandsCalled(ui, 'check_corlen_update')).length, 2);

    await ui.fail('check_service_updates', 'Docker not running');
    await page.getByRole('button', { name: 'Check for Updates' }).click();
    await page.locator('mat-card.error-card', { hasText: 'Docker not running' }).waitFor();
    assert.equal(await page.locator('.snackbar-error').count(), 0, 'silent checks show no snack-bar');
  } finally {
    await ui.close();
  }
});

test('download and install: the confirmation, the busy buttons and the notices', async () => {
  const ui = await openInterface('/updates', {
    answers: {
      ...answers(),
      download_corlen_update: { success: true, file_path: '/x/tavo-corlen_0.4.0_amd64.deb', size_mb: 42.25 },
      download_and_install_corlen_update: '',
    },
  });
  try {
    const { page } = ui;
    const program = page.locator('mat-card.corlen');
    const download = program.getByRole('button', { name: 'Download', exact: true });
    const install = program.getByRole('button', { name: 'Download & Install' });
    await download.waitFor();

    await ui.hold('download_corlen_update');
    await download.click();
    await program.locator('mat-spinner').waitFor();
    assert.ok(await download.isDisabled());
    assert.ok(await install.isDisabled());
    await ui.release('download_corlen_update');
    await page.locator('.snackbar-success', { hasText: 'Update downloaded (42.3 MB)' }).waitFor();
    assert.ok(await install.isEnabled());

    let question = '';
    page.once('dialog', (dialog) => {
      question = dialog.message();
      void dialog.dismiss();
    });
    await install.click();
    assert.equal(question, 'This will download and install the update. The application will restart. Continue?');
    assert.deepEqual(await commandsCalled(ui, 'download_and_install_corlen_update'), []);

    page.once('dialog', (dialog) => void dialog.accept());
    await install.click();
    await page.locator('.snackbar-success', { hasText: 'Update installed. Restarting...' }).waitFor();

    await ui.answer('download_and_install_corlen_update', 'Update installed and service restarted');
    page.once('dialog', (dialog) => void dialog.accept());
    await install.click();
    await page.locator('.snackbar-success', { hasText: 'Update installed and service restarted' }).waitFor();

    // A failed install shows the bridge's snack-bar and frees the buttons.
    await ui.fail('download_and_install_corlen_update', 'Internal error: dpkg install failed: broken package');
    page.once('dialog', (dialog) => void dialog.accept());
    await install.click();
    await page.locator('.snackbar-error', { hasText: 'dpkg install failed: broken package' }).waitFor();
    assert.ok(await install.isEnabled());
    assert.ok(await download.isEnabled());
  } finally {
    await ui.close();
  }
});

test('update, rollback and JAR of a service', async () => {
  const rolledBack = {
    service: 'tavo-brask',
    previous_image: 'tavo-brask:1.9.0',
    new_image: 'tavo-brask:v1.10.0',
    success: false,
    rolled_back: true,
    message: 'tavo-brask did not come up; rolled back to tavo-brask:1.9.0',
    duration_seconds: 120,
  };
  const ui = await openInterface('/updates', {
    answers: {
      ...answers(),
      update_docker_service: rolledBack,
      rollback_docker_service: { ...rolledBack, success: true, rolled_back: false, message: 'Rolled back tavo-wexa' },
      download_service_jar: { success: true, file_path: '/x/tavo-brask-1.10.0.jar', size_mb: 12.04 },
    },
  });
  try {
    const { page } = ui;
    const brask = card(page, 'tavo-brask');
    const update = brask.getByRole('button', { name: 'Update' });
    await update.waitFor();

    await ui.hold('update_docker_service');
    await update.click();
    await brask.locator('mat-spinner').waitFor();
    assert.ok(await update.isDisabled());
    assert.ok(await brask.getByRole('button', { name: 'JAR' }).isEnabled());
    await ui.release('update_docker_service');
    // Rolled back by the update itself: a warning, then the services and the history again.
    await page.locator('.snackbar-warning', { hasText: 'did not come up; rolled back' }).waitFor();
    await ui.waitForCalls('get_update_history', 2);
    assert.ok(await update.isEnabled());
    assert.deepEqual(await commandsCalled(ui, 'update_docker_service'), [{ serviceName: 'tavo-brask', newTag: 'v1.10.0' }]);
    const order = (await ui.calls()).map((call) => call.command).filter((c) => c.startsWith('check_service') || c === 'get_update_history');
    assert.deepEqual(order.slice(-2), ['check_service_updates', 'get_update_history']);

    await card(page, 'tavo-wexa').getByRole('button', { name: 'Rollback' }).click();
    await page.locator('.snackbar-success', { hasText: 'Rolled back tavo-wexa' }).waitFor();
    assert.deepEqual(await commandsCalled(ui, 'rollback_docker_service'), [{ serviceName: 'tavo-wexa' }]);
    await ui.waitForCalls('get_update_history', 3);

    await brask.getByRole('button', { name: 'JAR' }).click();
    await page.locator('.snackbar-success', { hasText: 'tavo-brask JAR downloaded (12.0 MB)' }).waitFor();
    assert.deepEqual(await commandsCalled(ui, 'download_service_jar'), [{ serviceName: 'tavo-brask', version: '1.10.0' }]);

    // A failed call: the bridge's snack-bar, nothing checked or reloaded, the button free again.
    const checks = (await commandsCalled(ui, 'check_service_updates')).length;
    await ui.fail('update_docker_service', 'Validation failed: Service tavo-brask not found in compose file');
    await update.click();
    await page.locator('.snackbar-warning', { hasText: 'not found in compose file' }).waitFor();
    assert.ok(await update.isEnabled());
    assert.equal((await commandsCalled(ui, 'check_service_updates')).length, checks);
    assert.equal((await commandsCalled(ui, 'get_update_history')).length, 3);
  } finally {
    await ui.close();
  }
});

test('the spinners of the checks and the history end also when the calls fail', async () => {
  const ui = await openInterface('/updates', {
    answers: answers(),
    hold: ['check_corlen_update', 'get_update_history'],
  });
  try {
    const { page } = ui;
    await page.getByText('Checking for updates...').waitFor();
    await page.getByText('Loading history...').waitFor();
    await ui.fail('check_corlen_update', 'GCS connection failed: GCS download failed: 404');
    await ui.fail('get_update_history', 'Io error: permission denied');
    await ui.release('check_corlen_update');
    await ui.release('get_update_history');
    await page.getByText('GCS download failed: 404', { exact: false }).waitFor();
    await page.getByText('No update history', { exact: true }).waitFor();
    assert.equal(await page.locator('mat-spinner').count(), 0);
  } finally {
    await ui.close();
  }
});
