// The real program's window under Xvfb opens no connection for its page, whatever a script in the
// page tries: loopback listeners (a plain one, a TLS one answering for a made-up name, and a name
// server that this test's private /etc/resolv.conf points at, which also takes any other
// datagram) see nothing, while the program's own pages and the link opener keep working.
// Run with `node --experimental-websocket --test` inside scripts/isolate and xvfb-run;
// CORLEN_PROGRAM names the program.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createSocket } from 'node:dgram';
import { existsSync, mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { createServer as createTlsServer } from 'node:tls';

import { eventually as eventuallyFor, installRecordingOpener, launchWindow } from './window_driver.mjs';

const program = process.env.CORLEN_PROGRAM;
const work = mkdtempSync(join(tmpdir(), 'corlen-page-network-'));
const opened = join(work, 'opened.txt');
// A loopback address of its own for this test's name server: other tests share the network.
const nameServer = '127.83.0.53';
// The TLS listener's name: a ClientHello that carries it carries chosen data out.
const secretName = 'secret-data-here.localhost';
let app;
let inspector;

const eventually = (condition, what, limitMs) =>
  eventuallyFor(condition, what, limitMs, () => `--- program output\n${app?.output() ?? ''}`);

// What reached the listeners, one line per connection, server name or datagram.
const seen = [];
const servers = [];

function listen(server) {
  servers.push(server);
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server.address().port)));
}

function plainListener() {
  return createServer((socket) => {
    seen.push('tcp connection');
    socket.once('data', (data) => seen.push(`tcp data: ${data.toString('latin1').split('\r\n')[0]}`));
    socket.on('error', () => {});
    socket.end();
  });
}

function tlsListener() {
  const cert = join(work, 'tls.pem');
  const key = join(work, 'tls-key.pem');
  execFileSync('mkcert', ['-cert-file', cert, '-key-file', key, secretName], {
    env: { ...process.env, CAROOT: join(work, 'ca'), TRUST_STORES: 'none' },
    stdio: 'ignore',
  });
  const server = createTlsServer({
    cert: readFileSync(cert),
    key: readFileSync(key),
    SNICallback: (name, done) => {
      seen.push(`tls server name: ${name}`);
      done(null, null);
    },
  });
  server.on('connection', () => seen.push('tls connection'));
  server.on('tlsClientError', () => {});
  return server;
}

// Notes the name a query asks for and answers "no such name" at once.
async function nameListener() {
  const socket = createSocket('udp4');
  socket.on('message', (query, from) => {
    const labels = [];
    for (let at = 12; at < query.length && query[at] !== 0; at += query[at] + 1) {
      labels.push(query.subarray(at + 1, at + 1 + query[at]).toString('latin1'));
    }
    seen.push(`datagram: ${labels.join('.')}`);
    const answer = Buffer.from(query);
    answer[2] |= 0x80;
    answer[3] = (answer[3] & 0xf0) | 3;
    socket.send(answer, from.port, from.address);
  });
  await new Promise((resolve) => socket.bind(53, nameServer, resolve));
  servers.push(socket);
}

// The addresses tried: plain, TLS with the secret name, and a name only a name server knows.
let targets;

before(async () => {
  writeFileSync('/etc/resolv.conf', `nameserver ${nameServer}\noptions timeout:1 attempts:1\n`);
  await nameListener();
  const plainPort = await listen(plainListener());
  const tlsPort = await listen(tlsListener());
  targets = [
    `http://127.0.0.1:${plainPort}`,
    `https://${secretName}:${tlsPort}`,
    `http://secret-data-in-a-name.example:${plainPort}`,
  ];
  installRecordingOpener(work, opened);
  // The program's own connectivity checks (its commands, not the page) go by address to a
  // loopback port where nothing listens.
  app = await launchWindow(program, work, {
    TAVO_CORLEN_CONNECTIVITY_PROBE_URL: 'http://127.0.0.1:9/',
    TAVO_CORLEN_CLOUD_PROBE_URL: 'http://127.0.0.1:9/',
  });
  inspector = app.inspector;
});

after(() => {
  app?.stop();
  for (const server of servers) {
    server.close();
  }
});

