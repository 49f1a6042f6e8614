import { ChangeDetectionStrategy, Component, OnInit, computed, inject, signal } from '@angular/core';
import { MatButtonModule } from '@angular/material/button';
import { MatCardModule } from '@angular/material/card';
import { MatFormFieldModule } from '@angular/material/form-field';
import { MatIconModule } from '@angular/material/icon';
import { MatProgressSpinnerModule } from '@angular/material/progress-spinner';
import { MatSelectModule } from '@angular/material/select';
import { MatTableModule } from '@angular/material/table';

import { CommandBridge } from '../../core/command-bridge.service';
import { errorText } from '../../core/native';
import { LogFileContent, LogFileInfo, LogSource, formatSize } from './log-records';

const ALL_SOURCES = 'all';

/** Browses the host's log files and reads one a page at a time. */
@Component({
  selector: 'app-logs',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [
    MatButtonModule,
    MatCardModule,
    MatFormFieldModule,
    MatIconModule,
    MatProgressSpinnerModule,
    MatSelectModule,
    MatTableModule,
  ],
  templateUrl: './logs.component.html',
  styleUrl: './logs.component.css',
})
export class LogsComponent implements OnInit {
  private readonly bridge = inject(CommandBridge);

  readonly pageSize = 500;
  readonly columns = ['name', 'size', 'modified', 'actions'];
  readonly allSources = ALL_SOURCES;
  readonly formatSize = formatSize;

  readonly sources = signal<LogSource[]>([]);
  readonly files = signal<LogFileInfo[]>([]);
  readonly loading = signal(true);
  readonly selectedSource = signal<string>(ALL_SOURCES);
  readonly viewerContent = signal<LogFileContent | null>(null);
  readonly viewerFileName = signal('');
  readonly viewerFilePath = signal('');
  readonly viewerLoading = signal(false);

  readonly canGoBack = computed(() => {
    const content = this.viewerContent();
    return !this.viewerLoading() && content !== null && content.offset > 0;
  });
  readonly canGoForward = computed(() => {
    const content = this.viewerContent();
    return (
      !this.viewerLoading() &&
      content !== null &&
      content.offset + content.lines_returned < content.total_lines
    );
  });

  async ngOnInit(): Promise<void> {
    try {
      this.sources.set(await this.bridge.invoke('get_log_sources'));
    } catch {
      this.sources.set([]);
    }
    await this.loadFiles();
  }

  async loadFiles(): Promise<void> {
    this.loading.set(true);
    const source = this.selectedSource();
    try {
      const files = await this.bridge.invoke(
        'list_log_files',
        source === ALL_SOURCES ? {} : { path: source },
      );
      this.files.set(files);
    } catch {
      this.files.set([]);
    }
    this.loading.set(false);
  }

  onSourceChange(source: string): void {
    this.selectedSource.set(source);
    void this.loadFiles();
  }

  async viewFile(file: LogFileInfo): Promise<void> {
    this.viewerFileName.set(file.name);
    this.viewerFilePath.set(file.path);
    this.viewerLoading.set(true);
    this.viewerContent.set({ path: file.path, content: '', total_lines: 0, offset: 0, lines_returned: 0 });
    try {
      this.viewerContent.set(
        await this.bridge.invoke('read_log_file', {
          path: file.path,
          tail: this.pageSize,
        }),
      );
    } catch (error) {
      this.viewerContent.set({
        path: file.path,
        content: `Failed to read file: ${errorText(error)}`,
        total_lines: 0,
        offset: 0,
        lines_returned: 0,
      });
    }
    this.viewerLoading.set(false);
  }

  previousPage(): void {
    const content = this.viewerContent();
    if (content !== null && this.canGoBack()) {
      void this.loadPage(Math.max(0, content.offset - this.pageSize));
    }
  }

  nextPage(): void {
    const content = this.viewerContent();
    if (content !== null && this.canGoForward()) {
      void this.loadPage(content.offset + content.lines_returned);
    }
  }

  closeViewer(): void {
    this.viewerContent.set(null);
    this.viewerFileName.set('');
    this.viewerFilePath.set('');
  }

  private async loadPage(offset: number): Promise<void> {
    this.viewerLoading.set(true);
    try {
      this.viewerContent.set(
        await this.bridge.invoke('read_log_file', {
          path: this.viewerFilePath(),
          offset,
          limit: this.pageSize,
        }),
      );
    } catch {
      // The page shown stays.
    }
    this.viewerLoading.set(false);
  }
}
