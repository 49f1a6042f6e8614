import { WritableSignal, signal } from '@angular/core';

import { errorText } from './native';

/**
 * A list a screen reads through the bridge. A failed read keeps the list read before and keeps
 * its failure: a screen shows the failure only while it has no list, since an empty list would
 * read as "nothing there".
 */
export class LoadedList<T> {
  readonly items: WritableSignal<T[]> = signal<T[]>([]);
  readonly loading = signal(true);
  readonly error = signal<string | null>(null);

  constructor(private readonly read: () => Promise<T[]>) {}

  async load(): Promise<void> {
    this.loading.set(true);
    try {
      this.items.set(await this.read());
      this.error.set(null);
    } catch (error) {
      this.error.set(errorText(error));
    }
    this.loading.set(false);
  }
}
