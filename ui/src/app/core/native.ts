/** The page-side interface of the desktop window (installed by the window before the page runs). */
export interface NativeInterface {
  invoke(command: string, args?: unknown): Promise<unknown>;
  op(name: string, args?: unknown): Promise<unknown>;
  listen(event: string, handler: (event: { event: string; payload: unknown }) => void): () => void;
}

declare global {
  interface Window {
    __CORLEN__?: NativeInterface;
  }
}

const missing = (): Promise<never> =>
  Promise.reject('The desktop window is not available: open the interface in tavo-corlen');

/** The interface, or one whose every call is rejected when the page runs outside the window. */
export function nativeInterface(): NativeInterface {
  return (
    window.__CORLEN__ ?? {
      invoke: missing,
      op: missing,
      listen: () => () => undefined,
    }
  );
}

/** Sets the title of the window the page is shown in. */
export function setWindowTitle(title: string): Promise<unknown> {
  return nativeInterface().op('window.set_title', { title });
}

/** One choice of a file dialog's filter list: files ending in "." and one of the extensions. */
export interface FileFilter {
  name: string;
  extensions: string[];
}

/** The window's open-file dialog: the chosen path, or null when the person cancelled. */
export async function openFileDialog(title: string, filters: FileFilter[] = []): Promise<string | null> {
  const path = await nativeInterface().op('dialog.open', { title, filters });
  return typeof path === 'string' ? path : null;
}

/** The window's folder chooser: the chosen folder, or null when the person cancelled. */
export async function openFolderDialog(title: string): Promise<string | null> {
  const path = await nativeInterface().op('dialog.open', { title, directory: true });
  return typeof path === 'string' ? path : null;
}

/** The window's OK/Cancel dialog: true only for OK. */
export async function confirmDialog(message: string, title = 'Tavo Corlen'): Promise<boolean> {
  return (await nativeInterface().op('dialog.confirm', { title, message })) === true;
}

/** A rejection's text: the bridge rejects with the error text itself. */
export function errorText(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}
