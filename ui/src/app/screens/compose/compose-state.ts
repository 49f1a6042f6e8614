import { RefusedTemplate, ServiceModules, TemplateVariables } from '../../core/commands/compose';

export type { EnvFileEntry } from '../../core/commands/env-files';
export type { ServiceModules, TemplateVariables } from '../../core/commands/compose';

/** The hospital logo shown until one is entered. */
export const DEFAULT_LOGO_URL = 'https://storage.googleapis.com/tavo-public/branding/hospital-logo.png';

/** The labels of the module switches, in the order of the flags. */
export const MODULE_LABELS: ReadonlyArray<readonly [keyof ServiceModules, string]> = [
  ['auth', 'Auth'],
  ['brask', 'Brask (Backend)'],
  ['wexa', 'WEXA'],
  ['pacs', 'PACS (Radiology)'],
  ['pelto', 'Pathology (Pelto)'],
  ['comm', 'Communication (Comm)'],
  ['realtime', 'Realtime'],
  ['dravi', 'Pharmacy (Dravi)'],
  ['bridge', 'Bridge'],
  ['integration', 'Integration'],
  ['quillet', 'Quillet (Frontend)'],
];

export interface VariableField {
  key: keyof TemplateVariables;
  label: string;
  secret?: boolean;
}

/** The fields above the "Barcode Prefixes" heading. */
export const HOSPITAL_FIELDS: readonly VariableField[] = [
  { key: 'hospital_code', label: 'Hospital Code' },
  { key: 'hospital_name', label: 'Hospital Name' },
  { key: 'hospital_line2', label: 'Address Line 2' },
  { key: 'hospital_line3', label: 'Address Line 3' },
  { key: 'hospital_reg_no', label: 'Registration No.' },
  { key: 'hospital_logo_url', label: 'Logo URL' },
];

/** The fields below it; `integration_tag` has none and keeps "latest". */
export const PREFIX_AND_DEPLOYMENT_FIELDS: readonly VariableField[] = [
  { key: 'barcode_prefix_inventory', label: 'Inventory Prefix' },
  { key: 'barcode_prefix_ppin', label: 'PPIN Prefix' },
  { key: 'barcode_prefix_pathology', label: 'Pathology Prefix' },
  { key: 'employee_prefix', label: 'Employee Prefix' },
  { key: 'barcode_prefix_sale', label: 'Sale Invoice Prefix' },
  { key: 'barcode_prefix_return', label: 'Return Invoice Prefix' },
  { key: 'server_ip', label: 'Server IP' },
  { key: 'mysql_password', label: 'MySQL Password', secret: true },
  { key: 'rabbitmq_password', label: 'RabbitMQ Password', secret: true },
  { key: 'auth_tag', label: 'Auth Tag' },
  { key: 'brask_tag', label: 'Brask Tag' },
  { key: 'wexa_tag', label: 'WEXA Tag' },
  { key: 'pacs_tag', label: 'PACS Tag' },
  { key: 'pelto_tag', label: 'Pelto Tag' },
  { key: 'comm_tag', label: 'Comm Tag' },
  { key: 'realtime_tag', label: 'Realtime Tag' },
  { key: 'dravi_tag', label: 'Dravi Tag' },
  { key: 'bridge_tag', label: 'Bridge Tag' },
  { key: 'quillet_tag', label: 'Quillet Tag' },
];

export function allModules(): ServiceModules {
  return {
    auth: true,
    brask: true,
    wexa: true,
    pacs: true,
    pelto: true,
    comm: true,
    realtime: true,
    dravi: true,
    bridge: true,
    integration: true,
    quillet: true,
  };
}

export function startingVariables(): TemplateVariables {
  return {
    hospital_code: '',
    hospital_name: '',
    hospital_line2: '',
    hospital_line3: '',
    hospital_reg_no: '',
    hospital_logo_url: DEFAULT_LOGO_URL,
    barcode_prefix_inventory: '',
    barcode_prefix_ppin: '',
    barcode_prefix_pathology: '',
    employee_prefix: 'EMP',
    barcode_prefix_sale: '2526S',
    barcode_prefix_return: '2526R',
    server_ip: '',
    mysql_password: '',
    rabbitmq_password: '',
    auth_tag: 'latest',
    brask_tag: 'latest',
    wexa_tag: 'latest',
    pacs_tag: 'latest',
    pelto_tag: 'latest',
    comm_tag: 'latest',
    realtime_tag: 'latest',
    dravi_tag: 'latest',
    bridge_tag: 'latest',
    integration_tag: 'latest',
    quillet_tag: 'latest',
  };
}

export function enabledCount(modules: ServiceModules): number {
  return Object.values(modules).filter((on) => on === true).length;
}

/** The barcode defaults derived from the hospital code: its first three characters in capitals. */
export function populatedPrefixes(variables: TemplateVariables): TemplateVariables {
  const code = variables.hospital_code === '' ? 'XXX' : variables.hospital_code.slice(0, 3).toUpperCase();
  return {
    ...variables,
    barcode_prefix_inventory: code,
    barcode_prefix_ppin: code,
    barcode_prefix_pathology: '',
    employee_prefix: 'EMP',
    barcode_prefix_sale: '2526S',
    barcode_prefix_return: '2526R',
  };
}

/** The banner after assembly: how many fragments came down and how many modules are in. */
export function assemblyMessage(downloaded: number, modules: ServiceModules): string {
  const enabled = enabledCount(modules);
  return downloaded > 0
    ? `Downloaded ${downloaded} fragments, assembled from ${enabled} services`
    : `Assembled from ${enabled} service fragments`;
}

/** The warning for templates the download refused, each with its reason; null when none was. */
export function refusedMessage(refused: readonly RefusedTemplate[]): string | null {
  return refused.length > 0
    ? `Not taken: ${refused.map((template) => `${template.name} (${template.reason})`).join(', ')}`
    : null;
}
