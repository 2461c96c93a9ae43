// The page bridge: injected by the shell at document start into the top frame of its own pages.
// Commands travel as JSON text through the "quimbrel" message handler; the shell settles the
// promise by calling __settle, and delivers events by calling __dispatch.
(function () {
  'use strict';
  if (window.__QUIMBREL__) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.quimbrel;
  if (!channel) return;
  // Proves to the shell that a message comes from this script and not from other content.
  var token = '@QUIMBREL_TOKEN@';
  var pending = new Map();
  var nextCall = 1;
  var listeners = new Map();  // event name -> Map(handler id -> handler)
  var nextHandler = 1;

  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      var id = nextCall++;
      pending.set(id, { resolve: resolve, reject: reject });
      try {
        channel.postMessage(JSON.stringify({
          id: id, token: token, cmd: String(cmd), args: args === undefined ? {} : args,
        }));
      } catch (e) {
        pending.delete(id);
        reject(String(e));
      }
    });
  }

  function settle(id, ok, value) {
    var call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    if (ok) call.resolve(value); else call.reject(value);
  }

  function dispatch(event, payload) {
    var forEvent = listeners.get(event);
    if (!forEvent) return;
    Array.from(forEvent.entries()).forEach(function (entry) {
      try {
        entry[1]({ event: event, id: entry[0], payload: payload });
      } catch (e) {
        console.error(e);
      }
    });
  }

  function unlisten(event, id) {
    var forEvent = listeners.get(event);
    if (forEvent) forEvent.delete(id);
    return invoke('plugin:event|unlisten', { event: event, eventId: id });
  }

  // The listener is kept only once the shell has allowed the subscription.
  function listen(event, handler) {
    var id = nextHandler++;
    return invoke('plugin:event|listen', { event: event, handler: id }).then(function () {
      if (!listeners.has(event)) listeners.set(event, new Map());
      listeners.get(event).set(id, handler);
      return function () { return unlisten(event, id); };
    });
  }

  function spawn(program, args, options) {
    return invoke('plugin:shell|spawn', {
      program: program,
      args: args === undefined ? [] : args,
      sidecar: !!(options && options.sidecar),
    });
  }

  var bridge = {
    core: Object.freeze({ invoke: invoke }),
    event: Object.freeze({ listen: listen, unlisten: unlisten }),
    shell: Object.freeze({
      spawn: spawn,
      kill: function (pid) { return invoke('plugin:shell|kill', { pid: pid }); },
      stdin_write: function (pid, buffer) {
        return invoke('plugin:shell|stdin_write', { pid: pid, buffer: buffer });
      },
    }),
  };
  Object.defineProperty(bridge, '__settle', { value: settle });
  Object.defineProperty(bridge, '__dispatch', { value: dispatch });
  Object.defineProperty(window, '__QUIMBREL__', { value: Object.freeze(bridge) });
})();
