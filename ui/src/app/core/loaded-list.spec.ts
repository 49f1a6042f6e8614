import { describe, expect, it } from 'vitest';

import { LoadedList } from './loaded-list';

describe('LoadedList', () => {
  it('keeps the list read before when a read fails, and forgets the failure on the next success', async () => {
    const answers: Array<() => Promise<number[]>> = [
      () => Promise.resolve([1, 2]),
      () => Promise.reject(new Error('Firestore unreachable')),
      () => Promise.resolve([3]),
    ];
    const list = new LoadedList(() => answers.shift()!());
    expect(list.loading()).toBe(true);

    await list.load();
    expect([list.items(), list.error(), list.loading()]).toEqual([[1, 2], null, false]);

    await list.load();
    expect([list.items(), list.error(), list.loading()]).toEqual([[1, 2], 'Firestore unreachable', false]);

    await list.load();
    expect([list.items(), list.error(), list.loading()]).toEqual([[3], null, false]);
  });

  it('is loading while a read runs', async () => {
    let answer: (items: string[]) => void = () => {};
    const list = new LoadedList(() => new Promise<string[]>((resolve) => (answer = resolve)));
    list.loading.set(false);
    const loaded = list.load();
    expect(list.loading()).toBe(true);
    answer(['a']);
    await loaded;
    expect([list.items(), list.loading()]).toEqual([['a'], false]);
  });
});
