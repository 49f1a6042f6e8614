import { Command, NoArgs } from './command';

export interface TlsStatus {
  /** Both the server certificate and its key are in place. */
  configured: boolean;
  server_ip: string;
  cert_path: string | null;
  key_path: string | null;
  ca_download_url: string | null;
  client_setup_script_url: string | null;
  /** Local time of the check, RFC 3339 with the local offset. */
  checked_at: string;
}

export interface TlsCommands {
  get_tls_status: Command<NoArgs, TlsStatus>;
  generate_client_setup_script: Command<NoArgs, string>;
  generate_nginx_https_config: Command<NoArgs, string>;
}
