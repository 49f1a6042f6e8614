// The Settings screen in headless Chromium with the window's commands answered by a script: the
// form and what it saves, masked secrets, the cards' states, failures, and spinners that end.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';

import {
  configRecord as record,
  eventually,
  notice,
  openInterface,
  waitDisabled,
  waitForAttribute,
} from './support.mjs';

const daemonStatus = (changes = {}) => ({
  running: false,
  docker_connected: true,
  api_port: 9090,
  api_url: null,
  backup_schedule_enabled: true,
  backup_interval_hours: 24,
  telemetry_interval_minutes: 15,
  service_installed: false,
  service_enabled: false,
  service_pid: null,
  service_detail: 'Service not installed.',
  platform: 'Linux (systemd)',
  ...changes,
});

const tlsStatus = (configured) => ({
  configured,
  server_ip: '10.0.0.5',
  cert_path: configured ? '/etc/nginx/certs/server.pem' : null,
  key_path: configured ? '/etc/nginx/certs/server-key.pem' : null,
  ca_download_url: configured ? 'http://10.0.0.5:81/tavo-root-ca.crt' : null,
  client_setup_script_url: configured ? 'http://10.0.0.5:81/tavo-secure-setup.bat' : null,
  checked_at: '2026-03-04T15:45:00+05:30',
});

function answers(changes = {}) {
  return {
    get_config: record(),
    save_config: null,
    get_daemon_status: daemonStatus(),
    get_sync_status: { last_synced: null, pending_count: 0 },
    check_credentials_file: { exists: false, path: '/usr/local/etc/tavo-corlen/gcs-credentials.json' },
    get_tls_status: tlsStatus(false),
    get_unread_count: 0,
    log_error: null,
    ...changes,
  };
}

async function openSettings(script = {}) {
  const ui = await openInterface('/settings', { answers: answers(), ...script });
  return ui;
}

const button = (page, name) => page.getByRole('button', { name, exact: true });
const field = (page, label) => page.getByLabel(label, { exact: true });
const exactly = (text) => new RegExp(`^${text.replace(/[.*+?^${}()|[\]\\/]/g, '\\$&')}$`);
const card = (page, title) => page.locator('mat-card', { has: page.locator('h2', { hasText: exactly(title) }) });
const commandCalls = async (ui, command) =>
  (await ui.calls()).filter((call) => call.command === command).map((call) => call.args);
const waitForCall = (ui, command, count = 1) =>
  ui.page.waitForFunction(
    ([name, n]) => window.__calls.filter((call) => call.command === name).length >= n,
    [command, count],
  );

async function fill(page, label, text) {
  await field(page, label).fill(text);
}

test('opening starts the five loads at once and shows the spinner until the record arrives', async () => {
  const ui = await openSettings({ hold: ['get_config'] });
  try {
    const { page } = ui;
    await page.locator('.loading mat-spinner').waitFor();
    // The other four do not wait for the record.
    for (const command of ['get_daemon_status', 'get_sync_status', 'check_credentials_file', 'get_tls_status']) {
      await waitForCall(ui, command);
    }
    assert.equal(await page.locator('mat-card').count(), 0);
    // The shell asks too, for the hospital code; the screen waits for its own answer.
    await waitForCall(ui, 'get_config', 2);
    assert.equal(await page.locator('.loading mat-spinner').count(), 1);
    await ui.release('get_config');
    await page.locator('.loading').waitFor({ state: 'detached' });
    assert.deepEqual(await page.locator('mat-card h2').allInnerTexts(), [
      'General', 'Cloud', 'LAN Backup', 'Database', 'Cloud Sync', 'Daemon', 'HTTPS / TLS', 'Daemon Log',
    ]);
    assert.equal(await field(page, 'Hospital Code').inputValue(), 'HSP01');
    assert.equal(await field(page, 'Hospital Code').isEditable(), false);
    assert.equal(await field(page, 'Server IP').inputValue(), '10.0.0.5');
  } finally {
    await ui.close();
  }
});

