// The Services screen in headless Chromium against scripted answers: the table, the row actions
// and their notices, Start All, the log viewer with its periods, and the loading and failure
// states.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { eventually, openInterface, waitDisabled } from './support.mjs';

const REGISTRY = 'europe-west1-docker.pkg.dev/tavo-418093';
const row = (fields) => ({
  name: 'Brask (Backend)',
  container_name: 'backend',
  image: `${REGISTRY}/tavo-brask:1.4.2`,
  status: 'running',
  health: 'healthy',
  ports: ['8081:8081', '9090:9090'],
  uptime: '2 hours',
  health_response_ms: 12,
  ...fields,
});
const listed = [
  row({}),
  row({ name: 'MySQL', container_name: 'tavo-mysql', image: 'mysql:8.0', status: 'stopped', health: null, ports: [], uptime: null, health_response_ms: null }),
  row({ name: 'Realtime', container_name: 'realtime', image: `${REGISTRY}/tavo/tavo-realtime:2.0`, status: 'starting', health: 'starting', health_response_ms: null, ports: ['8086:8086'], uptime: '' }),
];
const answers = {
  get_services: listed,
  get_image_registry: { registry: REGISTRY, container_registry: 'gcr.io/tavo-418093' },
  start_service: null,
  stop_service: null,
  restart_service: null,
  get_container_logs: '2025-03-04T10:00:00Z line one\n2025-03-04T10:00:01Z line two',
  log_error: null,
};

const openServices = (script = {}, options) =>
  openInterface('/services', { answers: { ...answers, ...script.answers }, ...script.extra }, options);

async function rowTexts(page) {
  // Each cell's texts, one space between.
  return page.locator('tr.mat-mdc-row').evaluateAll((rows) =>
    rows.map((row) =>
      [...row.querySelectorAll('td')].slice(0, 6).map((cell) => {
        const texts = [];
        const walker = document.createTreeWalker(cell, NodeFilter.SHOW_TEXT);
        while (walker.nextNode()) {
          texts.push(walker.currentNode.textContent.trim());
        }
        return texts.filter((text) => text !== '').join(' ');
      }),
    ),
  );
}

// Opens a row's menu and answers its items. A menu closed before is waited out first: while it
// fades its items are still in the page beside the new ones.
const menuOf = async (page, name) => {
  const menu = page.getByRole('menu');
  await menu.waitFor({ state: 'detached' });
  await page.getByRole('button', { name: `Actions of ${name}` }).click();
  await menu.getByRole('menuitem').first().waitFor();
  const items = await menu.getByRole('menuitem').allInnerTexts();
  return items.map((item) => item.replace(/^\S+\s+/, '').trim());
};

test('the table: names, short images, chips, health times, ports and uptimes', async () => {
  const ui = await openServices();
  try {
    const { page } = ui;
    await page.getByText('1/3 containers running').waitFor();
    assert.deepEqual(await page.locator('th').allInnerTexts(), ['Container', 'Image', 'Status', 'Health', 'Ports', 'Uptime', '']);
    assert.deepEqual(await rowTexts(page), [
      ['Brask (Backend) backend', 'tavo-brask:1.4.2', 'running', 'healthy 12ms', '8081:8081, 9090:9090', '2 hours'],
      ['MySQL tavo-mysql', 'mysql:8.0', 'stopped', '—', '—', '—'],
      ['Realtime realtime', 'tavo-realtime:2.0', 'starting', 'starting', '8086:8086', '—'],
    ]);
    const colours = await page.locator('.chip').evaluateAll((chips) =>
      chips.map((chip) => `${chip.textContent.trim()} ${getComputedStyle(chip).color}`),
    );
    assert.deepEqual(colours, [
      'running rgb(21, 128, 61)',
      'healthy rgb(21, 128, 61)',
      'stopped rgb(185, 28, 28)',
      'starting rgb(180, 83, 9)',
      'starting rgb(180, 83, 9)',
    ]);
    assert.deepEqual(await menuOf(page, 'tavo-mysql'), ['Start', 'Restart', 'View Logs']);
    await page.keyboard.press('Escape');
    assert.deepEqual(await menuOf(page, 'backend'), ['Stop', 'Restart', 'View Logs']);
  } finally {
    await ui.close();
  }
});

