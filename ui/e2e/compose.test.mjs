// The Compose screen in headless Chromium against scripted answers of the Compose and env-file
// commands: the opening sequence, the variables form, the editors and the three actions with their
// spinners and failures.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { openInterface, waitDisabled } from './support.mjs';

const config = {
  hospital_code: 'kmc01',
  server_ip: '10.0.0.5',
  mysql_password: 'db-secret',
  docker_compose_path: '/home/op/tavo/docker/docker-compose.yml',
};
const modules = {
  auth: true, brask: true, wexa: true, pacs: false, pelto: true, comm: true,
  realtime: true, dravi: true, bridge: false, integration: true, quillet: true,
};
const envFiles = [
  { name: 'general.env', content: 'CODE={{HOSPITAL_CODE}}\n' },
  { name: 'mail.env', content: 'SMTP=mail\n' },
];
const assembled = 'version: "3.8"\nservices:\n  auth:\n    image: a:{{AUTH_TAG}}\n';

const answers = (overrides = {}) => ({
  get_config: config,
  get_service_modules: modules,
  download_compose_template: { downloaded: ['core.yml', 'auth.yml', 'wexa.yml'], skipped: [], refused: [], fragments_dir: '/f' },
  assemble_compose_file: assembled,
  get_compose_content: 'saved: true\n',
  download_env_templates: { files_downloaded: ['general.env'], files_skipped: [], files_refused: [], env_dir: '/home/op/tavo/docker/env' },
  get_env_files: envFiles,
  substitute_compose_variables: 'filled\n',
  save_compose_content: '/home/op/tavo/docker/docker-compose.yml',
  save_env_file: '/saved',
  upload_compose_to_cloud: { success: true, gcs_path: 'gs://b/k' },
  upload_env_files_to_cloud: { success: true, files_uploaded: ['general.env', 'mail.env'] },
  log_error: null,
  ...overrides,
});

// The screen's own calls but get_config, which the shell around it makes as well.
const screenCommands = new Set(Object.keys(answers()).filter((name) => !['log_error', 'get_config'].includes(name)));
const commandsOf = async (ui) => (await ui.calls()).map((call) => call.command).filter((name) => screenCommands.has(name));
const button = (page, name) => page.getByRole('button', { name });
const editor = (page) => page.locator('textarea.editor');

test('opening fills the form, the switches, the banner and one tab per env file', async () => {
  const ui = await openInterface('/compose', { answers: answers() });
  try {
    const { page } = ui;
    const banner = page.locator('.status-banner.downloaded');
    await banner.waitFor();
    assert.equal(
      await banner.innerText(),
      'cloud_download\nDownloaded 3 fragments, assembled from 9 services | 1 env files downloaded',
    );
    assert.deepEqual(await commandsOf(ui), [
      'get_service_modules', 'download_compose_template', 'assemble_compose_file',
      'get_compose_content', 'download_env_templates', 'get_env_files',
    ]);
    const calls = await ui.calls();
    assert.deepEqual(calls.find((call) => call.command === 'assemble_compose_file').args, { modules });
    assert.equal(await page.getByLabel('Hospital Code').inputValue(), 'kmc01');
    assert.equal(await page.getByLabel('Server IP').inputValue(), '10.0.0.5');
    assert.equal(await page.getByLabel('MySQL Password').getAttribute('type'), 'password');
    assert.equal(await page.getByLabel('Employee Prefix').inputValue(), 'EMP');
    assert.equal(await page.getByLabel('Quillet Tag').inputValue(), 'latest');
    assert.equal(await page.getByLabel('Integration Tag').count(), 0);
    const switches = await page.locator('mat-slide-toggle').evaluateAll((toggles) =>
      toggles.map((toggle) => `${toggle.textContent.trim()}:${toggle.querySelector('button').getAttribute('aria-checked')}:${toggle.querySelector('button').disabled}`),
    );
    assert.deepEqual(switches, [
      'Auth:true:true', 'Brask (Backend):true:true', 'WEXA:true:true', 'PACS (Radiology):false:true',
      'Pathology (Pelto):true:true', 'Communication (Comm):true:true', 'Realtime:true:true',
      'Pharmacy (Dravi):true:true', 'Bridge:false:true', 'Integration:true:true', 'Quillet (Frontend):true:true',
    ]);
    assert.deepEqual(await page.getByRole('tab').allInnerTexts(), ['code\ndocker-compose.yml', 'settings\ngeneral.env', 'settings\nmail.env']);
    assert.equal(await page.locator('.file-path').first().innerText(), config.docker_compose_path);
    assert.equal(await editor(page).inputValue(), assembled);
    await page.getByRole('tab', { name: 'general.env' }).click();
    await page.getByText('/home/op/tavo/docker/env/general.env').waitFor();
    assert.equal(await page.locator('textarea.env-editor').inputValue(), envFiles[0].content);
    assert.equal(await page.locator('textarea.env-editor').getAttribute('placeholder'), 'general.env content...');
  } finally {
    await ui.close();
  }
});