test('a failed first load shows only the heading', async () => {
  const ui = await openSettings({ failures: { get_config: 'Invalid configuration: Failed to parse config: x' } });
  try {
    const { page } = ui;
    await page.locator('.snackbar-error').waitFor();
    await page.locator('.loading').waitFor({ state: 'detached' });
    assert.equal(await page.locator('h1').innerText(), 'Settings');
    assert.equal(await page.locator('mat-card').count(), 0);
    assert.equal(await button(page, 'Save Changes').count(), 0);
  } finally {
    await ui.close();
  }
});

test('without a daemon table the form shows the defaults, and saving writes them as the table', async () => {
  const ui = await openSettings();
  try {
    const { page } = ui;
    await field(page, 'API Port').waitFor();
    const values = {};
    for (const label of ['API Port', 'API Key', 'Backup Time (HH:MM)', 'Backup Type', 'Fallback Interval (hours)', 'Telemetry Interval (minutes)']) {
      values[label] = await field(page, label).inputValue();
    }
    assert.deepEqual(values, {
      'API Port': '9090',
      'API Key': '',
      'Backup Time (HH:MM)': '02:00',
      'Backup Type': 'full',
      'Fallback Interval (hours)': '24',
      'Telemetry Interval (minutes)': '15',
    });
    assert.ok(await page.getByRole('switch', { name: 'Scheduled Backups' }).isChecked());

    await fill(page, 'Server IP', '10.0.0.9');
    await ui.hold('save_config');
    await button(page, 'Save Changes').click();
    await page.locator('.actions mat-spinner').waitFor();
    await waitDisabled(button(page, 'Save Changes'));
    await ui.release('save_config');
    await notice(page, 'success', 'Settings saved').waitFor();
    assert.ok(await button(page, 'Save Changes').isEnabled());
    const [saved] = await commandCalls(ui, 'save_config');
    assert.deepEqual(saved.base, record(), 'the record as loaded goes along');
    assert.deepEqual(saved.config, record({
      server_ip: '10.0.0.9',
      daemon: {
        port: 9090,
        api_key: '',
        backup_schedule: { enabled: true, interval_hours: 24, backup_type: 'full', backup_time: '02:00' },
        telemetry_interval_minutes: 15,
      },
    }));
  } finally {
    await ui.close();
  }
});

test('on a new machine the save says how the configuration folder was prepared', async () => {
  const prepared =
    'Prepared the configuration folder /usr/local/etc/tavo-corlen with administrator rights: shared with the group tavo-corlen and with this account (op).';
  const ui = await openSettings();
  try {
    const { page } = ui;
    await fill(page, 'Server IP', '10.0.0.9');
    await ui.answer('save_config', prepared);
    await button(page, 'Save Changes').click();
    await notice(page, 'success', prepared).waitFor();
    assert.equal(await page.getByText('Settings saved').count(), 0);
  } finally {
    await ui.close();
  }
});

test('an emptied daily time is saved as null and read back empty', async () => {
  const daemon = {
    port: 8088,
    api_key: 'api-secret',
    backup_schedule: { enabled: true, interval_hours: 6, backup_type: 'partial', backup_time: '03:30' },
    telemetry_interval_minutes: 0,
  };
  const ui = await openSettings({ answers: answers({ get_config: record({ daemon }) }) });
  try {
    const { page } = ui;
    assert.equal(await field(page, 'Backup Time (HH:MM)').inputValue(), '03:30');
    assert.equal(await field(page, 'API Port').inputValue(), '8088');
    await fill(page, 'Backup Time (HH:MM)', '');
    const stored = { ...daemon, backup_schedule: { ...daemon.backup_schedule, backup_time: null } };
    await ui.answer('get_config', record({ daemon: stored }));
    await button(page, 'Save Changes').click();
    await notice(page, 'success', 'Settings saved').waitFor();
    const [saved] = await commandCalls(ui, 'save_config');
    assert.deepEqual(saved.config.daemon, stored);
    assert.equal(await field(page, 'Backup Time (HH:MM)').inputValue(), '');
  } finally {
    await ui.close();
  }
});

