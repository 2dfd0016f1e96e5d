// The /__sim/ control interface, the request log and fault injection.
import { sendJson, decodeUtf8OrNull, bytesFacts, fileFacts } from './util.js';

const FAULT_KEYS = [
  'method',
  'path',
  'path_prefix',
  'status',
  'body',
  'body_repeat',
  'headers',
  'drop',
  'drop_after_bytes',
  'delay_ms',
  'times',
];

// The largest answer body that `body_repeat` may ask for.
const MAX_REPEATED_BODY = 256 * 1024 * 1024;

// Gives `fault` the answer body that its `body_repeat` describes: `text` repeated `count` times,
// filled into one buffer when the answer is sent. The body is not an enumerable member, so the
// fault list and the request log show only the small `body_repeat` description.
function attachRepeatedBody(fault) {
  const { text, count, before = '', after = '' } = fault.body_repeat;
  const size = Buffer.byteLength(text) * count;
  let built = null;
  Object.defineProperty(fault, 'body', {
    enumerable: false,
    get() {
      // The answer reads the body more than once while it is being sent; build it once per answer.
      if (!built) {
        built = Buffer.concat([Buffer.from(before), Buffer.alloc(size, text), Buffer.from(after)]);
        setImmediate(() => {
          built = null;
        });
      }
      return built;
    },
  });
  return fault;
}

export function validateFault(f) {
  if (!f || typeof f !== 'object' || Array.isArray(f))
    throw new Error('a fault must be a JSON object');
  for (const k of Object.keys(f))
    if (!FAULT_KEYS.includes(k)) throw new Error(`unknown fault key: ${k}`);
  const effect = [
    'status',
    'body',
    'body_repeat',
    'headers',
    'drop',
    'drop_after_bytes',
    'delay_ms',
  ].some((k) => f[k] !== undefined);
  if (!effect)
    throw new Error(
      'a fault needs status, body, body_repeat, headers, drop, drop_after_bytes or delay_ms',
    );
  if (f.body !== undefined && f.body_repeat !== undefined)
    throw new Error('body and body_repeat exclude each other');
  const check = (k, ok) => {
    if (f[k] !== undefined && !ok(f[k])) throw new Error(`bad value for ${k}`);
  };
  const nonNegInt = (v) => Number.isInteger(v) && v >= 0;
  check('method', (v) => typeof v === 'string');
  check('path', (v) => typeof v === 'string');
  check('path_prefix', (v) => typeof v === 'string');
  check('status', (v) => Number.isInteger(v) && v >= 100 && v <= 999);
  check('body', (v) => typeof v === 'string');
  check(
    'body_repeat',
    (v) =>
      v &&
      typeof v === 'object' &&
      !Array.isArray(v) &&
      Object.keys(v).every((k) => ['text', 'count', 'before', 'after'].includes(k)) &&
      typeof v.text === 'string' &&
      v.text !== '' &&
      Number.isInteger(v.count) &&
      v.count >= 1 &&
      ['before', 'after'].every((k) => v[k] === undefined || typeof v[k] === 'string') &&
      Buffer.byteLength(v.text) * v.count <= MAX_REPEATED_BODY,
  );
  check(
    'headers',
    (v) =>
      v &&
      typeof v === 'object' &&
      !Array.isArray(v) &&
      Object.values(v).every((x) => typeof x === 'string'),
  );
  check('drop', (v) => typeof v === 'boolean');
  check('drop_after_bytes', nonNegInt);
  check('delay_ms', nonNegInt);
  check('times', (v) => Number.isInteger(v) && v >= 1);
  const fault = { ...f, ...(f.body_repeat ? { body_repeat: { ...f.body_repeat } } : {}) };
  return f.body_repeat ? attachRepeatedBody(fault) : fault;
}

// Takes the first fault that matches the request, counting down its `times`.
export function takeFault(state, method, urlPath) {
  for (let i = 0; i < state.faults.length; i += 1) {
    const f = state.faults[i];
    if (f.method && f.method.toUpperCase() !== method.toUpperCase()) continue;
    if (f.path !== undefined && f.path !== urlPath) continue;
    if (f.path_prefix !== undefined && !urlPath.startsWith(f.path_prefix)) continue;
    if (f.times !== undefined) {
      f.times -= 1;
      if (f.times <= 0) state.faults.splice(i, 1);
    }
    return f;
  }
  return null;
}

