// The Setup screen in headless Chromium with the window's commands answered by a script: both
// pages, prerequisites with live progress, adoption with its mismatch panels, the ten steps with
// their states, resuming a failed run, and the HTTPS section.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';

import { configRecord, eventually, notice, openInterface, waitDisabled } from './support.mjs';

const STEPS = [
  'setup_check_prerequisites',
  'setup_create_databases',
  'setup_configure_rabbitmq',
  'setup_generate_config',
  'setup_pull_images',
  'setup_start_services',
  'setup_health_check',
  'setup_configure_backups',
  'setup_install_daemon',
  'setup_tls',
];

const record = configRecord;

const prereq = (name, installed, installable = false) => ({
  name,
  installed,
  version: installed ? `${name} 1.0` : null,
  required_version: { Docker: '20.0.0', 'Docker Compose': '2.0.0', MySQL: '8.0.0', RabbitMQ: '3.10.0' }[name],
  installable,
  problem: null,
});

const allInstalled = ['Docker', 'Docker Compose', 'MySQL', 'RabbitMQ'].map((name) => prereq(name, true));

const environment = (changes = {}) => ({
  env_dir: '/home/tavo/docker/env',
  hospital_info: { code: 'HSP01', name: 'St. Mary', server_ip: '10.0.0.9', address: '', logo_url: '', registration_number: '' },
  database: { username: 'tavo', password: 'env-secret', host: 'localhost', port: 3306, pool_size: 5 },
  rabbitmq: null,
  network_mode: 'host',
  platform: 'linux',
  env_files_found: ['general.env', 'database.env'],
  ...changes,
});

const notFound = { found: false, containers: [], compose_path: null, databases: [] };
const existing = {
  found: true,
  containers: ['backend', 'tavosql', 'rabbitmq'].map((name) => ({ name, image: `${name}:latest`, status: 'running' })),
  compose_path: '/home/tavo/docker/docker-compose.yml',
  databases: [],
};

function answers(changes = {}) {
  return {
    get_config: record(),
    save_config: null,
    check_credentials_file: { exists: false, path: '/usr/local/etc/tavo-corlen/gcs-credentials.json' },
    detect_existing_setup: notFound,
    detect_environment: environment({ hospital_info: null, database: null }),
    check_prerequisites: allInstalled,
    get_tls_status: {
      configured: true,
      server_ip: '10.0.0.5',
      cert_path: '/etc/nginx/certs/server.pem',
      key_path: '/etc/nginx/certs/server-key.pem',
      ca_download_url: 'http://10.0.0.5:81/tavo-root-ca.crt',
      client_setup_script_url: 'http://10.0.0.5:81/tavo-secure-setup.bat',
      checked_at: '2026-03-04T15:45:00Z',
    },
    generate_client_setup_script: '@echo off\r\nrem setup\r\n',
    get_unread_count: 0,
    log_error: null,
    ...Object.fromEntries(STEPS.map((step) => [step, null])),
    ...changes,
  };
}

const openSetup = (changes = {}, script = {}) => openInterface('/setup', { answers: answers(changes), ...script });

const button = (page, name) => page.getByRole('button', { name, exact: true });
const field = (page, label) => page.getByLabel(label, { exact: true });
const stepCalls = async (ui) => (await ui.calls()).map((call) => call.command).filter((name) => STEPS.includes(name));
const stepStates = (page) => page.locator('li.step').evaluateAll((rows) => rows.map((row) => row.className.replace('step', '').trim()));