// An emptied or out-of-range number would reach save_config as null or be refused by its decoding:
// the field says what it takes and nothing is sent until it holds one.
test('a number field refuses what is not a whole number in its range, at the field, and nothing is sent', async () => {
  const ui = await openSettings();
  try {
    const { page } = ui;
    const save = button(page, 'Save Changes');
    const message = (label) =>
      page.locator('mat-form-field', { has: page.getByLabel(label, { exact: true }) }).locator('.field-error');
    for (const [label, text, range, valid] of [
      ['MySQL Port', '', '1 to 65535', '3307'],
      ['MySQL Port', '70000', '1 to 65535', '3307'],
      ['API Port', '0', '1 to 65535', '9191'],
      ['Fallback Interval (hours)', '0', '1 to 4294967295', '12'],
      ['Telemetry Interval (minutes)', '4294967296', '0 to 4294967295', '0'],
    ]) {
      await fill(page, label, text);
      await message(label).getByText(`Enter a whole number from ${range}`, { exact: true }).waitFor();
      assert.equal(await field(page, label).getAttribute('aria-invalid'), 'true', label);
      assert.equal(await field(page, label).inputValue(), text, 'the typed text stays');
      await waitDisabled(save);
      await fill(page, label, valid);
      await message(label).waitFor({ state: 'detached' });
      await waitDisabled(save, false);
    }
    // A refused interval that scheduled backups off hides blocks nothing: its last value is kept.
    await fill(page, 'Fallback Interval (hours)', '');
    await waitDisabled(save);
    await page.getByRole('switch', { name: 'Scheduled Backups' }).click();
    await waitDisabled(save, false);

    await save.click();
    await notice(page, 'success', 'Settings saved').waitFor();
    const calls = await commandCalls(ui, 'save_config');
    assert.equal(calls.length, 1, 'nothing was sent while a field was refused');
    assert.equal(calls[0].config.mysql_port, 3307);
    assert.deepEqual(calls[0].config.daemon, {
      port: 9191,
      api_key: '',
      backup_schedule: { enabled: false, interval_hours: 12, backup_type: 'full', backup_time: '02:00' },
      telemetry_interval_minutes: 0,
    });
  } finally {
    await ui.close();
  }
});

test('the hospital code can be typed while none is stored, and is read-only once saved', async () => {
  const ui = await openSettings({ answers: answers({ get_config: record({ hospital_code: '' }) }) });
  try {
    const { page } = ui;
    const code = field(page, 'Hospital Code');
    await code.waitFor();
    assert.equal(await code.isEditable(), true);
    await page.getByText('Set once: it cannot be changed after it is saved').waitFor();
    await fill(page, 'Hospital Code', 'HSP07');
    // Meanwhile another writer stores a MySQL host; the saved record is read back.
    await ui.answer('get_config', record({ hospital_code: 'HSP07', mysql_host: 'db.lan' }));
    await button(page, 'Save Changes').click();
    await notice(page, 'success', 'Settings saved').waitFor();
    const [saved] = await commandCalls(ui, 'save_config');
    assert.equal(saved.config.hospital_code, 'HSP07');
    assert.equal(saved.base.hospital_code, '');
    assert.equal(saved.config.mysql_host, '127.0.0.1', 'the page sends only what it holds');
    await eventually(() => field(page, 'MySQL Host').inputValue(), 'db.lan');
    await eventually(() => code.isEditable(), false);
    assert.equal(await code.inputValue(), 'HSP07');
    assert.equal(await page.getByText('Set once: it cannot be changed after it is saved').count(), 0);
  } finally {
    await ui.close();
  }
});

