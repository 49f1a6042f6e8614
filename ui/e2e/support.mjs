// The built interface in headless Chromium (Debian's, driven by playwright-core), with the
// desktop window's page-side interface replaced at the page boundary by a scripted stand-in.
// Every request is answered from the build output the way the window's scheme answers it, so
// nothing is fetched from any network.
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { extname, join } from 'node:path';

import { chromium } from 'playwright-core';

export const ORIGIN = 'http://corlen.test';
const dist = process.env.CORLEN_UI_DIST;
const executablePath = process.env.CORLEN_CHROMIUM ?? '/usr/bin/chromium';

const types = {
  '.html': 'text/html',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.woff2': 'font/woff2',
  '.json': 'application/json',
};

function serve(path) {
  const candidates = [path, `${path}.html`, `${path}/index.html`];
  for (const candidate of candidates) {
    const file = join(dist, candidate);
    if (candidate !== '/' && existsSync(file) && !file.endsWith('/')) {
      try {
        return { body: readFileSync(file), type: types[extname(candidate)] ?? 'text/html' };
      } catch {
        // a directory: try the next candidate
      }
    }
  }
  if (extname(path) !== '') {
    return null;
  }
  return { body: readFileSync(join(dist, 'index.html')), type: 'text/html' };
}

// Runs in the page before its scripts: the stand-in for window.__CORLEN__. `script` gives fixed
// answers or failures per command, and log files by path as line counts read with the paging
// rules of the native command; `ops` gives the answers of window operations (null otherwise).
// The script lives in the page, so a test can change it while the
// page runs (see `answer`, `fail`, `queue`, `hold` and `release` of `openInterface`); calls of a
// held command wait until it is released. Every icon name the page shows is recorded, and the
// page's event listeners are kept for `emit`.
function fakeNative(script) {
  const calls = [];
  const ops = [];
  const held = [];
  const icons = new Set();
  const listeners = [];
  script.hold ??= [];
  window.__listeners = listeners;
  window.__calls = calls;
  window.__ops = ops;
  window.__held = held;
  window.__icons = icons;
  window.__script = script;
  const readPage = (total, args) => {
    let start = 0;
    let end = total;
    if (args.tail) {
      start = Math.max(0, total - args.tail);
    } else if (args.offset !== undefined && args.offset !== null) {
      start = Math.min(args.offset, total);
      end = Math.min(start + (args.limit ?? 500), total);
    }
    const lines = [];
    for (let i = start; i < end; i++) {
      lines.push(`line ${i + 1}`);
    }
    return { path: args.path, content: lines.join('\n'), total_lines: total, offset: start, lines_returned: end - start };
  };
  const answer = (command, args) => {
    const next = script.queued?.[command]?.shift();
    if (next) {
      return 'fail' in next ? Promise.reject(next.fail) : Promise.resolve(next.answer);
    }
    if (script.failures && command in script.failures) {
      return Promise.reject(script.failures[command]);
    }
    if (command === 'read_log_file' && script.files && args.path in script.files) {
      const file = script.files[args.path];
      return typeof file === 'string' ? Promise.reject(file) : Promise.resolve(readPage(file, args));
    }
    if (script.answers && command in script.answers) {
      return Promise.resolve(JSON.parse(JSON.stringify(script.answers[command])));
    }
    return Promise.reject(`Command ${command} not found`);
  };
  window.__CORLEN__ = {
    invoke: (command, args) => {
      const copy = JSON.parse(JSON.stringify(args ?? {}));
      calls.push({ command, args: copy });
      if (script.hold.includes(command)) {
        return new Promise((resolve) => held.push({ command, go: () => resolve(answer(command, copy)) }));
      }
      return answer(command, copy);
    },
    op: (name, args) => {
      ops.push({ name, args: JSON.parse(JSON.stringify(args ?? {})) });
      return Promise.resolve(script.ops && name in script.ops ? script.ops[name] : null);
    },
    listen: (event, handler) => {
      const entry = { event, handler };
      listeners.push(entry);
      return () => {
        const at = listeners.indexOf(entry);
        if (at >= 0) {
          listeners.splice(at, 1);
        }
      };
    },
  };
  new MutationObserver(() => {
    for (const element of document.querySelectorAll('mat-icon')) {
      icons.add(element.textContent.trim());
    }
  }).observe(document, { subtree: true, childList: true, characterData: true });
}

/** A configuration record as get_config answers it, with `changes`. */
/**
 * Waits until `locator` is disabled (or enabled with `false`): a state read at once after an input
 * can still be the one from before it.
 */
export const waitDisabled = (locator, disabled = true) =>
  locator.and(locator.page().locator(disabled ? ':disabled' : ':enabled')).waitFor();

/** Waits until `locator` has the attribute `name` with `value`: read at once, it can still be the old one. */
export const waitForAttribute = (locator, name, value) =>
  locator.and(locator.page().locator(`[${name}=${JSON.stringify(value)}]`)).waitFor();

/**
 * The notice of `severity` holding `text` that is shown, not one still leaving: opening a notice
 * closes the one before, which stays in the page while it fades.
 */
export const notice = (page, severity, text) =>
  page.locator(`.snackbar-${severity}:not([mat-exit])`, { hasText: text });

/**
 * Reads `read()` until it deep-equals `expected`, for states no selector names (an input's value,
 * the texts of a list that is opening); fails with the last difference when Playwright's own wait
 * would, after 30 s.
 */
