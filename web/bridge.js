// The page's side of the shell: command calls and events.
//
// The shell injects window.__TX_IPC__ into the application's own top frame
// only; it posts a call and answers with the reply's JSON text, or rejects
// with the error text. Events arrive through window.__TX_EVENT__ with the
// payload as JSON text.
(() => {
  "use strict";

  const call = window.__TX_IPC__;
  const listeners = new Map();

  function errorOf(reason) {
    if (typeof reason === "string") return new Error(reason);
    if (reason && typeof reason.message === "string") return new Error(reason.message);
    return new Error(String(reason));
  }

  // Resolves with the command's reply as a value; rejects with an Error
  // whose message is the command's error text.
  function invoke(command, args) {
    if (typeof call !== "function") {
      return Promise.reject(new Error("The Tarvex bridge is not available in this page"));
    }
    return call(command, args === undefined ? {} : args).then(
      (text) => JSON.parse(text),
      (reason) => { throw errorOf(reason); });
  }

  // "*" hears every event. Returns the function that stops listening.
  function listen(event, callback) {
    let set = listeners.get(event);
    if (!set) {
      set = new Set();
      listeners.set(event, set);
    }
    set.add(callback);
    return () => set.delete(callback);
  }

  function deliver(event, payloadText) {
    let payload;
    try {
      payload = JSON.parse(payloadText);
    } catch (error) {
      console.error("Tarvex: event " + event + " carried invalid JSON", error);
      return;
    }
    for (const key of [event, "*"]) {
      for (const callback of listeners.get(key) || []) {
        try {
          callback(payload, event);
        } catch (error) {
          console.error("Tarvex: listener of " + event + " failed", error);
        }
      }
    }
  }

  Object.defineProperty(window, "__TX_EVENT__", { value: deliver });
  Object.defineProperty(window, "tx", { value: Object.freeze({ invoke, listen }) });
})();
