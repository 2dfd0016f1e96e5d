#!/usr/bin/env node
// Simulated CollectiveAccess server for the vantra tests.
//
//   node tests/sim/server.js --dialect graphql|json [--host 127.0.0.1] [--port 0]
//        [--user webservices --password SECRET] [--media-dir DIR] [--sftp-home DIR]
//        [--import-alias /srv/import] [--tls-cert FILE --tls-key FILE]
//
// Prints `SIM_READY {"url":"..."}` on stdout once listening; runs until killed.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import http from 'node:http';
import https from 'node:https';
import { State } from './lib/state.js';
import { WebInterface } from './lib/web.js';
import { JsonApi } from './lib/jsonapi.js';
import { handleGraphql, GRAPHQL_SERVICES } from './lib/graphql-services.js';
import {
  handleControl,
  takeFault,
  takeRandomFault,
  logEntry,
  addEntryBody,
} from './lib/control.js';
import { send, notFoundHtml } from './lib/util.js';

const MAX_BODY = 64 * 1024 * 1024;

// The page Apache serves when PHP fails.
const INTERNAL_ERROR_PAGE = `<!DOCTYPE HTML PUBLIC "-//IETF//DTD HTML 2.0//EN">
<html><head>
<title>500 Internal Server Error</title>
</head><body>
<h1>Internal Server Error</h1>
<p>The server encountered an internal error or
misconfiguration and was unable to complete
your request.</p>
<hr>
<address>Apache/2.4.62 (Debian) Server</address>
</body></html>
`;

function usage(msg) {
  process.stderr.write(
    `${msg}\nusage: node server.js --dialect graphql|json [--host H] [--port P] [--user U --password P] ` +
      '[--media-dir DIR] [--sftp-home DIR] [--import-alias PATH] [--tls-cert FILE --tls-key FILE]\n',
  );
  process.exit(2);
}

function parseArgs(argv) {
  const opts = { host: '127.0.0.1', port: 0, user: 'webservices', password: 'webservices-pw' };
  const names = {
    '--dialect': 'dialect',
    '--host': 'host',
    '--port': 'port',
    '--user': 'user',
    '--password': 'password',
    '--media-dir': 'mediaDir',
    '--sftp-home': 'sftpHome',
    '--import-alias': 'importAlias',
    '--tls-cert': 'tlsCert',
    '--tls-key': 'tlsKey',
  };
  for (let i = 0; i < argv.length; i += 1) {
    let arg = argv[i];
    let value;
    const eq = arg.indexOf('=');
    if (arg.startsWith('--') && eq > 0) {
      value = arg.slice(eq + 1);
      arg = arg.slice(0, eq);
    }
    const key = names[arg];
    if (!key) usage(`unknown option ${arg}`);
    if (value === undefined) {
      if (i + 1 >= argv.length) usage(`missing value for ${arg}`);
      value = argv[++i];
    }
    opts[key] = value;
  }
  if (opts.dialect !== 'graphql' && opts.dialect !== 'json')
    usage('--dialect must be graphql or json');
  const port = Number(opts.port);
  if (!Number.isInteger(port) || port < 0 || port > 65535) usage('--port must be a port number');
  opts.port = port;
  if (!!opts.tlsCert !== !!opts.tlsKey) usage('--tls-cert and --tls-key go together');
  return opts;
}

class Simulator {
  constructor(opts) {
    this.opts = opts;
    this.tmpRoot = fs.mkdtempSync(path.join(os.tmpdir(), 'ca-sim-'));
    const mediaDir = path.resolve(opts.mediaDir || path.join(this.tmpRoot, 'media'));
    const sftpHome = path.resolve(opts.sftpHome || path.join(this.tmpRoot, 'sftp-home'));
    fs.mkdirSync(mediaDir, { recursive: true });
    fs.mkdirSync(sftpHome, { recursive: true });
    this.state = new State({
      dialect: opts.dialect,
      host: opts.host,
      port: opts.port,
      user: opts.user,
      password: opts.password,
      mediaDir,
      sftpHome,
      importAlias: opts.importAlias || null,
      tmpRoot: this.tmpRoot,
    });
    this.tls = !!opts.tlsCert;
    this.web = opts.dialect === 'graphql' ? new WebInterface(this.state, { tls: this.tls }) : null;
    this.json = opts.dialect === 'json' ? new JsonApi(this.state) : null;
  }

