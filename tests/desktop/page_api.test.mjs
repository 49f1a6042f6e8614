// The page-side interface that the window injects into the top frame (src/desktop/page_api.js),
// run against a stand-in for WebKit's message channel. Run with `node --test`.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';
import { runInNewContext } from 'node:vm';

const source = readFileSync(new URL('../../src/desktop/page_api.js', import.meta.url), 'utf8');

// A window whose channel answers every message with `reply(message)`: a JSON text, as the window
// answers.
function windowWith(reply) {
  const posted = [];
  const window = {
    webkit: {
      messageHandlers: {
        corlen: {
          postMessage(message) {
            posted.push(message);
            return Promise.resolve().then(() => reply(message));
          },
        },
      },
    },
  };
  runInNewContext(source, { window, console, ArrayBuffer, Uint8Array, JSON, Promise, Object, Map, Array, String, Error });
  return { api: window.__CORLEN__, posted, window };
}

test('arguments travel as JSON text, functions and all', async () => {
  const { api, posted } = windowWith(() => 'null');
  await api.invoke('read_log_file', { path: '/a.log', tail: 500 });
  await api.invoke('get_config');
  await api.invoke('x', () => 1);
  await api.invoke('y', { a: 1, f: () => 1 });
  assert.deepEqual(
    posted.map((m) => [m.kind, m.name, m.args]),
    [
      ['invoke', 'read_log_file', '{"path":"/a.log","tail":500}'],
      ['invoke', 'get_config', '{}'],
      ['invoke', 'x', '{}'],
      ['invoke', 'y', '{"a":1}'],
    ],
  );
});

test('byte payloads travel as bytes', async () => {
  const { api, posted } = windowWith(() => 'null');
  await api.invoke('z', new Uint8Array([1, 2, 255]).subarray(1));
  assert.deepEqual(posted[0].bytes, [2, 255]);
  assert.equal(posted[0].args, undefined);
});

test('answers are parsed from their JSON text, members in the order written', async () => {
  const { api } = windowWith((message) =>
    message.name === 'record' ? '{"zeta":1,"alpha":{"y":2,"b":3},"mid":[{"k":1,"a":0}]}' : '{"half',
  );
  const record = await api.invoke('record');
  assert.deepEqual(Object.keys(record), ['zeta', 'alpha', 'mid']);
  assert.deepEqual(Object.keys(record.alpha), ['y', 'b']);
  assert.deepEqual(Object.keys(record.mid[0]), ['k', 'a']);
  await assert.rejects(api.invoke('broken'), (error) => error === 'The answer is not valid JSON');
});

test('a rejection carries the error text itself', async () => {
  const { api } = windowWith(() => {
    throw new Error('Command bogus not found');
  });
  await assert.rejects(api.invoke('bogus'), (error) => error === 'Command bogus not found');
  const plain = windowWith(() => Promise.reject('plain text')).api;
  await assert.rejects(plain.op('window.close'), (error) => error === 'plain text');
});

test('events reach their listeners until they stop listening', () => {
  const { api } = windowWith(() => 'null');
  const seen = [];
  const stop = api.listen('install-progress', (event) => seen.push(['a', event.payload.percent]));
  api.listen('install-progress', () => {
    throw new Error('a faulty listener does not stop the others');
  });
  api.listen('install-progress', (event) => seen.push(['c', event.event]));
  const errors = [];
  const original = console.error;
  console.error = (...args) => errors.push(args.join(' '));
  try {
    api.deliverEvent('install-progress', '{"percent":40}');
    stop();
    api.deliverEvent('install-progress', '{"percent":100}');
    api.deliverEvent('other', '{}');
  } finally {
    console.error = original;
  }
  assert.deepEqual(seen, [
    ['a', 40],
    ['c', 'install-progress'],
    ['c', 'install-progress'],
  ]);
  assert.equal(errors.length, 2);
});

test('the interface cannot be replaced by the page and is absent without the channel', () => {
  const { api, window } = windowWith(() => 'null');
  assert.throws(() => {
    window.__CORLEN__ = { invoke: () => 'forged' };
  }, TypeError);
  assert.equal(window.__CORLEN__, api);
  assert.ok(Object.isFrozen(api));
  const bare = {};
  runInNewContext(source, { window: bare });
  assert.equal(bare.__CORLEN__, undefined);
});
