// Defines window.vantra for the embedded page, before any of its scripts runs:
//   vantra.invoke(name, args) -> Promise   (result, or rejection with the error string)
//   vantra.listen(event, handler)          ("drag-enter", "drag-leave", "drop" {paths})
// Calls made before the web channel is up wait in a queue.
(function () {
  'use strict';
  if (location.protocol !== 'vantra:' || window !== window.top) return;

  const pending = new Map();
  const listeners = new Map();
  const queue = [];
  let bridge = null;
  let nextId = 1;

  function send(call) {
    bridge.invoke(call.id, call.name, call.args);
  }

  function invoke(name, args) {
    return new Promise(function (resolve, reject) {
      let text;
      try {
        text = JSON.stringify(args === undefined ? {} : args);
      } catch (error) {
        reject(String(error));
        return;
      }
      const call = { id: nextId++, name: String(name), args: text };
      pending.set(call.id, { resolve: resolve, reject: reject });
      if (bridge) send(call); else queue.push(call);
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
        try { value = JSON.parse(payload); } catch (error) { value = {}; }
        (listeners.get(name) || []).forEach(function (handler) {
          try { handler(value); } catch (error) { console.error(error); }
        });
      });
      queue.splice(0).forEach(send);
    });
  }
  connect();

  // The header marked as drag region moves the window; its buttons stay buttons.
  document.addEventListener('mousedown', function (event) {
    if (event.button !== 0 || !(event.target instanceof Element)) return;
    if (!event.target.closest('[data-drag-region]')) return;
    if (event.target.closest('[data-no-drag], button, a, input, select, textarea')) return;
    event.preventDefault();
    if (bridge) bridge.startWindowMove();
  }, true);
})();
