// The Backups, Alerts and Inbox screens in the real program's window under Xvfb, through the real
// bridge and commands, against the test MariaDB server and the fake Google server that
// backup_cloud_window_test.cpp set up (and checks afterwards). The page is driven from inside through
// WebKit's remote inspector; screenshots of the three screens go to CORLEN_ARTEFACTS.
// Run with `node --experimental-websocket --test` under xvfb-run; CORLEN_PROGRAM names the program.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { eventually as eventuallyFor, launchWindow, windows } from './window_driver.mjs';

const program = process.env.CORLEN_PROGRAM;
const artefacts = process.env.CORLEN_ARTEFACTS;
let app;

const eventually = (condition, what, limitMs) =>
  eventuallyFor(condition, what, limitMs, () => `--- program output\n${app?.output() ?? ''}`);

before(async () => {
  mkdirSync(artefacts, { recursive: true });
  app = await launchWindow(program, mkdtempSync(join(tmpdir(), 'corlen-window-')));
});

after(() => app?.stop());

const page = (expression) => app.inspector.evaluate(expression);
const text = () => page('document.body.innerText');
const shows = (...parts) =>
  eventually(async () => {
    const body = await text();
    return parts.every((part) => body.includes(part));
  }, parts.join(', '), 180000);

// Clicks, as the page sees a click, the first element of `selector` whose text holds `label`.
async function click(selector, label = '') {
  const clicked = await page(`(() => {
    const found = [...document.querySelectorAll(${JSON.stringify(selector)})]
      .find((element) => element.innerText.includes(${JSON.stringify(label)}) && !element.disabled);
    found?.click();
    return Boolean(found);
  })()`);
  assert.ok(clicked, `nothing to click: ${selector} ${label}`);
}

// Clicks the button inside the first card of `selector` whose text holds `label`.
async function clickButtonIn(selector, label) {
  const clicked = await page(`(() => {
    const card = [...document.querySelectorAll(${JSON.stringify(selector)})]
      .find((element) => element.innerText.includes(${JSON.stringify(label)}));
    const button = card?.querySelector('button:not([disabled])');
    button?.click();
    return Boolean(button);
  })()`);
  assert.ok(clicked, `no button in ${selector} ${label}`);
}

async function open(route, heading) {
  await click(`a.nav-entry[href="/${route}"]`);
  await shows(heading);
}

// Clears the selection and any message, then takes the window's picture.
async function screenshot(name) {
  await page("document.querySelectorAll('mat-snack-bar-container button').forEach((b) => b.click()); true");
  await eventually(async () => (await page("document.querySelectorAll('mat-snack-bar-container').length")) === 0, 'no message');
  const [id] = windows('^Tavo Corlen');
  execFileSync('import', ['-window', id, join(artefacts, name)]);
}

test('the shell badge counts the unread messages of the cloud inbox', async () => {
  await eventually(async () => (await page("document.querySelector('.badge')?.textContent")) === '2', 'the badge');
});

test('a full backup runs from the Backups screen and shows in the history', async () => {
  await open('backups', 'No backups yet');
  await click('button', 'Full Backup');
  await shows('Backup in progress...', 'Creating full backup. Please wait.');
  await shows('Backup completed: ');
  await eventually(
    async () => (await page("[...document.querySelectorAll('td.mat-column-status')].map((c) => c.innerText).join()")) === 'completed',
    'the completed record',
    180000,
  );
  const cells = await page(`[...document.querySelectorAll('tr.mat-mdc-row td')].map((cell) => cell.innerText.trim())`);
  assert.equal(cells[0], 'full');
  assert.match(cells[2], /^\d+ MB$/);
  assert.equal(cells[4], 'cloud_done');
  assert.equal(await page("document.querySelectorAll('.count-value')[0].innerText"), '1');
  assert.equal(await page("document.querySelector('td.mat-column-actions button').disabled"), false);
  await screenshot('backups-screen.png');
});

test('the Alerts screen lists the cloud alerts, most severe first, and acknowledges one', async () => {
  await open('alerts', 'MySQL is not running');
  const titles = await page("[...document.querySelectorAll('.alert-title')].map((t) => t.innerText)");
  assert.deepEqual(titles, ['MySQL is not running', 'Disk 85% full', 'Nightly backup uploaded']);
  await clickButtonIn('mat-card.alert', 'Disk 85% full');
  await shows('Alert acknowledged');
  await eventually(async () => (await page("document.querySelectorAll('.alert.acknowledged').length")) === 2, 'two acknowledged');
  await screenshot('alerts-screen.png');
});

test('the Inbox opens a message, downloads its attachment and applies it', async () => {
  await open('inbox', 'New configuration');
  await click('.message', 'New configuration');
  await shows('Attachments', 'settings.json', '17 B');
  await click('.attachment button', 'Download');
  await shows('Downloaded to /usr/local/etc/tavo-corlen/downloads/msg-config/settings.json');
  await eventually(
    async () => page("[...document.querySelectorAll('.attachment button')].some((b) => b.innerText.includes('Apply Config') && !b.disabled)"),
    'Apply Config enabled',
  );
  await click('.attachment button', 'Apply Config');
  await shows('File copied to /usr/local/etc/tavo-corlen/settings.json');
  assert.equal(await page("document.querySelector('.unread-badge')?.innerText"), '1');
  await screenshot('inbox-screen.png');
});