test('secrets are masked; the API key shows only while asked for', async () => {
  const daemon = {
    port: 9090,
    api_key: 'api-secret',
    backup_schedule: { enabled: false, interval_hours: 24, backup_type: 'full', backup_time: null },
    telemetry_interval_minutes: 15,
  };
  const ui = await openSettings({ answers: answers({ get_config: record({ daemon }) }) });
  try {
    const { page } = ui;
    assert.equal(await field(page, 'MySQL Password').getAttribute('type'), 'password');
    assert.equal(await field(page, 'API Key').getAttribute('type'), 'password');
    await button(page, 'Show API key').click();
    await waitForAttribute(field(page, 'API Key'), 'type', 'text');
    assert.equal(await field(page, 'API Key').inputValue(), 'api-secret');
    await button(page, 'Hide API key').click();
    await waitForAttribute(field(page, 'API Key'), 'type', 'password');
    // Scheduled backups off: the time, type and interval are hidden.
    assert.equal(await field(page, 'Backup Time (HH:MM)').count(), 0);
    assert.equal(await field(page, 'Fallback Interval (hours)').count(), 0);
    assert.equal(await field(page, 'Telemetry Interval (minutes)').count(), 1);
    assert.ok(!(await page.locator('body').innerText()).includes('db-secret'));
  } finally {
    await ui.close();
  }
});

test('the LAN card: hidden values stay, Validate needs a path and shows its outcome', async () => {
  const ui = await openSettings({
    answers: answers({ get_config: record({ lan: { enabled: true, path: '', binlog_enabled: true } }) }),
    hold: ['validate_lan_path'],
  });
  try {
    const { page } = ui;
    const lan = card(page, 'LAN Backup');
    await field(page, 'LAN Path').waitFor();
    await waitDisabled(button(page, 'Validate'));
    await fill(page, 'LAN Path', '/mnt/nas');
    await waitDisabled(button(page, 'Validate'), false);

    await page.evaluate(() => { window.__script.answers.validate_lan_path = null; });
    await button(page, 'Validate').click();
    await lan.locator('mat-spinner').waitFor();
    await waitDisabled(button(page, 'Validate'));
    await ui.release('validate_lan_path');
    await lan.getByText('Path is writable').waitFor();
    assert.equal(await lan.locator('mat-spinner').count(), 0);
    assert.deepEqual(await commandCalls(ui, 'validate_lan_path'), [{ path: '/mnt/nas' }]);

    await page.evaluate(() => {
      window.__script.failures = { validate_lan_path: 'Path is not writable: Permission denied' };
    });
    await button(page, 'Validate').click();
    await lan.locator('.failed', { hasText: 'Path is not writable: Permission denied' }).waitFor();
    assert.equal(await lan.getByText('Path is writable', { exact: true }).count(), 0);

    // Off hides the path, the check and the binlog switch; their values are saved all the same.
    await page.getByRole('switch', { name: 'Enable LAN Backup' }).click();
    await field(page, 'LAN Path').waitFor({ state: 'detached' });
    assert.equal(await button(page, 'Validate').count(), 0);
    assert.equal(await page.getByRole('switch', { name: 'Enable LAN Binlog Shipping' }).count(), 0);
    await page.evaluate(() => { window.__script.failures = {}; });
    await button(page, 'Save Changes').click();
    await notice(page, 'success', 'Settings saved').waitFor();
    const [saved] = await commandCalls(ui, 'save_config');
    assert.deepEqual(saved.config.lan, { enabled: false, path: '/mnt/nas', binlog_enabled: true });
  } finally {
    await ui.close();
  }
});