test('a row action names the service, shows its notice and reloads; a failed one does neither', async () => {
  const ui = await openServices();
  try {
    const { page } = ui;
    await page.getByText('1/3 containers running').waitFor();
    await menuOf(page, 'tavo-mysql');
    await page.getByRole('menuitem', { name: 'Start', exact: true }).click();
    await page.locator('.snackbar-success', { hasText: 'Started tavo-mysql' }).waitFor();
    await ui.waitForCalls('get_services', 2);
    assert.deepEqual((await ui.calls()).find((call) => call.command === 'start_service').args, { name: 'tavo-mysql' });

    await ui.fail('restart_service', 'Docker not running');
    await menuOf(page, 'backend');
    await page.getByRole('menuitem', { name: 'Restart', exact: true }).click();
    const bar = page.locator('.snackbar-critical', { hasText: 'Docker not running' });
    await bar.waitFor();
    assert.match(await bar.innerText(), /Start Docker/);
    assert.equal((await ui.calls()).filter((call) => call.command === 'get_services').length, 2);
  } finally {
    await ui.close();
  }
});

test('images are shortened by the registry the program names, in either of its registries', async () => {
  const elsewhere = [
    row({ image: 'registry.local:5000/tavo/tavo-brask:1.0' }),
    row({ name: 'PACS', container_name: 'pacs', image: 'gcr.io/tavo/tavo-pacs:2.1' }),
    row({ name: 'Realtime', container_name: 'realtime', image: `${REGISTRY}/tavo-realtime:2.0` }),
  ];
  const ui = await openServices({
    answers: {
      get_services: elsewhere,
      get_image_registry: { registry: 'registry.local:5000/tavo', container_registry: 'gcr.io/tavo' },
    },
  });
  try {
    const { page } = ui;
    await page.getByText('3/3 containers running').waitFor();
    await page.getByText('tavo-pacs:2.1', { exact: true }).waitFor();
    const images = (await rowTexts(page)).map((cells) => cells[1]);
    assert.deepEqual(images, ['tavo-brask:1.0', 'tavo-pacs:2.1', `${REGISTRY}/tavo-realtime:2.0`]);
  } finally {
    await ui.close();
  }
});

test('a row shows it is working, its menu closed to it, until its action and the reload end', async () => {
  const ui = await openServices({ extra: { hold: ['stop_service', 'start_service'] } });
  try {
    const { page } = ui;
    await page.getByText('1/3 containers running').waitFor();
    await menuOf(page, 'backend');
    await page.getByRole('menuitem', { name: 'Stop', exact: true }).click();
    const backend = page.locator('tr.mat-mdc-row', { hasText: 'backend' });
    await backend.getByText('Stopping...').waitFor();
    await backend.locator('mat-spinner').waitFor();
    const actions = page.getByRole('button', { name: 'Actions of backend' });
    assert.ok(await actions.isDisabled());
    assert.ok(await page.getByRole('button', { name: 'Actions of tavo-mysql' }).isEnabled());
    await ui.release('stop_service');
    await page.locator('.snackbar-success', { hasText: 'Stopped backend' }).waitFor();
    await ui.waitForCalls('get_services', 2);
    await waitDisabled(actions, false);
    assert.equal(await backend.locator('.chip-running').count(), 1);

    // Start All: a start shows on its row; a failed one's mark ends with the others.
    await ui.queue('start_service', { fail: 'Docker error: No such container: tavo-mysql' }, { answer: null });
    await page.getByRole('button', { name: 'Start All' }).click();
    const mysql = page.locator('tr.mat-mdc-row', { hasText: 'tavo-mysql' });
    await mysql.getByText('Starting...').waitFor();
    assert.ok(await page.getByRole('button', { name: 'Actions of tavo-mysql' }).isDisabled());
    await ui.release('start_service');
    await page.locator('.snackbar-success', { hasText: 'Started 1 services' }).waitFor();
    await waitDisabled(page.getByRole('button', { name: 'Actions of tavo-mysql' }), false);
    assert.equal(await page.getByText('Starting...').count(), 0);
  } finally {
    await ui.close();
  }
});

