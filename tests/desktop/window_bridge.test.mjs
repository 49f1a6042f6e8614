// The real program's window under Xvfb, driven from inside the page through WebKit's own remote
// inspector (WEBKIT_INSPECTOR_HTTP_SERVER): the bridge's answers and refusals, the scheme's
// answers, the native dialogs and the link opener, with the system's handler for web addresses
// replaced by a script that records what it was given.
// Run with `node --experimental-websocket --test` inside scripts/isolate and xvfb-run;
// CORLEN_PROGRAM names the program.
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import {
  eventually as eventuallyFor,
  installRecordingOpener,
  launchWindow,
  windows,
  xdotool,
} from './window_driver.mjs';

const program = process.env.CORLEN_PROGRAM;
const work = mkdtempSync(join(tmpdir(), 'corlen-window-'));
const opened = join(work, 'opened.txt');
let app;
let inspector;

const eventually = (condition, what, limitMs) =>
  eventuallyFor(condition, what, limitMs, () => `--- program output\n${app?.output() ?? ''}`);

before(async () => {
  installRecordingOpener(work, opened);
  writeFileSync('/usr/local/etc/tavo-corlen/bridge-test.log', 'one\ntwo\n');
  app = await launchWindow(program, work);
  inspector = app.inspector;
});

after(() => {
  app?.stop();
});

test('commands answer through the real bridge, one answer per call', async () => {
  const sources = await inspector.settle("window.__CORLEN__.invoke('get_log_sources')");
  assert.equal(sources.ok, true);
  assert.deepEqual(sources.value[0], {
    name: 'Corlen',
    path: '/usr/local/etc/tavo-corlen',
    source_type: 'corlen',
  });
  const page = await inspector.settle(
    "window.__CORLEN__.invoke('read_log_file', { path: '/usr/local/etc/tavo-corlen/bridge-test.log', tail: 1, f: () => 1 })",
  );
  assert.deepEqual(page.value, {
    path: '/usr/local/etc/tavo-corlen/bridge-test.log',
    content: 'two',
    total_lines: 2,
    offset: 1,
    lines_returned: 1,
  });
  const daemonLog = await inspector.settle("window.__CORLEN__.invoke('read_daemon_log', {})");
  assert.deepEqual(daemonLog, {
    ok: true,
    value: 'No daemon log found. Start the daemon service to generate logs.',
  });
  for (const [call, error] of [
    ["invoke('Get_Services')", 'Command Get_Services not found'],
    ["invoke('get_services ')", 'Command get_services  not found'],
    // No engine runs for this window: that is no empty deployment.
    ["invoke('get_services')", 'Docker not running'],
    ["invoke('setup_create_databases')", 'MySQL password not configured. Set it in Settings first.'],
    [
      "invoke('read_log_file', {})",
      'invalid args `path` for command `read_log_file`: command read_log_file missing required key path',
    ],
    [
      "invoke('read_log_file', new Uint8Array([1, 2]))",
      'invalid args `path` for command `read_log_file`: command read_log_file expected a value for key path but the IPC call used a bytes payload',
    ],
  ]) {
    assert.deepEqual(await inspector.settle(`window.__CORLEN__.${call}`), { ok: false, error }, call);
  }
});

test('records reach the page with their members in the order the program wrote them', async () => {
  const keys = await inspector.settle(`(async () => {
    const status = await window.__CORLEN__.invoke('get_daemon_status');
    const page = await window.__CORLEN__.invoke('read_log_file', {
      path: '/usr/local/etc/tavo-corlen/bridge-test.log',
      tail: 1,
    });
    return [Object.keys(status), Object.keys(page)];
  })()`);
  assert.equal(keys.ok, true, keys.error);
  assert.deepEqual(keys.value, [
    [
      'running',
      'docker_connected',
      'api_port',
      'api_url',
      'backup_schedule_enabled',
      'backup_interval_hours',
      'telemetry_interval_minutes',
      'service_installed',
      'service_enabled',
      'service_pid',
      'service_detail',
      'platform',
    ],
    ['path', 'content', 'total_lines', 'offset', 'lines_returned'],
  ]);
});

