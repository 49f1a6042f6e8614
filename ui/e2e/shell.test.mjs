// The shell in headless Chromium: navigation, brand line, badge, window title, the snack-bar of a
// failed call, and an interface that loads nothing from outside.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { openInterface } from './support.mjs';

test('the shell opens on the dashboard with its fallbacks and loads nothing from outside', async () => {
  const ui = await openInterface('/');
  try {
    const { page } = ui;
    await page.waitForURL('**/dashboard');
    await page.getByText('System overview and quick actions').waitFor();
    assert.equal(await page.title(), 'Tavo Corlen');
    assert.equal(await page.locator('.brand-sub').innerText(), 'TAVO TECHNOLOGIES');
    assert.equal(await page.locator('.footer').innerText(), 'v0.3.11');
    assert.equal(await page.locator('.badge').count(), 0);
    assert.deepEqual(await page.locator('.nav-heading').allInnerTexts(), ['MENU', 'SYSTEM']);
    assert.equal(await page.locator('a.nav-entry.active .nav-label').innerText(), 'Dashboard');
    // The bundled icon font draws the ligatures: an icon is as wide as it is high.
    assert.ok(await page.evaluate(() => document.fonts.check('24px "Material Icons"')));
    const icon = await page.locator('.brand-tile mat-icon').boundingBox();
    assert.ok(icon && Math.abs(icon.width - icon.height) < 2, JSON.stringify(icon));
    assert.deepEqual(ui.outside, []);
    assert.deepEqual(await ui.ops(), []);
  } finally {
    await ui.close();
  }
});

test('every route opens its screen, also when loaded directly', async () => {
  const ui = await openInterface('/setup');
  try {
    const { page } = ui;
    await page.getByText('TAVO CORLEN - Setup').waitFor();
    for (const [label, path, text] of [
      ['Logs', '/logs', 'Log Files'],
      ['Inbox', '/inbox', 'High Priority'],
    ]) {
      await page.locator('a.nav-entry', { hasText: label }).click();
      await page.waitForURL(`**${path}`);
      await page.getByText(text, { exact: true }).first().waitFor();
      assert.equal(await page.locator('a.nav-entry.active .nav-label').innerText(), label);
    }
  } finally {
    await ui.close();
  }
});

test('the hospital code names the window and the brand line, the badge caps at 99+', async () => {
  const ui = await openInterface('/', {
    answers: { get_config: { hospital_code: 'HSP01' }, get_unread_count: 100 },
  });
  try {
    const { page } = ui;
    await page.locator('.badge').waitFor();
    assert.equal(await page.locator('.badge').innerText(), '99+');
    assert.equal(await page.locator('.brand-sub').innerText(), 'HSP01');
    assert.deepEqual(await ui.ops(), [
      { name: 'window.set_title', args: { title: 'Tavo Corlen — HSP01' } },
    ]);
  } finally {
    await ui.close();
  }
});

test('a failed call shows one snack-bar and is logged', async () => {
  const ui = await openInterface('/logs', { answers: { list_log_files: [], log_error: null } });
  try {
    const { page } = ui;
    const bar = page.locator('.snackbar-warning');
    await bar.waitFor();
    assert.match(await bar.innerText(), /Command get_log_sources not found/);
    assert.match(await bar.innerText(), /Dismiss/);
    await page.getByText('No Log Files Found').waitFor();
    const logged = (await ui.calls()).filter((call) => call.command === 'log_error');
    assert.equal(logged.length, 1);
    assert.equal(logged[0].args.command, 'get_log_sources');
    assert.equal(logged[0].args.message, 'Command get_log_sources not found');
    await bar.getByRole('button', { name: 'Dismiss' }).click();
    await bar.waitFor({ state: 'detached' });
  } finally {
    await ui.close();
  }
});