test('native services are named by their service name, not by their process', async () => {
  const native = [
    row({ name: 'tavo-brask', container_name: 'PID:4242', image: 'tavo-brask-1.4.2.jar@a1b2c3d', ports: ['8081:8081'], uptime: null }),
    row({ name: 'tavo-wexa', container_name: '', image: 'not installed', status: 'stopped', health: null, ports: ['8082:8082'], uptime: null }),
  ];
  const ui = await openServices({ answers: { get_services: native } });
  try {
    const { page } = ui;
    await page.getByText('1/2 containers running').waitFor();
    await menuOf(page, 'tavo-brask');
    await page.getByRole('menuitem', { name: 'Stop', exact: true }).click();
    await page.locator('.snackbar-success', { hasText: 'Stopped tavo-brask' }).waitFor();
    await menuOf(page, 'tavo-wexa');
    await page.getByRole('menuitem', { name: 'View Logs' }).click();
    await page.getByText('Logs: tavo-wexa').waitFor();
    const calls = await ui.calls();
    assert.deepEqual(calls.find((call) => call.command === 'stop_service').args, { name: 'tavo-brask' });
    assert.deepEqual(calls.find((call) => call.command === 'get_container_logs').args, { containerName: 'tavo-wexa', tail: 200 });
  } finally {
    await ui.close();
  }
});

test('Start All starts what is not running and counts the starts that succeeded', async () => {
  const ui = await openServices();
  try {
    const { page } = ui;
    await page.getByText('1/3 containers running').waitFor();
    await ui.queue('start_service', { fail: 'Docker error: No such container: tavo-mysql' }, { answer: null });
    await page.getByRole('button', { name: 'Start All' }).click();
    await page.locator('.snackbar-success', { hasText: 'Started 1 services' }).waitFor();
    await ui.waitForCalls('get_services', 2);

    await page.getByRole('button', { name: 'Start All' }).click();
    await page.locator('.snackbar-success', { hasText: 'Started 2 services' }).waitFor();
    const starts = (await ui.calls()).filter((call) => call.command === 'start_service');
    assert.deepEqual(starts.map((call) => call.args.name), ['tavo-mysql', 'realtime', 'tavo-mysql', 'realtime']);
  } finally {
    await ui.close();
  }
});

test('with every service running Start All starts nothing and says so', async () => {
  const ui = await openServices({ answers: { get_services: [listed[0]] } });
  try {
    const { page } = ui;
    await page.getByText('1/1 containers running').waitFor();
    await page.getByRole('button', { name: 'Start All' }).click();
    await page.locator('.snackbar-success', { hasText: 'Started 0 services' }).waitFor();
    await ui.waitForCalls('get_services', 2);
    assert.equal((await ui.calls()).filter((call) => call.command === 'start_service').length, 0);
  } finally {
    await ui.close();
  }
});