test('a stored password opens the second page; the steps run in order with their progress and end with HTTPS', async () => {
  // RabbitMQ found as a container whose image names no version.
  const prerequisites = [...allInstalled.slice(0, 3), { ...prereq('RabbitMQ', true), version: null }];
  const ui = await openSetup({ check_prerequisites: prerequisites }, { hold: ['setup_pull_images'] });
  try {
    const { page } = ui;
    await page.getByText('Configuration saved').waitFor();
    assert.equal(await page.locator('.subtitle').innerText(), 'HSP01');
    assert.equal(await page.getByText('MySQL root@127.0.0.1:3306').count(), 1);
    assert.equal(await field(page, 'MySQL Password').count(), 0);
    await page.getByText('Version Docker Compose 1.0').waitFor();
    assert.equal(await page.locator('.prereqs li', { hasText: 'RabbitMQ' }).locator('.prereq-state').innerText(), '');
    assert.doesNotMatch(await page.locator('.prereqs').innerText(), /null/);
    assert.equal(await page.locator('.install-box').count(), 0);
    assert.deepEqual(await stepStates(page), Array(10).fill('pending'));
    assert.equal(await page.locator('.step .number').count(), 10);

    await button(page, 'Start Setup').click();
    await ui.waitForCalls('setup_pull_images', 1);
    await page.getByText('40% Complete').waitFor();
    assert.deepEqual(await stepStates(page), [...Array(4).fill('completed'), 'in_progress', ...Array(5).fill('pending')]);
    assert.equal(await page.locator('li.step.in_progress mat-spinner').count(), 1);
    assert.equal(await button(page, 'Start Setup').count(), 0);

    // Cancelling while the steps run asks first; declined, the screen stays.
    await button(page, 'Cancel').click();
    await page.waitForFunction(() => window.__ops.some((op) => op.name === 'dialog.confirm'));
    assert.equal((await ui.ops()).find((op) => op.name === 'dialog.confirm').args.message, 'Setup is in progress. Are you sure you want to cancel?');
    assert.match(page.url(), /\/setup$/);

    await ui.release('setup_pull_images');
    await notice(page, 'success', 'Setup completed successfully!').waitFor();
    assert.deepEqual(await stepCalls(ui), STEPS);
    assert.deepEqual(await stepStates(page), Array(10).fill('completed'));
    assert.equal(await page.getByText('% Complete').count(), 0);
    await page.getByText('HTTPS Configured').waitFor();
    await page.getByText('HTTPS is ready. Client machines need a one-time certificate install.').waitFor();
    await page.getByText('CA Download: http://10.0.0.5:81/tavo-root-ca.crt').waitFor();
    await page.getByText('HTTPS URL: https://10.0.0.5').waitFor();

    const [download] = await Promise.all([page.waitForEvent('download'), button(page, 'Download Client Setup Script (.bat)').click()]);
    assert.equal(download.suggestedFilename(), 'tavo-secure-setup.bat');
    assert.equal(readFileSync(await download.path(), 'utf8'), '@echo off\r\nrem setup\r\n');
    await notice(page, 'success', 'Setup script downloaded').waitFor();

    await button(page, 'Finish').click();
    await page.waitForURL('**/dashboard');
  } finally {
    await ui.close();
  }
});