test('only the granted window operations run', async () => {
  const title = await inspector.settle(
    "window.__CORLEN__.op('window.set_title', { title: 'Tavo Corlen — HSP01' })",
  );
  assert.deepEqual(title, { ok: true, value: null });
  await eventually(() => windows().some((id) => xdotool('getwindowname', id) === 'Tavo Corlen — HSP01'), 'the title');
  for (const name of ['window.set_size', 'window.set_position', 'window.hide', 'window.close', 'shell.execute']) {
    const refused = await inspector.settle(`window.__CORLEN__.op('${name}', { program: 'sh', width: 10 })`);
    assert.deepEqual(refused, { ok: false, error: `Permission denied: the page may not call ${name}` });
  }
  const [id] = windows();
  const geometry = xdotool('getwindowgeometry', '--shell', id);
  assert.match(geometry, /WIDTH=1280\nHEIGHT=800/);
});

test('the scheme answers files by type, routes with the entry page and missing files with 404', async () => {
  const fetched = await inspector.settle(`(async () => {
    const answers = {};
    for (const path of ['/', '/logs', '/remote-shell', '/missing.js', '/media/none.woff2']) {
      const response = await fetch(path);
      const text = await response.text();
      answers[path] = [response.status, response.headers.get('content-type'), text.includes('<app-root>')];
    }
    const script = document.querySelector('script[type=module]').getAttribute('src');
    const main = await fetch(script);
    answers.main = [main.status, main.headers.get('content-type')];
    return answers;
  })()`);
  assert.equal(fetched.ok, true, fetched.error);
  assert.deepEqual(fetched.value, {
    '/': [200, 'text/html', true],
    '/logs': [200, 'text/html', true],
    '/remote-shell': [200, 'text/html', true],
    '/missing.js': [404, 'text/plain', false],
    '/media/none.woff2': [404, 'text/plain', false],
    main: [200, 'text/javascript'],
  });
});

// Defence in depth: whatever script runs in the page can neither load nor send anything to another
// address, nor run inline code, while the page itself still renders with its styles and fonts.
test('the page reaches no outside address and runs no inline script', async () => {
  let reached = 0;
  const listener = createServer((request, response) => {
    reached += 1;
    response.end('stolen');
  });
  await new Promise((resolve) => listener.listen(0, '127.0.0.1', resolve));
  const outside = `http://127.0.0.1:${listener.address().port}`;
  try {
    const tried = await inspector.settle(`(async () => {
      const fetched = await fetch('${outside}/data?secret=1').then(() => 'answered', (e) => e.name);
      const image = await new Promise((resolve) => {
        const img = new Image();
        img.onload = () => resolve('loaded');
        img.onerror = () => resolve('refused');
        img.src = '${outside}/pixel.png';
        document.body.appendChild(img);
      });
      const inline = document.createElement('script');
      inline.textContent = 'window.__inlineRan = true';
      document.body.appendChild(inline);
      // An event-handler attribute is inline code too; a listener added afterwards runs after it.
      const handler = document.createElement('img');
      handler.setAttribute('onerror', 'window.__handlerRan = true');
      const failed = new Promise((resolve) => handler.addEventListener('error', resolve));
      handler.src = '/missing.png';
      document.body.appendChild(handler);
      await failed;
      const own = await fetch('/');
      return {
        fetched,
        image,
        inline: window.__inlineRan === true,
        handler: window.__handlerRan === true,
        own: own.status,
        policy: own.headers.get('content-security-policy') !== null,
      };
    })()`);
    assert.equal(tried.ok, true, tried.error);
    assert.deepEqual(tried.value, {
      fetched: 'TypeError',
      image: 'refused',
      inline: false,
      handler: false,
      own: 200,
      policy: true,
    });
    assert.equal(reached, 0);
  } finally {
    listener.close();
  }
  const rendered = await inspector.settle(`(async () => {
    const loads = async (font) => (await document.fonts.load(font, 'a')).length > 0;
    return {
      shell: document.querySelector('app-root').children.length > 0,
      styles: getComputedStyle(document.body).fontFamily.includes('Roboto'),
      roboto: await loads('16px Roboto'),
      icons: await loads('24px "Material Icons"'),
    };
  })()`);
  assert.equal(rendered.ok, true, rendered.error);
  assert.deepEqual(rendered.value, { shell: true, styles: true, roboto: true, icons: true });
});

