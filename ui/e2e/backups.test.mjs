// The Backups screen in headless Chromium against scripted answers of the backup commands.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { openInterface } from './support.mjs';

const record = (id, overrides = {}) => ({
  id,
  type: 'full',
  status: 'completed',
  size_mb: 512,
  created_at: '2025-03-04T10:15:30Z',
  uploaded: false,
  lan_copied: false,
  ...overrides,
});
const history = [
  record('H01-TAVO-05-03-2025-02-00-AM', { status: 'failed', size_mb: 0, error: 'MySQL connection failed: Access denied\nfor user root', created_at: '2025-03-05T02:00:00Z' }),
  record('H01-TAVO-04-03-2025-02-00-AM', { uploaded: true, lan_copied: true, size_mb: 1024 }),
  record('H01-TAVO-03-03-2025-02-00-AM', { type: 'partial', size_mb: 512, created_at: '2025-03-03T02:00:00Z', error: 'left over' }),
];
const shipping = {
  lan_enabled: true,
  lan_last_shipped_file: 'mysql-bin.000041',
  lan_last_shipped_at: '2025-03-04T10:00:00Z',
  lan_total_shipped: 41,
  lan_last_error: null,
  current_master_file: 'mysql-bin.000045',
  current_master_position: 1024,
  files_pending: 3,
};
const column = (page, name) => page.locator(`td.mat-column-${name}`).allInnerTexts();

test('the history shows its totals, chips, flags and errors, and restores only full backups', async () => {
  const ui = await openInterface('/backups', {
    answers: { get_backup_history: history, get_binlog_status: { ...shipping, lan_enabled: false }, restore_backup: null, log_error: null },
  });
  try {
    const { page } = ui;
    await page.locator('tr.mat-mdc-row').first().waitFor();
    assert.deepEqual(await page.locator('.count-value').allInnerTexts().then((t) => t.slice(0, 3)), ['2', '1', '1.5 GB']);
    assert.notEqual(await page.locator('.count-value.last').innerText(), 'Never');
    assert.deepEqual(await page.locator('th').allInnerTexts(), ['Type', 'Status', 'Size', 'Created', 'Cloud', 'LAN', 'Error', 'Actions']);
    assert.deepEqual(await column(page, 'type'), ['full', 'full', 'partial']);
    assert.deepEqual(await column(page, 'status'), ['failed', 'completed', 'completed']);
    assert.deepEqual(await column(page, 'size'), ['0 MB', '1024 MB', '512 MB']);
    assert.deepEqual(await column(page, 'cloud'), ['cloud_off', 'cloud_done', 'cloud_off']);
    // Only a failed record shows its error, cut short with the whole text as the hover tip.
    const errors = await column(page, 'error');
    assert.equal(errors[2], '');
    const tip = page.locator('.error-text');
    assert.equal(await tip.count(), 1);
    assert.equal(await tip.getAttribute('title'), history[0].error);
    assert.equal(await page.locator('tr.failed-row').count(), 1);
    const restores = page.getByRole('button', { name: 'Restore' });
    assert.deepEqual(
      await Promise.all([0, 1, 2].map((i) => restores.nth(i).isDisabled())),
      [true, false, true],
    );
    assert.match(await page.locator('td.mat-column-actions > span').nth(2).getAttribute('title'), /partial backup/);
    // The shipping card stays away while shipping is off.
    assert.equal(await page.getByText('LAN Binlog Shipping').count(), 0);

    // Declining the question calls nothing; accepting restores that record.
    page.once('dialog', (dialog) => dialog.dismiss());
    await restores.nth(1).click();
    page.once('dialog', (dialog) => {
      assert.equal(dialog.message(), 'Are you sure you want to restore this backup? This will replace current data.');
      return dialog.accept();
    });
    await restores.nth(1).click();
    await page.locator('.snackbar-success', { hasText: 'Backup restored successfully' }).waitFor();
    const restored = (await ui.calls()).filter((call) => call.command === 'restore_backup');
    assert.deepEqual(restored.map((call) => call.args), [{ backupId: 'H01-TAVO-04-03-2025-02-00-AM' }]);
  } finally {
    await ui.close();
  }
});

test('without backups: zero totals, "Never", the first-backup button, no shipping card', async () => {
  const ui = await openInterface('/backups', {
    answers: { get_backup_history: [] },
    failures: { get_binlog_status: 'Invalid configuration: Failed to parse config: bad' },
  });
  try {
    const { page } = ui;
    await page.getByText('No backups yet').waitFor();
    assert.deepEqual(await page.locator('.count-value').allInnerTexts(), ['0', '0', '0.0 GB', 'Never']);
    await page.getByRole('button', { name: 'Create First Backup' }).waitFor();
    assert.equal(await page.getByText('LAN Binlog Shipping').count(), 0);
    // The silent status call shows nothing.
    assert.equal(await page.locator('mat-snack-bar-container').count(), 0);
    assert.equal((await ui.calls()).filter((call) => call.command === 'log_error').length, 0);
  } finally {
    await ui.close();
  }
});