test('with every fragment on disk and no Compose file: a green banner, no path line, Reset keeps the text', async () => {
  const ui = await openInterface('/compose', {
    answers: answers({ download_compose_template: { downloaded: [], skipped: ['core.yml'], refused: [], fragments_dir: '/f' } }),
    failures: { get_compose_content: 'Docker compose file not found. Download the template first. not found' },
  });
  try {
    const { page } = ui;
    const banner = page.locator('.status-banner:not(.downloaded)');
    await banner.waitFor();
    assert.match(await banner.innerText(), /^check_circle\nAssembled from 9 service fragments/);
    assert.equal(await page.locator('.file-path').count(), 0);
    assert.equal(await page.locator('mat-snack-bar-container').count(), 0);
    await button(page, 'Reset').click();
    await page.locator('.snackbar-warning', { hasText: 'Docker compose file not found' }).waitFor();
    assert.equal(await editor(page).inputValue(), assembled);
  } finally {
    await ui.close();
  }
});

test('templates the downloads refused are named with the reason', async () => {
  const tooLarge = 'larger than the 1 MiB a template may hold';
  const ui = await openInterface('/compose', {
    answers: answers({
      download_compose_template: { downloaded: ['core.yml'], skipped: [], refused: [{ name: 'wexa.yml', reason: tooLarge }], fragments_dir: '/f' },
      download_env_templates: { files_downloaded: [], files_skipped: [], files_refused: [{ name: 'mail.env', reason: tooLarge }], env_dir: '/e' },
    }),
  });
  try {
    await ui.page
      .locator('.snackbar-warning', { hasText: `Not taken: wexa.yml (${tooLarge}), mail.env (${tooLarge})` })
      .waitFor();
  } finally {
    await ui.close();
  }
});

test('a failing get_config ends the opening quietly; a failing fragment download after its message', async () => {
  let ui = await openInterface('/compose', { answers: answers(), failures: { get_config: 'cannot read' } });
  try {
    const { page } = ui;
    await page.getByRole('tab', { name: 'docker-compose.yml' }).waitFor();
    assert.equal(await editor(page).inputValue(), '');
    assert.equal(await page.locator('.status-banner').count(), 0);
    assert.equal(await page.locator('mat-snack-bar-container').count(), 0);
    assert.deepEqual(await commandsOf(ui), []);
  } finally {
    await ui.close();
  }
  ui = await openInterface('/compose', {
    answers: answers(),
    failures: { get_service_modules: 'Hospital code not configured. Set it in Settings first.', download_compose_template: 'Cannot connect to cloud storage. Check credentials.' },
  });
  try {
    const { page } = ui;
    await page.locator('mat-snack-bar-container', { hasText: 'Cannot connect to cloud storage' }).waitFor();
    await page.getByRole('tab', { name: 'docker-compose.yml' }).waitFor();
    assert.equal(await page.locator('.status-banner').count(), 0);
    assert.equal(await page.getByRole('tab').count(), 1);
    assert.equal(await editor(page).inputValue(), '');
    assert.equal(await page.locator('mat-spinner').count(), 0);
  } finally {
    await ui.close();
  }
});

test('Populate Defaults derives the prefixes from the hospital code', async () => {
  const ui = await openInterface('/compose', { answers: answers() });
  try {
    const { page } = ui;
    await page.locator('.status-banner').waitFor();
    await page.getByLabel('Pathology Prefix').fill('PATH');
    await page.getByLabel('Hospital Code').fill('ab');
    await button(page, 'Populate Defaults').click();
    await page.locator('.snackbar-success', { hasText: 'Barcode defaults populated' }).waitFor();
    assert.equal(await page.getByLabel('Inventory Prefix').inputValue(), 'AB');
    assert.equal(await page.getByLabel('PPIN Prefix').inputValue(), 'AB');
    assert.equal(await page.getByLabel('Pathology Prefix').inputValue(), '');
    assert.equal(await page.getByLabel('Return Invoice Prefix').inputValue(), '2526R');
  } finally {
    await ui.close();
  }
});

