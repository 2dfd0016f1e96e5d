// Small helpers shared by the simulated services.
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

export function randomHex(bytes) {
  return crypto.randomBytes(bytes).toString('hex');
}

// With VANTRA_TEST_SECRETS set, every credential the server is given or hands out (passwords,
// Basic authorization values, tokens, cookie values, upload session keys) is appended to that
// file, one per line, so that the logs written by the tests can be searched for them afterwards.
export function noteSecret(value) {
  const file = process.env.VANTRA_TEST_SECRETS;
  if (!file || !value) return value;
  fs.appendFileSync(file, `${value}\n`);
  return value;
}

export function sha256(buf) {
  return crypto.createHash('sha256').update(buf).digest('hex');
}

export function base64url(buf) {
  return Buffer.from(buf).toString('base64').replace(/=+$/, '').replace(/\+/g, '-').replace(/\//g, '_');
}

// Sends a complete answer. `body` may be a string, a Buffer or undefined.
export function send(res, status, headers, body) {
  const buf = body === undefined || body === null ? Buffer.alloc(0)
    : Buffer.isBuffer(body) ? body : Buffer.from(String(body), 'utf8');
  const h = { ...headers };
  if (status !== 204 && status !== 304) h['Content-Length'] = String(buf.length);
  res.writeHead(status, h);
  res.end(status === 204 || status === 304 ? undefined : buf);
}

export function sendJson(res, status, value, extraHeaders = {}) {
  send(res, status, { 'Content-Type': 'application/json; charset=utf-8', ...extraHeaders }, JSON.stringify(value));
}

export function sendHtml(res, status, html, extraHeaders = {}) {
  send(res, status, { 'Content-Type': 'text/html; charset=UTF-8', ...extraHeaders }, html);
}

export function redirect(res, location, extraHeaders = {}) {
  sendHtml(res, 302, `<!DOCTYPE html>\n<html><head><title>Moved</title></head><body><p>Redirecting to <a href="${escapeHtml(location)}">${escapeHtml(location)}</a></p></body></html>\n`,
    { Location: location, ...extraHeaders });
}

export function notFoundHtml(res, urlPath) {
  sendHtml(res, 404, `<!DOCTYPE HTML PUBLIC "-//IETF//DTD HTML 2.0//EN">\n<html><head>\n<title>404 Not Found</title>\n</head><body>\n<h1>Not Found</h1>\n<p>The requested URL ${escapeHtml(urlPath)} was not found on this server.</p>\n<hr>\n<address>Apache/2.4.62 (Debian) Server</address>\n</body></html>\n`);
}

export function escapeHtml(s) {
  return String(s).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;').replace(/'/g, '&#39;');
}

// Parses the Cookie header into a map (first value of a name wins).
export function parseCookies(header) {
  const out = {};
  if (!header) return out;
  for (const part of header.split(';')) {
    const i = part.indexOf('=');
    if (i < 0) continue;
    const name = part.slice(0, i).trim();
    const value = part.slice(i + 1).trim();
    if (name && !(name in out)) out[name] = value;
  }
  return out;
}

// The user directory name the media uploader uses: letters, digits and
// hyphens are kept, anything else becomes an underscore.
export function userDirName(login) {
  return Array.from(login).map((c) => (/^[A-Za-z0-9-]$/.test(c) ? c : '_')).join('');
}

// True when `child` is `parent` itself or lies below it (both absolute, resolved).
export function isInside(parent, child) {
  const rel = path.relative(parent, child);
  return rel === '' || (!rel.startsWith('..') && !path.isAbsolute(rel));
}

// Resolves symlinks when the file exists; null otherwise.
export function realFile(p) {
  try {
    const real = fs.realpathSync(p);
    return fs.statSync(real).isFile() ? real : null;
  } catch {
    return null;
  }
}

export function fileFacts(p) {
  const data = fs.readFileSync(p);
  return { size: data.length, sha256: sha256(data) };
}

export function dirUsage(dir) {
  let bytes = 0;
  let files = 0;
  let entries = [];
  try { entries = fs.readdirSync(dir, { withFileTypes: true }); } catch { return { bytes, files }; }
  for (const e of entries) {
    if (!e.isFile()) continue;
    try { bytes += fs.statSync(path.join(dir, e.name)).size; files += 1; } catch { /* vanished */ }
  }
  return { bytes, files };
}

export function displaySize(bytes) {
  const units = ['B', 'KiB', 'MiB', 'GiB'];
  let v = bytes;
  let u = 0;
  while (v >= 1024 && u < units.length - 1) { v /= 1024; u += 1; }
  return `${v.toFixed(2)}${units[u]}`;
}

const MONTHS = ['January', 'February', 'March', 'April', 'May', 'June', 'July', 'August',
  'September', 'October', 'November', 'December'];

// "December 16 2026 at 23:07:31", the way the media uploader writes dates.
export function uploaderDate(d = new Date()) {
  const p = (n) => String(n).padStart(2, '0');
  return `${MONTHS[d.getMonth()]} ${d.getDate()} ${d.getFullYear()} at ${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}`;
}

export function decodeUtf8OrNull(buf) {
  try {
    return new TextDecoder('utf-8', { fatal: true }).decode(buf);
  } catch {
    return null;
  }
}

export function moveFile(from, to) {
  try {
    fs.renameSync(from, to);
  } catch (e) {
    if (e.code !== 'EXDEV') throw e;
    fs.copyFileSync(from, to);
    fs.unlinkSync(from);
  }
}

// A small seeded pseudo-random generator (mulberry32): the same seed gives the
// same sequence of numbers in [0, 1), so runs that use it can be replayed.
export function seededRandom(seed) {
  let a = Number(seed) >>> 0;
  return () => {
    a = (a + 0x6D2B79F5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}