test('the key file: status lines, a JSON-only dialog, and the stored path taken over', async () => {
  const keyPath = '/usr/local/etc/tavo-corlen/gcs-credentials.json';
  const ui = await openSettings({ ops: { 'dialog.open': '/home/operator/key.json' } });
  try {
    const { page } = ui;
    const cloud = card(page, 'Cloud');
    await cloud.getByText('No credentials file found').waitFor();
    assert.equal(await cloud.locator('.warn mat-icon').innerText(), 'warning');
    await fill(page, 'MySQL User', 'tavo');

    await page.evaluate((path) => {
      window.__script.answers.import_credentials_file = null;
      window.__script.answers.check_credentials_file = { exists: true, path };
      window.__script.answers.get_config = { ...window.__script.answers.get_config, gcs_credentials_path: path };
    }, keyPath);
    await button(page, 'Browse').click();
    await notice(page, 'success', 'Credentials file updated').waitFor();
    await cloud.locator('.good', { hasText: keyPath }).waitFor();
    assert.ok(await button(page, 'Replace').isVisible());
    const dialog = (await ui.ops()).find((op) => op.name === 'dialog.open');
    assert.deepEqual(dialog.args, {
      title: 'Select GCS Service Account JSON',
      filters: [{ name: 'JSON', extensions: ['json'] }],
    });
    assert.deepEqual(await commandCalls(ui, 'import_credentials_file'), [{ sourcePath: '/home/operator/key.json' }]);
    await waitForCall(ui, 'get_config', 3);

    // A save after the import keeps the new key path and the edit made before it.
    await button(page, 'Save Changes').click();
    await notice(page, 'success', 'Settings saved').waitFor();
    const [saved] = await commandCalls(ui, 'save_config');
    assert.equal(saved.config.gcs_credentials_path, keyPath);
    assert.equal(saved.config.mysql_user, 'tavo');
    assert.equal(saved.base.gcs_credentials_path, keyPath);
  } finally {
    await ui.close();
  }
});

test('a cancelled file dialog imports nothing', async () => {
  const ui = await openSettings();
  try {
    const { page } = ui;
    await button(page, 'Browse').click();
    await page.waitForFunction(() => window.__ops.some((op) => op.name === 'dialog.open'));
    assert.deepEqual(await commandCalls(ui, 'import_credentials_file'), []);
  } finally {
    await ui.close();
  }
});

test('cloud sync: status lines, a spinner that ends, and the pulled hospital', async () => {
  const lastSynced = '2026-03-04T10:15:00Z';
  const ui = await openSettings({
    answers: answers({
      get_sync_status: { last_synced: lastSynced, pending_count: 3 },
      sync_config_to_cloud: null,
      pull_settings: { hospital_info: { name: 'General Hospital', short_name: null, city: 'Lyon', email: null } },
    }),
    hold: ['sync_config_to_cloud'],
  });
  try {
    const { page } = ui;
    const sync = card(page, 'Cloud Sync');
    const expected = await page.evaluate((time) => {
      const parts = new Intl.DateTimeFormat('en-US', {
        month: 'numeric', day: 'numeric', year: '2-digit', hour: 'numeric', minute: '2-digit',
      }).format(new Date(time));
      return parts.replace(/\u202f/g, ' ');
    }, lastSynced);
    await sync.locator('.last-synced', { hasText: expected.split(',')[0] }).waitFor();
    assert.equal((await sync.locator('.last-synced').innerText()).replace(/\u202f/g, ' '), expected);
    assert.equal(await sync.locator('.pending span').innerText(), '3 pending changes');

    await button(page, 'Sync to Cloud').click();
    await sync.locator('mat-spinner').waitFor();
    await waitDisabled(button(page, 'Sync to Cloud'));
    assert.ok(await button(page, 'Pull from Cloud').isEnabled());
    await page.evaluate(() => {
      window.__script.answers.get_sync_status = { last_synced: null, pending_count: 0 };
    });
    await ui.release('sync_config_to_cloud');
    await notice(page, 'success', 'Config synced to cloud').waitFor();
    assert.ok(await button(page, 'Sync to Cloud').isEnabled());
    await sync.locator('.pending').waitFor({ state: 'detached' });
    assert.equal(await sync.locator('.sync-status').innerText(), 'Last Synced:');
    assert.equal((await commandCalls(ui, 'get_sync_status')).length, 2);

    await button(page, 'Pull from Cloud').click();
    await sync.locator('.pull-result').waitFor();
    assert.equal(await sync.locator('.pull-result').innerText(), 'Hospital: General Hospital\nCity: Lyon');
  } finally {
    await ui.close();
  }
});