test('the first page: Save & Continue waits for a password, shows save failures in its box, then opens the second page', async () => {
  const ui = await openSetup(
    { get_config: record({ mysql_password: '', docker_compose_path: '' }) },
    { ops: { 'dialog.open': '/srv/tavo/docker-compose.yml' }, hold: ['save_config'], failures: { save_config: 'Failed to write config: disk full' } },
  );
  try {
    const { page } = ui;
    await page.getByText('Step 1: Configure Infrastructure').waitFor();
    const save = button(page, 'Save & Continue');
    await save.waitFor();
    await waitDisabled(save);
    // No Compose path and none detected: the env files are not read.
    assert.equal((await ui.calls()).some((call) => call.command === 'detect_environment'), false);

    await button(page, 'Browse').first().click();
    const dialogs = async () => (await ui.ops()).filter((op) => op.name === 'dialog.open');
    await page.waitForFunction(() => window.__ops.filter((op) => op.name === 'dialog.open').length === 1);
    await eventually(() => field(page, 'Docker Compose Path').inputValue(), '/srv/tavo/docker-compose.yml');
    await button(page, 'Browse').nth(1).click();
    await page.waitForFunction(() => window.__ops.filter((op) => op.name === 'dialog.open').length === 2);
    assert.deepEqual((await dialogs()).map((op) => op.args), [
      { title: 'Select docker-compose.yml', filters: [{ name: 'Docker Compose', extensions: ['yml', 'yaml'] }] },
      { title: 'Select Tavo Data Directory', directory: true },
    ]);
    await eventually(() => field(page, 'Tavo Data Directory').inputValue(), '/srv/tavo/docker-compose.yml');
    await field(page, 'Tavo Data Directory').fill('/srv/tavo-data');

    await field(page, 'MySQL Password').fill('typed-secret');
    await save.click();
    await ui.waitForCalls('save_config', 1);
    await waitDisabled(save);
    assert.equal(await page.locator('.actions mat-spinner').count(), 1);
    await ui.release('save_config');
    await page.locator('.error-box', { hasText: 'Failed to write config: disk full' }).waitFor();
    assert.equal(await page.locator('.actions mat-spinner').count(), 0);
    await waitDisabled(save, false);

    await ui.answer('save_config', null);
    // What the save stores, which the page reads back.
    await ui.answer(
      'get_config',
      record({ mysql_password: 'typed-secret', docker_compose_path: '/srv/tavo/docker-compose.yml', tavo_data_path: '/srv/tavo-data' }),
    );
    await save.click();
    await page.getByText('Configuration saved').first().waitFor();
    await notice(page, 'success', 'Configuration saved').waitFor();
    const saved = (await ui.calls()).filter((call) => call.command === 'save_config').at(-1).args.config;
    assert.equal(saved.mysql_password, 'typed-secret');
    assert.equal(saved.docker_compose_path, '/srv/tavo/docker-compose.yml');
    assert.equal(saved.tavo_data_path, '/srv/tavo-data');
    await ui.waitForCalls('check_prerequisites', 1);

    await button(page, 'Edit').click();
    assert.equal(await field(page, 'MySQL Password').inputValue(), 'typed-secret');
    assert.equal(await field(page, 'Tavo Data Directory').inputValue(), '/srv/tavo-data');
  } finally {
    await ui.close();
  }
});

test('on a new machine the save says how the folder was prepared; a Docker this account cannot reach says how to mend it', async () => {
  const prepared =
    'Prepared the configuration folder /usr/local/etc/tavo-corlen with administrator rights: shared with the group tavo-corlen and with this account (op).';
  const problem =
    'Docker is installed, but this account (op) cannot reach its engine: an administrator adds this account to the group docker (sudo usermod -aG docker op), then this account logs in again.';
  const ui = await openSetup({
    get_config: record({ mysql_password: '' }),
    save_config: prepared,
    check_prerequisites: [{ ...prereq('Docker', false), problem }, ...allInstalled.slice(1)],
  });
  try {
    const { page } = ui;
    await field(page, 'MySQL Password').fill('typed-secret');
    await button(page, 'Save & Continue').click();
    await notice(page, 'success', prepared).waitFor();
    await page.locator('.prereqs li', { hasText: problem }).waitFor();
    assert.equal(await page.getByText('Not installed (requires 20.0.0)').count(), 0);
    assert.equal(await page.locator('.prereqs mat-icon', { hasText: 'cancel' }).count(), 1);
    await waitDisabled(button(page, 'Start Setup'));
    // Docker is no package the page installs.
    assert.equal(await page.locator('.install-box').count(), 0);
  } finally {
    await ui.close();
  }
});

test('an empty password is refused before saving; a key file picked is imported', async () => {
  const ui = await openSetup({ get_config: record({ mysql_password: '' }), import_credentials_file: null }, { ops: { 'dialog.open': '/home/op/key.json' } });
  try {
    const { page } = ui;
    await field(page, 'MySQL Password').fill('x');
    await field(page, 'MySQL Password').fill('');
    await waitDisabled(button(page, 'Save & Continue'));
    await page.getByText('Not set').waitFor();
    await button(page, 'Browse').nth(2).click();
    await notice(page, 'success', 'Credentials file imported').waitFor();
    await page.getByText('Configured').waitFor();
    const imported = (await ui.calls()).find((call) => call.command === 'import_credentials_file');
    assert.deepEqual(imported.args, { sourcePath: '/home/op/key.json' });
    assert.equal((await ui.ops()).find((op) => op.name === 'dialog.open').args.title, 'Select GCS Service Account JSON');
    await button(page, 'Replace').waitFor();
  } finally {
    await ui.close();
  }
});

