// The Inbox screen in headless Chromium against scripted answers of the inbox commands.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { openInterface } from './support.mjs';

const attachment = (filename, file_size = null) => ({
  filename,
  file_url: `gs://tavo-inbox/H1/m1/${filename}`,
  file_size,
  mime_type: null,
});
const message = (id, overrides = {}) => ({
  id,
  message_type: 'info',
  priority: 'normal',
  subject: `Subject ${id}`,
  body: null,
  attachments: [],
  read: false,
  created_at: '2025-03-04T10:00:00Z',
  created_by: null,
  ...overrides,
});
const messages = [
  message('m1', {
    message_type: 'config_update',
    priority: 'critical',
    body: 'First line\nsecond line',
    created_by: 'support@tavo.example',
    attachments: [attachment('config.json', 1536), attachment('server.pem', 512), attachment('notes.txt', 0), attachment('CONFIG.JSON')],
  }),
  message('m2', { message_type: 'sa_key', priority: 'high', read: true }),
  message('m3', { message_type: 'newsletter', priority: 'low', read: true }),
];
const counts = (page) => page.locator('.count-value').allInnerTexts();
const card = (page, id) => page.locator('.message', { hasText: `Subject ${id}` });
const commandsCalled = async (ui, command) => (await ui.calls()).filter((call) => call.command === command);

test('messages show their type, priority, counts and the unread badge', async () => {
  const ui = await openInterface('/inbox', { answers: { get_messages: messages } });
  try {
    const { page } = ui;
    await card(page, 'm1').waitFor();
    assert.deepEqual(await counts(page), ['3', '1', '2']);
    assert.equal(await page.locator('.unread-badge').innerText(), '1');
    assert.deepEqual(await page.locator('.type-icon').allInnerTexts(), ['settings', 'key', 'info']);
    assert.deepEqual(await page.locator('.meta .chip').allInnerTexts(), ['Config', 'SA Key', 'Info']);
    assert.deepEqual(await page.locator('.meta .priority').allInnerTexts(), ['CRITICAL', 'HIGH', 'LOW']);
    assert.equal(await page.locator('.dot').count(), 1);
    assert.equal(await page.locator('.message .clip').count(), 1);
    assert.ok((await card(page, 'm1').innerText()).includes('support@tavo.example'));
  } finally {
    await ui.close();
  }
});

test('opening an unread message marks it read once; a read one calls nothing; a second click closes', async () => {
  const ui = await openInterface('/inbox', { answers: { get_messages: messages, mark_message_read: null } });
  try {
    const { page } = ui;
    await card(page, 'm1').click();
    await page.getByText('First line').waitFor();
    await page.waitForFunction(() => document.querySelectorAll('.dot').length === 0);
    assert.deepEqual(await counts(page), ['3', '0', '2']);
    assert.equal(await page.locator('.unread-badge').count(), 0);
    await card(page, 'm1').locator('.subject').click();
    await page.getByText('Attachments').waitFor({ state: 'detached' });
    await card(page, 'm2').click();
    await card(page, 'm1').locator('.subject').click();
    const marked = await commandsCalled(ui, 'mark_message_read');
    assert.deepEqual(marked.map((call) => call.args), [{ messageId: 'm1' }]);
    assert.equal(await page.locator('.message.open').count(), 1);
  } finally {
    await ui.close();
  }
});

