// What the real-window tests share: the program started in its window under Xvfb with WebKit's
// remote inspector on a free port (WEBKIT_INSPECTOR_HTTP_SERVER, WebKit's own variable), one
// connection to the page through it, and xdotool for the window system.
import { execFileSync, spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

let output = '';

/** Waits for `condition` to give a truthy value; fails with the program's output after `limitMs`. */
export async function eventually(condition, what, limitMs = 30000) {
  const end = Date.now() + limitMs;
  for (;;) {
    const value = await condition();
    if (value) {
      return value;
    }
    if (Date.now() > end) {
      throw new Error(`timed out waiting for ${what}\n--- program output\n${output}`);
    }
    await sleep(100);
  }
}

export function freePort() {
  return new Promise((resolve) => {
    const server = createServer().listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// One connection to the page through the inspector's page target.
export async function connectInspector(port) {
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

/** The visible windows whose name matches `name`. */
export const windows = (name = '^Tavo Corlen') => {
  try {
    return xdotool('search', '--onlyvisible', '--name', name).split('\n').filter(Boolean);
  } catch {
    return [];
  }
};

/**
 * Starts `program` without arguments in its window with private XDG directories under a new
 * temporary folder (`prepare(config, data)` may fill them first) and `env` added, and connects to
 * its page once the interface is shown. Returns the child, the inspector and the folder.
 */
export async function startWindow(program, { env = {}, prepare = () => undefined } = {}) {
  const work = mkdtempSync(join(tmpdir(), 'corlen-window-'));
  const config = join(work, 'config');
  const data = join(work, 'data');
  for (const dir of [config, data, join(work, 'cache'), join(work, 'runtime')]) {
    mkdirSync(dir, { recursive: true, mode: 0o700 });
  }
  prepare(config, data, work);
  const port = await freePort();
  output = '';
  const child = spawn(program, [], {
    env: {
      ...process.env,
      NO_AT_BRIDGE: '1',
      GDK_BACKEND: 'x11',
      WEBKIT_DISABLE_COMPOSITING_MODE: '1',
      WEBKIT_INSPECTOR_HTTP_SERVER: `127.0.0.1:${port}`,
      XDG_CONFIG_HOME: config,
      XDG_DATA_HOME: data,
      XDG_CACHE_HOME: join(work, 'cache'),
      XDG_RUNTIME_DIR: join(work, 'runtime'),
      ...env,
    },
  });
  child.stdout.on('data', (chunk) => (output += chunk));
  child.stderr.on('data', (chunk) => (output += chunk));
  const inspector = await connectInspector(port);
  await eventually(
    () => inspector.evaluate("document.querySelector('.footer')?.textContent === 'v0.3.11'"),
    'the interface',
  );
  return { child, inspector, work, output: () => output };
}