test('cloud sync failures: the bridge shows them, a failed status hides the lines, spinners end', async () => {
  const ui = await openSettings({
    failures: {
      get_sync_status: 'Cloud authentication failed. Check credentials in Settings.',
      sync_config_to_cloud: 'Cannot connect to Firestore. Check internet and credentials.',
      pull_settings: 'Hospital code not configured.',
    },
  });
  try {
    const { page } = ui;
    const sync = card(page, 'Cloud Sync');
    await sync.waitFor();
    assert.equal(await sync.locator('.sync-status').count(), 0, 'a failed silent status shows nothing');
    assert.equal(await page.locator('.snackbar-error').count(), 0);
    await button(page, 'Sync to Cloud').click();
    await notice(page, 'error', 'Cannot connect to Firestore').waitFor();
    assert.ok(await button(page, 'Sync to Cloud').isEnabled());
    await button(page, 'Pull from Cloud').click();
    await notice(page, 'error', 'Hospital code not configured.').waitFor();
    assert.ok(await button(page, 'Pull from Cloud').isEnabled());
    assert.equal(await sync.locator('mat-spinner').count(), 0);
    assert.equal(await sync.locator('.pull-result').count(), 0);
  } finally {
    await ui.close();
  }
});

test('a daemon that is not installed shows only the service row and Install Service', async () => {
  const ui = await openSettings();
  try {
    const { page } = ui;
    const daemon = card(page, 'Daemon');
    await daemon.locator('.warn', { hasText: 'Not Installed' }).waitFor();
    assert.equal(await daemon.locator('.subtitle').innerText(), 'Linux (systemd)');
    assert.ok(await button(page, 'Install Service').isVisible());
    for (const name of ['Start', 'Stop', 'Restart', 'Uninstall', 'Refresh daemon status']) {
      assert.equal(await button(page, name).count(), 0, name);
    }
    for (const text of ['Running', 'Stopped', 'Auto-start on boot:', 'Docker:']) {
      assert.equal(await daemon.getByText(text).count(), 0, text);
    }
    assert.equal(await daemon.locator('.service-detail').innerText(), 'Service not installed.');
  } finally {
    await ui.close();
  }
});

test('daemon actions: buttons wait for the running one, failures show in the red box', async () => {
  const running = daemonStatus({
    running: true,
    api_url: 'http://127.0.0.1:9090/api/health',
    service_installed: true,
    service_enabled: true,
    service_pid: 4242,
    service_detail: '',
    docker_connected: false,
  });
  const ui = await openSettings({
    answers: answers({ get_daemon_status: running, restart_daemon: 'tavo-corlen.service started.' }),
    hold: ['restart_daemon'],
  });
  try {
    const { page } = ui;
    const daemon = card(page, 'Daemon');
    await daemon.getByText('Running').waitFor();
    const text = await daemon.innerText();
    for (const part of ['Installed', 'PID 4242', 'http://127.0.0.1:9090/api/health', 'Auto-start on boot:', 'Yes', 'Not connected']) {
      assert.ok(text.includes(part), part);
    }
    assert.equal(await button(page, 'Start').count(), 0);
    assert.equal(await daemon.locator('.service-detail').count(), 0);

    await button(page, 'Restart').click();
    await daemon.locator('.run-row mat-spinner').waitFor();
    for (const name of ['Stop', 'Restart', 'Uninstall', 'Refresh daemon status']) {
      await waitDisabled(button(page, name));
    }
    await ui.release('restart_daemon');
    await notice(page, 'success', 'tavo-corlen.service started.').waitFor();
    assert.ok(await button(page, 'Stop').isEnabled());
    assert.equal((await commandCalls(ui, 'get_daemon_status')).length, 2, 'the status is read again');

    await page.evaluate(() => {
      window.__script.failures = { stop_daemon: 'systemctl stop failed: Access denied' };
    });
    await button(page, 'Stop').click();
    const box = daemon.locator('.daemon-error');
    await box.getByText('systemctl stop failed: Access denied').waitFor();
    assert.ok(await button(page, 'Stop').isEnabled());
    await button(page, 'Close error').click();
    await box.waitFor({ state: 'detached' });
  } finally {
    await ui.close();
  }
});

