// The Dashboard in headless Chromium against scripted answers: placeholders, figures and their
// colours, the services card, the network card and the speed test, the quick actions, and the
// refresh timers (moved by the page's clock, not waited for).
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { notice, openInterface } from './support.mjs';

const START = Date.parse('2025-03-04T12:00:00Z');
const secondsBefore = (seconds) => new Date(START - seconds * 1000).toISOString();

const service = (name, container_name, status = 'running') => ({
  name,
  container_name,
  image: `europe-west1-docker.pkg.dev/tavo-418093/${name}:1.0`,
  status,
  health: null,
  ports: [],
  uptime: null,
  health_response_ms: null,
});
const nine = Array.from({ length: 9 }, (_, i) =>
  service(`svc-${i + 1}`, `container-${i + 1}`, i === 2 ? 'stopped' : 'running'),
);

const answers = {
  get_system_info: { os: 'linux', arch: 'x86_64', hostname: 'h', cpu_cores: 8, total_ram_gb: 16, disk_free_gb: 1234.5 },
  get_telemetry_snapshot: { timestamp: secondsBefore(0), cpu_percent: 50.5, ram_gb: 13.7, disk_percent: 70.1, services: {} },
  get_services: nine,
  get_daemon_status: { running: true },
  get_backup_history: [
    { id: 'b3', type: 'full', status: 'failed', size_mb: 0, created_at: secondsBefore(10), uploaded: false, lan_copied: false, error: 'x' },
    { id: 'b2', type: 'full', status: 'completed', size_mb: 5, created_at: secondsBefore(90), uploaded: true, lan_copied: false },
    { id: 'b1', type: 'full', status: 'completed', size_mb: 5, created_at: secondsBefore(90000), uploaded: true, lan_copied: false },
  ],
  check_network: { connected: true, latency_ms: 250, gcp_reachable: true, gcp_latency_ms: 40, checked_at: secondsBefore(0) },
  log_error: null,
};

// Each stat card as "label: value (tile colour)".
async function statCards(page) {
  return page.locator('.stat:not(.placeholder)').evaluateAll((cards) =>
    cards.map((card) => {
      const colour = [...card.querySelector('.tile').classList].find((c) => c.startsWith('tile-'));
      const text = (selector) => card.querySelector(selector).textContent.trim();
      return `${text('.stat-label')}: ${text('.stat-value')} (${colour.slice(5)}) ${text('mat-icon')}`;
    }),
  );
}

async function networkRows(page) {
  return page.locator('.network-card .row').evaluateAll((rows) =>
    rows.map((row) => {
      const value = row.querySelector('.row-value');
      const colour = [...value.classList].find((c) => c.startsWith('value-')) ?? 'value-';
      return `${row.querySelector('.row-label').textContent.trim()}: ${value.textContent.trim()} ${colour.slice(6)}`.trim();
    }),
  );
}

test('before the first answers: six pulsing placeholders, no services, no network figures', async () => {
  const hold = ['get_system_info', 'get_telemetry_snapshot', 'get_services', 'get_daemon_status', 'get_backup_history', 'check_network'];
  const ui = await openInterface('/dashboard', { answers, hold });
  try {
    const { page } = ui;
    await page.getByText('No Docker services detected').waitFor();
    assert.equal(await page.locator('.stat.placeholder').count(), 6);
    assert.deepEqual(await networkRows(page), ['Internet: — red', 'Latency: —', 'DICOM Server: —']);
    assert.equal(await page.getByRole('link', { name: 'Run Setup' }).getAttribute('href'), '/setup');
    for (const command of hold) {
      await ui.release(command);
    }
    await page.locator('.stat:not(.placeholder)').nth(6).waitFor();
    assert.equal(await page.locator('.stat.placeholder').count(), 0);
  } finally {
    await ui.close();
  }
});