test('a password only the env file holds opens the second page unsaved; a failed detection still opens it for a stored one', async () => {
  let ui = await openSetup({
    get_config: record({ mysql_password: '', docker_compose_path: '', hospital_code: '', server_ip: '' }),
    detect_existing_setup: { ...notFound, compose_path: '/opt/tavo/docker-compose.yml' },
    detect_environment: environment(),
  });
  try {
    const { page } = ui;
    await page.getByText('MySQL tavo@127.0.0.1:3306').waitFor();
    const detect = (await ui.calls()).find((call) => call.command === 'detect_environment');
    assert.deepEqual(detect.args, { composePath: '/opt/tavo/docker-compose.yml' });
    assert.equal(await page.locator('.subtitle').innerText(), 'HSP01');
    assert.equal((await ui.calls()).some((call) => call.command === 'save_config'), false);
    await button(page, 'Edit').click();
    assert.equal(await field(page, 'Server IP (local network)').inputValue(), '10.0.0.9');
    assert.equal(await field(page, 'MySQL Password').inputValue(), 'env-secret');
  } finally {
    await ui.close();
  }

  ui = await openSetup({}, { failures: { detect_environment: 'docker-compose.yml not found' } });
  try {
    await ui.page.getByText('Configuration saved').waitFor();
    assert.equal(await ui.page.locator('mat-snack-bar-container').count(), 0);
  } finally {
    await ui.close();
  }
});

test('missing Docker: no Install for it and Start Setup stays disabled; an installation shows its progress and names what failed', async () => {
  const missing = [prereq('Docker', false), prereq('Docker Compose', false), prereq('MySQL', false, true), prereq('RabbitMQ', false, true)];
  const ui = await openSetup({ check_prerequisites: missing }, { hold: ['install_prerequisites'] });
  try {
    const { page } = ui;
    await page.getByText('Not installed (requires 20.0.0)').waitFor();
    assert.equal(await page.locator('.prereqs mat-icon', { hasText: 'cancel' }).count(), 4);
    await waitDisabled(button(page, 'Start Setup'));
    const install = button(page, 'Install MySQL & RabbitMQ');
    await install.waitFor();
    await page.getByText('Downloads and installs automatically with apt-get, which needs root rights.').waitFor();
    assert.equal(await page.getByText('UAC', { exact: false }).count(), 0);

    await install.click();
    await ui.waitForCalls('install_prerequisites', 1);
    assert.deepEqual((await ui.calls()).find((call) => call.command === 'install_prerequisites').args, { software: ['MySQL', 'RabbitMQ'] });
    await page.locator('.install-box').waitFor({ state: 'detached' });
    assert.equal(await page.locator('.progress-card').count(), 0);
    assert.equal(await ui.listeners('install-progress'), 1);

    const event = (software, stage, percent, message) => ui.emit('install-progress', { software, stage, percent, message, bytes_downloaded: 0, bytes_total: 0 });
    await event('MySQL', 'installing', 0, 'Installing MySQL...');
    await page.locator('.progress-card', { hasText: 'MySQL: Installing MySQL...' }).waitFor();
    assert.equal(await page.locator('.progress-card .bar.indeterminate').count(), 1);
    assert.equal(await page.locator('.progress-card mat-icon').innerText(), 'downloading');
    await event('MySQL', 'completed', 100, 'MySQL installed');
    await page.locator('.progress-card', { hasText: 'MySQL: MySQL installed' }).waitFor();
    assert.equal(await page.locator('.progress-card .bar.indeterminate').count(), 0);
    assert.equal(await page.locator('.progress-card .bar').getAttribute('aria-valuenow'), '100');
    assert.equal(await page.locator('.progress-card mat-icon').innerText(), 'check_circle');
    await event('Erlang', 'failed', 0, 'Erlang could not be installed');
    await page.locator('.progress-card', { hasText: 'Erlang: Erlang could not be installed' }).waitFor();
    assert.equal(await page.locator('.progress-card mat-icon').innerText(), 'error');

    await ui.answer('install_prerequisites', [
      // A version check that named no version: "ok", never "()".
      { software: 'MySQL', success: true, version: '', error: null },
      { software: 'Erlang', success: false, version: null, error: 'apt-get failed' },
      { software: 'RabbitMQ', success: false, version: null, error: 'Skipped — Erlang installation failed' },
    ]);
    await ui.release('install_prerequisites');
    await notice(page, 'error', 'Failed to install: Erlang, RabbitMQ').waitFor();
    await page.getByText('MySQL: Installed (ok)').waitFor();
    await page.getByText('RabbitMQ: Skipped — Erlang installation failed').waitFor();
    assert.equal(await page.locator('.progress-card').count(), 0);
    assert.equal(await ui.listeners('install-progress'), 0);
    await ui.waitForCalls('check_prerequisites', 2);

    // A failed call without a text of its own says "Installation failed".
    await ui.fail('install_prerequisites', '');
    await install.click();
    await notice(page, 'error', 'Installation failed').waitFor();
    await install.waitFor();
    assert.equal(await ui.listeners('install-progress'), 0);
  } finally {
    await ui.close();
  }
});