test('uninstalling asks first; declined, nothing runs', async () => {
  const installed = daemonStatus({ service_installed: true, service_detail: 'Installed but not loaded.' });
  const ui = await openSettings({ answers: answers({ get_daemon_status: installed, uninstall_daemon_service: 'Service uninstalled.' }) });
  try {
    const { page } = ui;
    await button(page, 'Uninstall').click();
    await page.waitForFunction(() => window.__ops.some((op) => op.name === 'dialog.confirm'));
    const confirm = (await ui.ops()).find((op) => op.name === 'dialog.confirm');
    assert.equal(confirm.args.message, 'Uninstall the daemon service? Backups, telemetry, and watchdog will stop.');
    assert.deepEqual(await commandCalls(ui, 'uninstall_daemon_service'), []);
    assert.ok(await button(page, 'Start').isVisible(), 'installed and stopped: Start is offered');
    assert.ok((await card(page, 'Daemon').innerText()).includes('Stopped'));

    await page.evaluate(() => { window.__script.ops = { 'dialog.confirm': true }; });
    await button(page, 'Uninstall').click();
    await notice(page, 'success', 'Service uninstalled.').waitFor();
    assert.equal((await commandCalls(ui, 'uninstall_daemon_service')).length, 1);
  } finally {
    await ui.close();
  }
});

test('HTTPS card: checking, not configured, a set-up that fails, one that succeeds', async () => {
  const ui = await openSettings({ hold: ['get_tls_status', 'setup_tls'] });
  try {
    const { page } = ui;
    const tls = card(page, 'HTTPS / TLS');
    await tls.getByText('Checking TLS status...').waitFor();
    await ui.release('get_tls_status');
    await tls.getByText('HTTPS not configured').waitFor();
    assert.ok((await tls.innerText()).includes('Requires mkcert installed on this server.'));
    assert.equal(await tls.locator('code').innerText(), 'mkcert');

    await page.evaluate(() => { window.__script.failures = { setup_tls: 'HTTPS was not set up: mkcert not found.' }; });
    await button(page, 'Setup HTTPS').click();
    await tls.locator('mat-spinner').waitFor();
    await waitDisabled(button(page, 'Setup HTTPS'));
    await ui.release('setup_tls');
    await notice(page, 'warning', 'HTTPS was not set up').waitFor();
    assert.ok(await button(page, 'Setup HTTPS').isEnabled());
    assert.equal(await page.locator('.snackbar-success').count(), 0);

    await page.evaluate((status) => {
      window.__script.failures = {};
      window.__script.answers.setup_tls = null;
      window.__script.answers.get_tls_status = status;
    }, tlsStatus(true));
    await button(page, 'Setup HTTPS').click();
    await notice(page, 'success', 'HTTPS configured. Restart Nginx to apply.').waitFor();
    await tls.getByText('HTTPS configured', { exact: true }).waitFor();
    assert.ok((await tls.innerText()).includes('CA: http://10.0.0.5:81/tavo-root-ca.crt'));
    assert.ok((await tls.innerText()).includes('Cert: /etc/nginx/certs/server.pem'));
  } finally {
    await ui.close();
  }
});

