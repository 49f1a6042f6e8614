import { ChangeDetectionStrategy, Component, OnInit, computed, inject, signal } from '@angular/core';
import { MatButtonModule } from '@angular/material/button';
import { MatCardModule } from '@angular/material/card';
import { MatIconModule } from '@angular/material/icon';
import { MatProgressSpinnerModule } from '@angular/material/progress-spinner';

import { CommandBridge } from '../../core/command-bridge.service';
import { localTime } from '../../core/local-time';
import { LoadedList } from '../../core/loaded-list';
import { NotificationService } from '../../core/notification.service';
import {
  HospitalMessage,
  FileAction,
  MessageAttachment,
  attachmentKey,
  fileAction,
  inboxCounts,
  priorityLabel,
  sizeLine,
  typeLook,
} from './inbox-records';

/** The messages the cloud sent to this server: one open at a time, read when opened, attachments to fetch and apply. */
@Component({
  selector: 'app-inbox',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [MatButtonModule, MatCardModule, MatIconModule, MatProgressSpinnerModule],
  templateUrl: './inbox.component.html',
  styleUrl: './inbox.component.css',
})
export class InboxComponent implements OnInit {
  private readonly bridge = inject(CommandBridge);
  readonly notification = inject(NotificationService);

  readonly typeLook = typeLook;
  readonly priorityLabel = priorityLabel;
  readonly sizeLine = sizeLine;
  readonly fileAction = fileAction;
  readonly attachmentKey = attachmentKey;
  readonly localTime = localTime;

  private readonly list = new LoadedList(() => this.bridge.invoke('get_messages'));
  readonly messages = this.list.items;
  readonly loading = this.list.loading;
  readonly loadError = this.list.error;
  readonly selectedMessage = signal<HospitalMessage | null>(null);
  readonly downloading = signal<Readonly<Record<string, boolean>>>({});
  readonly downloadedPaths = signal<Readonly<Record<string, string>>>({});
  /** Attachment keys whose file is being applied or installed. */
  readonly applying = signal<Readonly<Record<string, boolean>>>({});

  readonly counts = computed(() => inboxCounts(this.messages()));

  ngOnInit(): void {
    void this.load();
  }

  load(): Promise<void> {
    return this.list.load();
  }

  isOpen(message: HospitalMessage): boolean {
    return this.selectedMessage()?.id === message.id;
  }

  async toggle(message: HospitalMessage): Promise<void> {
    if (this.isOpen(message)) {
      this.selectedMessage.set(null);
      return;
    }
    this.selectedMessage.set(message);
    if (message.read) {
      return;
    }
    try {
      await this.bridge.invoke('mark_message_read', { messageId: message.id });
      this.messages.update((messages) =>
        messages.map((shown) => (shown.id === message.id ? { ...shown, read: true } : shown)),
      );
    } catch {
      // It stays unread on the screen.
    }
  }

  async download(message: HospitalMessage, index: number, attachment: MessageAttachment): Promise<void> {
    const key = attachmentKey(message, index);
    this.downloading.update((marks) => ({ ...marks, [key]: true }));
    try {
      const result = await this.bridge.invoke('download_attachment', {
        messageId: message.id,
        attachmentIndex: index,
        fileName: attachment.filename,
        fileUrl: attachment.file_url,
        fileNames: message.attachments.map((each) => each.filename),
      });
      if (result.success && result.file_path) {
        const path = result.file_path;
        this.downloadedPaths.update((paths) => ({ ...paths, [key]: path }));
        this.notification.success(`Downloaded to ${path}`);
      } else {
        this.notification.error(result.error ?? 'Download failed');
      }
    } catch {
      // The bridge has shown the failure.
    }
    this.downloading.update((marks) => ({ ...marks, [key]: false }));
  }

  async applyFile(message: HospitalMessage, index: number, command: FileAction['command']): Promise<void> {
    const key = attachmentKey(message, index);
    const filePath = this.downloadedPaths()[key];
    if (filePath === undefined) {
      return;
    }
    this.applying.update((marks) => ({ ...marks, [key]: true }));
    try {
      const result = await this.bridge.invoke(command, { filePath });
      if (result.success) {
        this.notification.success(result.message);
      } else {
        this.notification.error(result.message);
      }
    } catch {
      // The bridge has shown the failure.
    }
    this.applying.update((marks) => ({ ...marks, [key]: false }));
  }
}
