// Drives the real program's window under Xvfb from inside its page, through WebKit's own remote
// inspector (WEBKIT_INSPECTOR_HTTP_SERVER): starts the program, connects to its page, evaluates
// expressions there and finds its windows. For tests run with `node --experimental-websocket
// --test` inside scripts/isolate and xvfb-run.
import { execFileSync, spawn } from 'node:child_process';
import { chmodSync, mkdirSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

/** What `condition` gives once it gives something, asked every 100 ms for up to `limitMs`. */
export async function eventually(condition, what, limitMs = 30000, context = () => '') {
  const end = Date.now() + limitMs;
  for (;;) {
    const value = await condition();
    if (value) {
      return value;
    }
    if (Date.now() > end) {
      throw new Error(`timed out waiting for ${what}\n${context()}`);
    }
    await sleep(100);
  }
}

/**
 * Page helpers over the window that `currentApp()` gives: `eventually` (60 s, with the page text
 * and the program's output on failure), `pageText`, `shows` (every text on the page) and `click`
 * (the first enabled element of `selector` whose text includes `text`).
 */
export function pageHelpers(currentApp) {
  let lastText = '';
  const eventuallyOnPage = (condition, what) =>
    eventually(condition, what, 60000, () => `--- page text\n${lastText}\n--- program output\n${currentApp()?.output() ?? ''}`);
  const pageText = async () => (lastText = await currentApp().inspector.evaluate('document.body.innerText'));
  const shows = (...texts) =>
    eventuallyOnPage(async () => {
      const text = await pageText();
      return texts.every((wanted) => text.includes(wanted));
    }, texts.join(', '));
  const click = (selector, text = '') =>
    eventuallyOnPage(
      () =>
        currentApp().inspector.evaluate(`(() => {
          const found = [...document.querySelectorAll(${JSON.stringify(selector)})]
            .find((element) => element.textContent.includes(${JSON.stringify(text)}) && !element.disabled);
          found?.click();
          return Boolean(found);
        })()`),
      `${selector} ${text}`,
    );
  return { eventually: eventuallyOnPage, pageText, shows, click };
}

function freePort() {
  return new Promise((resolve) => {
    const server = createServer().listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// One connection to the page through the inspector's page target.
async function connectInspector(port) {
  const pending = new Map();
  // The inspector's own list names the page's socket once the page exists.
  const socketPath = await eventually(async () => {
    try {
      const list = await (await fetch(`http://127.0.0.1:${port}/`)).text();
      return list.includes('app://localhost/') && list.match(/\/socket\/\d+\/\d+\/WebPage/)?.[0];
    } catch {
      return null;
    }
  }, 'the inspector to list the page');
  const attempt = () =>
    new Promise((resolve) => {
      const ws = new WebSocket(`ws://127.0.0.1:${port}${socketPath}`);
      const timer = setTimeout(() => {
        ws.close();
        resolve(null);
      }, 2000);
      ws.onerror = () => {
        clearTimeout(timer);
        resolve(null);
      };
      ws.onmessage = (event) => {
        const message = JSON.parse(event.data);
        if (message.method === 'Target.targetCreated') {
          clearTimeout(timer);
          resolve({ ws, target: message.params.targetInfo.targetId });
        } else if (message.method === 'Target.dispatchMessageFromTarget') {
          const inner = JSON.parse(message.params.message);
          pending.get(inner.id)?.(inner);
          pending.delete(inner.id);
        }
      };
    });
  const { ws: socket, target } = await eventually(attempt, 'the page target');
  let nextId = 1;
  const evaluate = (expression, { gesture = false } = {}) =>
    new Promise((resolve, reject) => {
      const id = nextId++;
      pending.set(id, (answer) =>
        answer.error || answer.result?.wasThrown
          ? reject(new Error(JSON.stringify(answer)))
          : resolve(answer.result.result.value),
      );
      const message = {
        id,
        method: 'Runtime.evaluate',
        params: { expression, returnByValue: true, emulateUserGesture: gesture },
      };
      socket.send(
        JSON.stringify({
          id: nextId++,
          method: 'Target.sendMessageToTarget',
          params: { targetId: target, message: JSON.stringify(message) },
        }),
      );
    });
  // Runs `expression` (a promise or a value) and answers {ok, value} or {ok: false, error}.
  let slot = 0;
  const settle = async (expression, options) => {
    const name = `__corlenTest${slot++}`;
    await evaluate(
      `Promise.resolve().then(() => (${expression})).then(
         (value) => { window.${name} = { ok: true, value }; },
         (error) => { window.${name} = { ok: false, error: error instanceof Error ? error.message : String(error) }; });
       true`,
      options,
    );
    return eventually(() => evaluate(`window.${name}`), expression);
  };
  return { evaluate, settle, close: () => socket.close() };
}

export const xdotool = (...args) => execFileSync('xdotool', args, { encoding: 'utf8' }).trim();

/**
 * Types `path` into the location entry of the file dialog whose title matches `title`, and
 * answers that dialog's window. Keys that come before the entry is ready are lost, and GTK maps
 * short-lived helper windows under the same title, so each attempt takes the dialog afresh and the
 * entry's text is read back (copied to the clipboard) until it holds the whole path (a folder's
 * with the "/" that the entry's completion adds).
 */
export async function typeIntoFileDialog(title, path) {
  let dialog;
  await eventually(() => {
    dialog = windows(title).at(-1);
    if (dialog === undefined) {
      return false;
    }
    try {
      xdotool('windowfocus', '--sync', dialog);
      xdotool('key', '--clearmodifiers', 'ctrl+l', 'ctrl+a');
      xdotool('type', '--delay', '20', path);
      xdotool('key', '--clearmodifiers', 'ctrl+a', 'ctrl+c');
      const typed = execFileSync('xclip', ['-o', '-selection', 'clipboard'], { encoding: 'utf8' });
      return typed === path || typed === `${path}/`;
    } catch {
      return false;
    }
  }, 'the path in the file dialog');
  return dialog;
}

/** The visible windows whose name matches `name`. */
export function windows(name = '^Tavo Corlen') {
  try {
    return xdotool('search', '--onlyvisible', '--name', name).split('\n').filter(Boolean);
  } catch {
    return [];
  }
}

/**
 * Makes a script that appends each address it is given to `record` the system's handler for web
 * and mail addresses of the window that `launchWindow(program, work)` starts.
 */
export function installRecordingOpener(work, record) {
  const config = join(work, 'config');
  const data = join(work, 'data');
  mkdirSync(join(data, 'applications'), { recursive: true, mode: 0o700 });
  mkdirSync(config, { recursive: true, mode: 0o700 });
  const opener = join(work, 'record-open');
  writeFileSync(opener, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${record}'\n`);
  chmodSync(opener, 0o755);
  writeFileSync(
    join(data, 'applications', 'corlen-test-opener.desktop'),
    `[Desktop Entry]\nType=Application\nName=Opener\nExec=${opener} %u\nNoDisplay=true\n` +
      'MimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;\n',
  );
  writeFileSync(
    join(config, 'mimeapps.list'),
    '[Default Applications]\n' +
      ['http', 'https', 'mailto'].map((s) => `x-scheme-handler/${s}=corlen-test-opener.desktop\n`).join(''),
  );
}

/**
 * Connects to the page of a window started with WEBKIT_INSPECTOR_HTTP_SERVER at `port` on the
 * loopback address, once the interface shows; answers the page's inspector.
 */
export async function attachToWindow(port) {
  const inspector = await connectInspector(port);
  await eventually(
    () => inspector.evaluate("document.querySelector('.footer')?.textContent === 'v0.3.11'"),
    'the interface',
  );
  return inspector;
}

/**
 * Starts `program` with its desktop directories under `work` and the extra `env`, and connects
 * to its page once the interface shows. `output()` is what the program wrote so far.
 */
export async function launchWindow(program, work, env = {}) {
  const dirs = Object.fromEntries(
    ['config', 'data', 'cache', 'runtime'].map((name) => [name, join(work, name)]),
  );
  for (const dir of Object.values(dirs)) {
    mkdirSync(dir, { recursive: true, mode: 0o700 });
  }
  const port = await freePort();
  let output = '';
  const child = spawn(program, [], {
    env: {
      ...process.env,
      NO_AT_BRIDGE: '1',
      GDK_BACKEND: 'x11',
      WEBKIT_DISABLE_COMPOSITING_MODE: '1',
      WEBKIT_INSPECTOR_HTTP_SERVER: `127.0.0.1:${port}`,
      XDG_CONFIG_HOME: dirs.config,
      XDG_DATA_HOME: dirs.data,
      XDG_CACHE_HOME: dirs.cache,
      XDG_RUNTIME_DIR: dirs.runtime,
      ...env,
    },
  });
  child.stdout.on('data', (chunk) => (output += chunk));
  child.stderr.on('data', (chunk) => (output += chunk));
  const inspector = await attachToWindow(port);
  return {
    inspector,
    output: () => output,
    stop: () => {
      inspector.close();
      child.kill();
    },
  };
}