test('adopting with a differing hospital code shows only its panel and runs no step', async () => {
  const ui = await openSetup(
    {
      detect_existing_setup: existing,
      apply_detected_environment: {
        applied: [],
        mismatches: [
          { field: 'hospital_code', config_value: 'A1', detected_value: 'B2' },
          { field: 'server_ip', config_value: '10.0.0.5', detected_value: '10.0.0.9' },
        ],
      },
    },
    { hold: ['apply_detected_environment'] },
  );
  try {
    const { page } = ui;
    await page.getByText('Existing Tavo Setup Detected').waitFor();
    await page.getByText('Found 3 containers').waitFor();
    const adopt = page.locator('button', { hasText: 'Adopt Existing' });
    await adopt.click();
    await ui.waitForCalls('apply_detected_environment', 1);
    await waitDisabled(adopt);
    assert.equal(await adopt.locator('mat-spinner').count(), 1);
    await ui.release('apply_detected_environment');
    const panel = page.locator('.mismatch-error');
    await panel.waitFor();
    assert.match(await panel.innerText(), /Hospital Code Mismatch/);
    assert.match(await panel.innerText(), /"A1"[^]*"B2"[^]*must match/);
    assert.equal(await page.locator('.mismatches').count(), 0);
    await waitDisabled(adopt, false);
    assert.deepEqual(await stepCalls(ui), []);
    assert.deepEqual((await ui.calls()).find((call) => call.command === 'apply_detected_environment').args, {
      composePath: '/home/tavo/docker/docker-compose.yml',
    });
  } finally {
    await ui.close();
  }
});

for (const [passwordChoice, storedPassword] of [
  ['Keep: (existing)', 'db-secret'],
  ['Use detected: (from env file)', 'env-secret'],
]) {
  test(`a differing server IP taken from the env file, the password by "${passwordChoice}": only steps 8 to 10 run`, async () => {
    const ui = await openSetup(
      {
        detect_existing_setup: existing,
        detect_environment: environment(),
        apply_detected_environment: {
          applied: [],
          mismatches: [
            { field: 'server_ip', config_value: '10.0.0.5', detected_value: '10.0.0.9' },
            { field: 'mysql_password', config_value: '(existing)', detected_value: '(from env file)' },
          ],
        },
      },
      { hold: ['setup_configure_backups'] },
    );
    try {
      const { page } = ui;
      await page.locator('button', { hasText: 'Adopt Existing' }).click();
      const panel = page.locator('.mismatches');
      await panel.getByText('Config values differ from detected environment').waitFor();
      assert.deepEqual(await panel.locator('.chosen').allInnerTexts(), ['Use detected: 10.0.0.9', 'Use detected: (from env file)']);
      await panel.getByRole('button', { name: passwordChoice }).click();
      const detections = (await ui.calls()).filter((call) => call.command === 'detect_environment').length;
      await button(page, 'Apply & Continue').click();

      await ui.waitForCalls('setup_configure_backups', 1);
      await notice(page, 'success', 'Adopting existing setup — skipping pull/update steps').waitFor();
      assert.equal(await page.locator('.mismatches').count(), 0);
      assert.deepEqual(await stepStates(page), [...Array(7).fill('completed'), 'in_progress', 'pending', 'pending']);
      await page.getByText('70% Complete').waitFor();
      const saved = (await ui.calls()).filter((call) => call.command === 'save_config').at(-1).args.config;
      assert.equal(saved.server_ip, '10.0.0.9');
      assert.equal(saved.mysql_password, storedPassword);
      const detectedAgain = (await ui.calls()).filter((call) => call.command === 'detect_environment').length - detections;
      assert.equal(detectedAgain, storedPassword === 'env-secret' ? 1 : 0);

      await ui.release('setup_configure_backups');
      await notice(page, 'success', 'Setup completed successfully!').waitFor();
      assert.deepEqual(await stepCalls(ui), STEPS.slice(7));
    } finally {
      await ui.close();
    }
  });
}

