// Small helpers shared by the simulated services.
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';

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

export function md5(buf) {
  return crypto.createHash('md5').update(buf).digest('hex');
}

export function base64url(buf) {
  return Buffer.from(buf)
    .toString('base64')
    .replace(/=+$/, '')
    .replace(/\+/g, '-')
    .replace(/\//g, '_');
}

// Sends a complete answer. `body` may be a string, a Buffer or undefined.
export function send(res, status, headers, body) {
  const buf =
    body === undefined || body === null
      ? Buffer.alloc(0)
      : Buffer.isBuffer(body)
        ? body
        : Buffer.from(String(body), 'utf8');
  const h = { ...headers };
  if (status !== 204 && status !== 304) h['Content-Length'] = String(buf.length);
  res.writeHead(status, h);
  res.end(status === 204 || status === 304 ? undefined : buf);
}

export function sendJson(res, status, value, extraHeaders = {}) {
  send(
    res,
    status,
    { 'Content-Type': 'application/json; charset=utf-8', ...extraHeaders },
    JSON.stringify(value),
  );
}

export function sendHtml(res, status, html, extraHeaders = {}) {
  send(res, status, { 'Content-Type': 'text/html; charset=UTF-8', ...extraHeaders }, html);
}

// A redirect without a body, the way the web interface sends a request that
// has no live login back to the login page.
export function redirectBare(res, location, extraHeaders = {}) {
  send(
    res,
    302,
    { 'Content-Type': 'text/html; charset=UTF-8', Location: location, ...extraHeaders },
    '',
  );
}

export function redirect(res, location, extraHeaders = {}) {
  sendHtml(
    res,
    302,
    `<!DOCTYPE html>\n<html><head><title>Moved</title></head><body><p>Redirecting to <a href="${escapeHtml(location)}">${escapeHtml(location)}</a></p></body></html>\n`,
    { Location: location, ...extraHeaders },
  );
}

export function notFoundHtml(res, urlPath) {
  sendHtml(
    res,
    404,
    `<!DOCTYPE HTML PUBLIC "-//IETF//DTD HTML 2.0//EN">\n<html><head>\n<title>404 Not Found</title>\n</head><body>\n<h1>Not Found</h1>\n<p>The requested URL ${escapeHtml(urlPath)} was not found on this server.</p>\n<hr>\n<address>Apache/2.4.62 (Debian) Server</address>\n</body></html>\n`,
  );
}

export function escapeHtml(s) {
  return String(s)
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&#39;');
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
  return Array.from(login)
    .map((c) => (/^[A-Za-z0-9-]$/.test(c) ? c : '_'))
    .join('');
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

// The facts of bytesFacts for a file, read in pieces so that a file of a
// gigabyte is never held in memory whole.
export function fileFacts(p) {
  const fd = fs.openSync(p, 'r');
  try {
    const sha = crypto.createHash('sha256');
    const sum = crypto.createHash('md5');
    const buf = Buffer.allocUnsafe(4 * 1024 * 1024);
    let head = null;
    let size = 0;
    for (;;) {
      const n = fs.readSync(fd, buf, 0, buf.length, size);
      if (n <= 0) break;
      const piece = buf.subarray(0, n);
      if (!head) head = Buffer.from(piece);
      sha.update(piece);
      sum.update(piece);
      size += n;
    }
    const readAt = (offset, length) => {
      const out = Buffer.alloc(length);
      return out.subarray(0, fs.readSync(fd, out, 0, length, offset));
    };
    return {
      size,
      sha256: sha.digest('hex'),
      md5: sum.digest('hex'),
      mimetype: mediaType(head || Buffer.alloc(0), { size, readAt }),
    };
  } finally {
    fs.closeSync(fd);
  }
}

// What a representation keeps of the bytes it was made from: their size,
// SHA-256 and MD5, and the media type read from their content (null when
// they are not a well-formed JPEG, PNG, PDF or TIFF).
export function bytesFacts(data) {
  return { size: data.length, sha256: sha256(data), md5: md5(data), mimetype: mediaType(data) };
}

// The media type of a file, told from its structure rather than its name:
// 'image/jpeg', 'image/png', 'application/pdf', 'image/tiff', or null when the
// bytes are none of these (random bytes, a JPEG start followed by garbage). A
// JPEG cut short in its image data still counts, as its headers are whole.
// `b` is the whole file, or its start when `file` ({size, readAt(offset,
// length)}) gives access to the rest (a TIFF's directory may lie at its end).
export function mediaType(b, file = null) {
  if (isJpeg(b)) return 'image/jpeg';
  if (isPng(b)) return 'image/png';
  if (b.length >= 5 && b.toString('latin1', 0, 5) === '%PDF-') return 'application/pdf';
  if (isTiff(b, file)) return 'image/tiff';
  return null;
}

// SOI, then a chain of marker segments whose lengths stay inside the file,
// up to the start of scan; a frame header (SOFn) must come before that.
function isJpeg(b) {
  if (b.length < 4 || b[0] !== 0xff || b[1] !== 0xd8) return false;
  let i = 2;
  let frame = false;
  while (i < b.length) {
    if (b[i] !== 0xff) return false;
    while (i < b.length && b[i] === 0xff) i += 1; // fill bytes
    if (i >= b.length) return false;
    const marker = b[i];
    i += 1;
    if (marker === 0xda) return frame;
    if (marker === 0x00 || marker === 0xd8 || marker === 0xd9) return false;
    if ((marker >= 0xd0 && marker <= 0xd7) || marker === 0x01) continue; // no length
    if (i + 2 > b.length) return false;
    const length = b.readUInt16BE(i);
    if (length < 2 || i + length > b.length) return false;
    if (marker >= 0xc0 && marker <= 0xcf && ![0xc4, 0xc8, 0xcc].includes(marker)) frame = true;
    i += length;
  }
  return false;
}

const PNG_SIGNATURE = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);

// The signature, then an IHDR chunk of 13 bytes whose CRC is right.
function isPng(b) {
  return (
    b.length >= 33 &&
    b.subarray(0, 8).equals(PNG_SIGNATURE) &&
    b.readUInt32BE(8) === 13 &&
    b.toString('latin1', 12, 16) === 'IHDR' &&
    zlib.crc32(b.subarray(12, 29)) === b.readUInt32BE(29)
  );
}

// "II*\0" or "MM\0*", then a first directory whose entries lie inside the file.
function isTiff(b, file) {
  if (b.length < 8) return false;
  const little = b[0] === 0x49 && b[1] === 0x49 && b[2] === 0x2a && b[3] === 0;
  const big = b[0] === 0x4d && b[1] === 0x4d && b[2] === 0 && b[3] === 0x2a;
  if (!little && !big) return false;
  const size = file ? file.size : b.length;
  const offset = little ? b.readUInt32LE(4) : b.readUInt32BE(4);
  if (offset < 8 || offset + 2 > size) return false;
  const count = offset + 2 <= b.length ? b.subarray(offset, offset + 2) : file.readAt(offset, 2);
  if (count.length < 2) return false;
  const entries = little ? count.readUInt16LE(0) : count.readUInt16BE(0);
  return entries > 0 && offset + 2 + 12 * entries <= size;
}

export function dirUsage(dir) {
  let bytes = 0;
  let files = 0;
  let entries = [];
  try {
    entries = fs.readdirSync(dir, { withFileTypes: true });
  } catch {
    return { bytes, files };
  }
  for (const e of entries) {
    if (!e.isFile()) continue;
    try {
      bytes += fs.statSync(path.join(dir, e.name)).size;
      files += 1;
    } catch {
      /* vanished */
    }
  }
  return { bytes, files };
}

export function displaySize(bytes) {
  const units = ['B', 'KiB', 'MiB', 'GiB'];
  let v = bytes;
  let u = 0;
  while (v >= 1024 && u < units.length - 1) {
    v /= 1024;
    u += 1;
  }
  return `${v.toFixed(2)}${units[u]}`;
}

const MONTHS = [
  'January',
  'February',
  'March',
  'April',
  'May',
  'June',
  'July',
  'August',
  'September',
  'October',
  'November',
  'December',
];

const DAYS = ['Sun', 'Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat'];

// "Wed, 17 Dec 2026 23:07:31 GMT", the date form of HTTP headers.
export function httpDate(ms) {
  const d = new Date(ms);
  const p = (n) => String(n).padStart(2, '0');
  return (
    `${DAYS[d.getUTCDay()]}, ${p(d.getUTCDate())} ${MONTHS[d.getUTCMonth()].slice(0, 3)} ${d.getUTCFullYear()} ` +
    `${p(d.getUTCHours())}:${p(d.getUTCMinutes())}:${p(d.getUTCSeconds())} GMT`
  );
}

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
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}
