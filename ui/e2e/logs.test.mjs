// The Logs screen in headless Chromium against scripted answers of the three log-file commands.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { eventually, openInterface } from './support.mjs';

const sources = [
  { name: 'Corlen', path: '/usr/local/etc/tavo-corlen', source_type: 'corlen' },
  { name: 'System Logs', path: '/var/log', source_type: 'system' },
];
const row = (name, size_bytes, modified_at = '2025-03-04 10:00:00') => ({
  name,
  path: `/var/log/${name}`,
  size_bytes,
  modified_at,
});
const files = [row('big.log', 2621440), row('empty.log', 0), row('short.log', 1024), row('old.gz', 1023)];

async function openLogs() {
  return openInterface('/logs', {
    answers: { get_log_sources: sources, list_log_files: files, log_error: null },
    files: {
      '/var/log/big.log': 1200,
      '/var/log/short.log': 300,
      '/var/log/empty.log': 0,
      '/var/log/old.gz': 'File operation failed: stream did not contain valid UTF-8',
    },
  });
}

const range = (page) => page.locator('.viewer-range').innerText();
const button = (page, name) => page.getByRole('button', { name });

test('the table lists the files with their sizes in the order received', async () => {
  const ui = await openLogs();
  try {
    const { page } = ui;
    await page.getByText('big.log', { exact: true }).waitFor();
    const column = (selector) => page.locator(selector).allInnerTexts();
    assert.deepEqual(await column('.file-name'), ['big.log', 'empty.log', 'short.log', 'old.gz']);
    assert.deepEqual(await column('.file-path'), files.map((file) => file.path));
    assert.deepEqual(await column('td.mat-column-size'), ['2.5 MB', '0 B', '1.0 KB', '1023 B']);
    assert.deepEqual(await column('td.mat-column-modified'), files.map((file) => file.modified_at));
    assert.deepEqual(await column('th'), ['File', 'Size', 'Modified', '']);
    const screenCalls = (await ui.calls())
      .map((call) => call.command)
      .filter((command) => command.includes('log'));
    assert.deepEqual(screenCalls, ['get_log_sources', 'list_log_files']);
  } finally {
    await ui.close();
  }
});

test('a 1200-line file opens at its end and pages back and forth', async () => {
  const ui = await openLogs();
  try {
    const { page } = ui;
    await page.locator('tr', { hasText: 'big.log' }).getByRole('button', { name: 'View' }).click();
    await page.getByText('line 1200').waitFor();
    assert.equal(await range(page), 'Lines 701-1200 of 1200');
    assert.ok(await button(page, 'Next page').isDisabled());
    await button(page, 'Previous page').click();
    await page.getByText('Lines 201-700 of 1200').waitFor();
    await button(page, 'Previous page').click();
    await page.getByText('Lines 1-500 of 1200').waitFor();
    assert.ok(await button(page, 'Previous page').isDisabled());
    await button(page, 'Next page').click();
    await page.getByText('Lines 501-1000 of 1200').waitFor();
    const reads = (await ui.calls()).filter((call) => call.command === 'read_log_file');
    assert.deepEqual(
      reads.map((call) => call.args),
      [
        { path: '/var/log/big.log', tail: 500 },
        { path: '/var/log/big.log', offset: 200, limit: 500 },
        { path: '/var/log/big.log', offset: 0, limit: 500 },
        { path: '/var/log/big.log', offset: 500, limit: 500 },
      ],
    );
    await button(page, 'Close').click();
    await page.locator('.viewer').waitFor({ state: 'detached' });
  } finally {
    await ui.close();
  }
});

test('short, empty and unreadable files', async () => {
  const ui = await openLogs();
  try {
    const { page } = ui;
    const view = (name) => page.locator('tr', { hasText: name }).getByRole('button', { name: 'View' }).click();
    await view('short.log');
    await page.getByText('Lines 1-300 of 300').waitFor();
    assert.ok(await button(page, 'Previous page').isDisabled());
    assert.ok(await button(page, 'Next page').isDisabled());
    await view('empty.log');
    await page.getByText('File is empty.').waitFor();
    assert.equal(await range(page), 'Lines 1-0 of 0');
    await view('old.gz');
    await page.getByText('Failed to read file: File operation failed: stream did not contain valid UTF-8').waitFor();
    assert.equal(await page.locator('.viewer-name').innerText(), 'old.gz');
    await page.locator('.snackbar-error').waitFor();
  } finally {
    await ui.close();
  }
});

