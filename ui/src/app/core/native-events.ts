import { DestroyRef } from '@angular/core';

import { nativeInterface } from './native';

/**
 * Calls `handler` with the payload of every `event` the window sends until the returned function
 * is called or `destroyRef` (the screen) ends, whichever comes first.
 */
export function listenUntilDestroyed<T>(
  event: string,
  handler: (payload: T) => void,
  destroyRef: DestroyRef,
): () => void {
  let stop: (() => void) | null = nativeInterface().listen(event, ({ payload }) =>
    handler(payload as T),
  );
  const end = (): void => {
    stop?.();
    stop = null;
  };
  const unregister = destroyRef.onDestroy(end);
  return () => {
    end();
    unregister();
  };
}