test('attachments: sizes, the buttons by file name, and apply only after a download', async () => {
  const ui = await openInterface('/inbox', {
    hold: ['download_attachment'],
    answers: {
      get_messages: [{ ...messages[0], read: true }],
      download_attachment: { success: true, file_path: '/usr/local/etc/tavo-corlen/downloads/m1/config.json', error: null },
      apply_config_file: { success: true, message: 'File copied to /usr/local/etc/tavo-corlen/config.json' },
    },
  });
  try {
    const { page } = ui;
    await card(page, 'm1').click();
    const rows = page.locator('.attachment');
    await rows.first().waitFor();
    assert.deepEqual(await rows.locator('.file-name').allInnerTexts(), ['config.json', 'server.pem', 'notes.txt', 'CONFIG.JSON']);
    assert.deepEqual(await rows.locator('.file-size').allInnerTexts(), ['1.5 KB', '512 B']);
    const buttons = async (i) => (await rows.nth(i).getByRole('button').allInnerTexts()).map((t) => t.replace(/^\w+\n/, '').trim());
    assert.deepEqual(await buttons(0), ['Download', 'Apply Config']);
    assert.deepEqual(await buttons(1), ['Download', 'Install Cert']);
    assert.deepEqual(await buttons(2), ['Download']);
    assert.deepEqual(await buttons(3), ['Download']);
    const apply = rows.nth(0).getByRole('button', { name: 'Apply Config' });
    assert.ok(await apply.isDisabled());

    const download = rows.nth(0).getByRole('button', { name: 'Download' });
    await download.click();
    await rows.nth(0).locator('mat-spinner').waitFor();
    assert.ok(await download.isDisabled());
    await ui.release('download_attachment');
    await page.locator('.snackbar-success', { hasText: 'Downloaded to /usr/local/etc/tavo-corlen/downloads/m1/config.json' }).waitFor();
    await rows.nth(0).locator('mat-spinner').waitFor({ state: 'detached' });
    assert.ok(await apply.isEnabled());
    // The buttons work inside the open card without closing it.
    assert.equal(await page.locator('.message.open').count(), 1);
    await apply.click();
    await page.locator('.snackbar-success', { hasText: 'File copied to /usr/local/etc/tavo-corlen/config.json' }).waitFor();
    assert.deepEqual((await commandsCalled(ui, 'download_attachment')).map((call) => call.args), [
      {
        messageId: 'm1',
        attachmentIndex: 0,
        fileName: 'config.json',
        fileUrl: 'gs://tavo-inbox/H1/m1/config.json',
        fileNames: ['config.json', 'server.pem', 'notes.txt', 'CONFIG.JSON'],
      },
    ]);
    assert.deepEqual((await commandsCalled(ui, 'apply_config_file')).map((call) => call.args), [
      { filePath: '/usr/local/etc/tavo-corlen/downloads/m1/config.json' },
    ]);
    assert.ok(await rows.nth(1).getByRole('button', { name: 'Install Cert' }).isDisabled());

    // Leaving and coming back: download again before applying.
    await page.locator('a.nav-entry', { hasText: 'Alerts' }).click();
    await page.locator('a.nav-entry', { hasText: 'Inbox' }).click();
    await card(page, 'm1').click();
    await page.locator('.attachment').first().waitFor();
    assert.ok(await page.locator('.attachment').nth(0).getByRole('button', { name: 'Apply Config' }).isDisabled());
  } finally {
    await ui.close();
  }
});

test('a refused download shows its error and leaves "Apply Config" disabled', async () => {
  const ui = await openInterface('/inbox', {
    answers: {
      get_messages: [{ ...messages[0], read: true }],
      download_attachment: { success: false, file_path: null, error: 'GCS download failed (403 Forbidden): denied' },
    },
  });
  try {
    const { page } = ui;
    await card(page, 'm1').click();
    const row = page.locator('.attachment').first();
    await row.getByRole('button', { name: 'Download' }).click();
    await page.locator('.snackbar-error', { hasText: 'GCS download failed (403 Forbidden): denied' }).waitFor();
    assert.ok(await row.getByRole('button', { name: 'Apply Config' }).isDisabled());
    assert.ok(await row.getByRole('button', { name: 'Download' }).isEnabled());
  } finally {
    await ui.close();
  }
});

test('an empty inbox, and one that cannot be read', async () => {
  const empty = await openInterface('/inbox', { answers: { get_messages: [] } });
  try {
    await empty.page.getByText('Your inbox is empty').waitFor();
    await empty.page.getByText('No messages').waitFor();
    assert.deepEqual(await counts(empty.page), ['0', '0', '0']);
  } finally {
    await empty.close();
  }
  const failing = await openInterface('/inbox', {
    failures: { get_messages: 'Cannot connect to Firestore. Check internet and credentials.' },
    answers: { log_error: null },
  });
  try {
    const { page } = failing;
    await page.getByText('Messages could not be loaded').waitFor();
    await page.locator('.snackbar-error').waitFor();
    assert.equal(await page.getByText('Your inbox is empty').count(), 0);
  } finally {
    await failing.close();
  }
});