export async function eventually(read, expected) {
  const deadline = Date.now() + 30_000;
  for (;;) {
    const value = await read();
    try {
      assert.deepEqual(value, expected);
      return;
    } catch (error) {
      if (Date.now() > deadline) {
        throw error;
      }
    }
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

export const configRecord = (changes = {}) => ({
  hospital_code: 'HSP01',
  server_ip: '10.0.0.5',
  docker_compose_path: '/home/tavo/docker/docker-compose.yml',
  gcs_credentials_path: null,
  backup_enabled: true,
  telemetry_enabled: false,
  mysql_host: '127.0.0.1',
  mysql_port: 3306,
  mysql_user: 'root',
  mysql_password: 'db-secret',
  auto_update_enabled: true,
  release_channel: 'stable',
  deployment_mode: 'docker',
  jars_dir: null,
  jres_dir: null,
  native_logs_dir: null,
  tavo_data_path: null,
  daemon: null,
  lan: { enabled: false, path: '', binlog_enabled: false },
  ...changes,
});

// The icon names the build kept in the icon font, when the build says where it wrote them.
const fontIcons = process.env.CORLEN_UI_ICONS
  ? new Set(JSON.parse(readFileSync(process.env.CORLEN_UI_ICONS, 'utf8')))
  : null;

/**
 * Opens `path` of the interface with the stand-in answering from `script`. With `clock` (a time)
 * the page's clock starts there and runs on its own; `ui.clock` moves it (Playwright's Clock), so
 * a test reaches a screen's timers without waiting for them.
 */
export async function openInterface(path, script = {}, { clock } = {}) {
  if (!dist) {
    throw new Error('CORLEN_UI_DIST must name the interface build output');
  }
  const profile = mkdtempSync(join(tmpdir(), 'corlen-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu'],
    viewport: { width: 1280, height: 800 },
  });
  const outside = [];
  await context.route('**/*', (route) => {
    const url = new URL(route.request().url());
    if (url.origin !== ORIGIN) {
      outside.push(url.href);
      return route.abort();
    }
    const file = serve(decodeURIComponent(url.pathname));
    return file
      ? route.fulfill({ status: 200, body: file.body, contentType: file.type })
      : route.fulfill({ status: 404, body: 'not found' });
  });
  await context.addInitScript(fakeNative, script);
  if (clock !== undefined) {
    await context.clock.install({ time: clock });
  }
  const page = context.pages()[0] ?? (await context.newPage());
  const consoleErrors = [];
  page.on('console', (message) => message.type() === 'error' && consoleErrors.push(message.text()));
  await page.goto(ORIGIN + path);
  const inPage = (fn, ...args) => page.evaluate(fn, args);
  return {
    page,
    clock: context.clock,
    outside,
    consoleErrors,
    calls: () => page.evaluate(() => window.__calls),
    /** Waits until `command` has been called `count` times. */
    waitForCalls: (command, count) =>
      page.waitForFunction(
        ([command, count]) => window.__calls.filter((call) => call.command === command).length >= count,
        [command, count],
      ),
    ops: () => page.evaluate(() => window.__ops),
    /** From now on `command` answers `value`. */
    answer: (command, value) =>
      inPage(([command, value]) => {
        const script = window.__script;
        delete script.failures?.[command];
        script.answers = { ...script.answers, [command]: value };
      }, command, value),
    /** From now on `command` fails with `text`. */
    fail: (command, text) =>
      inPage(([command, text]) => {
        window.__script.failures = { ...window.__script.failures, [command]: text };
      }, command, text),
    /** The next calls of `command` give these outcomes, `{ answer }` or `{ fail }`, in turn. */
    queue: (command, ...outcomes) =>
      inPage(([command, outcomes]) => {
        const script = window.__script;
        script.queued = { ...script.queued, [command]: [...(script.queued?.[command] ?? []), ...outcomes] };
      }, command, outcomes),
    /** Sends the window event `event` with `payload` to the page's listeners of it. */
    emit: (event, payload) =>
      inPage(([event, payload]) => {
        for (const entry of window.__listeners.filter((entry) => entry.event === event)) {
          entry.handler({ event, payload });
        }
      }, event, payload),
    /** How many listeners of `event` the page holds. */
    listeners: (event) => inPage(([event]) => window.__listeners.filter((entry) => entry.event === event).length, event),
    /** From now on calls of `command` wait until `release`. */
    hold: (command) => inPage(([command]) => window.__script.hold.push(command), command),
    /** Stops holding `command` and answers its waiting calls as the script now says. */
    release: (command) =>
      inPage(([command]) => {
        const script = window.__script;
        script.hold = script.hold.filter((name) => name !== command);
        for (const call of window.__held.filter((call) => call.command === command)) {
          window.__held.splice(window.__held.indexOf(call), 1);
          call.go();
        }
      }, command),
    close: async () => {
      const icons = await page.evaluate(() => [...window.__icons]).catch(() => []);
      await context.close();
      rmSync(profile, { recursive: true, force: true });
      const missing = fontIcons ? icons.filter((name) => !fontIcons.has(name)) : [];
      // A name chosen at run time that the build did not see (ui/README.md, "Icons").
      assert.deepEqual(missing, [], 'icons shown that the icon font does not hold');
    },
  };
}