test('the figures, their formats and colours', async () => {
  const ui = await openInterface('/dashboard', { answers }, { clock: START });
  try {
    const { page } = ui;
    await page.getByText('1m ago').waitFor();
    assert.deepEqual(await statCards(page), [
      'CPU (8 cores): 51% (orange) memory',
      'RAM Usage: 13.7 / 16 GB (red) storage',
      'Disk (1,235 GB free): 70% (orange) hard_drive',
      'Services Up: 8/9 (green) dns',
      'Daemon: Online (green) router',
      'Network: 250 ms (orange) wifi',
      'Last Backup: 1m ago (green) backup',
    ]);
    assert.deepEqual(await networkRows(page), [
      'Internet: Connected green',
      'Latency: 250 ms orange',
      'DICOM Server: Reachable (40 ms) green',
    ]);
    // Eight rows, then the link to the whole list.
    assert.equal(await page.locator('.service-row').count(), 8);
    assert.deepEqual(await page.locator('.service-name').allInnerTexts(), nine.slice(0, 8).map((s) => s.name));
    assert.equal(await page.locator('.service-row .service-status').nth(2).innerText(), 'STOPPED');
    const all = page.getByRole('link', { name: 'View all 9 services' });
    assert.equal(await all.getAttribute('href'), '/services');
    await page.getByRole('link', { name: 'Manage' }).click();
    await page.waitForURL('**/services');
  } finally {
    await ui.close();
  }
});

test('eight services show no link; offline and unknown figures', async () => {
  const ui = await openInterface('/dashboard', {
    answers: {
      ...answers,
      get_services: nine.slice(0, 8),
      get_telemetry_snapshot: { ...answers.get_telemetry_snapshot, cpu_percent: 80.5, ram_gb: 2, disk_percent: 90.1 },
      get_daemon_status: { running: false },
      get_backup_history: [answers.get_backup_history[0]],
      check_network: { connected: false, latency_ms: null, gcp_reachable: false, gcp_latency_ms: null, checked_at: secondsBefore(0) },
    },
  });
  try {
    const { page } = ui;
    await page.locator('.service-row').nth(7).waitFor();
    await page.getByText('Offline', { exact: true }).first().waitFor();
    assert.equal(await page.getByText(/View all/).count(), 0);
    const cards = await statCards(page);
    assert.equal(cards[0], 'CPU (8 cores): 81% (red) memory');
    assert.equal(cards[1], 'RAM Usage: 2.0 / 16 GB (purple) storage');
    assert.equal(cards[2], 'Disk (1,235 GB free): 90% (red) hard_drive');
    assert.equal(cards[4], 'Daemon: Offline (muted) router');
    assert.equal(cards[5], 'Network: Offline (orange) wifi_off');
    assert.equal(cards[6], 'Last Backup: Never (muted) backup');
    assert.deepEqual(await networkRows(page), ['Internet: Offline red', 'Latency: —', 'DICOM Server: Unreachable red']);
  } finally {
    await ui.close();
  }
});

test('the speed test: a spinner while it runs, its figures after, the last result after a failure', async () => {
  const ui = await openInterface('/dashboard', { answers });
  try {
    const { page } = ui;
    const button = page.getByRole('button', { name: 'Speed Test' });
    await page.getByText('Connected').waitFor();
    await ui.hold('run_speed_test');
    await ui.answer('run_speed_test', {
      connected: true, latency_ms: 20, gcp_reachable: true, gcp_latency_ms: null,
      download_mbps: 10.0, upload_mbps: 5.04, download_bytes: 1000000, upload_bytes: 500000,
      duration_ms: 900, tested_at: secondsBefore(0),
    });
    await button.click();
    await page.locator('.network-card mat-spinner').waitFor();
    assert.ok(await button.isDisabled());
    await ui.release('run_speed_test');
    await page.getByText('10.0 Mbps').waitFor();
    assert.deepEqual(await networkRows(page), [
      'Internet: Connected green',
      'Latency: 20 ms green',
      'DICOM Server: Reachable green',
      'Download: 10.0 Mbps orange',
      'Upload: 5.0 Mbps green',
    ]);
    assert.equal((await statCards(page))[5], 'Network: 20 ms (green) wifi');
    assert.ok(await button.isEnabled());

    await ui.fail('run_speed_test', 'Unexpected error: Failed to build HTTP client: out of memory');
    await button.click();
    await page.locator('.snackbar-error', { hasText: 'Failed to build HTTP client' }).waitFor();
    await page.locator('.network-card mat-spinner').waitFor({ state: 'detached' });
    assert.ok(await button.isEnabled());
    assert.equal(await page.getByText('10.0 Mbps').count(), 1);
  } finally {
    await ui.close();
  }
});