// A second click before the page has redrawn would run steps 8 to 10 twice, side by side.
test('"Apply & Continue" works once: it waits while saving and a quick second click runs nothing', async () => {
  const ui = await openSetup(
    {
      detect_existing_setup: existing,
      apply_detected_environment: {
        applied: [],
        mismatches: [{ field: 'server_ip', config_value: '10.0.0.5', detected_value: '10.0.0.9' }],
      },
    },
    { hold: ['save_config'] },
  );
  try {
    const { page } = ui;
    await page.locator('button', { hasText: 'Adopt Existing' }).click();
    const apply = button(page, 'Apply & Continue');
    await apply.waitFor();
    await apply.evaluate((element) => {
      element.click();
      element.click();
    });
    await ui.waitForCalls('save_config', 1);
    await waitDisabled(apply);
    await waitDisabled(page.locator('button', { hasText: 'Adopt Existing' }));
    await ui.release('save_config');
    await notice(page, 'success', 'Setup completed successfully!').waitFor();
    assert.deepEqual(await stepCalls(ui), STEPS.slice(7));
    assert.equal((await ui.calls()).filter((call) => call.command === 'save_config').length, 1);
  } finally {
    await ui.close();
  }
});

test('the port refuses what is not a port at its field; Save & Continue waits for one', async () => {
  const ui = await openSetup({ get_config: record({ mysql_password: '' }) });
  try {
    const { page } = ui;
    const save = button(page, 'Save & Continue');
    await field(page, 'MySQL Password').fill('typed-secret');
    await waitDisabled(save, false);
    for (const text of ['', '0', '65536', '33.5']) {
      await field(page, 'Port').fill(text);
      await page.locator('.field-error', { hasText: 'Enter a whole number from 1 to 65535' }).waitFor();
      await waitDisabled(save);
    }
    await field(page, 'Port').fill('3307');
    await page.locator('.field-error').waitFor({ state: 'detached' });
    await save.click();
    await notice(page, 'success', 'Configuration saved').waitFor();
    const saves = (await ui.calls()).filter((call) => call.command === 'save_config');
    assert.equal(saves.length, 1);
    assert.equal(saves[0].args.config.mysql_port, 3307);
  } finally {
    await ui.close();
  }
});

test('a failure at step 5 leaves 1 to 4 completed and 6 to 10 pending; Start Setup resumes there', async () => {
  const ui = await openSetup();
  try {
    const { page } = ui;
    await ui.queue('setup_pull_images', { fail: 'Failed to pull registry/tavo-wexa:latest: denied' }, { answer: null });
    await button(page, 'Start Setup').click();
    const failed = page.locator('li.step.error');
    await failed.waitFor();
    assert.equal(await failed.locator('.step-message').innerText(), 'Failed to pull registry/tavo-wexa:latest: denied');
    await notice(page, 'error', 'Failed to pull registry/tavo-wexa:latest: denied').waitFor();
    assert.deepEqual(await stepStates(page), [...Array(4).fill('completed'), 'error', ...Array(5).fill('pending')]);
    assert.equal(await page.getByText('% Complete').count(), 0);
    assert.deepEqual(await stepCalls(ui), STEPS.slice(0, 5));

    await button(page, 'Start Setup').click();
    await notice(page, 'success', 'Setup completed successfully!').waitFor();
    assert.deepEqual(await stepCalls(ui), [...STEPS.slice(0, 5), ...STEPS.slice(4)]);
    assert.equal(await page.locator('li.step .step-message').count(), 0);
  } finally {
    await ui.close();
  }
});

