// Replays with the curl command-line tool the HTTP requests that vantra sent during one upload, as
// the simulated server logged them (GET /__sim/requests), and, for the JSON API, stages and
// removes the file with OpenSSH's sftp in batch mode at the points where vantra does.
//
// Each request is one curl process (as a shell script would do it), so each opens its own
// connection. What changes from one upload to the next is carried over from the answers of the
// replay itself, in place of the recorded values:
//   - the GraphQL token: from the login answer (data.login.jwt), in every "Authorization: Bearer";
//   - the web session: a curl cookie jar shared by the /index.php requests;
//   - the CSRF token: from the login page, in the DoLogin form;
//   - the upload session key: from the session answer, in the query, x-session-key and the
//     base64 "sessionKey" of Upload-Metadata;
//   - the tus upload address: from the creation's Location, as the PATCH address;
//   - the object id: from the object's `add` answer, in the representation's targetId;
//   - the stored media reference: from the `recent` answer, in the representation's media;
//   - JSON API: the staged file's path in the PUT body is the one the sftp reference wrote.
// The 5 MiB PATCH body is sent from the file itself (--data-binary @file).
import fs from 'node:fs';
import path from 'node:path';
import { run } from './lib.mjs';

const SKIPPED_HEADERS = new Set(['host', 'content-length', 'cookie', 'connection', 'accept', 'expect']);

function header(request, name) {
  const found = request.raw_headers.find(([n]) => n.toLowerCase() === name);
  return found ? found[1] : undefined;
}

function replaceAll(text, pairs) {
  let out = text;
  for (const [from, to] of pairs) {
    if (from && from !== to) out = out.split(from).join(to);
  }
  return out;
}

const b64 = (text) => Buffer.from(text, 'utf8').toString('base64');

// The recorded values that a replay must replace, read from the recorded requests.
export function recordedValues(template) {
  const values = {};
  for (const request of template) {
    const auth = header(request, 'authorization');
    if (auth && auth.startsWith('Bearer ') && !values.jwt) values.jwt = auth.slice(7);
    const key = header(request, 'x-session-key');
    if (key && !values.sessionKey) values.sessionKey = key;
    if (request.method === 'POST' && request.path.endsWith('/DoLogin') && request.body_text) {
      values.csrf = new URLSearchParams(request.body_text).get('csrfToken');
    }
    if (request.method === 'PATCH') values.tusPath = request.path;
    if (request.body_text && request.body_text.includes('ca_object_representations')) {
      const query = JSON.parse(request.body_text).query;
      values.objectId = (query.match(/targetId: (\d+)/) || [])[1];
      values.mediaRef = (query.match(/name: "media", value: "((?:[^"\\]|\\.)*)"/) || [])[1];
    }
    if (request.method === 'PUT' && request.body_text) {
      values.stagedPath = JSON.parse(request.body_text).representations?.[0]?.media;
    }
  }
  return values;
}

