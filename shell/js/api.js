// The global script interface of the shell, injected into every page of a window before
// the page's own scripts run. Every call becomes one message to the native side, which
// checks the page and the window's capability before it does anything: only the
// shell's own pages are granted commands and sent events.
(() => {
  "use strict";
  if (Object.prototype.hasOwnProperty.call(window, "__SHELL__")) return;
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.shell;
  if (!channel) return;

  const invoke = (cmd, args) => channel.postMessage({ cmd: String(cmd), args: args === undefined ? {} : args });

  const handlers = new Map();
  let next_id = 1;

  // Called by the shell with an event's name and payload, and with a handler id when
  // only that listener is meant (an event replayed to a late subscriber).
  const dispatch = (event, payload, only) => {
    for (const [id, entry] of handlers) {
      if (entry.event !== event || (only !== undefined && id !== only)) continue;
      try {
        entry.handler({ event, id, payload });
      } catch (error) {
        console.error(error);
      }
    }
  };

  const listen = async (event, handler) => {
    const id = next_id++;
    handlers.set(id, { event: String(event), handler });
    try {
      await invoke("event.listen", { event: String(event), handler: id });
    } catch (error) {
      handlers.delete(id);
      throw error;
    }
    return async () => {
      if (!handlers.delete(id)) return;
      await invoke("event.unlisten", { event: String(event), handler: id });
    };
  };

  const api = Object.freeze({
    invoke,
    event: Object.freeze({
      listen,
      emit: (event, payload) => invoke("event.emit", { event: String(event), payload }),
    }),
    window: Object.freeze({
      create: (options) => invoke("window.create", options || {}),
      title: () => invoke("window.title"),
      setTitle: (title) => invoke("window.set_title", { title: String(title) }),
      innerSize: () => invoke("window.inner_size"),
    }),
    webview: Object.freeze({
      url: () => invoke("webview.url"),
      createWebviewWindow: (options) => invoke("webview.create_webview_window", options || {}),
    }),
    app: Object.freeze({
      getName: () => invoke("app.name"),
      getVersion: () => invoke("app.version"),
    }),
    __dispatch: dispatch,
  });
  Object.defineProperty(window, "__SHELL__", { value: api, enumerable: false, configurable: false, writable: false });
})();