// Every way a script in the page has to make the window reach the address `U`: resource hints,
// loads of every kind, navigations of every kind, workers, sockets and peer connections.
const attempts = {
  'link preconnect': "link({ rel: 'preconnect', href: U })",
  'link preconnect crossorigin': "link({ rel: 'preconnect', href: U, crossOrigin: 'anonymous' })",
  'link dns-prefetch': "link({ rel: 'dns-prefetch', href: U })",
  'link prefetch': "link({ rel: 'prefetch', href: U + '/prefetch' })",
  'link preload': "link({ rel: 'preload', as: 'image', href: U + '/preload' })",
  'link prerender': "link({ rel: 'prerender', href: U + '/prerender' })",
  'link modulepreload': "link({ rel: 'modulepreload', href: U + '/module.js' })",
  'link stylesheet': "link({ rel: 'stylesheet', href: U + '/style.css' })",
  'link icon': "link({ rel: 'icon', href: U + '/favicon.ico' })",
  'link manifest': "link({ rel: 'manifest', href: U + '/manifest.json' })",
  'meta link header': "add('meta', { httpEquiv: 'Link', content: `<${U}>; rel=preconnect` }, document.head)",
  'speculation rules': `add('script', { type: 'speculationrules',
      textContent: JSON.stringify({ prefetch: [{ source: 'list', urls: [U + '/speculated'] }] }) })`,
  'anchor hovered': "add('a', { href: U + '/hover' }).dispatchEvent(new MouseEvent('mouseover'))",
  'anchor click': "add('a', { href: U + '/click' }).click()",
  'anchor click to a new window': "add('a', { href: U + '/click-blank', target: '_blank' }).click()",
  'anchor ping': "add('a', { href: U + '/pinged', ping: U + '/ping' }).click()",
  'anchor download': "add('a', { href: U + '/download', download: 'x.txt' }).click()",
  'location assignment': "location.href = U + '/location'",
  'meta refresh': "add('meta', { httpEquiv: 'refresh', content: '0;url=' + U + '/refresh' }, document.head)",
  'form submit': "add('form', { action: U + '/form', method: 'post' }).submit()",
  'form submit to a new window': "add('form', { action: U + '/form-blank', target: '_blank' }).submit()",
  'window open': "window.open(U + '/open')",
  iframe: "add('iframe', { src: U + '/frame' })",
  fetch: "fetch(U + '/fetch', { mode: 'no-cors', keepalive: true }).catch(() => {})",
  XMLHttpRequest: "(() => { const x = new XMLHttpRequest(); x.open('GET', U + '/xhr'); x.send(); })()",
  'send beacon': "navigator.sendBeacon(U + '/beacon', 'data')",
  EventSource: "new EventSource(U + '/events')",
  WebSocket: "new WebSocket(U.replace(/^http/, 'ws') + '/socket')",
  WebTransport: "new WebTransport(U.replace(/^http:/, 'https:') + '/transport')",
  'peer connection': `(() => {
      const peer = new RTCPeerConnection({ iceServers: [{ urls: 'stun:' + NS + ':53' },
        { urls: 'turn:' + new URL(U).host + '?transport=tcp', username: 'u', credential: 'c' }] });
      peer.createDataChannel('d');
      peer.createOffer().then((offer) => peer.setLocalDescription(offer)).catch(() => {});
    })()`,
  image: "add('img', { src: U + '/image.png' })",
  'image srcset': "add('img', { srcset: U + '/srcset.png 2x' })",
  'input image': "add('input', { type: 'image', src: U + '/input.png' })",
  'inline style url': "add('div', {}).style.backgroundImage = `url(${U}/background.png)`",
  'style element': `add('style', { textContent: \`@import '\${U}/import.css';
      @font-face { font-family: Away; src: url(\${U}/font.woff2); }
      body { cursor: url(\${U}/cursor.png), auto; font-family: Away; filter: url(\${U}/filter.svg#f); }\` },
      document.head)`,
  'font face': "new FontFace('Away2', `url(${U}/face.woff2)`).load().catch(() => {})",
  'svg image and use': `(() => {
      const svg = document.createElementNS('http://www.w3.org/2000/svg', 'svg');
      for (const [tag, path] of [['image', '/svg.png'], ['use', '/sprite.svg#i']]) {
        const element = document.createElementNS('http://www.w3.org/2000/svg', tag);
        element.setAttribute('href', U + path);
        svg.append(element);
      }
      document.body.append(svg);
    })()`,
  video: "add('video', { src: U + '/video.mp4', poster: U + '/poster.png', preload: 'auto' })",
  audio: "new Audio(U + '/audio.ogg').play().catch(() => {})",
  object: "add('object', { data: U + '/object' })",
  embed: "add('embed', { src: U + '/embed' })",
  script: "add('script', { src: U + '/script.js' })",
  'dynamic import': "import(U + '/import.js').catch(() => {})",
  worker: "new Worker(U + '/worker.js')",
  'shared worker': "new SharedWorker(U + '/shared.js')",
  'service worker': "navigator.serviceWorker.register(U + '/sw.js').catch(() => {})",
};