// Draws whether a service request fails at random (random_failure_rate):
// null, or the fault to apply, {random: "status"} or {random: "drop"}, both
// chosen by the seeded generator.
export function takeRandomFault(state) {
  const rate = state.config.random_failure_rate;
  if (!(rate > 0)) return null;
  if (state.random() >= rate) return null;
  return { random: state.random() < 0.5 ? 'status' : 'drop' };
}

// How much of a request body the log keeps: the start of an upload of a
// gigabyte is enough to tell what it was.
export const LOG_BODY_LIMIT = 64 * 1024;

// A log entry keeps the first LOG_BODY_LIMIT bytes of the body and counts the
// rest; the base64 and text forms are made only when the log is read, so that
// a long log of uploads stays small.
export function logEntry(state, req, urlPath, query) {
  const raw = [];
  for (let i = 0; i < req.rawHeaders.length; i += 2)
    raw.push([req.rawHeaders[i], req.rawHeaders[i + 1]]);
  const entry = {
    seq: state.requests.length + 1,
    method: req.method,
    path: urlPath,
    query,
    raw_headers: raw,
    kept: [],
    keptSize: 0,
    size: 0,
    fault: null,
    complete: false,
  };
  state.requests.push(entry);
  return entry;
}

// Counts a piece of the body as it arrives, keeping it while the log's share is not full.
export function addEntryBody(entry, chunk) {
  entry.size += chunk.length;
  if (entry.keptSize < LOG_BODY_LIMIT) {
    const part = chunk.subarray(0, LOG_BODY_LIMIT - entry.keptSize);
    entry.kept.push(Buffer.from(part));
    entry.keptSize += part.length;
  }
}

function entryJson(e) {
  if (e.kept.length > 1) e.kept = [Buffer.concat(e.kept)];
  const body = e.kept[0] || Buffer.alloc(0);
  return JSON.stringify({
    seq: e.seq,
    method: e.method,
    path: e.path,
    query: e.query,
    raw_headers: e.raw_headers,
    body_base64: body.toString('base64'),
    body_text: decodeUtf8OrNull(body),
    body_size: e.size,
    body_kept: body.length,
    fault: e.fault,
    complete: e.complete,
  });
}

// Sends the log entries with seq above `since` as a JSON array. The text is
// built in pieces: a log of many uploads may exceed the longest string the
// runtime can make.
function sendRequestLog(res, requests, since) {
  // Entries are in seq order: the first one to send is found by bisection.
  let lo = 0;
  let hi = requests.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (requests[mid].seq > since) hi = mid;
    else lo = mid + 1;
  }
  const pieces = [];
  let text = '[';
  for (let i = lo; i < requests.length; i += 1) {
    text += (i > lo ? ',' : '') + entryJson(requests[i]);
    if (text.length >= 1 << 20) {
      pieces.push(Buffer.from(text, 'utf8'));
      text = '';
    }
  }
  pieces.push(Buffer.from(`${text}]`, 'utf8'));
  const length = pieces.reduce((n, b) => n + b.length, 0);
  res.writeHead(200, {
    'Content-Type': 'application/json; charset=utf-8',
    'Content-Length': String(length),
  });
  for (const b of pieces) res.write(b);
  res.end();
}

function parseJsonBody(body) {
  const text = body.toString('utf8').trim();
  return text === '' ? undefined : JSON.parse(text);
}

// A representation made on an object without going through a service, as if
// another computer had attached a file: from a file of this machine (`path`),
// from bytes given in base64, or without media at all.
function addRepresentationDirectly(state, v) {
  if (!Number.isInteger(v.object_id) || !state.objectRowExists(v.object_id))
    throw new Error('object_id must name an object');
  if (v.path !== undefined && v.bytes_base64 !== undefined)
    throw new Error('path and bytes_base64 exclude each other');
  for (const k of ['path', 'bytes_base64', 'original_filename', 'mimetype']) {
    if (v[k] !== undefined && typeof v[k] !== 'string') throw new Error(`${k} must be a string`);
  }
  let facts = null;
  if (v.path !== undefined) facts = fileFacts(v.path);
  if (v.bytes_base64 !== undefined) facts = bytesFacts(Buffer.from(v.bytes_base64, 'base64'));
  const type = state.findType(
    'ca_object_representations',
    state.config.representation_types[0]?.code,
  );
  return state.addRepresentation({
    object_id: v.object_id,
    idno: '%',
    type: type ? type.idno : null,
    label: null,
    media: v.path ?? null,
    original_filename: v.original_filename ?? '',
    path: v.path ?? null,
    size: facts ? facts.size : null,
    sha256: facts ? facts.sha256 : null,
    md5: facts ? facts.md5 : null,
    mimetype: v.mimetype ?? (facts ? facts.mimetype : null),
    media_size: facts ? facts.size : null,
    media_sha256: facts ? facts.sha256 : null,
    primary: !state.hasRepresentations(v.object_id),
    empty: !facts,
    via: 'control',
  });
}

