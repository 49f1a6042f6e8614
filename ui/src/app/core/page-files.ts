// Files and text the page hands to the person: a download of generated text, the clipboard.
import { CommandBridge } from './command-bridge.service';
import { errorText, openFileDialog } from './native';
import { NotificationService } from './notification.service';

const BLOB_LIFETIME_MS = 60_000;


/** Offers `text` as a download named `name`. */
function downloadText(name: string, type: string, text: string): void {
  const url = URL.createObjectURL(new Blob([text], { type }));
  const link = document.createElement('a');
  link.href = url;
  link.download = name;
  document.body.append(link);
  link.click();
  link.remove();
  // The web view reads the file after this task ends.
  setTimeout(() => URL.revokeObjectURL(url), BLOB_LIFETIME_MS);
}

/** Offers the text a command call gives as a download and says `done`; a failed call was shown by the bridge. */
async function downloadCommandText(
  text: Promise<string>,
  file: { name: string; type: string },
  notification: NotificationService,
  done: string,
): Promise<void> {
  let value: string;
  try {
    value = await text;
  } catch {
    return;
  }
  downloadText(file.name, file.type, value);
  notification.success(done);
}

/**
 * Puts the text `text` will give on the clipboard; settles once it is there or has failed. Call
 * it while the click still counts as the person's: the web view refuses a write that only starts
 * once a command has answered.
 */
function copyWhenReady(text: Promise<string>): Promise<void> {
  try {
    const blob = text.then((value) => new Blob([value], { type: 'text/plain' }));
    blob.catch(() => undefined);
    const copied = navigator.clipboard.write([new ClipboardItem({ 'text/plain': blob })]);
    copied.catch(() => undefined);
    return copied;
  } catch (error) {
    return Promise.reject(error);
  }
}

/**
 * Copies the text a command call gives to the clipboard and says `done`; a failed call was shown
 * by the bridge, a refused clipboard is shown here.
 */
async function copyCommandText(
  text: Promise<string>,
  notification: NotificationService,
  done: string,
): Promise<void> {
  const copied = copyWhenReady(text);
  try {
    await text;
  } catch {
    return;
  }
  try {
    await copied;
  } catch (error) {
    notification.error(`Could not copy to the clipboard: ${errorText(error)}`);
    return;
  }
  notification.success(done);
}

/** The client machines' HTTPS setup script offered as "tavo-secure-setup.bat"; says `done`. */
export function downloadClientSetupScript(
  bridge: CommandBridge,
  notification: NotificationService,
  done: string,
): Promise<void> {
  return downloadCommandText(
    bridge.invoke('generate_client_setup_script'),
    { name: 'tavo-secure-setup.bat', type: 'application/bat' },
    notification,
    done,
  );
}

/** The nginx HTTPS configuration put on the clipboard. */
export function copyNginxHttpsConfig(bridge: CommandBridge, notification: NotificationService): Promise<void> {
  return copyCommandText(
    bridge.invoke('generate_nginx_https_config'),
    notification,
    'Nginx HTTPS config copied to clipboard',
  );
}

/**
 * Asks for a service-account key file and imports it; true once imported. Cancelling or a failed
 * import (shown by the bridge) gives false.
 */
export async function chooseAndImportCredentials(bridge: CommandBridge): Promise<boolean> {
  const path = await openFileDialog('Select GCS Service Account JSON', [
    { name: 'JSON', extensions: ['json'] },
  ]);
  if (path === null) {
    return false;
  }
  try {
    await bridge.invoke('import_credentials_file', { sourcePath: path });
  } catch {
    return false;
  }
  return true;
}
