// Starts the simulated server as a child process for Node-based tests.
//
//   import { startSim } from './harness.js';
//   const sim = await startSim(['--dialect', 'graphql']);
//   ... sim.url, await sim.control('POST', '/__sim/reset') ...
//   await sim.stop();
//
// Options: timeoutMs (start-up limit), nodeArgs (given to node before the script, such as
// --import of a module to preload) and env (the server's environment).
import { spawn } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const SERVER = path.join(path.dirname(fileURLToPath(import.meta.url)), 'server.js');

export function startSim(args, { timeoutMs = 15000, nodeArgs = [], env = process.env } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, [...nodeArgs, SERVER, ...args], {
      env,
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let out = '';
    let err = '';
    const timer = setTimeout(() => {
      child.kill('SIGTERM');
      reject(new Error(`simulator did not start in time; stderr: ${err}`));
    }, timeoutMs);
    child.stderr.on('data', (d) => {
      err += d;
    });
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`simulator exited with ${code}; stderr: ${err}`));
    });
    child.stdout.on('data', (d) => {
      out += d;
      const line = out.split('\n').find((l) => l.startsWith('SIM_READY '));
      if (!line) return;
      clearTimeout(timer);
      const { url } = JSON.parse(line.slice('SIM_READY '.length));
      resolve({
        url,
        child,
        stdout: () => out,
        stderr: () => err,
        async control(method, p, body) {
          const send = () =>
            fetch(url + p, {
              method,
              headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
              body: body === undefined ? undefined : JSON.stringify(body),
            });
          let res;
          try {
            res = await send();
          } catch (error) {
            // A kept-alive connection that the server closed for idleness just as it was
            // reused: the request never reached it, so it is sent again on a new connection.
            if (error.cause?.code !== 'UND_ERR_SOCKET') throw error;
            res = await send();
          }
          const text = await res.text();
          if (!res.ok) throw new Error(`${method} ${p}: ${res.status} ${text}`);
          return text ? JSON.parse(text) : null;
        },
        stop() {
          return new Promise((done) => {
            if (child.exitCode !== null) {
              done(child.exitCode);
              return;
            }
            child.removeAllListeners('exit');
            child.on('exit', (code) => done(code));
            child.kill('SIGTERM');
          });
        },
      });
    });
  });
}
