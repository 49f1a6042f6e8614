// The built interface in headless Chromium (Debian's, driven by playwright-core), with the
// desktop window's page-side interface replaced at the page boundary by a scripted stand-in.
// Every request is answered from the build output the way the window's scheme answers it, so
// nothing is fetched from any network.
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
// answers or failures per command, answers in call order (`sequences`: each {value} or {error},
// the fixed answer once they are used up), commands whose calls wait until the test releases them
// (`held`), and log files by path as line counts read with the paging rules of the native command.
function fakeNative(script) {
  const calls = [];
  const ops = [];
  const held = [];
  window.__calls = calls;
  window.__ops = ops;
  window.__held = held;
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
    const next = script.sequences?.[command]?.shift();
    if (next) {
      return 'error' in next ? Promise.reject(next.error) : Promise.resolve(JSON.parse(JSON.stringify(next.value)));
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
      if (script.held?.includes(command)) {
        return new Promise((resolve, reject) => {
          held.push({ command, run: () => answer(command, copy).then(resolve, reject) });
        });
      }
      return answer(command, copy);
    },
    op: (name, args) => {
      ops.push({ name, args });
      return Promise.resolve(null);
    },
    listen: () => () => undefined,
  };
}

/** Opens `path` of the interface with the stand-in answering from `script`. */
export async function openInterface(path, script = {}) {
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
  const page = context.pages()[0] ?? (await context.newPage());
  const consoleErrors = [];
  page.on('console', (message) => message.type() === 'error' && consoleErrors.push(message.text()));
  await page.goto(ORIGIN + path);
  return {
    page,
    outside,
    consoleErrors,
    calls: () => page.evaluate(() => window.__calls),
    ops: () => page.evaluate(() => window.__ops),
    // Answers the oldest held call of `command` (waiting until there is one).
    release: async (command) => {
      await page.waitForFunction((name) => window.__held.some((call) => call.command === name), command);
      await page.evaluate((name) => {
        const index = window.__held.findIndex((call) => call.command === name);
        window.__held.splice(index, 1)[0].run();
      }, command);
    },
    close: async () => {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}
