// The Alerts screen in headless Chromium against scripted answers of the alert commands.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { openInterface } from './support.mjs';

const alert = (id, severity, created_at, overrides = {}) => ({
  id,
  severity,
  category: 'services',
  title: `Alert ${id}`,
  message: `Message of ${id}`,
  acknowledged: false,
  created_at,
  acknowledged_at: null,
  ...overrides,
});
const titles = (page) => page.locator('.alert-title').allInnerTexts();
const counts = (page) => page.locator('.count-value').allInnerTexts();

test('alerts sort by severity then time, unknown ones last, with their counts', async () => {
  const ui = await openInterface('/alerts', {
    answers: {
      get_alerts: [
        alert('odd', 'emergency', '2025-03-05T10:00:00Z'),
        alert('warn', 'warning', '2025-03-04T10:00:00Z'),
        alert('crit-old', 'critical', '2025-03-02T10:00:00Z'),
        alert('info', 'info', '2025-03-04T10:00:00Z', { acknowledged: true, acknowledged_at: '2025-03-04T11:00:00Z' }),
        alert('crit-new', 'critical', '2025-03-03T10:00:00Z'),
      ],
    },
  });
  try {
    const { page } = ui;
    await page.locator('.alert').first().waitFor();
    assert.deepEqual(await titles(page), ['Alert crit-new', 'Alert crit-old', 'Alert warn', 'Alert info', 'Alert odd']);
    assert.deepEqual(await page.locator('.severity-icon').allInnerTexts(), ['error', 'error', 'warning', 'info', 'help']);
    assert.deepEqual(await counts(page), ['2', '1', '0']);
    assert.equal(await page.locator('.count.quiet').count(), 1);
    assert.equal(await page.locator('.alert.acknowledged').count(), 1);
    assert.equal(await page.locator('.alert.acknowledged mat-icon.done').innerText(), 'check_circle');
    await page.getByRole('button', { name: 'Acknowledge All' }).waitFor();
  } finally {
    await ui.close();
  }
});

test('no alerts: faded zero cards, no "Acknowledge All", the calm card', async () => {
  const ui = await openInterface('/alerts', { answers: { get_alerts: [] } });
  try {
    const { page } = ui;
    await page.getByText('All systems are running normally').waitFor();
    await page.getByText('No alerts', { exact: true }).waitFor();
    assert.deepEqual(await counts(page), ['0', '0', '0']);
    assert.equal(await page.locator('.count.quiet').count(), 3);
    assert.equal(await page.getByRole('button', { name: 'Acknowledge All' }).count(), 0);
  } finally {
    await ui.close();
  }
});

test('a list that cannot be read is not shown as "All systems are running normally"', async () => {
  const ui = await openInterface('/alerts', {
    failures: { get_alerts: 'Cloud authentication failed. Check credentials in Settings.' },
    answers: { log_error: null },
  });
  try {
    const { page } = ui;
    await page.getByText('Alerts could not be loaded').waitFor();
    const bar = page.locator('.snackbar-error');
    await bar.waitFor();
    assert.match(await bar.innerText(), /Check Settings/);
    assert.equal(await page.getByText('All systems are running normally').count(), 0);
    assert.equal(await page.locator('mat-spinner').count(), 0);
  } finally {
    await ui.close();
  }
});

test('one acknowledgement changes the card at once; "Refresh" shows what the cloud stores', async () => {
  const open = alert('a1', 'warning', '2025-03-04T10:00:00Z');
  const ui = await openInterface('/alerts', {
    hold: ['acknowledge_alert'],
    queued: {
      get_alerts: [{ answer: [open] }, { answer: [{ ...open, acknowledged: true, acknowledged_at: '2025-03-04T12:00:00Z' }] }],
    },
    answers: { acknowledge_alert: null },
  });
  try {
    const { page } = ui;
    const check = page.getByRole('button', { name: 'Acknowledge', exact: true });
    await check.click();
    await page.waitForFunction(() => document.querySelector('button[aria-label="Acknowledge"]')?.disabled);
    await ui.release('acknowledge_alert');
    await page.locator('.snackbar-success', { hasText: 'Alert acknowledged' }).waitFor();
    await page.locator('.alert.acknowledged').waitFor();
    assert.deepEqual(await counts(page), ['0', '0', '0']);
    assert.equal(await page.getByRole('button', { name: 'Acknowledge All' }).count(), 0);
    await page.getByRole('button', { name: 'Refresh' }).click();
    await page.waitForFunction(() => window.__calls.filter((call) => call.command === 'get_alerts').length === 2);
    await page.locator('.alert.acknowledged').waitFor();
    const acknowledged = (await ui.calls()).filter((call) => call.command === 'acknowledge_alert');
    assert.deepEqual(acknowledged.map((call) => call.args), [{ alertId: 'a1' }]);
  } finally {
    await ui.close();
  }
});

test('"Acknowledge All" goes on past a failure and counts the acknowledgements that succeeded', async () => {
  const ui = await openInterface('/alerts', {
    answers: {
      get_alerts: [
        alert('a1', 'critical', '2025-03-04T10:00:00Z'),
        alert('a2', 'warning', '2025-03-04T10:00:00Z'),
        alert('a3', 'mystery', '2025-03-04T10:00:00Z'),
      ],
      log_error: null,
    },
    queued: {
      acknowledge_alert: [{ answer: null }, { fail: 'Failed to read data from cloud. Try again.' }, { answer: null }],
    },
  });
  try {
    const { page } = ui;
    await page.getByRole('button', { name: 'Acknowledge All' }).click();
    await page.locator('mat-snack-bar-container', { hasText: 'Acknowledged 2 alerts' }).waitFor();
    assert.equal(await page.locator('.alert.acknowledged').count(), 2);
    assert.deepEqual(await titles(page), ['Alert a1', 'Alert a2', 'Alert a3']);
    assert.equal(await page.locator('.alert').nth(1).evaluate((card) => card.classList.contains('acknowledged')), false);
    await page.getByRole('button', { name: 'Acknowledge All' }).waitFor();
    const acknowledged = (await ui.calls()).filter((call) => call.command === 'acknowledge_alert');
    assert.deepEqual(acknowledged.map((call) => call.args.alertId), ['a1', 'a2', 'a3']);
  } finally {
    await ui.close();
  }
});
