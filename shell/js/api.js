// The global script interface of the shell, injected into every page of a window before
// the page's own scripts run. Every call becomes one message to the native side, which
// runs it only for the shell's own pages and only if the window's capability grants it.
// The message goes through the shell's bridge (bridge.js), a script in a world of its
// own that is present in the shell's own pages alone; in any other page there is no
// bridge, and every call is refused here.
(() => {
  "use strict";
  if (Object.prototype.hasOwnProperty.call(window, "__SHELL__")) return;
  const CALL = "shell-bridge:call";
  const ANSWER = "shell-bridge:answer";
  const EVENT = "shell-bridge:event";

  const calls = new Map();
  let next_call = 1;

  const invoke = (cmd, args) =>
    new Promise((resolve, reject) => {
      const id = next_call++;
      const detail = JSON.stringify({ id, cmd: String(cmd), args: args === undefined ? {} : args });
      calls.set(id, { resolve, reject });
      // The bridge takes the call by cancelling the event, at once, inside this call.
      const call = new CustomEvent(CALL, { detail, cancelable: true });
      if (document.dispatchEvent(call)) {
        calls.delete(id);
        reject(new Error("command refused: not a local page"));
      }
    });

  document.addEventListener(ANSWER, (event) => {
    const answer = JSON.parse(event.detail);
    const call = calls.get(answer.id);
    if (!call) return;
    calls.delete(answer.id);
    if (Object.prototype.hasOwnProperty.call(answer, "error")) call.reject(new Error(answer.error));
    else call.resolve(answer.value);
  });

  const handlers = new Map();
  let next_id = 1;

  // Called with an event's name and payload, and with a handler id when only that
  // listener is meant (an event replayed to a late subscriber).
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

  document.addEventListener(EVENT, (event) => {
    const [name, payload, only] = JSON.parse(event.detail);
    dispatch(name, payload, only === null ? undefined : only);
  });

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