test('Restart All restarts each service by its control name, goes on after failures, then reloads', async () => {
  const listed = [
    service('Brask (Backend)', 'backend'),
    { ...service('tavo-wexa', 'PID:4242'), image: 'tavo-wexa-1.0.jar@abc' },
    service('MySQL', 'gone', 'stopped'),
    { ...service('tavo-pacs', ''), status: 'stopped' },
  ];
  const ui = await openInterface('/dashboard', {
    answers: { ...answers, get_services: listed, restart_service: null },
    failures: {},
  });
  try {
    const { page } = ui;
    await page.locator('.service-row').nth(3).waitFor();
    await ui.fail('restart_service', 'Docker error: No such container: gone');
    const listings = (await ui.calls()).filter((call) => call.command === 'get_services').length;
    await page.getByRole('button', { name: 'Restart All' }).click();
    await ui.waitForCalls('get_services', listings + 1);
    // Each failed restart opens its notice and closes the one before: the one shown is meant.
    await notice(page, 'error', 'No such container').waitFor();
    const calls = await ui.calls();
    const restarts = calls.filter((call) => call.command === 'restart_service');
    assert.deepEqual(restarts.map((call) => call.args.name), ['backend', 'tavo-wexa', 'gone', 'tavo-pacs']);
    const after = calls.slice(calls.indexOf(restarts.at(-1)));
    assert.ok(after.some((call) => call.command === 'get_services'), 'the list loads again after the restarts');
  } finally {
    await ui.close();
  }
});

test('Restart All without services only reloads; Backup and Sync call their commands', async () => {
  const ui = await openInterface('/dashboard', {
    answers: { ...answers, get_services: [], start_backup: { success: true }, sync_config_to_cloud: null },
  });
  try {
    const { page } = ui;
    await page.getByText('No Docker services detected').waitFor();
    const count = async (command) => (await ui.calls()).filter((call) => call.command === command).length;
    const listings = await count('get_services');
    await page.getByRole('button', { name: 'Restart All' }).click();
    await page.getByRole('button', { name: 'Backup' }).click();
    await page.getByRole('button', { name: 'Sync' }).click();
    await ui.waitForCalls('get_services', listings + 1);
    await ui.waitForCalls('sync_config_to_cloud', 1);
    assert.equal(await count('restart_service'), 0);
    const backup = (await ui.calls()).find((call) => call.command === 'start_backup');
    assert.deepEqual(backup.args, { type: 'full' });
    assert.equal(await page.locator('mat-snack-bar-container').count(), 0, 'nothing is shown on success');
    await page.getByRole('link', { name: 'Alerts' }).last().click();
    await page.waitForURL('**/alerts');
  } finally {
    await ui.close();
  }
});

test('the timers refresh the figures every 30 s and the network every 60 s; a failed read keeps what is shown', async () => {
  const ui = await openInterface('/dashboard', { answers }, { clock: START });
  try {
    const { page } = ui;
    await page.locator('.service-row').nth(7).waitFor();
    const count = async (command) => (await ui.calls()).filter((call) => call.command === command).length;
    assert.equal(await count('get_services'), 1);
    assert.equal(await count('check_network'), 1);
    await ui.fail('get_services', 'Docker not running');
    await ui.answer('get_telemetry_snapshot', { ...answers.get_telemetry_snapshot, cpu_percent: 12 });
    await ui.clock.runFor(30_000);
    await page.getByText('12%').waitFor();
    assert.equal(await count('get_services'), 2);
    assert.equal(await count('check_network'), 1);
    // The engine stopped: the last list stays, and a reading call shows nothing.
    assert.equal(await page.locator('.service-row').count(), 8);
    assert.equal(await page.locator('mat-snack-bar-container').count(), 0);
    await ui.clock.runFor(30_000);
    assert.equal(await count('check_network'), 2);
  } finally {
    await ui.close();
  }
});
