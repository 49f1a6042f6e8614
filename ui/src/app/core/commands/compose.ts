import { Command, NoArgs } from './command';

/** Which service modules the hospital runs; each selects its Compose fragment. */
export interface ServiceModules {
  auth: boolean;
  brask: boolean;
  wexa: boolean;
  pacs: boolean;
  pelto: boolean;
  comm: boolean;
  realtime: boolean;
  dravi: boolean;
  bridge: boolean;
  integration: boolean;
  quillet: boolean;
}

/** The values that fill the "{{NAME}}" placeholders of the Compose and env templates. */
export interface TemplateVariables {
  hospital_code: string;
  hospital_name: string;
  hospital_line2: string;
  hospital_line3: string;
  hospital_reg_no: string;
  hospital_logo_url: string;
  barcode_prefix_inventory: string;
  barcode_prefix_ppin: string;
  barcode_prefix_pathology: string;
  employee_prefix: string;
  barcode_prefix_sale: string;
  barcode_prefix_return: string;
  server_ip: string;
  mysql_password: string;
  rabbitmq_password: string;
  auth_tag: string;
  brask_tag: string;
  wexa_tag: string;
  pacs_tag: string;
  pelto_tag: string;
  comm_tag: string;
  realtime_tag: string;
  dravi_tag: string;
  bridge_tag: string;
  integration_tag: string;
  quillet_tag: string;
}

/** A template found but not taken, and why. */
export interface RefusedTemplate {
  name: string;
  reason: string;
}

export interface FragmentDownloadResult {
  downloaded: string[];
  skipped: string[];
  refused: RefusedTemplate[];
  fragments_dir: string;
}

export interface ComposeUploadResult {
  success: boolean;
  gcs_path: string;
}

export interface ComposeCommands {
  download_compose_template: Command<NoArgs, FragmentDownloadResult>;
  get_service_modules: Command<NoArgs, ServiceModules>;
  assemble_compose_file: Command<{ modules: ServiceModules }, string>;
  substitute_compose_variables: Command<{ content: string; variables: TemplateVariables }, string>;
  save_compose_content: Command<{ content: string }, string>;
  get_compose_content: Command<NoArgs, string>;
  upload_compose_to_cloud: Command<NoArgs, ComposeUploadResult>;
}