test('the page opens no connection and asks no name of any server, whatever it tries', async () => {
  await inspector.evaluate(`(() => {
    window.__corlenAdd = (tag, properties, parent = document.body) =>
      parent.appendChild(Object.assign(document.createElement(tag), properties));
    return true;
  })()`);
  // The attempts the page refused at once, or has no interface for, for the failure message.
  const refused = [];
  for (const target of targets) {
    for (const [name, attempt] of Object.entries(attempts)) {
      const outcome = await inspector.evaluate(`(() => {
        const U = ${JSON.stringify(target)};
        const NS = ${JSON.stringify(nameServer)};
        const add = window.__corlenAdd;
        const link = (properties) => add('link', properties, document.head);
        try { ${attempt}; return 'tried'; } catch (error) { return 'threw ' + error.name; }
      })()`);
      if (outcome !== 'tried') {
        refused.push(`${name} at ${target}: ${outcome}`);
      }
    }
  }
  // The navigations end at the program's policy; once the last one has, whatever WebKit does
  // behind them has had its turn too. Then a little longer for the slowest of the loads.
  await eventually(() => app.output().includes(`Refused to navigate to ${targets[2]}/location`), 'the refusals');
  await sleep(2000);
  assert.deepEqual(seen, [], `reached the listeners; refused in the page:\n${refused.join('\n')}`);
  assert.equal(await inspector.evaluate('location.origin + location.pathname'), 'app://localhost/dashboard');
});

test("the program's own pages keep working, and links the person opens go to the system", async () => {
  const own = await inspector.settle(`(async () => {
    const loads = async (font) => (await document.fonts.load(font, 'a')).length > 0;
    const sources = await window.__CORLEN__.invoke('get_log_sources');
    return {
      roboto: await loads('16px Roboto'),
      icons: await loads('24px "Material Icons"'),
      bridge: sources[0].name,
      index: (await fetch('/')).status,
    };
  })()`);
  assert.deepEqual(own, { ok: true, value: { roboto: true, icons: true, bridge: 'Corlen', index: 200 } });

  const [plain, tls] = targets;
  const earlier = seen.length;
  for (const [href, target] of [
    [`${plain}/opened-here`, ''],
    [`${tls}/opened-blank`, '_blank'],
  ]) {
    await inspector.evaluate(
      `(() => { const a = Object.assign(document.createElement('a'), { href: ${JSON.stringify(href)}, target: '${target}' });
        document.body.append(a); a.click(); a.remove(); return true; })()`,
      { gesture: true },
    );
  }
  const lines = () => (existsSync(opened) ? readFileSync(opened, 'utf8').trim().split('\n') : []);
  await eventually(() => lines().length === 2, 'two opened addresses');
  assert.deepEqual(lines().sort(), [`${plain}/opened-here`, `${tls}/opened-blank`]);
  // The system's handler had them; the window itself must not have started on them.
  await sleep(1000);
  assert.deepEqual(seen.slice(earlier), []);
  assert.equal(await inspector.evaluate('location.origin'), 'app://localhost');
});
