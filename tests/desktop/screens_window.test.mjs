// The Dashboard and the Services screen in the real program's window, on real containers of the
// test engine, through the real bridge and commands: the services and counts they show, a start
// and a stop from the Services screen's menu, and a service's log. Leaves screenshots of both
// screens in CORLEN_ARTEFACTS.
// Run with `node --experimental-websocket --test` inside scripts/isolate and xvfb-run, with
// DOCKER_HOST naming the test engine; CORLEN_PROGRAM names the program.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { eventually as eventuallyFor, launchWindow, windows } from './window_driver.mjs';

const program = process.env.CORLEN_PROGRAM;
const artefacts = process.env.CORLEN_ARTEFACTS;
const work = mkdtempSync(join(tmpdir(), 'corlen-screens-'));
let app;

const eventually = (condition, what) =>
  eventuallyFor(condition, what, 60000, () => `--- page text\n${lastText}\n--- program output\n${app?.output() ?? ''}`);

const docker = (...args) => execFileSync('docker', args, { encoding: 'utf8' }).trim();
const stateOf = (container) => docker('inspect', '--format', '{{.State.Status}}', container);

function removeContainers() {
  const ids = docker('ps', '--all', '--quiet').split('\n').filter(Boolean);
  if (ids.length > 0) {
    docker('rm', '--force', ...ids);
  }
}

// A container of a known service that ends at once on SIGTERM and writes `line` when it starts.
function container(name, image, line) {
  docker('create', '--name', name, '--network', 'none', image, 'sh', '-c',
    `trap 'exit 0' TERM; echo '${line}'; while :; do sleep 0.2; done`);
}

let lastText = '';
const pageText = async () => (lastText = await app.inspector.evaluate('document.body.innerText'));
const shows = (...texts) =>
  eventually(async () => {
    const text = await pageText();
    return texts.every((wanted) => text.includes(wanted));
  }, texts.join(', '));

// Clicks the element that `selector` finds whose text includes `text`, as a person would.
const click = (selector, text = '') =>
  eventually(
    () =>
      app.inspector.evaluate(`(() => {
        const found = [...document.querySelectorAll(${JSON.stringify(selector)})]
          .find((element) => element.textContent.includes(${JSON.stringify(text)}));
        found?.click();
        return Boolean(found);
      })()`),
    `${selector} ${text}`,
  );

// Chooses `item` of the action menu of the row of `service`.
async function menu(service, item) {
  await click(`button[aria-label="Actions of ${service}"]`);
  await click('.mat-mdc-menu-item-text', item);
}

function screenshot(name) {
  mkdirSync(artefacts, { recursive: true });
  execFileSync('import', ['-window', windows()[0], join(artefacts, name)]);
}

// The product's images come from the registry the program is pointed at.
const REGISTRY = 'registry.test:5000/tavo';
const BACKEND_IMAGE = `${REGISTRY}/tavo-brask:1.0`;

before(async () => {
  removeContainers();
  docker('tag', 'tavo-brask:1.0', BACKEND_IMAGE);
  container('backend', BACKEND_IMAGE, 'backend listening');
  container('tavo-mysql', 'mysql:8.0', 'mysql ready for connections');
  docker('start', 'backend', 'tavo-mysql');
  docker('stop', 'tavo-mysql');
  app = await launchWindow(program, work, { TAVO_CORLEN_IMAGE_REGISTRY: REGISTRY });
});

after(() => {
  app?.stop();
  removeContainers();
  docker('rmi', BACKEND_IMAGE);
  rmSync(work, { recursive: true, force: true });
});

test('the dashboard shows the engine\'s services and how many run', async () => {
  await shows('Brask (Backend)', 'tavo-mysql', '1/2', 'Services Up', 'Daemon', 'Offline');
  const rows = await app.inspector.evaluate(
    "[...document.querySelectorAll('.service-row')].map((row) => row.querySelector('.service-name').textContent + ' ' + row.querySelector('.service-status').textContent)",
  );
  assert.deepEqual(rows.sort(), ['Brask (Backend) running', 'MySQL stopped']);
  screenshot('dashboard-screen.png');
});

test('the services screen starts and stops containers and shows a log', async () => {
  await click('a.nav-entry', 'Services');
  await shows('1/2 containers running', 'tavo-brask:1.0', 'mysql:8.0');
  assert.ok(!lastText.includes(REGISTRY), 'the image is shown without its registry');

  await menu('tavo-mysql', 'Start');
  await shows('Started tavo-mysql', '2/2 containers running');
  assert.equal(stateOf('tavo-mysql'), 'running');

  await menu('backend', 'Stop');
  await shows('Stopped backend', '1/2 containers running');
  assert.equal(stateOf('backend'), 'exited');

  await menu('tavo-mysql', 'View Logs');
  await shows('Logs: tavo-mysql', 'mysql ready for connections');
  const errors = app.output().split('\n').filter((line) => line.includes('Frontend error'));
  assert.deepEqual(errors, []);
  screenshot('services-screen.png');
});