  reset() {
    this.state.reset();
    if (this.json) this.json.reset();
    if (this.web) this.web.reset();
  }

  info() {
    const o = this.state.options;
    return {
      url: this.url,
      dialect: o.dialect,
      user: o.user,
      media_dir: o.mediaDir,
      sftp_home: o.sftpHome,
      import_alias: o.importAlias,
    };
  }

  async onRequest(req, res) {
    const full = new URL(req.url, 'http://sim.invalid');
    const urlPath = full.pathname;
    const query = full.search.startsWith('?') ? full.search.slice(1) : '';

    if (urlPath === '/__sim' || urlPath.startsWith('/__sim/')) {
      const body = await collectBody(req);
      if (body === null) return;
      return handleControl(this, req, res, urlPath, query, body);
    }

    const entry = logEntry(this.state, req, urlPath, query);
    const fault = takeFault(this.state, req.method, urlPath);
    // Random failures stand in for an overloaded server; faults set up on purpose come first.
    const random = fault ? null : takeRandomFault(this.state);
    if (fault) entry.fault = fault;
    if (random) entry.fault = random;
    const dropAfter = fault ? fault.drop_after_bytes : undefined;
    const replaced =
      random ||
      (fault &&
        (fault.drop ||
          fault.status !== undefined ||
          fault.body !== undefined ||
          fault.headers !== undefined));

    // The tus endpoint reads its body as it arrives (uploads may be of a
    // gigabyte), and keeps what arrived of a body that was cut.
    if (this.web && this.web.isTus(urlPath) && !replaced) {
      const body = { read: (onChunk) => readBody(req, entry, { dropAfter, onChunk }) };
      const answer = await this.web.tus(req, urlPath, body);
      if (dropAfter !== undefined || !entry.complete) {
        req.socket.destroy();
        return;
      }
      if (fault && fault.delay_ms)
        await new Promise((r) => {
          setTimeout(r, fault.delay_ms);
        });
      send(res, answer.status, answer.headers, answer.body);
      return;
    }

    const chunks = [];
    let size = 0;
    let tooLarge = false;
    const read = await readBody(req, entry, {
      dropAfter,
      onChunk: (chunk) => {
        if (replaced) return; // the answer does not depend on the body
        size += chunk.length;
        if (size > MAX_BODY) tooLarge = true;
        if (!tooLarge) chunks.push(chunk);
      },
    });
    if (read.gone) return; // the client went away

    if (dropAfter !== undefined) {
      req.socket.destroy();
      return;
    }
    if (tooLarge) {
      send(
        res,
        413,
        { 'Content-Type': 'text/plain', Connection: 'close' },
        'Request Entity Too Large\n',
      );
      return;
    }
    if (random) {
      if (random.random === 'drop') {
        req.socket.destroy();
        return;
      }
      send(res, 500, { 'Content-Type': 'text/html; charset=iso-8859-1' }, INTERNAL_ERROR_PAGE);
      return;
    }
    if (fault && fault.delay_ms)
      await new Promise((r) => {
        setTimeout(r, fault.delay_ms);
      });
    if (fault && fault.drop) {
      req.socket.destroy();
      return;
    }
    if (
      fault &&
      (fault.status !== undefined || fault.body !== undefined || fault.headers !== undefined)
    ) {
      send(res, fault.status ?? 500, fault.headers || {}, fault.body ?? '');
      return;
    }
    await this.dispatch(req, res, urlPath, query, Buffer.concat(chunks));
  }

  async dispatch(req, res, urlPath, query, body) {
    if (this.opts.dialect === 'json') {
      if (urlPath.startsWith('/service.php/'))
        return this.json.handle(req, res, urlPath, query, body);
      return notFoundHtml(res, urlPath);
    }
    const service = urlPath.startsWith('/service.php/')
      ? urlPath.slice('/service.php/'.length)
      : null;
    if (service !== null && GRAPHQL_SERVICES.includes(service)) {
      return handleGraphql(service, req, res, body, {
        state: this.state,
        host: req.headers.host || '',
      });
    }
    if (urlPath === '/' || urlPath === '/index.php' || urlPath.startsWith('/index.php/')) {
      return this.web.handle(req, res, urlPath, query, body);
    }
    return notFoundHtml(res, urlPath);
  }