test('the source drop-down lists one source at a time, refresh keeps the viewer', async () => {
  const ui = await openLogs();
  try {
    const { page } = ui;
    await page.getByText('big.log', { exact: true }).waitFor();
    await page.getByRole('combobox').click();
    // The options render once the panel has opened.
    await eventually(() => page.getByRole('option').allInnerTexts(), ['All Sources', 'Corlen', 'System Logs']);
    await page.getByRole('option', { name: 'System Logs' }).click();
    await page.locator('tr', { hasText: 'short.log' }).getByRole('button', { name: 'View' }).click();
    await page.getByText('Lines 1-300 of 300').waitFor();
    await page.getByRole('button', { name: 'Refresh' }).click();
    await page.getByText('Lines 1-300 of 300').waitFor();
    const lists = (await ui.calls()).filter((call) => call.command === 'list_log_files');
    assert.deepEqual(lists.map((call) => call.args), [{}, { path: '/var/log' }, { path: '/var/log' }]);
    assert.equal((await ui.calls()).filter((call) => call.command === 'get_log_sources').length, 1);
  } finally {
    await ui.close();
  }
});

test('a source without log files shows the empty card', async () => {
  const ui = await openInterface('/logs', { answers: { get_log_sources: sources, list_log_files: [] } });
  try {
    await ui.page.getByText('No Log Files Found').waitFor();
    await ui.page
      .getByText('No .log, .err, .out, or .gz files found in the selected source directory.')
      .waitFor();
  } finally {
    await ui.close();
  }
});

test('a failed listing ends the spinner and drops the files listed before', async () => {
  const ui = await openLogs();
  try {
    const { page } = ui;
    await page.getByText('big.log', { exact: true }).waitFor();
    await ui.fail('list_log_files', "Permission denied: Path '/srv' is outside allowed log directories");
    await ui.hold('list_log_files');
    await page.getByRole('button', { name: 'Refresh' }).click();
    await page.locator('.page-loading mat-spinner').waitFor();
    assert.equal(await page.locator('table').count(), 0);
    await ui.release('list_log_files');
    await page.getByText('No Log Files Found').waitFor();
    assert.equal(await page.locator('mat-spinner').count(), 0);
    await page.locator('.snackbar-error', { hasText: 'outside allowed log directories' }).waitFor();
  } finally {
    await ui.close();
  }
});

test('a failed first listing shows the empty card, not a spinner', async () => {
  const ui = await openInterface('/logs', {
    answers: { get_log_sources: sources, log_error: null },
    failures: { list_log_files: 'Unexpected error: out of memory' },
  });
  try {
    await ui.page.getByText('No Log Files Found').waitFor();
    assert.equal(await ui.page.locator('mat-spinner').count(), 0);
  } finally {
    await ui.close();
  }
});

test('the paging buttons are disabled while a page loads, and a failed page keeps the one shown', async () => {
  const ui = await openLogs();
  try {
    const { page } = ui;
    const previous = button(page, 'Previous page');
    const next = button(page, 'Next page');
    await ui.hold('read_log_file');
    await page.locator('tr', { hasText: 'big.log' }).getByRole('button', { name: 'View' }).click();
    await page.locator('.viewer-body mat-spinner').waitFor();
    assert.ok(await previous.isDisabled());
    assert.ok(await next.isDisabled());
    await ui.release('read_log_file');
    await page.getByText('Lines 701-1200 of 1200').waitFor();
    assert.ok(await previous.isEnabled());

    await ui.hold('read_log_file');
    await previous.click();
    await page.locator('.viewer-body mat-spinner').waitFor();
    assert.ok(await previous.isDisabled());
    assert.ok(await next.isDisabled());
    await ui.fail('read_log_file', 'File operation failed: No such file or directory (os error 2)');
    await ui.release('read_log_file');
    await page.locator('.viewer-body mat-spinner').waitFor({ state: 'detached' });
    assert.equal(await range(page), 'Lines 701-1200 of 1200');
    assert.ok(await previous.isEnabled());
    await page.getByText('line 1200').waitFor();
  } finally {
    await ui.close();
  }
});
