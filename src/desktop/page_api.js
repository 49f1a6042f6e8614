// The page-side interface of the desktop window, injected into the top frame before any script of
// the page runs: window.__CORLEN__ with invoke (commands), op (window operations), listen (events
// from native code). Every call gets one answer: a promise that resolves with the parsed JSON
// value or rejects with the error text.
(() => {
  'use strict';
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.corlen;
  if (!channel || window.__CORLEN__) {
    return;
  }

  const errorText = (error) =>
    error instanceof Error ? error.message : typeof error === 'string' ? error : String(error);
  // Answers come as JSON text and are parsed here: JSON.parse keeps the order of an object's
  // members, as the program wrote them.
  const answerOf = (text) => {
    try {
      return JSON.parse(text);
    } catch {
      throw 'The answer is not valid JSON';
    }
  };
  const post = (message) =>
    channel.postMessage(message).then(answerOf, (error) => {
      throw errorText(error);
    });

  // Arguments travel as JSON text: a value JSON cannot hold (a function, say) would otherwise
  // leave the promise pending for ever.
  const argumentsOf = (args) => {
    if (args instanceof ArrayBuffer) {
      return { bytes: Array.from(new Uint8Array(args)) };
    }
    if (ArrayBuffer.isView(args)) {
      return { bytes: Array.from(new Uint8Array(args.buffer, args.byteOffset, args.byteLength)) };
    }
    return { args: JSON.stringify(args === undefined ? {} : args) ?? '{}' };
  };

  const listeners = new Map();
  let nextListener = 1;

  const api = {
    invoke: (command, args) => post({ kind: 'invoke', name: String(command), ...argumentsOf(args) }),
    op: (name, args) =>
      post({ kind: 'op', name: String(name), args: JSON.stringify(args ?? {}) ?? '{}' }),
    // Calls `handler` with {event, payload} for every event of that name; returns the function
    // that stops listening.
    listen: (event, handler) => {
      const id = nextListener++;
      if (!listeners.has(event)) {
        listeners.set(event, new Map());
      }
      listeners.get(event).set(id, handler);
      return () => {
        const named = listeners.get(event);
        if (named) {
          named.delete(id);
        }
      };
    },
    // Native code delivers events here, the payload as JSON text.
    deliverEvent: (event, payloadText) => {
      const named = listeners.get(event);
      if (!named) {
        return;
      }
      const payload = JSON.parse(payloadText);
      for (const handler of Array.from(named.values())) {
        try {
          handler({ event, payload });
        } catch (error) {
          console.error('Event listener failed:', errorText(error));
        }
      }
    },
  };
  Object.defineProperty(window, '__CORLEN__', {
    value: Object.freeze(api),
    writable: false,
    configurable: false,
  });
})();