  start() {
    const handler = (req, res) => {
      this.onRequest(req, res).catch((e) => {
        process.stderr.write(
          `sim: error on ${req.method} ${req.url}: ${e && e.stack ? e.stack : e}\n`,
        );
        if (!res.headersSent)
          send(
            res,
            500,
            { 'Content-Type': 'text/html; charset=UTF-8' },
            '<html><body><h1>Internal Server Error</h1></body></html>\n',
          );
        else res.destroy();
      });
    };
    this.server = this.tls
      ? https.createServer(
          { cert: fs.readFileSync(this.opts.tlsCert), key: fs.readFileSync(this.opts.tlsKey) },
          handler,
        )
      : http.createServer(handler);
    this.server.on('clientError', (err, socket) => {
      socket.destroy();
    });
    const host = this.opts.host.includes(':') ? `[${this.opts.host}]` : this.opts.host;
    const ready = () => {
      const ready_line = { url: this.url };
      if (this.controlUrl) ready_line.control_url = this.controlUrl;
      process.stdout.write(`SIM_READY ${JSON.stringify(ready_line)}\n`);
    };
    this.server.listen(this.opts.port, this.opts.host, () => {
      const { port } = this.server.address();
      this.state.options.port = port;
      this.url = `${this.tls ? 'https' : 'http'}://${host}:${port}`;
      if (!this.tls) return ready();
      // A TLS server also answers its control interface in plain http on a port of its own, so
      // that tests drive it without trusting its certificate.
      this.controlServer = http.createServer((req, res) => {
        const path = new URL(req.url, 'http://sim.invalid').pathname;
        if (path === '/__sim' || path.startsWith('/__sim/')) return handler(req, res);
        return send(res, 404, { 'Content-Type': 'text/plain' }, 'control only\n');
      });
      this.controlServer.listen(0, this.opts.host, () => {
        this.controlUrl = `http://${host}:${this.controlServer.address().port}`;
        ready();
      });
    });
    this.server.on('error', (e) => {
      process.stderr.write(`sim: ${e.message}\n`);
      this.cleanup();
      process.exit(1);
    });
  }

  cleanup() {
    if (this.web) this.web.close();
    fs.rmSync(this.tmpRoot, { recursive: true, force: true });
  }

  stop() {
    if (this.server) {
      this.server.close();
      this.server.closeAllConnections();
    }
    this.cleanup();
  }
}

// Reads a request body as it arrives, counting it into the log entry and
// handing each piece to `onChunk`. With `dropAfter` set, stops once that many
// bytes have arrived. Resolves {gone} once the body ended, the limit was
// reached or the client went away (gone is then true); the entry's `complete`
// tells whether the whole body arrived. Each call reads the body once: a
// second call resolves at once.
function readBody(req, entry, { dropAfter, onChunk }) {
  if (req.simBodyRead) return Promise.resolve({ gone: false });
  req.simBodyRead = true;
  return new Promise((resolve) => {
    let size = 0;
    let done = false;
    const finish = (v) => {
      if (done) return;
      done = true;
      req.removeListener('data', onData);
      resolve(v);
    };
    const onData = (chunk) => {
      if (done) return;
      let piece = chunk;
      if (dropAfter !== undefined && size + piece.length > dropAfter) {
        piece = piece.subarray(0, dropAfter - size);
        size = dropAfter;
        if (piece.length) {
          addEntryBody(entry, piece);
          onChunk(piece);
        }
        req.pause();
        finish({ gone: false });
        return;
      }
      size += piece.length;
      addEntryBody(entry, piece);
      onChunk(piece);
    };
    if (dropAfter === 0) {
      finish({ gone: false });
      return;
    }
    req.on('data', onData);
    req.on('end', () => {
      if (!done) entry.complete = true;
      finish({ gone: false });
    });
    req.on('error', () => finish({ gone: true }));
    req.on('close', () => finish({ gone: true }));
  });
}

// Reads a whole request body of the control interface. Resolves null when the client goes away.
function collectBody(req) {
  return new Promise((resolve) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks)));
    req.on('error', () => resolve(null));
  });
}

const sim = new Simulator(parseArgs(process.argv.slice(2)));
sim.start();
for (const sig of ['SIGTERM', 'SIGINT']) {
  process.on(sig, () => {
    sim.stop();
    process.exit(0);
  });
}
