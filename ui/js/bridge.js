// The shell's bridge: every command and every event of the program goes through here.
//
// The desktop shell defines `window.vantra` before any page script runs (ui/README.md):
//   vantra.invoke(name, args, onEvent?) -> Promise (result, or rejection with a French message);
//     onEvent(name, payload) receives the events that this call sends while it runs.
//   vantra.listen(event, handler) for every event: "drag-enter", "drag-leave", "drop"
//     ({ paths, folders }), and the events of all commands (each payload names its call).

const vantra = window.vantra;
const invokeCommand = vantra.invoke.bind(vantra);
const listenEvent = vantra.listen.bind(vantra);

// Calls a command; a synchronous throw of the bridge becomes a rejection too. `onEvent` receives
// the events of this call.
export function invoke(name, args, onEvent) {
  return new Promise((resolve) => {
    resolve(onEvent ? invokeCommand(name, args, onEvent) : invokeCommand(name, args));
  });
}

// `handler(payload)` at every event of that name, whichever call sent it.
export function listen(event, handler) {
  listenEvent(event, handler);
}
