// The Settings screen in the real program's window under Xvfb, through the real bridge and
// commands against real files: a setting typed with the keyboard and saved lands in corlen.toml,
// a key file picked in the window's own file dialog is imported, the client script is downloaded
// and the nginx configuration copied to the clipboard. Leaves screenshots in CORLEN_ARTEFACTS.
// Run with `node --experimental-websocket --test` inside scripts/isolate and xvfb-run;
// CORLEN_PROGRAM names the program.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { eventually as waitFor, launchWindow, typeIntoFileDialog, windows, xdotool } from './window_driver.mjs';

const program = process.env.CORLEN_PROGRAM;
const artefacts = process.env.CORLEN_ARTEFACTS;
const configDir = '/usr/local/etc/tavo-corlen';
const configFile = join(configDir, 'corlen.toml');
const keyFile = join(configDir, 'gcs-credentials.json');
const key = JSON.stringify({ type: 'service_account', project_id: 'tavo-test', private_key: 'x' });
let app;
let inspector;
let deploy;
let downloads;

const eventually = (condition, what) => waitFor(condition, what, 30000, () => app?.output() ?? '');
const pageText = () => inspector.evaluate('document.body.innerText');
let lastText = '';
const showsText = (text) =>
  waitFor(
    async () => (lastText = await pageText()).includes(text),
    `the page to show ${text}`,
    30000,
    () => {
      screenshot('settings-failure.png', 'root');
      return `${app?.output() ?? ''}\n--- page text\n${lastText}`;
    },
  );

// Clicks the button whose text is `name`, as the person's click would (a user gesture).
async function press(name) {
  const clicked = await inspector.evaluate(
    `(() => { const button = [...document.querySelectorAll('button')]
        .find((b) => b.textContent.replace(/\\s+/g, ' ').trim().endsWith(${JSON.stringify(name)}));
      button?.click(); return !!button; })()`,
    { gesture: true },
  );
  assert.ok(clicked, `a button ${name}`);
}

// The main window, or the whole screen (a dialog is a window of its own).
function screenshot(name, window = windows('^Tavo Corlen')[0]) {
  mkdirSync(artefacts, { recursive: true });
  execFileSync('import', ['-window', window, join(artefacts, name)]);
}

before(async () => {
  mkdirSync(configDir, { recursive: true });
  deploy = '/tmp/corlen-settings-deploy';
  const published = join(deploy, 'tavo-data', 'uploaded-document');
  mkdirSync(published, { recursive: true });
  writeFileSync(
    configFile,
    `hospital_code = "HSP01"\nserver_ip = "10.0.0.5"\ndocker_compose_path = "${deploy}/docker-compose.yml"\n` +
      'mysql_host = "127.0.0.1"\n',
  );
  writeFileSync(join(configDir, 'daemon.log'), 'daemon started\nbackup scheduler started\n');
  mkdirSync('/etc/nginx/certs', { recursive: true });
  writeFileSync('/etc/nginx/certs/server.pem', 'cert');
  writeFileSync('/etc/nginx/certs/server-key.pem', 'key');
  writeFileSync(join(published, 'tavo-root-ca.crt'), '-----BEGIN CERTIFICATE-----\nroot\n');
  writeFileSync('/tmp/corlen-picked-key.json', key);
  // Downloads go to the folder the desktop's user directories name.
  const work = mkdtempSync(join(tmpdir(), 'corlen-window-'));
  downloads = join(work, 'downloads');
  mkdirSync(downloads);
  mkdirSync(join(work, 'config'), { mode: 0o700 });
  writeFileSync(join(work, 'config', 'user-dirs.dirs'), `XDG_DOWNLOAD_DIR="${downloads}"\n`);
  app = await launchWindow(program, work);
  inspector = app.inspector;
  await inspector.evaluate("document.querySelector('a[href=\"/settings\"]').click(); true", { gesture: true });
  await showsText('Save Changes');
});

after(() => {
  app?.stop();
});

test('a setting typed into the form and saved is in corlen.toml', async () => {
  const [window] = windows('^Tavo Corlen');
  xdotool('windowfocus', '--sync', window);
  // Focus the field with the text selected, then type over it with the keyboard.
  await inspector.evaluate(
    `(() => { const input = [...document.querySelectorAll('mat-form-field')]
        .find((f) => f.querySelector('mat-label')?.textContent.trim() === 'MySQL Host')
        .querySelector('input');
      input.focus(); input.select(); return true; })()`,
  );
  xdotool('type', '--delay', '20', 'db.hospital.lan');
  await eventually(
    () => inspector.evaluate("document.querySelector('input[placeholder=\"127.0.0.1\"]').value === 'db.hospital.lan'"),
    'the typed host',
  );
  await press('Save Changes');
  await showsText('Settings saved');
  const saved = readFileSync(configFile, 'utf8');
  assert.match(saved, /^mysql_host = "db.hospital.lan"$/m);
  assert.match(saved, /^hospital_code = "HSP01"$/m);
  assert.match(saved, /^\[daemon\]\nport = 9090\n/m, 'the daemon table is written from the form');
  assert.equal(statSync(configFile).mode & 0o777, 0o600);
  screenshot('settings-screen.png');
});

