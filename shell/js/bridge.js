// The shell's side of the global script interface, run in a script world of its own,
// and only in the top frame of a document the shell served itself. It alone can reach
// the native message handler, which is registered in this world only: a script of the
// page runs in the page's world and cannot see this one, and a document from anywhere
// else never has this script. So a message that arrives has come from one of the
// shell's own documents, whatever the web view is loading at the time.
//
// The interface in the page's world talks to it with DOM events on the document, whose
// details are JSON text, so that no object of one world is handed to the other.
(() => {
  "use strict";
  const CALL = "shell-bridge:call";
  const ANSWER = "shell-bridge:answer";
  const EVENT = "shell-bridge:event";
  const channel = window.webkit.messageHandlers.shell;
  const send = (type, value) => document.dispatchEvent(new CustomEvent(type, { detail: JSON.stringify(value) }));

  document.addEventListener(CALL, (call) => {
    if (typeof call.detail !== "string") return;
    let message;
    try {
      message = JSON.parse(call.detail);
    } catch (error) {
      return;
    }
    // Tells the caller that the call was taken: where this world is missing, nobody
    // does, and the interface refuses the call itself.
    call.preventDefault();
    channel.postMessage({ cmd: message.cmd, args: message.args }).then(
      (value) => send(ANSWER, { id: message.id, value }),
      (error) => send(ANSWER, { id: message.id, error: String(error && error.message) }),
    );
  });

  // Called by the shell, in this world, to hand an event to the page's listeners.
  const deliver = (event, payload, only) => send(EVENT, [event, payload, only === undefined ? null : only]);
  Object.defineProperty(window, "__SHELL_BRIDGE__", {
    value: Object.freeze({ deliver }),
    enumerable: false,
    configurable: false,
    writable: false,
  });
})();
