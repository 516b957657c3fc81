import { act } from '@testing-library/preact';

// A stand-in for the window shell's bridge, installed on window the way the
// shell installs the real one. Every bound call returns a promise that the
// test settles; store values are pushed to the page's subscribers.
export function installFakeBridge() {
  const subscribers = new Map();
  const calls = [];
  const opened = [];

  window.Init = (start) => start();
  window.Store = {
    New(name) {
      opened.push(name);
      return {
        subscribe(callback) {
          if (!subscribers.has(name)) subscribers.set(name, new Set());
          subscribers.get(name).add(callback);
          return () => subscribers.get(name).delete(callback);
        },
      };
    },
  };
  window.backend = {
    Launcher: new Proxy(
      {},
      {
        get:
          (_target, operation) =>
          (...args) =>
            new Promise((resolve, reject) => {
              calls.push({ operation, args, resolve, reject, order: opened.length, settled: false });
            }),
      },
    ),
  };

  const pendingCall = (operation) => {
    const call = calls.find((entry) => entry.operation === operation && !entry.settled);
    if (!call) throw new Error(`no pending call of ${operation}`);
    call.settled = true;
    return call;
  };

  return {
    opened,
    callsOf: (operation) => calls.filter((call) => call.operation === operation),
    isSubscribed: (name) => (subscribers.get(name)?.size ?? 0) > 0,
    // Sets a store's value as the back end would.
    async set(name, value) {
      await act(async () => {
        for (const callback of subscribers.get(name) ?? []) callback(value);
      });
    },
    // Settle the oldest call of the operation that is still pending.
    async resolve(operation, value = null) {
      await act(async () => pendingCall(operation).resolve(value));
    },
    async reject(operation, text) {
      await act(async () => pendingCall(operation).reject(text));
    },
  };
}
