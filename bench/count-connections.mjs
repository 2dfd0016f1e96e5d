// Preloaded into the simulated server (node --import) to count, on the server's side, the TCP
// connections it accepts: one line "<epoch ms> <remote address>:<remote port>" per accepted
// connection is appended to the file named by BENCH_CONNECTION_LOG. The server itself is run
// unchanged.
import fs from 'node:fs';
import net from 'node:net';

const file = process.env.BENCH_CONNECTION_LOG;
if (file) {
  const emit = net.Server.prototype.emit;
  net.Server.prototype.emit = function countingEmit(event, ...args) {
    if (event === 'connection' && args[0]) {
      const socket = args[0];
      fs.appendFileSync(file, `${Date.now()} ${socket.remoteAddress}:${socket.remotePort}\n`);
    }
    return emit.call(this, event, ...args);
  };
}
