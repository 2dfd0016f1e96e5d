// Defines window.vantra for the embedded page, before any of its scripts runs:
//   vantra.invoke(name, args, onEvent?) -> Promise   (result, or rejection with the error string)
//   vantra.listen(event, handler)                    (every event: window events and command events)
// Calls made before the web channel is up wait in a queue. Once the channel is up and the page's
// own scripts have run (their listeners in place), the shell is told that the page is ready: it
// then hands over what was waiting for it (the files the program was launched with, as a drop).
//
// Each call gets an id, sent with it to the shell; the shell tags every event that the command
// sends with that id as `payload.call`. While a call is pending, its events go to its own
// `onEvent(name, payload)` first, then to the listeners; a command's events always come before
// its answer. Ids start at a random point for each load of the page, so that the events of a
// command started before a reload (a batch still running) are never taken for those of a new call.
(function () {
  'use strict';
  if (location.protocol !== 'vantra:' || window !== window.top) return;

  const pending = new Map();
  const listeners = new Map();
  const queue = [];
  let bridge = null;
  // The shell takes the id as a 32-bit integer: a start below 2^30 leaves room for 2^30 calls.
  let nextId = 1 + Math.floor(Math.random() * 0x3fffffff);

  function send(call) {
    bridge.invoke(call.id, call.name, call.args);
  }

  function invoke(name, args, onEvent) {
    return new Promise(function (resolve, reject) {
      let text;
      try {
        text = JSON.stringify(args === undefined ? {} : args);
      } catch (error) {
        reject(String(error));
        return;
      }
      const call = { id: nextId++, name: String(name), args: text };
      pending.set(call.id, {
        resolve: resolve,
        reject: reject,
        onEvent: typeof onEvent === 'function' ? onEvent : null,
      });
      if (bridge) send(call);
      else queue.push(call);
    });
  }

  function listen(event, handler) {
    if (!listeners.has(event)) listeners.set(event, []);
    listeners.get(event).push(handler);
  }

  // Configurable, so that the page may bind the name at its top level (`const vantra = …`).
  Object.defineProperty(window, 'vantra', {
    value: Object.freeze({ invoke: invoke, listen: listen }),
    writable: false,
    configurable: true,
  });

  function deliver(name, value) {
    const id = value !== null && typeof value === 'object' ? value.call : undefined;
    const call = typeof id === 'number' ? pending.get(id) : undefined;
    if (call && call.onEvent) {
      try {
        call.onEvent(name, value);
      } catch (error) {
        console.error(error);
      }
    }
    (listeners.get(name) || []).forEach(function (handler) {
      try {
        handler(value);
      } catch (error) {
        console.error(error);
      }
    });
  }

  // The page's scripts are modules: they run once the document is parsed (readyState is then
  // already "interactive"), just before DOMContentLoaded. Their listeners are in place only from
  // that event on.
  let loaded = document.readyState === 'complete';
  let readyTold = false;
  function tellReady() {
    if (readyTold || !bridge || !loaded) return;
    readyTold = true;
    if (typeof bridge.pageReady === 'function') bridge.pageReady();
  }
  document.addEventListener('DOMContentLoaded', function () {
    loaded = true;
    tellReady();
  });

  function connect() {
    if (!window.qt || !window.qt.webChannelTransport) {
      setTimeout(connect, 5);
      return;
    }
    new QWebChannel(window.qt.webChannelTransport, function (channel) {
      bridge = channel.objects.bridge;
      bridge.answered.connect(function (id, ok, payload) {
        const call = pending.get(id);
        if (!call) return;
        pending.delete(id);
        if (!ok) {
          call.reject(payload);
          return;
        }
        let value;
        try {
          value = JSON.parse(payload);
        } catch (error) {
          call.reject(String(error));
          return;
        }
        call.resolve(value);
      });
      bridge.event.connect(function (name, payload) {
        let value = {};
        try {
          value = JSON.parse(payload);
        } catch (error) {
          value = {};
        }
        deliver(name, value);
      });
      queue.splice(0).forEach(send);
      tellReady();
    });
  }
  connect();

  // The header marked as drag region moves the window; its buttons stay buttons.
  document.addEventListener(
    'mousedown',
    function (event) {
      if (event.button !== 0 || !(event.target instanceof Element)) return;
      if (!event.target.closest('[data-drag-region]')) return;
      if (event.target.closest('[data-no-drag], button, a, input, select, textarea, label')) return;
      event.preventDefault();
      if (bridge) bridge.startWindowMove();
    },
    true,
  );
})();