// Sets the input of the form field labelled `label` as typing would, through its input event.
const typeInto = (label, text) =>
  inspector.evaluate(
    `(() => { const input = [...document.querySelectorAll('mat-form-field')]
        .find((f) => f.querySelector('mat-label')?.textContent.trim() === ${JSON.stringify(label)})
        .querySelector('input');
      input.value = ${JSON.stringify(text)}; input.dispatchEvent(new Event('input', { bubbles: true }));
      return true; })()`,
  );
const inputOf = (label, property) =>
  inspector.evaluate(
    `[...document.querySelectorAll('mat-form-field')]
      .find((f) => f.querySelector('mat-label')?.textContent.trim() === ${JSON.stringify(label)})
      .querySelector('input').${property}`,
  );
const saveDisabled = () =>
  inspector.evaluate("[...document.querySelectorAll('button')].find((b) => b.textContent.includes('Save Changes')).disabled");

test('after a save the form shows what is stored, a value another writer saved meanwhile included', async () => {
  // The daemon or the command line stores a MySQL user while the form is open.
  writeFileSync(configFile, readFileSync(configFile, 'utf8').replace(/^mysql_user = .*$/m, 'mysql_user = "other-writer"'));
  await typeInto('Server IP', '10.0.0.6');
  await press('Save Changes');
  await showsText('Settings saved');
  await eventually(async () => (await inputOf('MySQL User', 'value')) === 'other-writer', 'the stored MySQL user');
  const saved = readFileSync(configFile, 'utf8');
  assert.match(saved, /^server_ip = "10.0.0.6"$/m);
  assert.match(saved, /^mysql_user = "other-writer"$/m);
});

test('an emptied port is refused at its field and never sent', async () => {
  const before = readFileSync(configFile, 'utf8');
  await typeInto('MySQL Port', '');
  await showsText('Enter a whole number from 1 to 65535');
  await eventually(saveDisabled, 'Save Changes to wait for a port');
  await press('Save Changes');
  await typeInto('MySQL Port', '3306');
  await eventually(async () => !(await saveDisabled()), 'Save Changes to take the port');
  assert.ok(!(await pageText()).includes('Enter a whole number'));
  assert.equal(readFileSync(configFile, 'utf8'), before);
});

test('the stored hospital code is read-only, and the program refuses to change it', async () => {
  assert.equal(await inputOf('Hospital Code', 'readOnly'), true);
  const before = readFileSync(configFile, 'utf8');
  const refused = await inspector.settle(
    `window.__CORLEN__.invoke('get_config').then((config) =>
       window.__CORLEN__.invoke('save_config', { config: { ...config, hospital_code: 'HSP02' }, base: config }))`,
  );
  assert.equal(refused.error, 'Validation failed: Hospital code is already set to "HSP01" and cannot be changed');
  assert.equal(readFileSync(configFile, 'utf8'), before);
});

test('a key file picked in the file dialog is imported and named in the configuration', async () => {
  const title = '^Select GCS Service Account JSON$';
  await press('Browse');
  await typeIntoFileDialog(title, '/tmp/corlen-picked-key.json');
  screenshot('settings-key-dialog.png', 'root');
  xdotool('key', 'Return');
  await showsText('Credentials file updated');
  await showsText(keyFile);
  assert.equal(readFileSync(keyFile, 'utf8'), key);
  assert.equal(statSync(keyFile).mode & 0o777, 0o600);
  assert.match(readFileSync(configFile, 'utf8'), new RegExp(`^gcs_credentials_path = "${keyFile}"$`, 'm'));
  assert.ok((await pageText()).includes('Replace'));
});

test('the client script is downloaded and the nginx configuration copied to the clipboard', async () => {
  await showsText('HTTPS configured');
  await press('Client Setup Script');
  await showsText('Client setup script downloaded');
  const script = join(downloads, 'tavo-secure-setup.bat');
  await eventually(() => existsSync(script) && readFileSync(script, 'utf8').includes('certutil'), 'the downloaded script');
  const generated = await inspector.settle("window.__CORLEN__.invoke('generate_client_setup_script')");
  assert.equal(readFileSync(script, 'utf8'), generated.value);
  assert.deepEqual(readdirSync(downloads), ['tavo-secure-setup.bat']);

  await press('Nginx Config');
  await showsText('Nginx HTTPS config copied to clipboard');
  const nginx = await inspector.settle("window.__CORLEN__.invoke('generate_nginx_https_config')");
  const clipboard = execFileSync('xclip', ['-o', '-selection', 'clipboard'], { encoding: 'utf8' });
  assert.equal(clipboard, nginx.value);
});

test('the daemon log card shows the end of daemon.log', async () => {
  await press('Load Log');
  await showsText('backup scheduler started');
  assert.ok((await pageText()).includes('daemon started'));
  assert.ok(!app.output().includes('Frontend error'), app.output());
});