test('the log viewer: periods, refresh, failures, the empty log, close', async () => {
  // 12:00:00 UTC, so "Last 6 hours" reaches back to 06:00:00.
  const noon = Date.parse('2025-03-04T12:00:00Z');
  const ui = await openServices();
  try {
    const { page } = ui;
    await page.getByText('1/3 containers running').waitFor();
    await ui.clock.setFixedTime(noon);
    await menuOf(page, 'backend');
    await page.getByRole('menuitem', { name: 'View Logs' }).click();
    await page.getByText('Logs: backend').waitFor();
    await page.getByText('line two').waitFor();

    await ui.hold('get_container_logs');
    await page.getByRole('combobox', { name: 'Log period' }).click();
    await eventually(() => page.getByRole('option').allInnerTexts(), [
      'Last 200 lines', 'Last 1 hour', 'Last 6 hours', 'Last 24 hours', 'Last 3 days', 'Last 7 days',
    ]);
    await page.getByRole('option', { name: 'Last 6 hours' }).click();
    await page.locator('.viewer-body mat-spinner').waitFor();
    assert.ok(await page.getByRole('button', { name: 'Refresh logs' }).isDisabled());
    await ui.answer('get_container_logs', '');
    await ui.release('get_container_logs');
    await page.getByText('No logs available.').waitFor();
    assert.ok(await page.getByRole('button', { name: 'Refresh logs' }).isEnabled());

    await ui.fail('get_container_logs', 'Docker error: Failed to read logs: gone');
    await page.getByRole('button', { name: 'Refresh logs' }).click();
    await page.getByText('Failed to refresh logs.').waitFor();
    const reads = (await ui.calls()).filter((call) => call.command === 'get_container_logs').map((call) => call.args);
    const sixAm = Date.parse('2025-03-04T06:00:00Z') / 1000;
    assert.deepEqual(reads, [
      { containerName: 'backend', tail: 200 },
      { containerName: 'backend', tail: 0, since: sixAm },
      { containerName: 'backend', tail: 0, since: sixAm },
    ]);

    // Another row: its own viewer, from the last 200 lines again.
    await menuOf(page, 'tavo-mysql');
    await page.getByRole('menuitem', { name: 'View Logs' }).click();
    await page.getByText('Failed to fetch logs for tavo-mysql.').waitFor();
    assert.equal(await page.locator('.viewer-name').innerText(), 'Logs: tavo-mysql');
    const last = (await ui.calls()).filter((call) => call.command === 'get_container_logs').at(-1);
    assert.deepEqual(last.args, { containerName: 'tavo-mysql', tail: 200 });
    await page.getByRole('button', { name: 'Close logs' }).click();
    await page.locator('.viewer').waitFor({ state: 'detached' });
  } finally {
    await ui.close();
  }
});

test('loading, a failed first load, a failed and a good refresh', async () => {
  const ui = await openServices({ extra: { failures: { get_services: 'Docker not running' }, hold: ['get_services'] } });
  try {
    const { page } = ui;
    await page.getByText('Loading containers...').waitFor();
    await page.locator('.page-loading mat-spinner').waitFor();
    await ui.release('get_services');
    await page.getByText('No Docker Services Found').waitFor();
    // The failure's own words, not a guess at Docker.
    await page.locator('.page-empty p', { hasText: 'Docker not running' }).waitFor();
    assert.equal(await page.getByText('Docker may not be installed').count(), 0);
    await page.locator('.snackbar-critical', { hasText: 'Docker not running' }).waitFor();
    assert.equal(await page.locator('mat-spinner').count(), 0);
    assert.ok(await page.getByRole('button', { name: 'Start All' }).isDisabled());
    assert.equal(await page.getByRole('link', { name: 'Run Setup Wizard' }).getAttribute('href'), '/setup');

    await ui.answer('get_services', listed);
    await page.getByRole('button', { name: 'Refresh' }).click();
    await page.locator('.snackbar-success', { hasText: 'Services refreshed' }).waitFor();
    await page.getByText('1/3 containers running').waitFor();

    // A failed refresh keeps the list and says nothing of a refresh.
    await ui.fail('get_services', 'Docker error: connection reset');
    await page.getByRole('button', { name: 'Refresh' }).click();
    await page.locator('.snackbar-error', { hasText: 'connection reset' }).waitFor();
    assert.equal(await page.locator('tr.mat-mdc-row').count(), 3);
    assert.equal(await page.locator('mat-spinner').count(), 0);
  } finally {
    await ui.close();
  }
});