test('the page stays on its own pages; links the person opens go to the system', async () => {
  // Without a user gesture nothing opens and the page stays.
  await inspector.evaluate("window.open('https://example.org/quiet', '_blank'); true");
  await inspector.evaluate("location.href = 'https://example.org/away'; true");
  await sleep(500);
  assert.equal(await inspector.evaluate('location.origin + location.pathname'), 'app://localhost/dashboard');
  assert.equal(existsSync(opened), false);

  // A click on a link with target "_blank" goes to the system's handler.
  await inspector.evaluate(
    `(() => { const a = document.createElement('a'); a.href = 'https://example.org/a?b=1';
      a.target = '_blank'; document.body.append(a); a.click(); a.remove(); return true; })()`,
    { gesture: true },
  );
  await inspector.evaluate("window.open('file:///etc/passwd', '_blank'); true", { gesture: true });
  const viaOperation = await inspector.settle(
    "window.__CORLEN__.op('shell.open', { url: 'mailto:desk@example.org' })",
  );
  assert.deepEqual(viaOperation, { ok: true, value: null });
  const refused = await inspector.settle("window.__CORLEN__.op('shell.open', { url: 'file:///etc/passwd' })");
  assert.deepEqual(refused, { ok: false, error: 'Not an address to open: file:///etc/passwd' });
  await eventually(() => existsSync(opened) && readFileSync(opened, 'utf8').split('\n').length > 2, 'two opened addresses');
  await sleep(300);
  assert.deepEqual(readFileSync(opened, 'utf8').trim().split('\n').sort(), [
    'https://example.org/a?b=1',
    'mailto:desk@example.org',
  ]);
  assert.equal(await inspector.evaluate('location.origin'), 'app://localhost');
});

// Waits for the dialog `start` opens and closes it with Escape, as a person declining it would.
async function declineDialog(start, title = '^Tavo Corlen') {
  const main = windows();
  await start();
  // The dialog is the new window that stays: GTK maps short-lived helper windows too.
  const dialog = await eventually(async () => {
    const found = windows(title).find((id) => !main.includes(id));
    await sleep(300);
    return found && windows(title).includes(found) ? found : null;
  }, 'the dialog');
  xdotool('windowfocus', '--sync', dialog);
  xdotool('key', 'Escape');
  await eventually(() => !windows(title).includes(dialog), 'the dialog to close');
}

test("the page's confirm prompt is a native dialog, and Cancel does not go ahead", async () => {
  await declineDialog(() =>
    inspector.evaluate(
      "window.__confirmed = 'pending'; setTimeout(() => { window.__confirmed = confirm('Delete the backup?'); }, 0); true",
    ),
  );
  await eventually(async () => (await inspector.evaluate('window.__confirmed')) !== 'pending', 'the answer');
  assert.equal(await inspector.evaluate('window.__confirmed'), false);
});

test('the dialog operations answer the choice made', async () => {
  let asked;
  await declineDialog(async () => {
    asked = inspector.settle("window.__CORLEN__.op('dialog.ask', { title: 'Tavo Corlen', message: 'Restart?' })");
  });
  assert.deepEqual(await asked, { ok: true, value: false });
  let chosen;
  await declineDialog(async () => {
    chosen = inspector.settle("window.__CORLEN__.op('dialog.open', { title: 'Choose the key file' })");
  }, '^Choose the key file$');
  assert.deepEqual(await chosen, { ok: true, value: null });
});