test('HTTPS configured: the script downloads, the nginx configuration goes to the clipboard', async () => {
  const ui = await openSettings({
    answers: answers({
      get_tls_status: tlsStatus(true),
      generate_client_setup_script: '@echo off\r\nrem setup\r\n',
      generate_nginx_https_config: 'server { listen 443 ssl; }\n',
    }),
  });
  try {
    const { page } = ui;
    const [download] = await Promise.all([page.waitForEvent('download'), button(page, 'Client Setup Script').click()]);
    assert.equal(download.suggestedFilename(), 'tavo-secure-setup.bat');
    assert.equal(readFileSync(await download.path(), 'utf8'), '@echo off\r\nrem setup\r\n');
    await notice(page, 'success', 'Client setup script downloaded').waitFor();

    // Without a clipboard the copy says so instead of claiming success.
    await page.evaluate(() => Object.defineProperty(navigator, 'clipboard', { value: undefined, configurable: true }));
    await button(page, 'Nginx Config').click();
    await notice(page, 'error', 'Could not copy to the clipboard').waitFor();
    await page.evaluate(() => {
      window.ClipboardItem = class {
        constructor(items) {
          this.items = items;
        }
        getType(type) {
          return Promise.resolve(this.items[type]);
        }
      };
      Object.defineProperty(navigator, 'clipboard', {
        value: {
          write: async ([item]) => {
            window.__copied = await (await item.getType('text/plain')).text();
          },
        },
        configurable: true,
      });
    });
    await button(page, 'Nginx Config').click();
    await notice(page, 'success', 'Nginx HTTPS config copied to clipboard').waitFor();
    assert.equal(await page.evaluate(() => window.__copied), 'server { listen 443 ssl; }\n');
    // Dismissed, so that no success notice is left over from this copy.
    await page.locator('.snackbar-success').getByRole('button', { name: 'OK' }).click();
    await page.locator('.snackbar-success').waitFor({ state: 'detached' });

    // A failed command is the bridge's to show; nothing is copied and no success claimed.
    await page.evaluate(() => {
      window.__copied = undefined;
      window.__script.failures = { generate_nginx_https_config: 'Validation failed: Server IP must be an IPv4 address' };
    });
    await button(page, 'Nginx Config').click();
    await notice(page, 'error', 'Server IP must be an IPv4 address').waitFor();
    assert.equal(await page.evaluate(() => window.__copied), undefined);
    assert.equal(await page.locator('.snackbar-success').count(), 0);
  } finally {
    await ui.close();
  }
});

test('a failed TLS status counts as not configured', async () => {
  const ui = await openSettings({ failures: { get_tls_status: 'Invalid configuration: x' } });
  try {
    await card(ui.page, 'HTTPS / TLS').getByText('HTTPS not configured').waitFor();
    assert.equal(await ui.page.locator('.snackbar-error').count(), 0);
  } finally {
    await ui.close();
  }
});

test('the daemon log loads 100 lines, refreshes, and shows a failure in its panel', async () => {
  const lines = Array.from({ length: 100 }, (_, i) => `line ${i + 1}`).join('\n');
  const ui = await openSettings({ answers: answers({ read_daemon_log: lines }), hold: ['read_daemon_log'] });
  try {
    const { page } = ui;
    const log = card(page, 'Daemon Log');
    await button(page, 'Load Log').click();
    await log.locator('mat-spinner').waitFor();
    await waitDisabled(button(page, 'Load Log'));
    await ui.release('read_daemon_log');
    await log.locator('.log-panel').waitFor();
    assert.equal(await log.locator('.log-panel').innerText(), lines);
    assert.deepEqual(await commandCalls(ui, 'read_daemon_log'), [{ lines: 100 }]);
    // Scrolled to its end.
    await page.waitForFunction(() => {
      const panel = document.querySelector('.log-panel');
      return panel.scrollTop > 0 && panel.scrollTop + panel.clientHeight >= panel.scrollHeight - 1;
    });

    await page.evaluate(() => {
      window.__script.failures = { read_daemon_log: 'Permission denied (os error 13)' };
    });
    await button(page, 'Refresh').click();
    await log.getByText('Failed to load daemon log: Permission denied (os error 13)').waitFor();
    assert.equal(await page.locator('.snackbar-error').count(), 0);
  } finally {
    await ui.close();
  }
});

test('Reset throws unsaved edits away', async () => {
  const ui = await openSettings();
  try {
    const { page } = ui;
    await fill(page, 'Server IP', '10.9.9.9');
    await fill(page, 'MySQL Host', 'db.lan');
    await button(page, 'Reset').click();
    await page.waitForFunction(() => window.__calls.filter((c) => c.command === 'get_config').length >= 3);
    await page.waitForFunction(() => document.querySelector('input[placeholder="127.0.0.1"]')?.value === '127.0.0.1');
    assert.equal(await field(page, 'Server IP').inputValue(), '10.0.0.5');
    assert.deepEqual(await commandCalls(ui, 'save_config'), []);
  } finally {
    await ui.close();
  }
});