test("step 8's warning stands beside the completed step, and the steps go on", async () => {
  const warning =
    "MySQL not reachable — backups will fail until database settings are corrected (ERROR 2002 (HY000): Can't connect to server on '10.0.0.7' (115))";
  const ui = await openSetup({ setup_configure_backups: warning });
  try {
    const { page } = ui;
    await button(page, 'Start Setup').click();
    await notice(page, 'success', 'Setup completed successfully!').waitFor();
    assert.deepEqual(await stepCalls(ui), STEPS);
    const backups = page.locator('li.step', { hasText: 'Configure backups' });
    assert.equal(await backups.locator('.step-message').textContent(), `warning${warning}`);
    assert.equal(await backups.locator('.step-message mat-icon').innerText(), 'warning');
    assert.match(await backups.getAttribute('class'), /\bcompleted\b.*\bwarned\b/);
    assert.equal(await backups.locator('.indicator mat-icon').innerText(), 'check');
    // Only that step says anything.
    assert.equal(await page.locator('li.step .step-message').count(), 1);
  } finally {
    await ui.close();
  }
});

test('steps 2, 3, 7 and 10 say beside their check mark what they put off or left missing', async () => {
  const warnings = {
    setup_create_databases:
      'MySQL is not running yet: creating the databases is put off until the services start in step 6.',
    setup_configure_rabbitmq:
      'RabbitMQ is not running yet: its virtual host and user are put off until the services start in step 6.',
    setup_health_check:
      '1/11 services running. Stopped: tavosql, rabbitmq, backend, wexa, pacs, pelto, comm, realtime, dravi, bridge. Their logs are on the Services page.',
    setup_tls:
      'Nothing answers on port 81 of this server, so client machines cannot download the root certificate from http://10.0.0.5:81/tavo-root-ca.crt yet: a service of the hospital\'s Compose file that serves /home/tavo/docker/tavo-data/uploaded-document on port 81 provides it; until then copy tavo-root-ca.crt and tavo-secure-setup.bat from /home/tavo/docker/tavo-data/uploaded-document to the client machines.',
  };
  const ui = await openSetup(warnings);
  try {
    const { page } = ui;
    await button(page, 'Start Setup').click();
    await notice(page, 'success', 'Setup completed successfully!').waitFor();
    for (const [index, command] of STEPS.entries()) {
      const step = page.locator('li.step').nth(index);
      assert.match(await step.getAttribute('class'), /\bcompleted\b/, command);
      if (command in warnings) {
        assert.equal(await step.locator('.step-message').textContent(), `warning${warnings[command]}`, command);
        assert.match(await step.getAttribute('class'), /\bwarned\b/, command);
      } else {
        assert.equal(await step.locator('.step-message').count(), 0, command);
      }
    }
    // The HTTPS section does not hand the addresses out as working.
    await page.getByText('HTTPS Configured').waitFor();
    assert.equal(await page.getByText('HTTPS is ready.').count(), 0);
    await page.getByText('HTTPS is set up, but not everything it hands out is served yet:').waitFor();
    assert.equal(await page.locator('.https-missing').textContent(), `warning${warnings.setup_tls}`);
  } finally {
    await ui.close();
  }
});

test('without a hospital code the subtitle says where to set it instead of loading for ever', async () => {
  const ui = await openSetup({ get_config: record({ hospital_code: '' }) });
  try {
    const { page } = ui;
    await page.getByText('Configuration saved').waitFor();
    await eventually(
      () => page.locator('.subtitle').innerText(),
      'No hospital code set: it is needed for the cloud backups, alerts and inbox. Enter it on the Settings screen (General, Hospital Code).',
    );
    assert.equal(await page.getByText('Loading...').count(), 0);
  } finally {
    await ui.close();
  }
});

