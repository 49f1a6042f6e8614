import { Command, NoArgs } from './command';

export type MessageType = 'sa_key' | 'config_update' | 'alert' | 'info' | 'file';
export type MessagePriority = 'low' | 'normal' | 'high' | 'critical';

export interface MessageAttachment {
  filename: string;
  file_url: string;
  file_size: number | null;
  mime_type: string | null;
}

export interface HospitalMessage {
  id: string;
  message_type: MessageType;
  priority: MessagePriority;
  subject: string;
  body: string | null;
  attachments: MessageAttachment[];
  read: boolean;
  created_at: string;
  created_by: string | null;
}

export interface AttachmentDownloadResult {
  success: boolean;
  file_path: string | null;
  error: string | null;
}

export interface FileActionResult {
  success: boolean;
  message: string;
}

export interface InboxCommands {
  get_messages: Command<NoArgs, HospitalMessage[]>;
  get_unread_count: Command<NoArgs, number>;
  mark_message_read: Command<{ messageId: string }, null>;
  download_attachment: Command<
    { messageId: string; attachmentIndex: number; fileName: string; fileUrl: string; fileNames: string[] },
    AttachmentDownloadResult
  >;
  apply_config_file: Command<{ filePath: string }, FileActionResult>;
  install_certificate: Command<{ filePath: string }, FileActionResult>;
}