// One replayed upload. ctx: {base (sim url), file, dir (scratch), recorded, sftp?: {command,
// args, home}}. Resolves {ms, requests, ok}.
export async function replayUpload(template, ctx) {
  const { recorded } = ctx;
  const jar = path.join(ctx.dir, 'cookies.txt');
  fs.rmSync(jar, { force: true });
  const pairs = [];
  const staged = ctx.sftp ? `${Math.floor(Date.now() / 1000)}_${path.basename(ctx.file).replace(/[^A-Za-z0-9._-]/g, '_')}` : null;
  const stagedPath = ctx.sftp ? path.join(ctx.sftp.home, staged) : null;
  if (ctx.sftp && recorded.stagedPath) pairs.push([recorded.stagedPath, stagedPath]);
  let sessionKey = null;
  let count = 0;
  const start = process.hrtime.bigint();

  const sftpBatch = async (commands) => {
    const batch = path.join(ctx.dir, 'sftp-batch');
    fs.writeFileSync(batch, commands);
    const result = await run(ctx.sftp.command, [...ctx.sftp.args(batch)]);
    if (result.code !== 0) throw new Error(`sftp failed: ${result.stderr}`);
  };

  for (const request of template) {
    if (ctx.sftp && request.method === 'PUT') {
      await sftpBatch(`put "${ctx.file}" "${staged}"\n`);
    }
    const target = replaceAll(request.path + (request.query ? `?${request.query}` : ''), pairs);
    const args = ['-sS', '-X', request.method, '-o', path.join(ctx.dir, 'body'), '-D', path.join(ctx.dir, 'headers'),
      '-w', '%{http_code}'];
    let hasContentType = false;
    for (const [name, value] of request.raw_headers) {
      if (SKIPPED_HEADERS.has(name.toLowerCase())) continue;
      if (name.toLowerCase() === 'content-type') hasContentType = true;
      args.push('-H', `${name}: ${replaceAll(value, pairs)}`);
    }
    if (request.path.startsWith('/index.php/')) args.push('-b', jar, '-c', jar);
    if (request.method === 'PATCH') {
      args.push('--data-binary', `@${ctx.file}`);
    } else if (request.body_base64 && request.body_base64.length) {
      const bodyFile = path.join(ctx.dir, 'request-body');
      const body = request.body_text !== null
        ? Buffer.from(replaceAll(request.body_text, pairs), 'utf8')
        : Buffer.from(request.body_base64, 'base64');
      fs.writeFileSync(bodyFile, body);
      args.push('--data-binary', `@${bodyFile}`);
    }
    if (request.method !== 'GET' && !hasContentType) args.push('-H', 'Content-Type:');
    args.push(ctx.base + target);

    const result = await run('curl', args);
    count += 1;
    if (result.code !== 0) throw new Error(`curl ${request.method} ${request.path}: ${result.stderr}`);
    const status = Number(result.stdout.toString());
    const body = fs.readFileSync(path.join(ctx.dir, 'body'), 'utf8');
    const headers = fs.readFileSync(path.join(ctx.dir, 'headers'), 'utf8');

    // Values of this upload, taken from the answers.
    if (request.path === '/service.php/Auth' && body.includes('"jwt"')) {
      const jwt = JSON.parse(body).data?.login?.jwt;
      if (jwt) pairs.push([recorded.jwt, jwt]);
    } else if (request.path === '/index.php/system/auth/login') {
      const csrf = (body.match(/csrfToken[^>]*value=["']([^"']+)["']/) || [])[1];
      if (csrf) pairs.push([recorded.csrf, csrf], [encodeURIComponent(recorded.csrf), encodeURIComponent(csrf)]);
    } else if (request.path.endsWith('/MediaUploader/session')) {
      sessionKey = JSON.parse(body).key;
      pairs.push([recorded.sessionKey, sessionKey], [b64(recorded.sessionKey), b64(sessionKey)]);
    } else if (request.path.endsWith('/MediaUploader/tus') && request.method === 'POST') {
      const location = (headers.match(/^location:\s*(\S+)/im) || [])[1];
      if (location) pairs.push([recorded.tusPath, new URL(location, ctx.base).pathname]);
    } else if (request.path === '/service.php/Edit' && body.includes('"add"')
      && request.body_text.includes('table: \\"ca_objects\\"')) {
      const id = JSON.parse(body).data?.add?.[0]?.id;
      if (id !== undefined) pairs.push([`targetId: ${recorded.objectId} `, `targetId: ${id} `]);
    } else if (request.path.endsWith('/MediaUploader/recent')) {
      const recent = JSON.parse(body).recent || [];
      const session = recent.find((s) => s.session_key === sessionKey);
      const file = session ? Object.values(session.files || {})[0] : null;
      if (file && file.filename) pairs.push([recorded.mediaRef, file.filename]);
    }
    if (status >= 400 && !(request.path === '/service.php/Auth' && ctx.sftp)) {
      throw new Error(`curl ${request.method} ${request.path}: HTTP ${status} ${body.slice(0, 300)}`);
    }
  }
  if (ctx.sftp) await sftpBatch(`rm "${staged}"\n`);
  const ms = Number(process.hrtime.bigint() - start) / 1e6;
  return { ms, requests: count };
}