test('Apply Variables fills every file in tab order, shows its spinner and stops at a failure', async () => {
  const ui = await openInterface('/compose', { answers: answers() });
  try {
    const { page } = ui;
    await page.locator('.status-banner').waitFor();
    await page.getByLabel('Hospital Name').fill('St. "Mary"');
    await ui.hold('substitute_compose_variables');
    await button(page, 'Apply Variables').click();
    const apply = page.locator('button.apply');
    await apply.locator('mat-spinner').waitFor();
    assert.equal(await apply.isDisabled(), true);
    await ui.queue('substitute_compose_variables', { answer: 'compose filled\n' }, { answer: 'CODE=kmc01\n' }, { answer: 'SMTP=mail\n' });
    await ui.release('substitute_compose_variables');
    await page.locator('.snackbar-success', { hasText: 'Variables applied to all files' }).waitFor();
    // The notice can show before the button's own state is drawn: wait for it, do not read it.
    await waitDisabled(apply, false);
    await apply.locator('mat-spinner').waitFor({ state: 'detached' });
    const substitutions = (await ui.calls()).filter((call) => call.command === 'substitute_compose_variables');
    assert.deepEqual(substitutions.map((call) => call.args.content), [assembled, envFiles[0].content, envFiles[1].content]);
    assert.equal(substitutions[0].args.variables.hospital_name, 'St. "Mary"');
    assert.equal(substitutions[0].args.variables.integration_tag, 'latest');
    assert.equal(Object.keys(substitutions[0].args.variables).length, 26);
    assert.equal(await editor(page).inputValue(), 'compose filled\n');

    await ui.queue('substitute_compose_variables', { answer: 'again\n' }, { fail: '{{HOSPITAL_NAME}} cannot be filled on line 1: its value holds a line break' });
    await button(page, 'Apply Variables').click();
    await page.locator('mat-snack-bar-container', { hasText: 'cannot be filled on line 1' }).waitFor();
    await waitDisabled(apply, false);
    assert.equal(await editor(page).inputValue(), 'again\n');
    assert.equal((await ui.calls()).filter((call) => call.command === 'substitute_compose_variables').length, 5);
  } finally {
    await ui.close();
  }
});

test('Save All Locally writes the edited texts; the buttons wait while it works', async () => {
  const ui = await openInterface('/compose', { answers: answers() });
  try {
    const { page } = ui;
    await page.locator('.status-banner').waitFor();
    await editor(page).fill('services: {}\n');
    await page.getByRole('tab', { name: 'mail.env' }).click();
    await page.locator('textarea.env-editor').fill('SMTP=edited\n');
    await page.getByRole('tab', { name: 'docker-compose.yml' }).click();
    assert.equal(await editor(page).inputValue(), 'services: {}\n');
    await ui.hold('save_env_file');
    await button(page, 'Save All Locally').click();
    await button(page, 'Save All Locally').locator('mat-spinner').waitFor();
    for (const name of ['Reset', 'Save All Locally', 'Save & Upload to Cloud']) {
      assert.equal(await button(page, name).isDisabled(), true, name);
    }
    assert.equal(await page.locator('button.apply').isDisabled(), false);
    await ui.release('save_env_file');
    await page.locator('.snackbar-success', { hasText: 'All files saved locally' }).waitFor();
    await waitDisabled(button(page, 'Save All Locally'), false);
    const calls = await ui.calls();
    assert.deepEqual(calls.find((call) => call.command === 'save_compose_content').args, { content: 'services: {}\n' });
    assert.deepEqual(calls.filter((call) => call.command === 'save_env_file').map((call) => call.args), [
      { name: 'general.env', content: envFiles[0].content },
      { name: 'mail.env', content: 'SMTP=edited\n' },
    ]);
  } finally {
    await ui.close();
  }
});

test('Save & Upload counts the uploaded env files and stops at the first failure', async () => {
  const ui = await openInterface('/compose', { answers: answers() });
  try {
    const { page } = ui;
    await page.locator('.status-banner').waitFor();
    await button(page, 'Save & Upload to Cloud').click();
    await page.locator('.snackbar-success', { hasText: 'Uploaded compose + 2 env files to cloud' }).waitFor();
    assert.deepEqual((await commandsOf(ui)).slice(6), [
      'save_compose_content', 'save_env_file', 'save_env_file', 'upload_compose_to_cloud', 'upload_env_files_to_cloud',
    ]);

    await ui.fail('upload_compose_to_cloud', 'Hospital code not configured. Set it in Settings first.');
    await button(page, 'Save & Upload to Cloud').click();
    await page.locator('mat-snack-bar-container', { hasText: 'Hospital code not configured' }).waitFor();
    await waitDisabled(button(page, 'Save & Upload to Cloud'), false);
    await button(page, 'Save & Upload to Cloud').locator('mat-spinner').waitFor({ state: 'detached' });
    assert.deepEqual((await commandsOf(ui)).slice(11), ['save_compose_content', 'save_env_file', 'save_env_file', 'upload_compose_to_cloud']);

    await ui.fail('save_compose_content', 'Validation failed: The Compose text still holds the placeholder {{AUTH_TAG}}. Apply the variables first.');
    await button(page, 'Save & Upload to Cloud').click();
    await page.locator('mat-snack-bar-container', { hasText: 'still holds the placeholder' }).waitFor();
    assert.deepEqual((await commandsOf(ui)).slice(15), ['save_compose_content']);
  } finally {
    await ui.close();
  }
});
