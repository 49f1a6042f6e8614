// The editable copy of the configuration record that the Settings and Setup screens keep: the
// record as stored, the user's edits, and the number fields whose text is refused.
import { CommandBridge } from './command-bridge.service';
import { CorlenConfig } from './commands/config';

/** The whole numbers a field takes. */
export interface NumberRange {
  min: number;
  max: number;
}

export const PORT_RANGE: NumberRange = { min: 1, max: 65535 };
/** The largest whole number the configuration keeps for hours and minutes. */
export const MAX_COUNT = 4294967295;

export type NumberReading = { value: number; message: null } | { value: null; message: string };

/** The whole number in a number field's text, or the plain message the field shows instead. */
export function readNumber(text: string, range: NumberRange): NumberReading {
  const trimmed = text.trim();
  const value = Number(trimmed);
  if (trimmed === '' || !Number.isInteger(value) || value < range.min || value > range.max) {
    return { value: null, message: `Enter a whole number from ${range.min} to ${range.max}` };
  }
  return { value, message: null };
}

/** A field's text that was refused, and why. */
export interface FieldFault {
  text: string;
  message: string;
}

export interface ConfigDraft {
  /** The record as loaded or last saved: save_config keeps what others stored since. */
  readonly base: CorlenConfig;
  /** The record with the user's edits; a refused number field leaves its last accepted value. */
  readonly config: CorlenConfig;
  /** The refused fields by name; while there is one the draft is not saved. */
  readonly faults: Readonly<Record<string, FieldFault>>;
}

export type ConfigTextKey =
  | 'hospital_code'
  | 'server_ip'
  | 'docker_compose_path'
  | 'mysql_host'
  | 'mysql_user'
  | 'mysql_password';

export function draftOf(stored: CorlenConfig): ConfigDraft {
  return { base: stored, config: stored, faults: {} };
}

export function withChanges(draft: ConfigDraft, changes: Partial<CorlenConfig>): ConfigDraft {
  return { ...draft, config: { ...draft.config, ...changes } };
}

export function withText(draft: ConfigDraft, key: ConfigTextKey, value: string): ConfigDraft {
  return withChanges(draft, { [key]: value });
}

/** `field` refused with `fault`, or accepted again with null. */
export function withFault(draft: ConfigDraft, field: string, fault: FieldFault | null): ConfigDraft {
  const faults = { ...draft.faults };
  delete faults[field];
  if (fault !== null) {
    faults[field] = fault;
  }
  return { ...draft, faults };
}

/** The MySQL port typed as `text`: taken when it is a port, else refused at the field. */
export function withPortText(draft: ConfigDraft, text: string): ConfigDraft {
  const reading = readNumber(text, PORT_RANGE);
  if (reading.value === null) {
    return withFault(draft, 'mysql_port', { text, message: reading.message });
  }
  return withFault(withChanges(draft, { mysql_port: reading.value }), 'mysql_port', null);
}

/** What a number field shows: its refused text, or `value`. */
export function fieldText(draft: ConfigDraft, field: string, value: number): string {
  return draft.faults[field]?.text ?? String(value);
}

export function fieldMessage(draft: ConfigDraft, field: string): string | null {
  return draft.faults[field]?.message ?? null;
}

export function canSave(draft: ConfigDraft): boolean {
  return Object.keys(draft.faults).length === 0;
}

/**
 * `value` of `key` as the program stored it meanwhile (the key file's path after an import), in
 * the record held and in its base, so that a save neither puts the old one back nor drops edits.
 */
export function withStored<K extends keyof CorlenConfig>(
  draft: ConfigDraft,
  key: K,
  value: CorlenConfig[K],
): ConfigDraft {
  return { ...draft, base: { ...draft.base, [key]: value }, config: { ...draft.config, [key]: value } };
}

/** A saved draft, and the line saying how the configuration folder was prepared for it, if it was. */
export interface SavedDraft {
  draft: ConfigDraft;
  prepared: string | null;
}

/**
 * Saves `config` (the draft's edits unless given) over the draft's base, then reads back what is
 * stored, edits another writer saved meanwhile included. Answers the fresh draft; fails with the
 * save's error text, which the bridge has shown. When only the read-back fails, the saved record
 * is the new base.
 */
export async function saveDraft(
  bridge: CommandBridge,
  draft: ConfigDraft,
  config: CorlenConfig = draft.config,
): Promise<SavedDraft> {
  const prepared = await bridge.invoke('save_config', { config, base: draft.base });
  try {
    return { draft: draftOf(await bridge.invokeSilent('get_config')), prepared };
  } catch {
    return { draft: draftOf(config), prepared };
  }
}

/**
 * After a key file import, which stored its path: reads that path back and hands `edit` the change
 * that takes it over (`withStored`). When the record cannot be read nothing changes: save_config
 * keeps the stored path anyway, as the page did not edit it.
 */
export async function takeImportedKeyPath(
  bridge: CommandBridge,
  edit: (change: (draft: ConfigDraft) => ConfigDraft) => void,
): Promise<void> {
  try {
    const path = (await bridge.invokeSilent('get_config')).gcs_credentials_path;
    edit((draft) => withStored(draft, 'gcs_credentials_path', path));
  } catch {
    // Nothing to take over.
  }
}
