import { DestroyRef } from '@angular/core';
import { afterEach, describe, expect, it } from 'vitest';

import { listenUntilDestroyed } from './native-events';

type Listener = (event: { event: string; payload: unknown }) => void;

// A window that delivers events to the listeners still registered.
function installEventWindow(): { send(event: string, payload: unknown): void; count(): number } {
  const listeners = new Map<number, [string, Listener]>();
  let next = 0;
  window.__CORLEN__ = {
    invoke: () => Promise.reject('unused'),
    op: () => Promise.reject('unused'),
    listen: (event, handler) => {
      const id = next++;
      listeners.set(id, [event, handler]);
      return () => listeners.delete(id);
    },
  };
  return {
    send: (event, payload) =>
      [...listeners.values()]
        .filter(([name]) => name === event)
        .forEach(([, handler]) => handler({ event, payload })),
    count: () => listeners.size,
  };
}

// A screen's DestroyRef that the test ends.
function screen(): DestroyRef & { destroy(): void } {
  const callbacks = new Set<() => void>();
  return {
    onDestroy: (callback: () => void) => {
      callbacks.add(callback);
      return () => callbacks.delete(callback);
    },
    destroy: () => callbacks.forEach((callback) => callback()),
    destroyed: false,
  } as unknown as DestroyRef & { destroy(): void };
}

describe('listenUntilDestroyed', () => {
  afterEach(() => delete window.__CORLEN__);

  it('hands on payloads of its event until stopped', () => {
    const native = installEventWindow();
    const seen: unknown[] = [];
    const stop = listenUntilDestroyed<number>('install-progress', (p) => seen.push(p), screen());
    native.send('install-progress', 1);
    native.send('other', 2);
    stop();
    native.send('install-progress', 3);
    expect(seen).toEqual([1]);
    expect(native.count()).toBe(0);
  });

  it('ends with its screen, and stopping afterwards is harmless', () => {
    const native = installEventWindow();
    const ref = screen();
    const seen: unknown[] = [];
    const stop = listenUntilDestroyed('install-progress', (p) => seen.push(p), ref);
    ref.destroy();
    native.send('install-progress', 1);
    stop();
    expect(seen).toEqual([]);
    expect(native.count()).toBe(0);
  });
});