test('a backup shows its progress with the buttons disabled, then its notice and the new record', async () => {
  const ui = await openInterface('/backups', {
    hold: ['start_backup'],
    queued: { get_backup_history: [{ answer: [] }, { answer: [history[1]] }] },
    answers: {
      start_backup: { success: true, backup_id: history[1].id, size_mb: 1024, duration_seconds: 42 },
      get_binlog_status: { ...shipping, lan_enabled: false },
    },
  });
  try {
    const { page } = ui;
    await page.getByText('No backups yet').waitFor();
    await page.getByRole('button', { name: 'Partial Backup' }).click();
    await page.getByText('Backup in progress...').waitFor();
    await page.getByText('Creating partial backup. Please wait.').waitFor();
    await page.getByRole('progressbar', { name: 'Backup in progress' }).waitFor();
    assert.ok(await page.getByRole('button', { name: 'Partial Backup' }).isDisabled());
    assert.ok(await page.getByRole('button', { name: 'Full Backup' }).isDisabled());
    assert.ok(await page.getByRole('button', { name: 'Create First Backup' }).isEnabled());
    await ui.release('start_backup');
    await page.locator('.snackbar-success', { hasText: 'Backup completed: 1024 MB in 42s' }).waitFor();
    await page.locator('tr.mat-mdc-row').waitFor();
    assert.equal(await page.getByText('Backup in progress...').count(), 0);
    assert.ok(await page.getByRole('button', { name: 'Full Backup' }).isEnabled());
    const started = (await ui.calls()).filter((call) => call.command === 'start_backup');
    assert.deepEqual(started.map((call) => call.args), [{ type: 'partial' }]);
  } finally {
    await ui.close();
  }
});

test('a failed backup opens the error card until closed and lists the failed record', async () => {
  const failure = 'MySQL connection failed: Backup failed: no tables were successfully dumped\nsecond line';
  const ui = await openInterface('/backups', {
    queued: { get_backup_history: [{ answer: [] }, { answer: [history[0]] }] },
    failures: { start_backup: failure },
    answers: { get_binlog_status: { ...shipping, lan_enabled: false }, log_error: null },
  });
  try {
    const { page } = ui;
    await page.getByText('No backups yet').waitFor();
    await page.getByRole('button', { name: 'Full Backup' }).click();
    await page.getByText('Backup Failed', { exact: true }).waitFor();
    assert.equal(await page.locator('.failure-text').innerText(), failure);
    // The screen's own notice, not the bridge's failure text that leaves as it opens.
    await page.locator('.snackbar-error', { hasText: /^\s*Backup failed/ }).waitFor();
    await page.locator('tr.failed-row').waitFor();
    assert.deepEqual(await page.locator('.count-value').allInnerTexts(), ['0', '0', '0.0 GB', 'Never']);
    await page.locator('.failure').getByRole('button', { name: 'Close' }).click();
    await page.locator('.failure').waitFor({ state: 'detached' });
    assert.ok(await page.getByRole('button', { name: 'Full Backup' }).isEnabled());
  } finally {
    await ui.close();
  }
});

test('a history that cannot be read says so instead of "No backups yet"', async () => {
  const ui = await openInterface('/backups', {
    failures: { get_backup_history: 'Invalid configuration: Failed to parse backup history: bad' },
    answers: { log_error: null },
  });
  try {
    const { page } = ui;
    await page.getByText('The backup history could not be read').waitFor();
    await page.locator('.snackbar-error').waitFor();
    assert.equal(await page.getByText('No backups yet').count(), 0);
    assert.equal(await page.locator('.history mat-spinner').count(), 0);
  } finally {
    await ui.close();
  }
});

test('LAN shipping: its values, a spinner while shipping, the notice and a fresh status', async () => {
  const ui = await openInterface('/backups', {
    hold: ['ship_binlogs_lan'],
    queued: {
      get_binlog_status: [
        { answer: { ...shipping, lan_last_error: 'Failed to write mysql-bin.000042: No space left on device' } },
        { answer: { ...shipping, lan_total_shipped: 44, files_pending: 0 } },
      ],
    },
    answers: {
      get_backup_history: [],
      ship_binlogs_lan: { files_shipped: 3, bytes_shipped: 3000, duration_seconds: 1, errors: ['ignored'] },
    },
  });
  try {
    const { page } = ui;
    const card = page.locator('.binlog');
    await card.waitFor();
    const text = await card.innerText();
    for (const part of ['Last Shipped: mysql-bin.000041', 'Total Shipped: 41', 'Pending: 3', 'Last Error: Failed to write mysql-bin.000042']) {
      assert.ok(text.includes(part), `${part} in ${text}`);
    }
    const ship = page.getByRole('button', { name: 'Ship to LAN Now' });
    await ship.click();
    await card.locator('mat-spinner').waitFor();
    assert.ok(await ship.isDisabled());
    await ui.release('ship_binlogs_lan');
    await page.locator('.snackbar-success', { hasText: 'Shipped 3 binlog files to LAN' }).waitFor();
    await card.getByText('Total Shipped: 44').waitFor();
    await card.locator('mat-spinner').waitFor({ state: 'detached' });
    assert.ok(await ship.isEnabled());
    assert.equal(await card.getByText('Last Error:').count(), 0);
  } finally {
    await ui.close();
  }
});