test('while the configuration loads the page says so, then the form takes its place', async () => {
  const ui = await openSetup({ get_config: record({ mysql_password: '' }) }, { hold: ['get_config'] });
  try {
    const { page } = ui;
    await page.getByText('Loading configuration...').waitFor();
    assert.equal(await page.locator('.subtitle').innerText(), 'Loading...');
    assert.equal(await page.locator('.first-page mat-spinner').count(), 1);
    assert.equal(await page.locator('.load-error').count(), 0);
    assert.equal(await page.locator('.first-page input').count(), 0);
    await ui.release('get_config');
    await field(page, 'MySQL Host').waitFor();
    assert.equal(await page.locator('.subtitle').innerText(), 'HSP01');
    assert.equal(await page.locator('.first-page mat-spinner').count(), 0);
    assert.equal(await page.getByText('Loading configuration...').count(), 0);
  } finally {
    await ui.close();
  }
});

test('a configuration this account may not read: the page says what works where the form would be', async () => {
  const sentence =
    'This account (clerk) cannot read the configuration file /usr/local/etc/tavo-corlen/corlen.toml: an administrator adds this account to the group tavo-corlen (sudo usermod -aG tavo-corlen clerk), then this account logs in again.';
  const ui = await openSetup({}, { failures: { get_config: sentence } });
  try {
    const { page } = ui;
    await page.locator('.load-error', { hasText: sentence }).waitFor();
    assert.equal(await page.getByText('Loading configuration...').count(), 0);
    assert.equal(await page.locator('.subtitle').innerText(), '');
    // The icon keeps its size beside a long sentence.
    const icon = await page.locator('.load-error mat-icon').boundingBox();
    assert.equal(icon.width, icon.height);
    assert.equal(await page.locator('.first-page mat-spinner').count(), 0);
    assert.equal(await page.locator('.first-page input').count(), 0);
    assert.equal(await button(page, 'Save & Continue').count(), 0);
    assert.equal(await page.locator('.load-error span').innerText(), sentence);
  } finally {
    await ui.close();
  }
});

test("no field's hint runs into the label of the field below it", async () => {
  // Every field filled, so every label floats on its field's border.
  const ui = await openSetup({ get_config: record({ mysql_password: '', tavo_data_path: '/srv/tavo-data' }) });
  try {
    const { page } = ui;
    await field(page, 'Server IP (local network)').waitFor();
    await field(page, 'MySQL Password').fill('x');
    const overlaps = await page.evaluate(() => {
      const box = (element) => element.getBoundingClientRect();
      const meet = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
      const hints = [...document.querySelectorAll('.first-page mat-hint')];
      const labels = [...document.querySelectorAll('.first-page mat-label')].map((label) => label.closest('label') ?? label);
      return hints.flatMap((hint) =>
        labels.filter((label) => meet(box(hint), box(label))).map((label) => `${hint.textContent} / ${label.textContent}`),
      );
    });
    assert.equal(await page.locator('.first-page mat-hint').count(), 4);
    assert.deepEqual(overlaps, []);
  } finally {
    await ui.close();
  }
});

test('Fresh Install hides the banner and runs nothing; View Logs and Cancel leave the screen', async () => {
  // The services screen lists nothing rather than failing, which would replace the message.
  const ui = await openSetup({ detect_existing_setup: existing, get_services: [] });
  try {
    const { page } = ui;
    await button(page, 'Fresh Install').click();
    await notice(page, 'warning', 'Starting fresh install').waitFor();
    assert.equal(await page.getByText('Existing Tavo Setup Detected').count(), 0);
    assert.deepEqual(await stepCalls(ui), []);
    assert.equal((await ui.calls()).some((call) => call.command === 'apply_detected_environment'), false);
    await waitDisabled(button(page, 'Start Setup'), false);

    await button(page, 'View Logs').click();
    await page.waitForURL('**/services');
    await notice(page, 'success', 'Use the Services page to view container logs').waitFor();
    await page.goBack();
    await button(page, 'Cancel').click();
    await page.waitForURL('**/dashboard');
    assert.equal((await ui.ops()).some((op) => op.name === 'dialog.confirm'), false);
  } finally {
    await ui.close();
  }
});
