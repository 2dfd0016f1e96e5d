// The /__sim/ control interface, the request log and fault injection.
import { sendJson, decodeUtf8OrNull } from './util.js';

const FAULT_KEYS = ['method', 'path', 'path_prefix', 'status', 'body', 'body_repeat', 'headers', 'drop', 'drop_after_bytes', 'delay_ms', 'times'];

// The largest answer body that `body_repeat` may ask for.
const MAX_REPEATED_BODY = 256 * 1024 * 1024;

// Gives `fault` the answer body that its `body_repeat` describes: `text` repeated `count` times,
// filled into one buffer when the answer is sent. The body is not an enumerable member, so the
// fault list and the request log show only the small `body_repeat` description.
function attachRepeatedBody(fault) {
  const { text, count } = fault.body_repeat;
  const size = Buffer.byteLength(text) * count;
  let built = null;
  Object.defineProperty(fault, 'body', {
    enumerable: false,
    get() {
      // The answer reads the body more than once while it is being sent; build it once per answer.
      if (!built) {
        built = Buffer.alloc(size, text);
        setImmediate(() => { built = null; });
      }
      return built;
    },
  });
  return fault;
}

export function validateFault(f) {
  if (!f || typeof f !== 'object' || Array.isArray(f)) throw new Error('a fault must be a JSON object');
  for (const k of Object.keys(f)) if (!FAULT_KEYS.includes(k)) throw new Error(`unknown fault key: ${k}`);
  const effect = ['status', 'body', 'body_repeat', 'headers', 'drop', 'drop_after_bytes', 'delay_ms'].some((k) => f[k] !== undefined);
  if (!effect) throw new Error('a fault needs status, body, body_repeat, headers, drop, drop_after_bytes or delay_ms');
  if (f.body !== undefined && f.body_repeat !== undefined) throw new Error('body and body_repeat exclude each other');
  const check = (k, ok) => { if (f[k] !== undefined && !ok(f[k])) throw new Error(`bad value for ${k}`); };
  const nonNegInt = (v) => Number.isInteger(v) && v >= 0;
  check('method', (v) => typeof v === 'string');
  check('path', (v) => typeof v === 'string');
  check('path_prefix', (v) => typeof v === 'string');
  check('status', (v) => Number.isInteger(v) && v >= 100 && v <= 999);
  check('body', (v) => typeof v === 'string');
  check('body_repeat', (v) => v && typeof v === 'object' && !Array.isArray(v)
    && Object.keys(v).every((k) => k === 'text' || k === 'count')
    && typeof v.text === 'string' && v.text !== '' && Number.isInteger(v.count) && v.count >= 1
    && Buffer.byteLength(v.text) * v.count <= MAX_REPEATED_BODY);
  check('headers', (v) => v && typeof v === 'object' && !Array.isArray(v) && Object.values(v).every((x) => typeof x === 'string'));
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

export function logEntry(state, req, urlPath, query) {
  const raw = [];
  for (let i = 0; i < req.rawHeaders.length; i += 2) raw.push([req.rawHeaders[i], req.rawHeaders[i + 1]]);
  const entry = {
    seq: state.requests.length + 1,
    method: req.method,
    path: urlPath,
    query,
    raw_headers: raw,
    body_base64: '',
    body_text: '',
    fault: null,
    complete: false,
  };
  state.requests.push(entry);
  return entry;
}

export function setEntryBody(entry, buf, complete) {
  entry.body_base64 = buf.toString('base64');
  entry.body_text = decodeUtf8OrNull(buf);
  entry.complete = complete;
}

function parseJsonBody(body) {
  const text = body.toString('utf8').trim();
  return text === '' ? undefined : JSON.parse(text);
}

export function handleControl(sim, req, res, urlPath, body) {
  const { state } = sim;
  const route = `${req.method} ${urlPath.replace(/\/+$/, '')}`;
  try {
    switch (route) {
      case 'POST /__sim/reset':
        sim.reset();
        return sendJson(res, 200, { ok: true });
      case 'GET /__sim/info':
        return sendJson(res, 200, sim.info());
      case 'GET /__sim/requests':
        return sendJson(res, 200, state.requests);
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
        const obj = state.addObject({ idno: v.idno, type, label: v.label ?? v.idno, via: 'control' });
        return sendJson(res, 200, obj);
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