export function handleControl(sim, req, res, urlPath, query, body) {
  const { state } = sim;
  const route = `${req.method} ${urlPath.replace(/\/+$/, '')}`;
  try {
    const objectRoute = /^DELETE \/__sim\/store\/objects\/(\d+)$/.exec(route);
    if (objectRoute) {
      const obj = state.deleteObject(Number(objectRoute[1]));
      if (!obj)
        return sendJson(res, 404, {
          ok: false,
          error: `no object ${objectRoute[1]} that is not deleted`,
        });
      return sendJson(res, 200, obj);
    }
    const repRoute = /^DELETE \/__sim\/store\/representations\/(\d+)$/.exec(route);
    if (repRoute) {
      const rep = state.deleteRepresentation(Number(repRoute[1]));
      if (!rep)
        return sendJson(res, 404, {
          ok: false,
          error: `no representation ${repRoute[1]} that is not deleted`,
        });
      return sendJson(res, 200, rep);
    }
    switch (route) {
      case 'POST /__sim/reset':
        sim.reset();
        return sendJson(res, 200, { ok: true });
      case 'GET /__sim/info':
        return sendJson(res, 200, sim.info());
      case 'GET /__sim/requests': {
        const since = new URLSearchParams(query).get('since');
        if (since !== null && !/^\d+$/.test(since))
          throw new Error('since must be a non-negative integer');
        return sendRequestLog(res, state.requests, since === null ? 0 : Number(since));
      }
      case 'DELETE /__sim/requests':
        state.requests = [];
        return sendJson(res, 200, { ok: true });
      case 'GET /__sim/faults':
        return sendJson(res, 200, state.faults);
      case 'POST /__sim/faults': {
        const value = parseJsonBody(body);
        const list = Array.isArray(value) ? value : [value];
        const faults = list.map(validateFault);
        state.faults.push(...faults);
        return sendJson(res, 200, { ok: true, faults: state.faults.length });
      }
      case 'DELETE /__sim/faults':
        state.faults = [];
        return sendJson(res, 200, { ok: true });
      case 'GET /__sim/store':
        return sendJson(res, 200, state.snapshot());
      case 'POST /__sim/store/objects': {
        const v = parseJsonBody(body) || {};
        if (typeof v.idno !== 'string') throw new Error('idno (string) is required');
        const type = state.findType('ca_objects', v.type ?? state.config.object_types[0]?.code);
        if (!type) throw new Error(`unknown object type ${v.type}`);
        const obj = state.addObject({
          idno: v.idno,
          type,
          label: v.label ?? v.idno,
          via: 'control',
        });
        return sendJson(res, 200, obj);
      }
      case 'POST /__sim/store/representations':
        return sendJson(res, 200, addRepresentationDirectly(state, parseJsonBody(body) || {}));
      case 'GET /__sim/uploads':
        return sendJson(res, 200, sim.web ? sim.web.uploads() : []);
      case 'GET /__sim/clock':
        return sendJson(res, 200, { offset_s: state.clockOffsetS });
      case 'POST /__sim/clock': {
        const v = parseJsonBody(body) || {};
        state.advanceClock(v.advance_s);
        return sendJson(res, 200, { offset_s: state.clockOffsetS });
      }
      case 'GET /__sim/config':
        return sendJson(res, 200, state.config);
      case 'POST /__sim/config':
        state.applyConfig(parseJsonBody(body));
        return sendJson(res, 200, state.config);
      default:
        return sendJson(res, 404, { ok: false, error: `no control route ${route}` });
    }
  } catch (e) {
    return sendJson(res, 400, { ok: false, error: e.message });
  }
}
