// Checks of the simulated CollectiveAccess server: the answers other test
// suites rely on. Run with `node --test` (see run-tests.sh).
import { describe, it, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import net from 'node:net';
import https from 'node:https';
import crypto from 'node:crypto';
import zlib from 'node:zlib';
import { execFileSync } from 'node:child_process';
import { startSim } from './harness.js';

const USER = 'webservices';
const hasConvert = (() => {
  try {
    execFileSync('convert', ['-version'], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
})();
const PASSWORD = 'pw "quoted" \\ secret';

const sha256 = (buf) => crypto.createHash('sha256').update(buf).digest('hex');
const md5 = (buf) => crypto.createHash('md5').update(buf).digest('hex');

// Minimal well-formed media files, built by hand; `payload` (the image data,
// or a PDF's body) makes each one distinct.
function segment(marker, data) {
  const head = Buffer.from([0xff, marker, 0, 0]);
  head.writeUInt16BE(data.length + 2, 2);
  return Buffer.concat([head, data]);
}
function jpegBytes(payload = crypto.randomBytes(64)) {
  return Buffer.concat([
    Buffer.from([0xff, 0xd8]),
    segment(0xe0, Buffer.from('JFIF\0\x01\x01\0\0\x01\0\x01\0\0', 'latin1')),
    segment(0xdb, Buffer.concat([Buffer.from([0]), Buffer.alloc(64, 1)])),
    segment(0xc0, Buffer.from([8, 0, 8, 0, 8, 1, 1, 0x11, 0])),
    segment(0xc4, Buffer.concat([Buffer.from([0, 0, 1]), Buffer.alloc(14), Buffer.from([0])])),
    segment(0xda, Buffer.from([1, 1, 0, 0, 0x3f, 0])),
    payload,
    Buffer.from([0xff, 0xd9]),
  ]);
}
function pngChunk(type, data) {
  const out = Buffer.alloc(12 + data.length);
  out.writeUInt32BE(data.length, 0);
  out.write(type, 4, 'latin1');
  data.copy(out, 8);
  out.writeUInt32BE(zlib.crc32(out.subarray(4, 8 + data.length)), 8 + data.length);
  return out;
}
function pngBytes(payload = crypto.randomBytes(64)) {
  const ihdr = Buffer.from([0, 0, 0, 1, 0, 0, 0, 1, 8, 0, 0, 0, 0]);
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    pngChunk('IHDR', ihdr),
    pngChunk('IDAT', payload),
    pngChunk('IEND', Buffer.alloc(0)),
  ]);
}
function tiffBytes(payload = crypto.randomBytes(64), bigEndian = false) {
  const head = Buffer.alloc(8 + 2 + 12 + 4);
  head.write(bigEndian ? 'MM' : 'II', 0, 'latin1');
  const u16 = (v, at) => (bigEndian ? head.writeUInt16BE(v, at) : head.writeUInt16LE(v, at));
  const u32 = (v, at) => (bigEndian ? head.writeUInt32BE(v, at) : head.writeUInt32LE(v, at));
  u16(42, 2);
  u32(8, 4);
  u16(1, 8); // one entry: ImageWidth = 1
  u16(256, 10);
  u16(3, 12);
  u32(1, 14);
  u16(1, 18);
  return Buffer.concat([head, payload]);
}
function pdfBytes(payload = crypto.randomBytes(16).toString('hex')) {
  return Buffer.from(
    `%PDF-1.4\n1 0 obj << /Title (${payload}) >> endobj\ntrailer << /Root 1 0 R >>\n%%EOF\n`,
  );
}
const b64 = (s) => Buffer.from(s).toString('base64');
const esc = (s) =>
  s.replace(/\\/g, '\\\\').replace(/"/g, '\\"').replace(/\n/g, '\\n').replace(/\r/g, '\\r');

async function gql(sim, service, query, token) {
  const headers = { 'Content-Type': 'application/json' };
  if (token) headers.Authorization = `Bearer ${token}`;
  const res = await fetch(`${sim.url}/service.php/${service}`, {
    method: 'POST',
    headers,
    body: JSON.stringify({ query }),
  });
  return { status: res.status, json: await res.json() };
}

function loginQuery(user, password) {
  return `query { login(username: "${esc(user)}", password: "${esc(password)}") { jwt, refresh, user { id, fname, lname, email } } }`;
}

async function token(sim) {
  const { json } = await gql(sim, 'Auth', loginQuery(USER, PASSWORD));
  assert.equal(typeof json.data.login.jwt, 'string');
  return json.data.login.jwt;
}

const findObjectQuery = (idno) =>
  `query { find(table: "ca_objects", criteria: [{ name: "ca_objects.idno", operator: EQ, value: "${esc(idno)}" }]) { count, result { id } } }`;
const addObjectQuery = (idno, type) =>
  `mutation { add(table: "ca_objects", ${type ? `type: "${esc(type)}", ` : ''}idno: "${esc(idno)}", bundles: [{ name: "preferred_labels", value: "${esc(idno)}" }]) { id, idno, errors { code, message, bundle } } }`;
const addRepQuery = (idno, type, media, objectId, extra = []) =>
  `mutation { add(table: "ca_object_representations", ${type ? `type: "${esc(type)}", ` : ''}bundles: [{ name: "preferred_labels", value: "${esc(idno)}" }, { name: "media", value: "${esc(media)}" }${extra.map(([n, v]) => `, { name: "${esc(n)}", value: "${esc(v)}" }`).join('')}], relationships: [{ target: "ca_objects", targetId: ${objectId} }]) { id, idno, errors { code, message, bundle }, warnings { code, message, bundle } } }`;
// A find on ca_objects with the criteria given as GraphQL text.
const findWith = (criteria, fields = 'id') =>
  `query { find(table: "ca_objects", criteria: [${criteria}]) { count, result { ${fields} } } }`;
const LIST_ITEMS_QUERY =
  'query { find(table: "ca_list_items", criteria: [{ name: "idno", operator: LIKE, value: "*" }], bundles: ["ca_lists.list_code", "ca_list_items.preferred_labels.name_singular"], limit: 10000) { count, result { idno, bundles { name, values { value } } } } }';

// A minimal cookie store for fetch, enough for one session cookie.
class Jar {
  constructor() {
    this.cookies = {};
  }
  take(res) {
    for (const line of res.headers.getSetCookie()) {
      const [pair] = line.split(';');
      const i = pair.indexOf('=');
      this.cookies[pair.slice(0, i).trim()] = pair.slice(i + 1).trim();
    }
  }
  header() {
    return Object.entries(this.cookies)
      .map(([k, v]) => `${k}=${v}`)
      .join('; ');
  }
  async fetch(url, init = {}) {
    const res = await fetch(url, {
      redirect: 'manual',
      ...init,
      headers: { ...(init.headers || {}), Cookie: this.header() },
    });
    this.take(res);
    return res;
  }
}

async function webLogin(sim, { password = PASSWORD, csrf } = {}) {
  const jar = new Jar();
  const page = await jar.fetch(`${sim.url}/index.php/system/auth/login`);
  const html = await page.text();
  const m = /name='csrfToken' value='([0-9a-f]{64})'/.exec(html);
  assert.ok(m, 'login page carries the token in single quotes');
  const form = new URLSearchParams({
    username: USER,
    password,
    csrfToken: csrf ?? m[1],
    _formName: 'login',
    redirect: '',
  });
  const res = await jar.fetch(`${sim.url}/index.php/system/Auth/DoLogin`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
    body: form.toString(),
  });
  return { jar, res, html };
}

const XHR = { 'X-Requested-With': 'XMLHttpRequest' };

async function openSession(sim, jar, size) {
  const res = await jar.fetch(`${sim.url}/index.php/batch/MediaUploader/session?n=1&size=${size}`, {
    method: 'POST',
    headers: XHR,
  });
  return res;
}

async function tusCreate(sim, jar, key, stored, size) {
  return jar.fetch(`${sim.url}/index.php/batch/MediaUploader/tus`, {
    method: 'POST',
    headers: {
      ...XHR,
      'Tus-Resumable': '1.0.0',
      'Upload-Length': String(size),
      'Upload-Metadata': `filename ${b64(`.${stored}.part`)},sessionKey ${b64(key)}`,
      'x-session-key': key,
    },
  });
}

async function tusPatch(jar, location, key, data, offset = 0) {
  return jar.fetch(location, {
    method: 'PATCH',
    headers: {
      ...XHR,
      'Tus-Resumable': '1.0.0',
      'Upload-Offset': String(offset),
      'Content-Type': 'application/offset+octet-stream',
      'x-session-key': key,
    },
    body: data,
  });
}

// A HEAD on an upload; without `key` the x-session-key header is left out.
async function tusHead(jar, location, key) {
  return jar.fetch(location, {
    method: 'HEAD',
    headers: { ...XHR, 'Tus-Resumable': '1.0.0', ...(key ? { 'x-session-key': key } : {}) },
  });
}

// Uploads `data` through the media uploader the way the desktop tool does and
// returns what the server said along the way.
async function uploadThroughUploader(sim, stored, data) {
  const { jar } = await webLogin(sim);
  const session = await (await openSession(sim, jar, data.length)).json();
  const created = await tusCreate(sim, jar, session.key, stored, data.length);
  const location = created.headers.get('location');
  const patched = await tusPatch(jar, location, session.key, data);
  const complete = await (
    await jar.fetch(`${sim.url}/index.php/batch/MediaUploader/complete?key=${session.key}`, {
      method: 'POST',
      headers: XHR,
    })
  ).json();
  const recent = await (
    await jar.fetch(`${sim.url}/index.php/batch/MediaUploader/recent`, {
      method: 'POST',
      headers: XHR,
    })
  ).json();
  return { jar, session, created, location, patched, complete, recent };
}

function tmpDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

// Calls `probe` until it gives a truthy value, which it returns; gives up after about five seconds.
async function waitFor(probe, what) {
  for (let i = 0; i < 250; i += 1) {
    const value = await probe();
    if (value) return value;
    await new Promise((r) => {
      setTimeout(r, 20);
    });
  }
  throw new Error(`gave up waiting for ${what}`);
}

// Follows whether a promise has settled yet.
function watch(promise) {
  const state = { settled: false };
  promise.then(
    () => {
      state.settled = true;
    },
    () => {
      state.settled = true;
    },
  );
  return state;
}

// Runs fn(0) … fn(n - 1) with at most `width` calls at a time; resolves their results in order.
async function inParallel(n, width, fn) {
  const out = new Array(n);
  let next = 0;
  const worker = async () => {
    while (next < n) {
      const i = next;
      next += 1;
      out[i] = await fn(i);
    }
  };
  await Promise.all(Array.from({ length: Math.min(width, n) }, worker));
  return out;
}

// The answer a real server gives, with status 200, when its database is unreachable.
const FATAL = { ok: false, errors: { message: 'Connection refused', code: 0 } };
const fatalFault = (pathPrefix) => ({
  path_prefix: pathPrefix,
  status: 200,
  headers: { 'Content-Type': 'application/json; charset=utf-8' },
  body: JSON.stringify(FATAL),
});

// Moves the simulated clock forward.
const advance = (sim, seconds) => sim.control('POST', '/__sim/clock', { advance_s: seconds });

const REP_BUNDLES = [
  'ca_objects.idno',
  'ca_object_representations.md5',
  'ca_object_representations.original_filename',
  'ca_object_representations.mimetype',
  'ca_object_representations.representation_id',
];
const BUNDLE_SELECTION =
  'bundles { name, code, dataType, values { value, locale, id, value_id, subvalues { name, code, dataType, value, id } } }';
const findWithBundles = (idno, bundles = REP_BUNDLES) =>
  `query { find(table: "ca_objects", criteria: [{ name: "ca_objects.idno", operator: EQ, value: "${esc(idno)}" }], bundles: [${bundles.map((b) => `"${b}"`).join(', ')}]) { count, result { id, idno, ${BUNDLE_SELECTION} } } }`;
// A bundle value of a representation field, as the server shapes it.
const repValue = (value) => ({
  value,
  locale: 'en_US',
  id: 0,
  value_id: null,
  subvalues: [{ name: null, code: '0', dataType: null, value, id: null }],
});
const idnoBundle = (idno) => ({
  name: 'Object identifier',
  code: 'ca_objects.idno',
  dataType: 'Text',
  values: [{ value: idno, locale: null, id: null, value_id: null, subvalues: null }],
});
const repBundle = (field, values) => ({
  name: null,
  code: `ca_object_representations.${field}`,
  dataType: null,
  values: values.map(repValue),
});

// ---------------------------------------------------------------------------

describe('GraphQL services', () => {
  let sim;
  let mediaDir;
  before(async () => {
    mediaDir = tmpDir('sim-media-');
    sim = await startSim([
      '--dialect',
      'graphql',
      '--user',
      USER,
      '--password',
      PASSWORD,
      '--media-dir',
      mediaDir,
    ]);
  });
  after(async () => {
    assert.equal(await sim.stop(), 0, 'SIGTERM ends the simulator cleanly');
    fs.rmSync(mediaDir, { recursive: true, force: true });
  });
  beforeEach(() => sim.control('POST', '/__sim/reset'));

  it('answers the probe with the Auth root type and an ok member', async () => {
    const { status, json } = await gql(sim, 'Auth', 'query { __typename }');
    assert.equal(status, 200);
    assert.deepEqual(json, { ok: true, data: { __typename: 'Auth' } });
  });

  it('logs in with the right password only', async () => {
    const good = await gql(sim, 'Auth', loginQuery(USER, PASSWORD));
    assert.equal(good.json.ok, true);
    const { jwt, refresh, user } = good.json.data.login;
    assert.match(jwt, /^[\w-]+\.[\w-]+\.[\w-]+$/);
    assert.notEqual(refresh, jwt);
    assert.deepEqual(user, {
      id: 2,
      fname: 'Web',
      lname: 'Services',
      email: 'webservices@example.org',
    });

    for (const [user2, pw] of [
      [USER, 'wrong'],
      ['someone', PASSWORD],
      [USER, ''],
    ]) {
      const bad = await gql(sim, 'Auth', loginQuery(user2, pw));
      assert.deepEqual(
        bad.json,
        { ok: true, data: { login: { jwt: null, refresh: null, user: null } } },
        `${user2}/${pw}`,
      );
    }
  });

  it('parses query texts for real', async () => {
    const cases = [
      ['Auth', 'query { login(username: "a", password: "b") { jwt '],
      ['Search', 'query { find(table: "ca_objects") { count, nosuchfield } }'],
      [
        'Search',
        'query { find(table: "ca_objects", criteria: [{ name: "idno", operator: ALMOST, value: "x" }]) { count } }',
      ],
    ];
    for (const [service, q] of cases) {
      const { status, json } = await gql(sim, service, q, await token(sim));
      assert.equal(status, 500, q);
      assert.equal(json.ok, false);
      assert.ok(json.errors.length >= 1 && typeof json.errors[0].message === 'string', q);
      assert.equal(json.data, undefined, 'no data for a document that does not validate');
    }
  });

  it('refuses Schema, Search and Edit calls without a valid token', async () => {
    for (const auth of [undefined, 'not-a-token']) {
      for (const [service, q] of [
        ['Schema', 'query { types(table: "ca_objects") { types { code } } }'],
        ['Search', findObjectQuery('X')],
        ['Edit', addObjectQuery('X', 'image')],
      ]) {
        const { status, json } = await gql(sim, service, q, auth);
        assert.equal(status, 500);
        assert.equal(json.ok, false);
        assert.equal(json.errors[0].message, 'Internal server error');
      }
    }
    assert.deepEqual((await sim.control('GET', '/__sim/store')).objects, [], 'nothing was created');
  });

  it('issues a token without the GraphQL privilege, then fails later calls', async () => {
    await sim.control('POST', '/__sim/config', { graphql_privilege: false });
    const t = await token(sim);
    const { status, json } = await gql(sim, 'Search', findObjectQuery('X'), t);
    assert.equal(status, 500);
    assert.deepEqual(json, {
      ok: false,
      errors: [
        { message: 'Internal server error', locations: [{ line: 1, column: 9 }], path: ['find'] },
      ],
      data: { find: null },
    });
  });

  it('lists object types with plural names, and fails for representations like a default installation', async () => {
    const t = await token(sim);
    const objects = await gql(
      sim,
      'Schema',
      'query { types(table: "ca_objects") { types { code, name } } }',
      t,
    );
    assert.equal(objects.status, 200);
    assert.deepEqual(objects.json.data.types.types.slice(0, 2), [
      { code: 'drawing', name: 'Drawings' },
      { code: 'document', name: 'Documents' },
    ]);

    const reps = await gql(
      sim,
      'Schema',
      'query { types(table: "ca_object_representations") { types { code, name } } }',
      t,
    );
    assert.equal(reps.status, 500);
    assert.deepEqual(reps.json, {
      ok: false,
      errors: [
        { message: 'Internal server error', locations: [{ line: 1, column: 9 }], path: ['types'] },
      ],
      data: { types: null },
    });
  });

  it('returns every list item with the bundles in the order asked', async () => {
    const t = await token(sim);
    const { json } = await gql(sim, 'Search', LIST_ITEMS_QUERY, t);
    const { count, result } = json.data.find;
    assert.equal(count, result.length);
    const row = (idno) => result.find((r) => r.idno === idno);
    assert.ok(row('Root node for object_types'));
    assert.ok(row('Root node for object_representation_types'));
    for (const code of ['front', 'back']) {
      assert.deepEqual(
        row(code).bundles.map((b) => b.values[0].value),
        ['object_representation_types', code],
      );
    }
    assert.deepEqual(
      row('drawing').bundles.map((b) => b.values[0].value),
      ['object_types', 'Drawing'],
    );
    assert.ok(
      result.some(
        (r) =>
          !['object_types', 'object_representation_types'].includes(r.bundles[0].values[0].value),
      ),
      'other lists are present',
    );

    const reversed = await gql(
      sim,
      'Search',
      LIST_ITEMS_QUERY.replace(
        '"ca_lists.list_code", "ca_list_items.preferred_labels.name_singular"',
        '"ca_list_items.preferred_labels.name_singular", "ca_lists.list_code"',
      ),
      t,
    );
    const drawing = reversed.json.data.find.result.find((r) => r.idno === 'drawing');
    assert.deepEqual(
      drawing.bundles.map((b) => b.values[0].value),
      ['Drawing', 'object_types'],
    );

    const limited = await gql(
      sim,
      'Search',
      LIST_ITEMS_QUERY.replace('limit: 10000', 'limit: 3'),
      t,
    );
    assert.equal(limited.json.data.find.result.length, 3);
    assert.equal(limited.json.data.find.count, count);
  });

  it('follows configured types and extra list items', async () => {
    await sim.control('POST', '/__sim/config', {
      object_types: [{ code: 'tableau', name: 'Tableaux', singular: 'Tableau' }],
      representation_types: [{ code: 'recto' }],
      extra_list_items: [{ list_code: 'object_types', idno: 'sans_nom', label: '' }],
      schema_types: { ca_objects: 'empty' },
    });
    const t = await token(sim);
    const schema = await gql(
      sim,
      'Schema',
      'query { types(table: "ca_objects") { types { code, name } } }',
      t,
    );
    assert.deepEqual(schema.json, { ok: true, data: { types: { types: [] } } });
    const { json } = await gql(sim, 'Search', LIST_ITEMS_QUERY, t);
    const pairs = json.data.find.result.map((r) => [
      r.idno,
      ...r.bundles.map((b) => b.values[0].value),
    ]);
    assert.deepEqual(
      pairs.filter((p) => p[1] === 'object_types'),
      [
        ['Root node for object_types', 'object_types', 'Root node for object_types'],
        ['tableau', 'object_types', 'Tableau'],
        ['sans_nom', 'object_types', ''],
      ],
    );
    assert.deepEqual(
      pairs.filter((p) => p[0] === 'recto'),
      [['recto', 'object_representation_types', 'recto']],
    );
    const add = await gql(sim, 'Edit', addObjectQuery('T-1', 'drawing'), t);
    assert.equal(
      add.json.data.add.errors[0].code,
      'ERROR_2510',
      'a type no longer configured is refused',
    );
  });

  it('creates objects only with a valid type, and finds them by idno', async () => {
    const t = await token(sim);
    assert.deepEqual((await gql(sim, 'Search', findObjectQuery('RPL-1'), t)).json, {
      ok: true,
      data: { find: { count: 0, result: [] } },
    });

    const refused = {
      id: [],
      idno: [],
      errors: [
        { code: 'ERROR_2510', message: 'A valid type must be specified', bundle: 'GENERAL' },
      ],
    };
    for (const type of ['', 'no_such_type']) {
      const { status, json } = await gql(sim, 'Edit', addObjectQuery('RPL-1', type), t);
      assert.equal(status, 200);
      assert.deepEqual(json, { ok: true, data: { add: refused } }, `type "${type}"`);
    }

    const first = await gql(sim, 'Edit', addObjectQuery('RPL-1', 'drawing'), t);
    const [id] = first.json.data.add.id;
    assert.deepEqual(first.json.data.add, { id: [id], idno: ['RPL-1'], errors: [] });
    assert.deepEqual((await gql(sim, 'Search', findObjectQuery('RPL-1'), t)).json.data.find, {
      count: 1,
      result: [{ id }],
    });

    const second = await gql(sim, 'Edit', addObjectQuery('RPL-1', 'document'), t);
    assert.notEqual(
      second.json.data.add.id[0],
      id,
      'duplicate inventory numbers make a new record',
    );
    assert.deepEqual(
      (await gql(sim, 'Search', findObjectQuery('RPL-1'), t)).json.data.find.result.map(
        (r) => r.id,
      ),
      [id, second.json.data.add.id[0]],
    );

    const quoted = 'Q"1\\x';
    const q = await gql(sim, 'Edit', addObjectQuery(quoted, 'image'), t);
    assert.deepEqual(q.json.data.add.idno, [quoted]);
    const qid = q.json.data.add.id[0];
    assert.deepEqual((await gql(sim, 'Search', findObjectQuery(quoted), t)).json.data.find.result, [
      { id: qid },
    ]);
    // Inventory numbers compare without regard to case, as in the server's database.
    assert.deepEqual(
      (await gql(sim, 'Search', findObjectQuery('rpl-1'), t)).json.data.find.count,
      2,
    );
    assert.deepEqual(
      (await gql(sim, 'Search', findObjectQuery('RPL-2'), t)).json.data.find.count,
      0,
    );
    const store = await sim.control('GET', '/__sim/store');
    assert.deepEqual(
      store.objects.map((o) => [o.idno, o.type, o.label]),
      [
        ['RPL-1', 'drawing', 'RPL-1'],
        ['RPL-1', 'document', 'RPL-1'],
        [quoted, 'image', quoted],
      ],
    );
  });

  it('creates a representation only for media that names an uploaded file', async () => {
    const t = await token(sim);
    const objectId = (await gql(sim, 'Edit', addObjectQuery('R-1', 'image'), t)).json.data.add
      .id[0];
    const userDir = path.join(mediaDir, `~${USER}`);
    fs.mkdirSync(userDir, { recursive: true });
    const bytes = jpegBytes(crypto.randomBytes(1000));
    fs.writeFileSync(path.join(userDir, '1700000000_r.jpg'), bytes);
    fs.writeFileSync(path.join(userDir, '1700000000_empty.jpg'), '');
    const outside = path.join(tmpDir('sim-outside-'), 'x.jpg');
    fs.writeFileSync(outside, bytes);

    const noMedia = { code: 'ERROR_2710', message: 'No media was specified', bundle: 'GENERAL' };
    for (const media of [
      '',
      '/nonexistent/file.jpg',
      outside,
      path.join(userDir, '1700000000_empty.jpg'),
      'relative.jpg',
    ]) {
      const { json } = await gql(sim, 'Edit', addRepQuery('R-1', 'front', media, objectId), t);
      assert.deepEqual(json.data.add.errors, [noMedia], media);
      assert.deepEqual(json.data.add.id, [], media);
    }

    const byPath = await gql(
      sim,
      'Edit',
      addRepQuery('R-1', 'front', path.join(userDir, '1700000000_r.jpg'), objectId),
      t,
    );
    assert.deepEqual(byPath.json.data.add.errors, []);
    assert.deepEqual(byPath.json.data.add.idno, ['%']);
    const again = await gql(
      sim,
      'Edit',
      addRepQuery('R-1', 'back', path.join(userDir, '1700000000_r.jpg'), objectId),
      t,
    );
    assert.deepEqual(again.json.data.add.errors, []);
    const noType = await gql(
      sim,
      'Edit',
      addRepQuery('R-1', '', path.join(userDir, '1700000000_r.jpg'), objectId),
      t,
    );
    assert.equal(noType.json.data.add.errors[0].code, 'ERROR_2510');

    const { representations } = await sim.control('GET', '/__sim/store');
    assert.deepEqual(
      representations.map((r) => [
        r.id,
        r.object_id,
        r.type,
        r.label,
        r.size,
        r.sha256,
        r.md5,
        r.mimetype,
        r.primary,
        r.empty,
        r.deleted,
      ]),
      [
        [
          byPath.json.data.add.id[0],
          objectId,
          'front',
          'R-1',
          bytes.length,
          sha256(bytes),
          md5(bytes),
          'image/jpeg',
          true,
          false,
          false,
        ],
        [
          again.json.data.add.id[0],
          objectId,
          'back',
          'R-1',
          bytes.length,
          sha256(bytes),
          md5(bytes),
          'image/jpeg',
          false,
          false,
          false,
        ],
      ],
    );
    assert.equal(representations[0].path, fs.realpathSync(path.join(userDir, '1700000000_r.jpg')));
  });

  it('makes a representation without media, and without an error, for media named "~user/name"', async () => {
    const t = await token(sim);
    const objectId = (await gql(sim, 'Edit', addObjectQuery('T-1', 'image'), t)).json.data.add
      .id[0];
    const userDir = path.join(mediaDir, `~${USER}`);
    fs.mkdirSync(userDir, { recursive: true });
    fs.writeFileSync(path.join(userDir, '1700000000_t.jpg'), jpegBytes());
    // The file exists or not: the form alone decides.
    const made = [];
    for (const media of [`~${USER}/1700000000_t.jpg`, `~${USER}/missing.jpg`]) {
      const { status, json } = await gql(
        sim,
        'Edit',
        addRepQuery('T-1', 'front', media, objectId),
        t,
      );
      assert.equal(status, 200, media);
      assert.deepEqual(
        [json.data.add.errors, json.data.add.warnings, json.data.add.idno],
        [[], [], ['%']],
        media,
      );
      made.push(json.data.add.id[0]);
    }
    const { representations } = await sim.control('GET', '/__sim/store');
    assert.deepEqual(
      representations.map((r) => [r.id, r.object_id, r.empty, r.path, r.size, r.md5, r.mimetype]),
      made.map((id) => [id, objectId, true, null, null, null, null]),
    );
  });

  it('finds objects like the server: without case or accents, % as a wildcard in an EQ on idno, * for every object', async () => {
    const t = await token(sim);
    const ids = {};
    const make = async (idno, id) => {
      if (id !== undefined) await sim.control('POST', '/__sim/config', { next_object_id: id });
      ids[idno] = (await sim.control('POST', '/__sim/store/objects', { idno, label: idno })).id;
    };
    // VTR-E2 is made first but with the highest id: hits still come in id order.
    await make('VTR-E2', 20);
    await make('VTR-C1', 2);
    for (const idno of ['VTR-E1', 'Écu', 'A_B', 'AxB', 'ÉCU-2']) await make(idno);
    const all = Object.keys(ids).sort((a, b) => ids[a] - ids[b]);
    const eq = (value, name = 'ca_objects.idno') =>
      `{ name: "${name}", operator: EQ, value: "${esc(value)}" }`;
    const cases = [
      [eq('VTR-C1'), ['VTR-C1']],
      [eq('vtr-c1'), ['VTR-C1']],
      [eq('VTR-C1', 'idno'), ['VTR-C1']],
      [eq('ECU'), ['Écu']],
      [eq('ecu'), ['Écu']],
      [eq('E\u0301CU'), ['Écu']],
      [eq('écu-2'), ['ÉCU-2']],
      [eq('VTR-E%'), ['VTR-E1', 'VTR-E2']],
      [eq('%1'), ['VTR-C1', 'VTR-E1']],
      [eq('%cu%'), ['Écu', 'ÉCU-2']],
      [eq('*'), all],
      [eq('*', 'idno'), all],
      [eq('A_B'), ['A_B']],
      [eq('VTR-E'), []],
      [eq('VTR-*'), []],
      [eq(''), []],
      ['{ name: "idno", operator: IN, values: ["ecu", "vtr-c1"] }', ['VTR-C1', 'Écu']],
      [
        '{ name: "idno", operator: NOT_IN, values: ["ecu", "vtr-c1", "A_b"] }',
        ['VTR-E1', 'AxB', 'ÉCU-2', 'VTR-E2'],
      ],
      ['{ name: "idno", operator: NEQ, value: "ECU" }', all.filter((i) => i !== 'Écu')],
      ['{ name: "idno", operator: LIKE, value: "e*" }', ['Écu', 'ÉCU-2']],
      [eq('ecu', 'preferred_labels'), ['Écu']],
    ];
    for (const [criterion, expected] of cases) {
      const { status, json } = await gql(sim, 'Search', findWith(criterion, 'id, idno'), t);
      assert.equal(status, 200, criterion);
      assert.deepEqual(
        json,
        {
          ok: true,
          data: {
            find: {
              count: expected.length,
              result: expected.map((idno) => ({ id: ids[idno], idno })),
            },
          },
        },
        criterion,
      );
    }
    // Without idno in the selection, a hit carries its id alone.
    const bare = await gql(sim, 'Search', findWith(eq('VTR-E%')), t);
    assert.deepEqual(bare.json.data.find.result, [{ id: ids['VTR-E1'] }, { id: ids['VTR-E2'] }]);
  });

  it('keeps the original file name given, and the bytes the media had when the representation was made', async () => {
    const t = await token(sim);
    const objectId = (await gql(sim, 'Edit', addObjectQuery('O-1', 'image'), t)).json.data.add
      .id[0];
    const file = path.join(mediaDir, `~${USER}`, '1700000000_o.jpg');
    fs.mkdirSync(path.dirname(file), { recursive: true });
    const before = jpegBytes(crypto.randomBytes(700));
    fs.writeFileSync(file, before);
    const cases = [
      [[['original_filename', 'VTR-GUI-1 recto.jpg']], 'VTR-GUI-1 recto.jpg'],
      [[['ca_object_representations.original_filename', 'été "2".JPG']], 'été "2".JPG'],
      [[], ''],
    ];
    const made = [];
    for (const [extra, name] of cases) {
      const { json } = await gql(
        sim,
        'Edit',
        addRepQuery('O-1', 'front', file, objectId, extra),
        t,
      );
      assert.deepEqual(json.data.add.errors, [], name);
      made.push([json.data.add.id[0], name, before.length, sha256(before)]);
    }
    // The file is written over afterwards: only a representation made later sees the new bytes.
    const after = pngBytes(crypto.randomBytes(900));
    fs.writeFileSync(file, after);
    const later = await gql(sim, 'Edit', addRepQuery('O-1', 'back', file, objectId), t);
    made.push([later.json.data.add.id[0], '', after.length, sha256(after)]);
    const { representations } = await sim.control('GET', '/__sim/store');
    assert.deepEqual(
      representations.map((r) => [r.id, r.original_filename, r.media_size, r.media_sha256]),
      made,
    );
  });

  it('links a representation to a deleted object without a word, and refuses only links to rows that never existed', async () => {
    const t = await token(sim);
    const kept = (await gql(sim, 'Edit', addObjectQuery('D-1', 'image'), t)).json.data.add.id[0];
    const gone = (await gql(sim, 'Edit', addObjectQuery('D-2', 'image'), t)).json.data.add.id[0];
    const deleted = await sim.control('DELETE', `/__sim/store/objects/${gone}`);
    assert.deepEqual(
      [deleted.id, deleted.idno, deleted.type, deleted.deleted],
      [gone, 'D-2', 'image', true],
    );
    assert.deepEqual(
      (await sim.control('GET', '/__sim/store')).objects.map((o) => [o.id, o.deleted]),
      [
        [kept, false],
        [gone, true],
      ],
    );
    for (const id of [gone, 999]) {
      const res = await fetch(`${sim.url}/__sim/store/objects/${id}`, { method: 'DELETE' });
      assert.equal(res.status, 404, `object ${id}`);
      assert.equal((await res.json()).ok, false);
    }
    assert.deepEqual((await gql(sim, 'Search', findObjectQuery('D-2'), t)).json.data.find, {
      count: 0,
      result: [],
    });

    const file = path.join(mediaDir, `~${USER}`, '1700000000_d.jpg');
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(file, jpegBytes());
    const rel = (r) =>
      `mutation { add(table: "ca_object_representations", type: "front", bundles: [{ name: "media", value: "${esc(file)}" }], relationships: [${r}]) { id, idno, errors { idno, code, message, bundle }, warnings { code }, info { idno, code } } }`;
    const refused = (target) => [
      {
        idno: `%::${target}`,
        code: 'ERROR_1452',
        message: 'Could not create relationship: Invalid relationship reference for object_id',
        bundle: 'GENERAL',
      },
    ];
    // [relationship, errors expected, object linked]
    const cases = [
      [`{ target: "ca_objects", targetId: ${gone} }`, [], gone],
      [`{ target: "ca_objects", targetId: ${kept} }`, [], kept],
      ['{ target: "ca_objects", targetId: 999 }', refused(999), null],
      ['{ target: "ca_objects", targetIdno: "D-1" }', [], kept],
      ['{ target: "ca_objects", targetIdno: "d-1" }', [], kept],
      ['{ target: "ca_objects", targetIdno: "D-2" }', refused('D-2'), null],
      ['{ target: "ca_objects", targetIdno: "NOPE" }', refused('NOPE'), null],
      [`{ target: "ca_objects", targetIdentifier: "${gone}" }`, [], gone],
    ];
    const made = [];
    for (const [r, errors, linked] of cases) {
      const { status, json } = await gql(sim, 'Edit', rel(r), t);
      assert.equal(status, 200, r);
      const { add } = json.data;
      assert.equal(add.id.length, 1, `${r}: the representation is made`);
      assert.deepEqual(
        [add.errors, add.warnings, add.info.map((i) => i.code)],
        [errors, [], ['REL_CREATED']],
        r,
      );
      made.push([add.id[0], linked]);
    }
    const { representations } = await sim.control('GET', '/__sim/store');
    assert.deepEqual(
      representations.map((r) => [r.id, r.object_id]),
      made,
    );
    // Linked to a deleted object, the representation is nowhere to be read.
    const find = await gql(
      sim,
      'Search',
      `query { find(table: "ca_objects", criteria: [{ name: "idno", operator: EQ, value: "D-%" }], bundles: ["ca_object_representations.representation_id"]) { count, result { id, bundles { code, values { value } } } } }`,
      t,
    );
    assert.deepEqual(
      find.json.data.find.result.map((h) => [h.id, h.bundles[0].values.length]),
      [[kept, 3]],
    );
  });

  it('takes processing_delay_ms to make a representation, each creation waiting on its own', async () => {
    const t = await token(sim);
    const objectId = (await gql(sim, 'Edit', addObjectQuery('W-1', 'image'), t)).json.data.add
      .id[0];
    const file = path.join(mediaDir, `~${USER}`, '1700000000_w.jpg');
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(file, jpegBytes());

    await sim.control('POST', '/__sim/config', { processing_delay_ms: 2000 });
    const slow = gql(sim, 'Edit', addRepQuery('SLOW', 'front', file, objectId), t);
    const slowState = watch(slow);
    await waitFor(
      async () =>
        (await sim.control('GET', '/__sim/requests')).some((e) =>
          (e.body_text || '').includes('SLOW'),
        ),
      'the slow request',
    );
    assert.deepEqual(
      (await sim.control('GET', '/__sim/store')).representations,
      [],
      'nothing is stored while the media is processed',
    );
    // Objects are not delayed, and a representation with a shorter delay is not held up by the slow one.
    const obj = await gql(sim, 'Edit', addObjectQuery('W-2', 'image'), t);
    assert.deepEqual(obj.json.data.add.errors, []);
    await sim.control('POST', '/__sim/config', { processing_delay_ms: 50 });
    const fast = await gql(sim, 'Edit', addRepQuery('FAST', 'front', file, objectId), t);
    assert.deepEqual(fast.json.data.add.errors, []);
    assert.equal(slowState.settled, false, 'the slow creation is still waiting');
    const slowAnswer = await slow;
    assert.deepEqual(slowAnswer.json.data.add.errors, []);
    const { representations } = await sim.control('GET', '/__sim/store');
    assert.deepEqual(
      representations.map((r) => [r.label, r.primary]),
      [
        ['FAST', true],
        ['SLOW', false],
      ],
    );
  });

  // Writes a file into the uploader's directory of the user and returns its path.
  const stage = (name, bytes) => {
    const file = path.join(mediaDir, `~${USER}`, name);
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(file, bytes);
    return file;
  };

  it('lists, for each object found, one value per representation not deleted for each representation bundle', async () => {
    const t = await token(sim);
    const objectId = (await gql(sim, 'Edit', addObjectQuery('B-1', 'image'), t)).json.data.add
      .id[0];
    const bare = (await gql(sim, 'Edit', addObjectQuery('B-2', 'image'), t)).json.data.add.id[0];
    const files = [
      ['a.jpg', jpegBytes(), 'a recto.jpg', 'image/jpeg'],
      ['b.png', pngBytes(), 'b.png', 'image/png'],
      ['c.pdf', pdfBytes(), '', 'application/pdf'],
      ['d.tif', tiffBytes(undefined, true), 'd.tif', 'image/tiff'],
    ];
    const ids = [];
    for (const [name, bytes, original] of files) {
      const extra = original ? [['original_filename', original]] : [];
      const { json } = await gql(
        sim,
        'Edit',
        addRepQuery('B-1', 'front', stage(`1700000000_${name}`, bytes), objectId, extra),
        t,
      );
      assert.deepEqual(json.data.add.errors, [], name);
      ids.push(json.data.add.id[0]);
    }
    // One without media, and one attached from elsewhere, with its original name.
    const empty = (
      await gql(
        sim,
        'Edit',
        addRepQuery('B-1', 'front', `~${USER}/1700000000_a.jpg`, objectId, [
          ['original_filename', 'e.jpg'],
        ]),
        t,
      )
    ).json.data.add.id[0];
    const elsewhere = jpegBytes();
    const other = await sim.control('POST', '/__sim/store/representations', {
      object_id: objectId,
      bytes_base64: elsewhere.toString('base64'),
      original_filename: 'f.jpg',
    });
    await sim.control('DELETE', `/__sim/store/representations/${ids[1]}`);

    const { status, json } = await gql(sim, 'Search', findWithBundles('B-%'), t);
    assert.equal(status, 200);
    const kept = [0, 2, 3].map((i) => files[i]);
    // Empty values are left out of a list: the lists of a hit may differ in length.
    assert.deepEqual(json, {
      ok: true,
      data: {
        find: {
          count: 2,
          result: [
            {
              id: objectId,
              idno: 'B-1',
              bundles: [
                idnoBundle('B-1'),
                repBundle('md5', [...kept.map((f) => md5(f[1])), md5(elsewhere)]),
                repBundle('original_filename', ['a recto.jpg', 'd.tif', 'e.jpg', 'f.jpg']),
                repBundle('mimetype', [...kept.map((f) => f[3]), 'image/jpeg']),
                repBundle(
                  'representation_id',
                  [ids[0], ids[2], ids[3], empty, other.id].map(String),
                ),
              ],
            },
            { id: bare, idno: 'B-2', bundles: [idnoBundle('B-2')] },
          ],
        },
      },
    });

    // Bundles come in the order asked; a deleted object is not found.
    const reversed = await gql(
      sim,
      'Search',
      findWithBundles('B-1', ['ca_object_representations.representation_id', 'ca_objects.idno']),
      t,
    );
    assert.deepEqual(
      reversed.json.data.find.result[0].bundles.map((b) => b.code),
      ['ca_object_representations.representation_id', 'ca_objects.idno'],
    );
    await sim.control('DELETE', `/__sim/store/objects/${objectId}`);
    assert.deepEqual((await gql(sim, 'Search', findWithBundles('B-1'), t)).json, {
      ok: true,
      data: { find: { count: 0, result: [] } },
    });
  });

  it('answers the same bundles for one object from the Item service, and a 500 for an object deleted or unknown', async () => {
    const t = await token(sim);
    const objectId = (await gql(sim, 'Edit', addObjectQuery('I-1', 'image'), t)).json.data.add
      .id[0];
    for (const [name, bytes] of [
      ['i.jpg', jpegBytes()],
      ['j.png', pngBytes()],
    ]) {
      const { json } = await gql(
        sim,
        'Edit',
        addRepQuery('I-1', 'front', stage(`1700000000_${name}`, bytes), objectId, [
          ['original_filename', name],
        ]),
        t,
      );
      assert.deepEqual(json.data.add.errors, []);
    }
    const found = (await gql(sim, 'Search', findWithBundles('I-1'), t)).json.data.find.result[0];
    const get = (args) =>
      gql(
        sim,
        'Item',
        `query { get(table: "ca_objects", ${args}, bundles: [${REP_BUNDLES.map((b) => `"${b}"`).join(', ')}]) { id, table, idno, ${BUNDLE_SELECTION} } }`,
        t,
      );
    for (const args of [
      `id: ${objectId}`,
      'idno: "i-1"',
      `identifier: "${objectId}"`,
      'identifier: "I-1"',
    ]) {
      const { status, json } = await get(args);
      assert.equal(status, 200, args);
      assert.deepEqual(
        json,
        {
          ok: true,
          data: { get: { id: objectId, table: 'ca_objects', idno: 'I-1', bundles: found.bundles } },
        },
        args,
      );
    }
    const del = await gql(
      sim,
      'Edit',
      `mutation { delete(table: "ca_objects", id: ${objectId}) { changed } }`,
      t,
    );
    assert.deepEqual(del.json, { ok: true, data: { delete: { changed: 1 } } });
    for (const args of [`id: ${objectId}`, 'idno: "I-1"', 'id: 999']) {
      const { status, json } = await get(args);
      assert.equal(status, 500, args);
      assert.deepEqual(
        json,
        {
          ok: false,
          errors: [
            {
              message: 'Internal server error',
              locations: [{ line: 1, column: 9 }],
              path: ['get'],
            },
          ],
          data: { get: null },
        },
        args,
      );
    }
  });

  it('deletes objects through the Edit service, keeping them flagged with the representations linked to them', async () => {
    const t = await token(sim);
    const make = async (idno) =>
      (await gql(sim, 'Edit', addObjectQuery(idno, 'image'), t)).json.data.add.id[0];
    const [a, b, c, d] = [
      await make('X-1'),
      await make('X-2'),
      await make('X-3'),
      await make('X-4'),
    ];
    const rep = (
      await gql(
        sim,
        'Edit',
        addRepQuery('X-1', 'front', stage('1700000000_x.jpg', jpegBytes()), a),
        t,
      )
    ).json.data.add.id[0];
    const del = (args) =>
      gql(
        sim,
        'Edit',
        `mutation { delete(table: "ca_objects", ${args}) { table, id, idno, changed, errors { code }, warnings { code }, info { code } } }`,
        t,
      );
    const done = (changed) => ({
      ok: true,
      data: {
        delete: {
          table: 'ca_objects',
          id: null,
          idno: null,
          changed,
          errors: [],
          warnings: [],
          info: [],
        },
      },
    });
    const failed = {
      ok: false,
      errors: [
        {
          message: 'Internal server error',
          locations: [{ line: 1, column: 12 }],
          path: ['delete'],
        },
      ],
      data: { delete: null },
    };
    // [arguments, status, answer]
    const cases = [
      [`id: ${a}`, 200, done(1)],
      [`ids: [${b}, ${c}]`, 200, done(2)],
      [`id: ${a}`, 500, failed],
      ['identifier: "no-such"', 500, failed],
      ['id: 0', 200, done(0)],
      ['idno: "x-4"', 200, done(1)],
    ];
    for (const [args, status, answer] of cases) {
      const res = await del(args);
      assert.deepEqual([res.status, res.json], [status, answer], args);
    }
    const store = await sim.control('GET', '/__sim/store');
    assert.deepEqual(
      store.objects.map((o) => [o.id, o.deleted]),
      [
        [a, true],
        [b, true],
        [c, true],
        [d, true],
      ],
    );
    assert.deepEqual(
      store.representations.map((r) => [r.id, r.object_id, r.deleted]),
      [[rep, a, true]],
    );
    assert.equal(
      (await gql(sim, 'Search', findWith('{ name: "idno", operator: EQ, value: "*" }'), t)).json
        .data.find.count,
      0,
    );
  });

  it('deletes a representation by id: flagged, still linked, no longer listed; an unknown id is the masked 500', async () => {
    const t = await token(sim);
    const objectId = (await gql(sim, 'Edit', addObjectQuery('R-1', 'image'), t)).json.data.add
      .id[0];
    const add = async (name) =>
      (
        await gql(
          sim,
          'Edit',
          addRepQuery('R-1', 'front', stage(name, jpegBytes(crypto.randomBytes(500))), objectId),
          t,
        )
      ).json.data.add.id[0];
    const first = await add('1700000000_r1.jpg');
    const second = await add('1700000000_r2.jpg');
    const del = (id) =>
      gql(
        sim,
        'Edit',
        `mutation { delete(table: "ca_object_representations", id: ${id}) { changed, errors { code } } }`,
        t,
      );
    const once = await del(first);
    assert.deepEqual([once.status, once.json.data.delete], [200, { changed: 1, errors: [] }]);
    const again = await del(first);
    assert.deepEqual([again.status, again.json.data], [500, { delete: null }]);
    const store = await sim.control('GET', '/__sim/store');
    assert.deepEqual(
      store.representations.map((r) => [r.id, r.object_id, r.deleted, r.primary]),
      [
        [first, objectId, true, true],
        [second, objectId, false, true],
      ],
    );
    const listed = await gql(
      sim,
      'Item',
      `query { get(table: "ca_objects", id: ${objectId}, bundles: ["ca_object_representations.representation_id"]) { bundles { values { value } } } }`,
      t,
    );
    const text = JSON.stringify(listed.json);
    assert.deepEqual(
      [text.includes(`"${first}"`), text.includes(`"${second}"`)],
      [false, true],
      text,
    );
  });

  it('refuses media that is not a well-formed JPEG, PNG, PDF or TIFF, and stores nothing', async () => {
    const t = await token(sim);
    const objectId = (await gql(sim, 'Edit', addObjectQuery('M-1', 'image'), t)).json.data.add
      .id[0];
    const real = jpegBytes(crypto.randomBytes(4000));
    const badCrc = pngBytes();
    badCrc[29] ^= 0xff;
    const farIfd = tiffBytes();
    farIfd.writeUInt32LE(farIfd.length, 4);
    const noFrame = Buffer.concat([
      real.subarray(0, 20),
      real.subarray(real.indexOf(Buffer.from([0xff, 0xda]))),
    ]);
    const refused = [
      ['random bytes', crypto.randomBytes(3000)],
      ['text', Buffer.from('jpeg')],
      [
        'a JPEG start, then garbage',
        Buffer.concat([real.subarray(0, 20), crypto.randomBytes(3000)]),
      ],
      ['a JPEG without a frame header', noFrame],
      ['a PNG whose header CRC is wrong', badCrc],
      ['a TIFF whose directory lies outside', farIfd],
      ['a PDF without its percent sign', pdfBytes().subarray(1)],
    ];
    for (const [what, bytes] of refused) {
      const { status, json } = await gql(
        sim,
        'Edit',
        addRepQuery('M-1', 'front', stage('1700000000_m.bin', bytes), objectId),
        t,
      );
      assert.equal(status, 200, what);
      assert.deepEqual(
        json.data.add,
        {
          id: [],
          idno: [],
          errors: [
            {
              code: 'ERROR_1600',
              message: 'Unknown file type not accepted by media',
              bundle: 'GENERAL',
            },
          ],
          warnings: [],
        },
        what,
      );
    }
    assert.deepEqual((await sim.control('GET', '/__sim/store')).representations, []);

    const accepted = [
      ['a JPEG', real, 'image/jpeg'],
      ['a JPEG cut short in its image data', real.subarray(0, real.length - 1000), 'image/jpeg'],
      ['a PNG', pngBytes(), 'image/png'],
      ['a PDF', pdfBytes(), 'application/pdf'],
      ['a little-endian TIFF', tiffBytes(), 'image/tiff'],
      ['a big-endian TIFF', tiffBytes(undefined, true), 'image/tiff'],
      [
        'a TIFF whose directory follows 5 MiB of image data',
        (() => {
          const t = tiffBytes();
          const moved = Buffer.concat([
            t.subarray(0, 8),
            crypto.randomBytes(5 * 1024 * 1024),
            t.subarray(8),
          ]);
          moved.writeUInt32LE(8 + 5 * 1024 * 1024, 4);
          return moved;
        })(),
        'image/tiff',
      ],
    ];
    for (const [what, bytes, mimetype] of accepted) {
      const { json } = await gql(
        sim,
        'Edit',
        addRepQuery('M-1', 'front', stage('1700000000_m.bin', bytes), objectId),
        t,
      );
      assert.deepEqual(json.data.add.errors, [], what);
      const stored = (await sim.control('GET', '/__sim/store')).representations.at(-1);
      assert.deepEqual(
        [stored.id, stored.mimetype, stored.md5, stored.size],
        [json.data.add.id[0], mimetype, md5(bytes), bytes.length],
        what,
      );
    }

    // Without the check any bytes are taken, with no media type.
    await sim.control('POST', '/__sim/config', { media_check: false });
    const { json } = await gql(
      sim,
      'Edit',
      addRepQuery('M-1', 'front', stage('1700000000_m.bin', refused[0][1]), objectId),
      t,
    );
    assert.deepEqual(json.data.add.errors, []);
    assert.equal((await sim.control('GET', '/__sim/store')).representations.at(-1).mimetype, null);
  });

  it(
    'accepts images made by ImageMagick',
    { skip: !hasConvert && 'the convert command is missing' },
    async () => {
      const t = await token(sim);
      const objectId = (await gql(sim, 'Edit', addObjectQuery('C-1', 'image'), t)).json.data.add
        .id[0];
      const dir = tmpDir('sim-convert-');
      for (const [name, args, mimetype] of [
        ['a.jpg', ['-size', '64x48', 'plasma:'], 'image/jpeg'],
        ['b.jpg', ['-size', '40x40', 'gradient:', '-interlace', 'JPEG'], 'image/jpeg'],
        ['c.png', ['-size', '16x16', 'xc:red'], 'image/png'],
        ['d.tif', ['-size', '16x16', 'xc:blue', '-compress', 'lzw'], 'image/tiff'],
      ]) {
        execFileSync('convert', [...args, path.join(dir, name)]);
        const bytes = fs.readFileSync(path.join(dir, name));
        const { json } = await gql(
          sim,
          'Edit',
          addRepQuery('C-1', 'front', stage(`1700000000_${name}`, bytes), objectId),
          t,
        );
        assert.deepEqual(json.data.add.errors, [], name);
        assert.equal(
          (await sim.control('GET', '/__sim/store')).representations.at(-1).mimetype,
          mimetype,
          name,
        );
      }
      fs.rmSync(dir, { recursive: true, force: true });
    },
  );

  it('expires access tokens after token_ttl_s and refresh tokens at refresh_ttl_s after the login', async () => {
    const login = (await gql(sim, 'Auth', loginQuery(USER, PASSWORD))).json.data.login;
    const find = (t) => gql(sim, 'Search', findObjectQuery('X'), t);
    const expired = (field) => ({
      ok: false,
      errors: [
        {
          message: 'Internal server error',
          locations: [{ line: 1, column: 9 }],
          path: [field],
          expiredToken: true,
        },
      ],
      data: { [field]: null },
    });
    const refresh = (t) => gql(sim, 'Auth', `query { refresh(token: "${t}") { jwt } }`);

    await advance(sim, 599);
    assert.equal((await find(login.jwt)).status, 200);
    await advance(sim, 1);
    const late = await find(login.jwt);
    assert.deepEqual([late.status, late.json], [401, expired('find')]);
    // The token may also come as an argument.
    const asArgument = await gql(
      sim,
      'Search',
      'query { find(table: "ca_objects", jwt: "' + login.jwt + '") { count } }',
    );
    assert.equal(asArgument.status, 401);
    for (const bad of ['a.b.c', 'nonsense', `${login.jwt.slice(0, -2)}xx`]) {
      const res = await find(bad);
      assert.deepEqual([res.status, res.json.errors[0].expiredToken], [500, undefined], bad);
    }

    // A refreshed token carries the refresh token's expiry: it is that token again.
    const renewed = await refresh(login.refresh);
    assert.deepEqual([renewed.status, renewed.json.data.refresh.jwt], [200, login.refresh]);
    assert.equal((await find(renewed.json.data.refresh.jwt)).status, 200);
    await advance(sim, 86400 - 600 - 1);
    assert.equal((await find(renewed.json.data.refresh.jwt)).status, 200);
    await advance(sim, 1);
    assert.deepEqual(
      [(await find(renewed.json.data.refresh.jwt)).status, (await refresh(login.refresh)).json],
      [401, expired('refresh')],
    );
    assert.equal((await refresh(login.refresh)).status, 401);
    assert.equal((await find(await token(sim))).status, 200, 'a new login helps');

    // Both lifetimes follow the settings.
    await sim.control('POST', '/__sim/config', { token_ttl_s: 5, refresh_ttl_s: 8 });
    const short = (await gql(sim, 'Auth', loginQuery(USER, PASSWORD))).json.data.login;
    await advance(sim, 5);
    assert.deepEqual(
      [(await find(short.jwt)).status, (await find(short.refresh)).status],
      [401, 200],
    );
    await advance(sim, 3);
    assert.equal((await find(short.refresh)).status, 401);
  });

  it('stores a representation at the end of processing_delay_ms even when the client went away', async () => {
    const t = await token(sim);
    const objectId = (await gql(sim, 'Edit', addObjectQuery('G-1', 'image'), t)).json.data.add
      .id[0];
    const file = stage('1700000000_g.jpg', jpegBytes());
    await sim.control('POST', '/__sim/config', { processing_delay_ms: 300 });
    const abort = new AbortController();
    const sent = fetch(`${sim.url}/service.php/Edit`, {
      method: 'POST',
      signal: abort.signal,
      headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${t}` },
      body: JSON.stringify({ query: addRepQuery('GONE', 'front', file, objectId) }),
    });
    await waitFor(
      async () =>
        (await sim.control('GET', '/__sim/requests')).some((e) =>
          (e.body_text || '').includes('GONE'),
        ),
      'the request',
    );
    abort.abort();
    await assert.rejects(sent);
    const reps = await waitFor(async () => {
      const { representations } = await sim.control('GET', '/__sim/store');
      return representations.length ? representations : null;
    }, 'the representation');
    assert.deepEqual(
      reps.map((r) => [r.label, r.object_id]),
      [['GONE', objectId]],
    );
  });

  it('notes every token it hands out as a secret', async () => {
    const dir = tmpDir('sim-secrets-');
    const file = path.join(dir, 'secrets');
    const own = await startSim(['--dialect', 'graphql', '--user', USER, '--password', PASSWORD], {
      env: { ...process.env, VANTRA_TEST_SECRETS: file },
    });
    try {
      const { login } = (await gql(own, 'Auth', loginQuery(USER, PASSWORD))).json.data;
      await own.control('POST', '/__sim/config', { token_ttl_s: 1, refresh_ttl_s: 5 });
      const other = (await gql(own, 'Auth', loginQuery(USER, PASSWORD))).json.data.login;
      const { jwt } = (
        await gql(own, 'Auth', `query { refresh(token: "${other.refresh}") { jwt } }`)
      ).json.data.refresh;
      const noted = fs.readFileSync(file, 'utf8').split('\n');
      for (const secret of [login.jwt, login.refresh, other.jwt, other.refresh, jwt])
        assert.ok(noted.includes(secret), secret);
    } finally {
      await own.stop();
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });

  it('answers only the GraphQL services under service.php', async () => {
    const res = await fetch(`${sim.url}/service.php/auth/login`, {
      headers: { Authorization: `Basic ${b64(`${USER}:${PASSWORD}`)}` },
    });
    assert.equal(res.status, 404);
    const text = await res.text();
    assert.throws(() => JSON.parse(text));
  });
});

describe('web login and media uploader', () => {
  let sim;
  let mediaDir;
  before(async () => {
    mediaDir = tmpDir('sim-media-');
    sim = await startSim([
      '--dialect',
      'graphql',
      '--user',
      USER,
      '--password',
      PASSWORD,
      '--media-dir',
      mediaDir,
    ]);
  });
  after(async () => {
    await sim.stop();
    fs.rmSync(mediaDir, { recursive: true, force: true });
  });
  beforeEach(() => sim.control('POST', '/__sim/reset'));

  it('sets the session cookie and redirects a good login to the dashboard', async () => {
    const { jar, res } = await webLogin(sim);
    assert.ok(jar.cookies.collectiveaccess);
    assert.equal(res.status, 302);
    assert.equal(res.headers.get('location'), '/index.php/');
    const dash = await jar.fetch(`${sim.url}/index.php/`);
    assert.equal(dash.status, 200);
    assert.match(await dash.text(), /<html/);
  });

  it('leaves the session unauthenticated after a refused login', async () => {
    const cases = [{ password: 'wrong' }, { csrf: '0'.repeat(64) }];
    for (const c of cases) {
      const { jar, res } = await webLogin(sim, c);
      assert.notEqual(res.status, 302, JSON.stringify(c));
      const s = await openSession(sim, jar, 10);
      assert.equal(s.status, 302);
      assert.equal(s.headers.get('location'), '/index.php/system/auth/login');
    }
    const { web_sessions: sessions } = await sim.control('GET', '/__sim/store');
    assert.ok(sessions.length >= 2 && sessions.every((s) => !s.authenticated));
  });

  it('needs the login cookie and X-Requested-With for an upload session', async () => {
    const anonymous = await fetch(`${sim.url}/index.php/batch/MediaUploader/session?n=1&size=3`, {
      method: 'POST',
      headers: XHR,
      redirect: 'manual',
    });
    assert.equal(anonymous.status, 302);
    const { jar } = await webLogin(sim);
    const noXhr = await jar.fetch(`${sim.url}/index.php/batch/MediaUploader/session?n=1&size=3`, {
      method: 'POST',
    });
    assert.equal(noXhr.status, 302);
    const ok = await openSession(sim, jar, 3);
    assert.equal(ok.status, 200);
    const body = await ok.json();
    assert.match(body.key, /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/);
    assert.equal(body.ok, 1);
    assert.equal(body.storageUsage, 0);
    assert.equal(body.storageUsageDisplay, '0.00B');
  });

  it('answers an error page when the uploader is disabled', async () => {
    await sim.control('POST', '/__sim/config', { uploader_enabled: false });
    const { jar } = await webLogin(sim);
    const res = await openSession(sim, jar, 3);
    assert.equal(res.status, 200);
    const text = await res.text();
    assert.match(text, /CollectiveAccess error/);
    assert.throws(() => JSON.parse(text));
  });

  it('stores an upload byte for byte and reports its path in recent', async () => {
    const data = jpegBytes(crypto.randomBytes(300 * 1024));
    const stored = '1718000000_Photo.jpg';
    const r = await uploadThroughUploader(sim, stored, data);

    assert.equal(r.created.status, 201);
    assert.match(
      r.location,
      new RegExp(`^${sim.url}/index\\.php/batch/MediaUploader/tus/[^/]+$`),
      'absolute Location',
    );
    assert.equal(r.patched.status, 204);
    assert.equal(r.patched.headers.get('upload-offset'), String(data.length));
    assert.equal(r.complete.ok, 1);
    assert.match(r.complete.completed_on, /^[A-Z][a-z]+ \d{1,2} \d{4} at \d{2}:\d{2}:\d{2}$/);

    const expected = path.join(fs.realpathSync(mediaDir), `~${USER}`, stored);
    assert.equal(r.recent.ok, 0);
    assert.equal(r.recent.recent[0].session_key, r.session.key);
    assert.equal(r.recent.recent[0].files[stored].filename, expected);
    assert.ok(fs.readFileSync(expected).equals(data), 'stored file is byte-identical');

    const { sessions } = await sim.control('GET', '/__sim/store');
    assert.equal(sessions[0].files[stored].sha256, sha256(data));

    // The reported path is accepted as the media of a representation.
    const t = await token(sim);
    const objectId = (await gql(sim, 'Edit', addObjectQuery('P-1', 'image'), t)).json.data.add
      .id[0];
    const rep = await gql(
      sim,
      'Edit',
      addRepQuery('P-1', 'front', r.recent.recent[0].files[stored].filename, objectId),
      t,
    );
    assert.deepEqual(rep.json.data.add.errors, []);
    const store = await sim.control('GET', '/__sim/store');
    assert.equal(store.representations[0].sha256, sha256(data));
  });

  it('replaces a stored file of the same name, while representations keep the bytes they were made from', async () => {
    const first = jpegBytes(crypto.randomBytes(1000));
    const second = jpegBytes(crypto.randomBytes(1500));
    const stored = '1718000000_same.jpg';
    const a = await uploadThroughUploader(sim, stored, first);
    const media = a.recent.recent[0].files[stored].filename;
    const t = await token(sim);
    const objectId = (await gql(sim, 'Edit', addObjectQuery('S-1', 'image'), t)).json.data.add
      .id[0];
    const repA = await gql(sim, 'Edit', addRepQuery('S-1', 'front', media, objectId), t);

    const b = await uploadThroughUploader(sim, stored, second);
    assert.equal(b.patched.status, 204);
    assert.equal(b.recent.recent[0].files[stored].filename, media, 'the same stored path');
    assert.ok(fs.readFileSync(media).equals(second), 'the second upload replaced the first');
    const repB = await gql(sim, 'Edit', addRepQuery('S-1', 'back', media, objectId), t);

    const { representations, sessions } = await sim.control('GET', '/__sim/store');
    assert.deepEqual(
      representations.map((r) => [r.id, r.path, r.media_size, r.media_sha256]),
      [
        [repA.json.data.add.id[0], fs.realpathSync(media), first.length, sha256(first)],
        [repB.json.data.add.id[0], fs.realpathSync(media), second.length, sha256(second)],
      ],
    );
    assert.deepEqual(
      sessions.map((s) => s.files[stored].sha256),
      [sha256(first), sha256(second)],
    );
  });

  it('lists the most recent session first', async () => {
    const a = await uploadThroughUploader(sim, '1_a.png', Buffer.from('aaa'));
    const b = await uploadThroughUploader(sim, '2_b.png', Buffer.from('bbbb'));
    assert.deepEqual(
      b.recent.recent.map((s) => s.session_key),
      [b.session.key, a.session.key],
    );
    assert.deepEqual(Object.keys(b.recent.recent[1].files), ['1_a.png']);
  });

  it('lists only the nine most recent sessions', async () => {
    const keys = [];
    let last;
    for (let i = 0; i < 10; i += 1) {
      last = await uploadThroughUploader(sim, `${i}_n.png`, Buffer.from(`n${i}`));
      keys.unshift(last.session.key);
    }
    assert.deepEqual(
      last.recent.recent.map((s) => s.session_key),
      keys.slice(0, 9),
    );
  });

  it('refuses tus requests without a known session key or a login', async () => {
    const { jar } = await webLogin(sim);
    const unknown = await tusCreate(sim, jar, crypto.randomUUID(), '1_x.jpg', 3);
    assert.equal(unknown.status, 401);
    const session = await (await openSession(sim, jar, 3)).json();
    const anonymous = new Jar();
    const noLogin = await tusCreate(sim, anonymous, session.key, '1_x.jpg', 3);
    assert.equal(noLogin.status, 302);
  });

  it('answers 413 when the upload is larger than the configured limit', async () => {
    await sim.control('POST', '/__sim/config', { upload_max_size: 10 });
    const { jar } = await webLogin(sim);
    const session = await (await openSession(sim, jar, 11)).json();
    const res = await tusCreate(sim, jar, session.key, '1_big.jpg', 11);
    assert.equal(res.status, 413);
  });

  it('gives a relative Location when configured to', async () => {
    await sim.control('POST', '/__sim/config', { tus_location: 'relative' });
    const { jar } = await webLogin(sim);
    const session = await (await openSession(sim, jar, 3)).json();
    const res = await tusCreate(sim, jar, session.key, '1_x.jpg', 3);
    assert.match(res.headers.get('location'), /^\/index\.php\/batch\/MediaUploader\/tus\/[^/]+$/);
  });

  // A logged-in jar, an upload session and a tus upload of `length` bytes.
  async function newUpload(stored, length) {
    const { jar } = await webLogin(sim);
    const session = await (await openSession(sim, jar, Math.max(length, 1))).json();
    const created = await tusCreate(sim, jar, session.key, stored, length);
    assert.equal(created.status, 201);
    return { jar, key: session.key, location: created.headers.get('location'), created };
  }
  const uploadState = async () => (await sim.control('GET', '/__sim/uploads'))[0];

  it('refuses an upload session for no file or an empty one', async () => {
    const { jar } = await webLogin(sim);
    const cases = [
      ['n=1&size=0', ['Invalid size']],
      ['n=1', ['Invalid size']],
      ['n=0&size=10', ['Invalid file count']],
      ['size=10', ['Invalid file count']],
      ['n=0&size=0', ['Invalid file count', 'Invalid size']],
    ];
    for (const [query, errors] of cases) {
      const res = await jar.fetch(`${sim.url}/index.php/batch/MediaUploader/session?${query}`, {
        method: 'POST',
        headers: XHR,
      });
      assert.equal(res.status, 200, query);
      assert.deepEqual(await res.json(), { ok: 0, errors }, query);
    }
    assert.deepEqual((await sim.control('GET', '/__sim/store')).sessions, []);
  });

  it('ends a web session after web_session_idle_s without a request, sending the uploader to the login page without a body', async () => {
    await sim.control('POST', '/__sim/config', { web_session_idle_s: 1000 });
    const up = await newUpload('1_idle.jpg', 10);
    const requests = [
      ['session', () => openSession(sim, up.jar, 10)],
      [
        'recent',
        () =>
          up.jar.fetch(`${sim.url}/index.php/batch/MediaUploader/recent`, {
            method: 'POST',
            headers: XHR,
          }),
      ],
      [
        'complete',
        () =>
          up.jar.fetch(`${sim.url}/index.php/batch/MediaUploader/complete?key=${up.key}`, {
            method: 'POST',
            headers: XHR,
          }),
      ],
      ['tus creation', () => tusCreate(sim, up.jar, up.key, '1_other.jpg', 10)],
      ['HEAD', () => tusHead(up.jar, up.location, up.key)],
      ['PATCH', () => tusPatch(up.jar, up.location, up.key, Buffer.alloc(10))],
    ];
    // Each request keeps the session alive for another while.
    for (const [what, request] of requests) {
      await advance(sim, 999);
      assert.ok([200, 201, 204].includes((await request()).status), what);
    }
    await advance(sim, 1000);
    const anonymous = new Jar();
    for (const [what, request] of [
      ...requests,
      ['no login', () => openSession(sim, anonymous, 10)],
    ]) {
      const res = await request();
      assert.deepEqual(
        [res.status, res.headers.get('location'), await res.text()],
        [302, '/index.php/system/auth/login', ''],
        what,
      );
    }
    assert.deepEqual((await sim.control('GET', '/__sim/store')).web_sessions, []);

    // By default a session lasts a day without a request.
    await sim.control('POST', '/__sim/reset');
    const { jar } = await webLogin(sim);
    await advance(sim, 86399);
    assert.equal((await openSession(sim, jar, 10)).status, 200);
    await advance(sim, 86400);
    assert.equal((await openSession(sim, jar, 10)).status, 302);
  });

  it('takes an upload in several PATCHes and tells how far it is to a HEAD with the session key', async () => {
    const data = jpegBytes(crypto.randomBytes(30000));
    const up = await newUpload('1_parts.jpg', data.length);
    const expires = up.created.headers.get('upload-expires');
    const state = await uploadState();
    assert.equal(Date.parse(expires), Date.parse(state.expires_at));
    assert.ok(
      Date.parse(state.expires_at) - Date.parse(state.created_at) > 86399000 &&
        Date.parse(state.expires_at) - Date.parse(state.created_at) <= 86400000,
    );

    const head = await tusHead(up.jar, up.location, up.key);
    assert.deepEqual(
      [
        head.status,
        head.headers.get('upload-offset'),
        head.headers.get('upload-length'),
        head.headers.get('cache-control'),
        head.headers.get('tus-resumable'),
      ],
      [200, '0', String(data.length), 'no-store', '1.0.0'],
    );
    const keyless = await tusHead(up.jar, up.location);
    assert.deepEqual(
      [keyless.status, keyless.headers.get('upload-offset'), keyless.headers.get('upload-length')],
      [200, null, null],
    );
    assert.match(keyless.headers.get('content-type'), /^text\/html/);

    for (let offset = 0; offset < data.length; offset += 10000) {
      const part = data.subarray(offset, offset + 10000);
      const res = await tusPatch(up.jar, up.location, up.key, part, offset);
      assert.deepEqual(
        [res.status, res.headers.get('upload-offset'), res.headers.get('upload-expires')],
        [204, String(offset + part.length), expires],
        `at ${offset}`,
      );
      if (offset === 10000) {
        const wrong = await tusPatch(up.jar, up.location, up.key, part, 5000);
        assert.equal(wrong.status, 409);
        assert.equal(
          (await tusHead(up.jar, up.location, up.key)).headers.get('upload-offset'),
          '20000',
        );
      }
    }
    assert.deepEqual(await uploadState(), {
      ...state,
      offset: data.length,
      bytes_received: data.length,
      patches: Math.ceil(data.length / 10000),
      complete: true,
    });
    const { sessions } = await sim.control('GET', '/__sim/store');
    assert.ok(fs.readFileSync(sessions[0].files['1_parts.jpg'].filename).equals(data));
  });

  it('appends the body of a PATCH in blocks of 8 KiB, unchecked from offset 0, and spoils the upload when it goes past its length', async () => {
    // [what, length, PATCHes as [Upload-Offset, bytes], statuses, the upload's offset, complete, ruined]
    const cases = [
      [
        'again from 0 after bytes arrived',
        20000,
        [
          [0, 5000],
          [0, 20000],
          [21384, 10],
          [0, 20000],
        ],
        [204, 416, 416, 416],
        21384 + 10 + 8192,
        false,
        true,
      ],
      ['a body longer than the upload', 1000, [[0, 1500]], [416], 1500, false, true],
      [
        'a body running on past a block that completes it',
        16384,
        [[0, 20000]],
        [204],
        16384,
        true,
        false,
      ],
      [
        'the rest from 0',
        10000,
        [
          [0, 4000],
          [0, 6000],
        ],
        [204, 204],
        10000,
        true,
        false,
      ],
    ];
    for (const [what, length, patches, statuses, offset, complete, ruined] of cases) {
      await sim.control('POST', '/__sim/reset');
      const data = crypto.randomBytes(patches.reduce((n, [, bytes]) => n + bytes, 0));
      const up = await newUpload('1_block.jpg', length);
      const got = [];
      let sent = 0;
      for (const [claimed, bytes] of patches) {
        got.push(
          (await tusPatch(up.jar, up.location, up.key, data.subarray(sent, sent + bytes), claimed))
            .status,
        );
        sent += bytes;
      }
      assert.deepEqual(got, statuses, what);
      const state = await uploadState();
      assert.deepEqual(
        [state.offset, state.bytes_received, state.complete, state.ruined],
        [offset, offset, complete, ruined],
        what,
      );
      assert.equal(
        (await tusHead(up.jar, up.location, up.key)).headers.get('upload-offset'),
        String(offset),
        what,
      );
      const file = path.join(mediaDir, `~${USER}`, '1_block.jpg');
      if (complete) assert.ok(fs.readFileSync(file).equals(data.subarray(0, length)), what);
      else assert.ok(!fs.existsSync(file), what);
      fs.rmSync(file, { force: true });
    }
  });

  it('refuses a PATCH body over patch_max_size with 413, storing nothing of it', async () => {
    await sim.control('POST', '/__sim/config', { patch_max_size: 1000 });
    const up = await newUpload('1_limit.jpg', 1500);
    const big = await tusPatch(up.jar, up.location, up.key, crypto.randomBytes(1001));
    assert.equal(big.status, 413);
    assert.deepEqual(
      await uploadState().then((u) => [u.offset, u.bytes_received, u.patches]),
      [0, 0, 0],
    );
    const small = await tusPatch(up.jar, up.location, up.key, crypto.randomBytes(1000));
    assert.deepEqual([small.status, small.headers.get('upload-offset')], [204, '1000']);
  });

  it('forgets an unfinished upload a day after its creation', async () => {
    const up = await newUpload('1_late.jpg', 100);
    assert.equal((await tusPatch(up.jar, up.location, up.key, Buffer.alloc(40))).status, 204);
    await advance(sim, 86399);
    assert.equal((await tusHead(up.jar, up.location, up.key)).status, 200);
    await advance(sim, 1);
    assert.equal((await tusHead(up.jar, up.location, up.key)).status, 404);
    assert.equal((await tusPatch(up.jar, up.location, up.key, Buffer.alloc(60), 40)).status, 410);
    assert.deepEqual(await uploadState().then((u) => [u.offset, u.expired, u.complete]), [
      40,
      true,
      false,
    ]);
  });

  it('completes an empty upload without writing a file, so that attaching it finds no media', async () => {
    const up = await newUpload('1_empty.jpg', 0);
    const res = await tusPatch(up.jar, up.location, up.key, Buffer.alloc(0));
    assert.deepEqual([res.status, res.headers.get('upload-offset')], [204, '0']);
    const recent = await (
      await up.jar.fetch(`${sim.url}/index.php/batch/MediaUploader/recent`, {
        method: 'POST',
        headers: XHR,
      })
    ).json();
    const entry = recent.recent[0].files['1_empty.jpg'];
    assert.deepEqual([entry.bytes_received, entry.total_bytes, entry.complete], [0, 0, true]);
    assert.ok(!fs.existsSync(entry.filename));
    const t = await token(sim);
    const objectId = (await gql(sim, 'Edit', addObjectQuery('E-1', 'image'), t)).json.data.add
      .id[0];
    const { json } = await gql(
      sim,
      'Edit',
      addRepQuery('E-1', 'front', entry.filename, objectId),
      t,
    );
    assert.deepEqual(json.data.add.errors, [
      { code: 'ERROR_2710', message: 'No media was specified', bundle: 'GENERAL' },
    ]);
  });
});

describe('JSON API v1.7', () => {
  let sim;
  let home;
  const basic = (user, pw) => ({ Authorization: `Basic ${b64(`${user}:${pw}`)}` });
  const api = (p, init = {}) =>
    fetch(`${sim.url}/service.php/${p}`, {
      ...init,
      headers: { ...basic(USER, PASSWORD), ...(init.headers || {}) },
    });
  const putBody = (idno, media, type = 'image') =>
    JSON.stringify({
      intrinsic_fields: type ? { idno, type_id: type } : { idno },
      preferred_labels: [{ name: idno }],
      related: { ca_objects: [] },
      representations: [{ media, primary: true, type: 'front' }],
    });
  const put = (body) =>
    api('item/ca_objects', {
      method: 'PUT',
      headers: { 'Content-Type': 'application/json' },
      body,
    });

  before(async () => {
    home = tmpDir('sim-sftp-');
    sim = await startSim([
      '--dialect',
      'json',
      '--user',
      USER,
      '--password',
      PASSWORD,
      '--sftp-home',
      home,
      '--import-alias',
      '/srv/import',
    ]);
  });
  after(async () => {
    await sim.stop();
    fs.rmSync(home, { recursive: true, force: true });
  });
  beforeEach(() => sim.control('POST', '/__sim/reset'));

  it('logs in with Basic credentials and refuses others with an empty 401', async () => {
    const ok = await api('auth/login');
    assert.equal(ok.status, 200);
    const body = await ok.json();
    assert.equal(body.ok, true);
    assert.equal(typeof body.authToken, 'string');

    for (const headers of [basic(USER, 'wrong'), basic('other', PASSWORD), {}]) {
      const res = await fetch(`${sim.url}/service.php/auth/login`, { headers });
      assert.equal(res.status, 401);
      assert.equal(await res.text(), '');
    }
    await sim.control('POST', '/__sim/config', { json_privilege: false });
    const noRights = await api('auth/login');
    assert.equal(noRights.status, 401);
    assert.equal(await noRights.text(), '');
  });

  it('does not answer the GraphQL probe like a GraphQL server', async () => {
    const res = await fetch(`${sim.url}/service.php/Auth`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: '{"query":"query { __typename }"}',
    });
    const json = await res.json();
    assert.ok(!('data' in json));
    assert.ok(json.errors.every((e) => typeof e === 'string'));
  });

  it('describes the types of both tables keyed by code', async () => {
    const objects = await (await api('model/ca_objects')).json();
    assert.equal(objects.ok, true);
    assert.equal(objects.drawing.type_info.idno, 'drawing');
    assert.equal(objects.drawing.type_info.display_label, 'Drawing');
    assert.equal(typeof objects.drawing.type_info.item_id, 'string');
    const reps = await (await api('model/ca_object_representations')).json();
    assert.deepEqual(
      Object.keys(reps).filter((k) => k !== 'ok'),
      ['front', 'back'],
    );
  });

  it('creates an object with its staged media and finds it afterwards', async () => {
    const idno = 'Été 1/2';
    // Such a number holds characters the lookup refuses, and is not looked up at all.
    const lookup = () => api(`item/ca_objects/id/${encodeURIComponent(idno)}`);
    assert.deepEqual(await (await lookup()).json(), { ok: true });

    const bytes = jpegBytes(crypto.randomBytes(2048));
    fs.writeFileSync(path.join(home, '1700000000_E.jpg'), bytes);
    const res = await put(putBody(idno, '/srv/import/1700000000_E.jpg'));
    assert.equal(res.status, 200);
    const created = await res.json();
    assert.deepEqual(Object.keys(created), ['ok', 'object_id']);
    assert.equal(created.ok, true);
    assert.ok(Number.isInteger(created.object_id));
    fs.unlinkSync(path.join(home, '1700000000_E.jpg')); // the tool removes the staged file at once

    assert.deepEqual(
      await (await lookup()).json(),
      { ok: true },
      'still not looked up once the object exists',
    );
    const found = await (await api(`item/ca_objects/id/${created.object_id}`)).json();
    assert.equal(found.ok, true);
    assert.deepEqual(found.object_id, { value: String(created.object_id) });
    assert.deepEqual(found.idno, { value: idno });
    assert.equal(found.intrinsic.object_id, String(created.object_id));
    assert.equal(found.intrinsic.idno, idno);
    assert.ok(!('intrinsic_fields' in found));

    const { objects, representations } = await sim.control('GET', '/__sim/store');
    assert.deepEqual(
      objects.map((o) => [o.id, o.idno, o.type, o.label]),
      [[created.object_id, idno, 'image', idno]],
    );
    assert.deepEqual(
      representations.map((r) => [
        r.object_id,
        r.type,
        r.media,
        r.size,
        r.sha256,
        r.md5,
        r.mimetype,
        r.media_size,
        r.media_sha256,
        r.original_filename,
        r.primary,
      ]),
      [
        [
          created.object_id,
          'front',
          '/srv/import/1700000000_E.jpg',
          bytes.length,
          sha256(bytes),
          md5(bytes),
          'image/jpeg',
          bytes.length,
          sha256(bytes),
          '',
          true,
        ],
      ],
    );

    // A default installation accepts the same inventory number again.
    fs.writeFileSync(path.join(home, 'again.jpg'), bytes);
    const again = await (await put(putBody(idno, path.join(home, 'again.jpg')))).json();
    assert.deepEqual(again, { ok: true, object_id: created.object_id + 1 });
  });

  it('shapes the lookup answer as configured', async () => {
    fs.writeFileSync(path.join(home, 's.jpg'), jpegBytes());
    const { object_id: id } = await (await put(putBody('S-1', '/srv/import/s.jpg'))).json();
    const cases = [
      ['integer_id', '', (j) => assert.equal(j.object_id, id)],
      ['default', '?format=edit', (j) => assert.equal(j.intrinsic_fields.object_id, String(id))],
    ];
    for (const [shape, query, check] of cases) {
      await sim.control('POST', '/__sim/config', { json_item_shape: shape });
      check(await (await api(`item/ca_objects/id/S-1${query}`)).json());
    }
  });

  it('skips representations whose media is not on the server, and refuses a creation whose type is not usable', async () => {
    fs.writeFileSync(path.join(home, 'ok.jpg'), jpegBytes());
    const outside = path.join(tmpDir('sim-outside-'), 'ok.jpg');
    fs.writeFileSync(outside, jpegBytes());
    const skipped = [
      putBody('B-1', '/srv/import/missing.jpg'),
      putBody('B-2', outside),
      putBody('B-3', '/srv/import/../../etc/passwd'),
    ];
    const made = [];
    for (const body of skipped) {
      const json = await (await put(body)).json();
      assert.deepEqual(Object.keys(json), ['ok', 'object_id'], body);
      assert.equal(json.ok, true, body);
      made.push(json.object_id);
    }
    const refused = [
      putBody('B-4', '/srv/import/ok.jpg', ''),
      putBody('B-4', '/srv/import/ok.jpg', 'no_such_type'),
      '{not json',
    ];
    for (const body of refused) {
      const json = await (await put(body)).json();
      assert.equal(json.ok, false, body);
      assert.ok(json.errors.length > 0 && json.errors.every((e) => typeof e === 'string'), body);
    }
    const store = await sim.control('GET', '/__sim/store');
    assert.deepEqual(
      store.objects.map((o) => [o.id, o.idno, o.deleted]),
      made.map((id, i) => [id, `B-${i + 1}`, false]),
    );
    assert.deepEqual(store.representations, []);
  });

  it('reads the id of an item lookup as an inventory number, a primary key or nothing, like a 1.7 server', async () => {
    const ids = {};
    const make = async (idno, id) => {
      if (id !== undefined) await sim.control('POST', '/__sim/config', { next_object_id: id });
      ids[idno] = (await sim.control('POST', '/__sim/store/objects', { idno })).id;
    };
    await make('Ecu-1', 1);
    await make('ÉCU-1'); // the same number for the collation, with a higher id
    await make('2019.5');
    await make('VTR[1],x_y.z');
    await make('0x1A');
    await make('Twelve', 12);
    await make('Fifty', 50);
    await make('Thousand', 1000);
    await make('Y2019', 2019);
    const idnoMissing = { ok: false, errors: ['idno does not exist'] };
    const idMissing = { ok: false, errors: ['ID does not exist'] };
    const notLookedUp = { ok: true };
    // [path segment as sent, the object found (by idno) or the whole answer]
    const cases = [
      ['ECU-1', 'Ecu-1'],
      ['ecu-1', 'Ecu-1'],
      ['vtr%5B1%5D%2CX_Y.Z', 'VTR[1],x_y.z'],
      ['0X1a', '0x1A'],
      ['NOPE-1', idnoMissing],
      ['2019.5', 'Y2019'],
      ['0012', 'Twelve'],
      ['1e3', 'Thousand'],
      ['1.5', 'Ecu-1'],
      ['%2B3', '2019.5'],
      ['%2012', 'Twelve'],
      ['12%20A', 'Twelve'],
      ['50%25', 'Fifty'],
      ['999', idMissing],
      ['99999999999999999999', idMissing],
      ['%C3%A9cu-1', notLookedUp],
      ['%C3%89cu', notLookedUp],
      ['A%20B', notLookedUp],
      ['*', notLookedUp],
      ['%25', notLookedUp],
      ['A%26B', notLookedUp],
      ['A+B', notLookedUp],
      ['A%2FB', notLookedUp],
      ['-5', notLookedUp],
      ['0', notLookedUp],
      ['.5', notLookedUp],
    ];
    for (const [segment, expected] of cases) {
      const res = await api(`item/ca_objects/id/${segment}`);
      assert.equal(res.status, 200, segment);
      const json = await res.json();
      if (typeof expected !== 'string') {
        assert.deepEqual(json, expected, segment);
        continue;
      }
      const id = String(ids[expected]);
      assert.deepEqual(
        Object.keys(json).slice(0, 4),
        ['ok', 'object_id', 'idno', 'intrinsic'],
        segment,
      );
      assert.deepEqual(
        [json.ok, json.object_id, json.idno],
        [true, { value: id }, { value: expected }],
        segment,
      );
      assert.deepEqual([json.intrinsic.object_id, json.intrinsic.idno], [id, expected], segment);
    }
  });

  it('finds objects through the search index like a 1.7 server', async () => {
    const objects = [
      ['2019.1234', 'Letter'],
      ['2019.5', 'Letter'],
      ['2019', 'Letter'],
      ['1234-B', 'Letter'],
      ['Écu', 'Coin'],
      ['VTR-1', 'Glass'],
      ["O'Brien", 'Letter'],
      ['OBrien', 'Letter'],
      ['A<B', 'Sign'],
      ['A&lt;B', 'Sign'],
      ['A\\', 'Sign'],
      ['0', 'Zero'],
      ['X-9', 'Vtr case'],
    ];
    const byIdno = {};
    for (const [idno, label] of objects)
      byIdno[idno] = await sim.control('POST', '/__sim/store/objects', { idno, label });
    const all = objects.map(([idno]) => idno);
    const cases = [
      ['ca_objects.idno:"2019.1234"', ['2019.1234']],
      ['ca_objects.idno:"2019"', ['2019.1234', '2019.5', '2019']],
      ['ca_objects.idno:"1234"', ['2019.1234', '1234-B']],
      ['ca_objects.idno:1234 glass', ['2019.1234', '1234-B']],
      ['ca_objects.idno:"ecu" glass', ['Écu']],
      ['ca_objects.idno:"ecu"', ['Écu']],
      ['ca_objects.idno:"ÉCU"', ['Écu']],
      ['ca_objects.idno:"O\'Brien"', ['OBrien']],
      ['ca_objects.idno:"A<B"', ['A&lt;B']],
      ['ca_objects.idno:"A\\"B"', ['A\\']],
      ['ca_objects.idno:"VTR-*"', ['VTR-1', 'X-9']],
      ['ca_objects.idno:"20?9"', ['2019.1234', '2019.5', '2019', 'X-9']],
      ['ca_objects.idno:"*"', all],
      ['ca_objects.idno:"0"', ['0']],
      ['ca_objects.idno:"nothing"', []],
      ['ca_objects.idno:""', []],
      ['VTR-1', ['VTR-1']],
      ['glass', ['VTR-1']],
      ['*', all],
      ['', all],
    ];
    const hit = (idno, withIdno) => {
      const o = byIdno[idno];
      return withIdno || idno !== '0'
        ? { object_id: String(o.id), id: String(o.id), idno, display_label: o.label }
        : { object_id: String(o.id), id: String(o.id), display_label: o.label };
    };
    const expectedAnswer = (found, withIdno) =>
      found.length
        ? { ok: true, total: found.length, results: found.map((idno) => hit(idno, withIdno)) }
        : { ok: true, total: 0 };
    const idnoBundle = JSON.stringify({ bundles: { 'ca_objects.idno': {} } });
    for (const [q, found] of cases) {
      const url = `find/ca_objects?q=${encodeURIComponent(q)}&noCache=1`;
      for (const [init, withIdno] of [
        [{}, false],
        [{ method: 'POST' }, false],
        [{ method: 'POST', body: idnoBundle }, true],
      ]) {
        const res = await api(url, init);
        assert.equal(res.status, 200, q);
        assert.deepEqual(
          await res.json(),
          expectedAnswer(found, withIdno),
          `${init.method || 'GET'} ${q} ${init.body || ''}`,
        );
      }
    }
  });

  it('keeps search answers for an hour unless noCache is a non-zero integer', async () => {
    const q = encodeURIComponent('ca_objects.idno:"NEW-1"');
    const find = async (extra = '') => (await api(`find/ca_objects?q=${q}${extra}`)).json();
    assert.deepEqual(await find(), { ok: true, total: 0 });
    await sim.control('POST', '/__sim/store/objects', { idno: 'NEW-1' });
    const cases = [
      ['', 0],
      ['&noCache=0', 0],
      ['&noCache=', 0],
      ['&noCache=1', 1],
      ['&noCache=2', 1],
      ['', 0],
    ];
    for (const [extra, total] of cases)
      assert.equal((await find(extra)).total, total, extra || 'no noCache');
    const other = await (
      await api(`find/ca_objects?q=${encodeURIComponent('ca_objects.idno:"new-1"')}`)
    ).json();
    assert.equal(other.total, 1, 'answers are kept per query');

    for (const value of ['true', 'yes', '1.5', '1x']) {
      const res = await api(`find/ca_objects?q=${q}&noCache=${value}`);
      assert.equal(res.status, 200, value);
      const text = await res.text();
      assert.throws(() => JSON.parse(text), value);
      assert.match(text, /noCache/, value);
    }

    await sim.control('POST', '/__sim/reset');
    await sim.control('POST', '/__sim/store/objects', { idno: 'NEW-1' });
    assert.equal((await find()).total, 1, 'a reset forgets the kept answers');
  });

  it('records the bytes the staged file had at the PUT', async () => {
    const staged = path.join(home, 'same.jpg');
    const first = jpegBytes(crypto.randomBytes(700));
    const second = tiffBytes(crypto.randomBytes(900));
    fs.writeFileSync(staged, first);
    const a = await (await put(putBody('M-1', '/srv/import/same.jpg'))).json();
    fs.writeFileSync(staged, second);
    const b = await (await put(putBody('M-2', '/srv/import/same.jpg'))).json();
    const { representations } = await sim.control('GET', '/__sim/store');
    assert.deepEqual(
      representations.map((r) => [r.object_id, r.media_size, r.media_sha256, r.original_filename]),
      [
        [a.object_id, first.length, sha256(first), ''],
        [b.object_id, second.length, sha256(second), ''],
      ],
    );
  });

  it('takes processing_delay_ms for a creation that carries representations', async () => {
    fs.writeFileSync(path.join(home, 'd.jpg'), jpegBytes());
    await sim.control('POST', '/__sim/config', { processing_delay_ms: 2000 });
    const slow = put(putBody('SLOW-1', '/srv/import/d.jpg'));
    const slowState = watch(slow);
    await waitFor(
      async () => (await sim.control('GET', '/__sim/requests')).some((e) => e.method === 'PUT'),
      'the slow PUT',
    );
    const bare = await (
      await put(JSON.stringify({ intrinsic_fields: { idno: 'BARE-1', type_id: 'image' } }))
    ).json();
    assert.equal(bare.ok, true, 'a creation without representations does not wait');
    await sim.control('POST', '/__sim/config', { processing_delay_ms: 50 });
    const fast = await (await put(putBody('FAST-1', '/srv/import/d.jpg'))).json();
    assert.equal(fast.ok, true);
    assert.equal(slowState.settled, false, 'the slow creation is still waiting');
    assert.equal((await (await slow).json()).ok, true);
    const { objects, representations } = await sim.control('GET', '/__sim/store');
    assert.deepEqual(
      objects.map((o) => o.idno),
      ['BARE-1', 'FAST-1', 'SLOW-1'],
    );
    assert.equal(representations.length, 2);
  });

  it('answers the fatal error of an unreachable database when given as a fault', async () => {
    await sim.control('POST', '/__sim/faults', [fatalFault('/service.php/')]);
    fs.writeFileSync(path.join(home, 'f.jpg'), 'jpeg');
    const requests = [
      () => api('item/ca_objects/id/F-1'),
      () => api('find/ca_objects?q=F-1&noCache=1'),
      () => put(putBody('F-1', '/srv/import/f.jpg')),
    ];
    for (const request of requests) {
      const res = await request();
      assert.equal(res.status, 200);
      const json = await res.json();
      assert.deepEqual(json, FATAL);
      assert.ok(!Array.isArray(json.errors));
    }
    assert.deepEqual((await sim.control('GET', '/__sim/store')).objects, []);
  });

  const stage = (name, bytes) => {
    fs.writeFileSync(path.join(home, name), bytes);
    return `/srv/import/${name}`;
  };
  const putReps = (idno, reps, related = { ca_objects: [] }) =>
    put(
      JSON.stringify({
        intrinsic_fields: { idno, type_id: 'image' },
        preferred_labels: [{ name: idno }],
        ...(related ? { related } : {}),
        representations: reps,
      }),
    );

  it('gives the representations of an object keyed by id, without the deleted ones', async () => {
    const files = [
      ['r1.jpg', jpegBytes(), 'image/jpeg'],
      ['r2.png', pngBytes(), 'image/png'],
      ['r3.pdf', pdfBytes(), 'application/pdf'],
    ];
    const made = await (
      await putReps(
        'R-1',
        files.map(([name], i) => ({
          media: stage(name, files[i][1]),
          type: 'front',
          primary: i === 0,
        })),
      )
    ).json();
    assert.equal(made.ok, true);
    const ids = (await sim.control('GET', '/__sim/store')).representations.map((r) => r.id);
    const entry = (i) => ({
      representation_id: String(ids[i]),
      is_primary: i === 0 ? '1' : '0',
      md5: md5(files[i][1]),
      mimetype: files[i][2],
      original_filename: '',
    });
    const read = async () =>
      (await (await api(`item/ca_objects/id/${made.object_id}`)).json()).representations;
    assert.deepEqual(
      await read(),
      Object.fromEntries([0, 1, 2].map((i) => [String(ids[i]), entry(i)])),
    );
    await sim.control('DELETE', `/__sim/store/representations/${ids[1]}`);
    assert.deepEqual(
      await read(),
      Object.fromEntries([0, 2].map((i) => [String(ids[i]), entry(i)])),
    );
    // Without representations the member is left out.
    const bare = await (await putReps('R-2', [])).json();
    assert.ok(
      !('representations' in (await (await api(`item/ca_objects/id/${bare.object_id}`)).json())),
    );
  });

  it('deletes an object by id, which is then found no more', async () => {
    const ids = {};
    for (const idno of ['DEL-1', 'DEL-2', 'DEL-3'])
      ids[idno] = (
        await (
          await putReps(idno, [{ media: stage(`${idno}.jpg`, jpegBytes()), type: 'front' }])
        ).json()
      ).object_id;
    const del = async (segment) =>
      (await api(`item/ca_objects/id/${segment}`, { method: 'DELETE' })).json();
    // [segment, answer]
    const cases = [
      [String(ids['DEL-1']), { ok: true, deleted: String(ids['DEL-1']) }],
      [String(ids['DEL-1']), { ok: false, errors: ['ID does not exist'] }],
      [`00${ids['DEL-2']}`, { ok: true, deleted: `00${ids['DEL-2']}` }],
      ['999', { ok: false, errors: ['ID does not exist'] }],
      ['DEL-3', { ok: false, errors: ['No identifier specified'] }],
      ['0', { ok: false, errors: ['No identifier specified'] }],
    ];
    for (const [segment, answer] of cases) assert.deepEqual(await del(segment), answer, segment);
    for (const idno of ['DEL-1', 'DEL-2']) {
      assert.deepEqual(
        await (await api(`item/ca_objects/id/${ids[idno]}`)).json(),
        { ok: false, errors: ['ID does not exist'] },
        idno,
      );
      assert.deepEqual(
        await (await api(`item/ca_objects/id/${idno}`)).json(),
        { ok: false, errors: ['idno does not exist'] },
        idno,
      );
    }
    const found = await (
      await api(`find/ca_objects?q=${encodeURIComponent('ca_objects.idno:"DEL"')}&noCache=1`)
    ).json();
    assert.deepEqual(
      found.results.map((r) => r.idno),
      ['DEL-3'],
    );
    const store = await sim.control('GET', '/__sim/store');
    assert.deepEqual(
      store.objects.map((o) => o.deleted),
      [true, true, false],
    );
    assert.deepEqual(
      store.representations.map((r) => r.deleted),
      [true, true, false],
    );
  });

  it('reads representations only with a related member, and deletes the new object when a file is not a well-formed image or PDF', async () => {
    const good = stage('good.jpg', jpegBytes());
    const bad = stage('bad.jpg', crypto.randomBytes(2000));
    const without = await (await putReps('N-1', [{ media: good, type: 'front' }], null)).json();
    assert.equal(without.ok, true);
    for (const related of [{}, []])
      assert.equal((await (await putReps('N-1', [{ media: good }], related)).json()).ok, true);
    assert.deepEqual((await sim.control('GET', '/__sim/store')).representations, []);

    const failed = await (
      await putReps('N-2', [{ media: good, primary: true }, { media: bad }, { media: bad }])
    ).json();
    assert.deepEqual(failed, {
      ok: false,
      errors: [
        'Unknown file type not accepted by media',
        'Unknown file type not accepted by media',
      ],
    });
    const store = await sim.control('GET', '/__sim/store');
    const made = store.objects.find((o) => o.idno === 'N-2');
    assert.equal(made.deleted, true);
    assert.deepEqual(
      store.representations.map((r) => [r.object_id, r.mimetype, r.deleted]),
      [[made.id, 'image/jpeg', true]],
    );
    assert.deepEqual(await (await api(`item/ca_objects/id/${made.id}`)).json(), {
      ok: false,
      errors: ['ID does not exist'],
    });
  });

  it('stores an object with its representations at the end of processing_delay_ms even when the client went away', async () => {
    await sim.control('POST', '/__sim/config', { processing_delay_ms: 300 });
    const abort = new AbortController();
    const body = JSON.stringify({
      intrinsic_fields: { idno: 'GONE-1', type_id: 'image' },
      related: { ca_objects: [] },
      representations: [{ media: stage('gone.jpg', jpegBytes()), type: 'front' }],
    });
    const sent = api('item/ca_objects', {
      method: 'PUT',
      signal: abort.signal,
      headers: { 'Content-Type': 'application/json' },
      body,
    });
    await waitFor(
      async () => (await sim.control('GET', '/__sim/requests')).some((e) => e.method === 'PUT'),
      'the PUT',
    );
    abort.abort();
    await assert.rejects(sent);
    const store = await waitFor(async () => {
      const s = await sim.control('GET', '/__sim/store');
      return s.representations.length ? s : null;
    }, 'the records');
    assert.deepEqual(
      [store.objects.map((o) => o.idno), store.representations.map((r) => r.object_id)],
      [['GONE-1'], [store.objects[0].id]],
    );
  });
});

describe('faults and request log', () => {
  let sim;
  before(async () => {
    sim = await startSim(['--dialect', 'graphql', '--user', USER, '--password', PASSWORD]);
  });
  after(() => sim.stop());
  beforeEach(() => sim.control('POST', '/__sim/reset'));

  it('replaces the answer of matching requests, as many times as asked', async () => {
    await sim.control('POST', '/__sim/faults', [
      {
        method: 'POST',
        path: '/service.php/Auth',
        status: 503,
        body: '<html>busy</html>',
        headers: { 'Content-Type': 'text/html' },
        times: 2,
      },
    ]);
    const answers = [];
    for (let i = 0; i < 3; i += 1) {
      const res = await fetch(`${sim.url}/service.php/Auth`, {
        method: 'POST',
        body: '{"query":"query { __typename }"}',
      });
      answers.push([res.status, await res.text()]);
    }
    assert.deepEqual(answers, [
      [503, '<html>busy</html>'],
      [503, '<html>busy</html>'],
      [200, '{"ok":true,"data":{"__typename":"Auth"}}'],
    ]);
  });

  it('matches on method and path prefix only', async () => {
    await sim.control('POST', '/__sim/faults', [
      { method: 'PATCH', path_prefix: '/index.php/batch/', status: 500 },
    ]);
    const get = await fetch(`${sim.url}/index.php/system/auth/login`);
    assert.equal(get.status, 200);
    const patch = await fetch(`${sim.url}/index.php/batch/MediaUploader/tus/abc`, {
      method: 'PATCH',
      body: 'x',
    });
    assert.equal(patch.status, 500);
    await sim.control('DELETE', '/__sim/faults');
    assert.deepEqual(await sim.control('GET', '/__sim/faults'), []);
  });

  it('drops connections, before answering or in the middle of a body', async () => {
    await sim.control('POST', '/__sim/faults', [
      { path: '/service.php/Search', drop: true, times: 1 },
    ]);
    await assert.rejects(fetch(`${sim.url}/service.php/Search`, { method: 'POST', body: '{}' }));

    const data = crypto.randomBytes(256 * 1024);
    const r = await (async () => {
      const { jar } = await webLogin(sim);
      const session = await (await openSession(sim, jar, data.length)).json();
      const created = await tusCreate(sim, jar, session.key, '1_cut.jpg', data.length);
      await sim.control('POST', '/__sim/faults', [
        {
          method: 'PATCH',
          path_prefix: '/index.php/batch/MediaUploader/tus/',
          drop_after_bytes: 1000,
          times: 1,
        },
      ]);
      return { jar, session, location: created.headers.get('location') };
    })();
    await assert.rejects(tusPatch(r.jar, r.location, r.session.key, data));
    const log = await sim.control('GET', '/__sim/requests');
    const patch = log.filter((e) => e.method === 'PATCH');
    assert.equal(patch.length, 1);
    assert.ok(Buffer.from(patch[0].body_base64, 'base64').equals(data.subarray(0, 1000)));
    assert.equal(patch[0].complete, false);
    // What arrived before the cut is kept, and the upload goes on from there.
    const { sessions } = await sim.control('GET', '/__sim/store');
    assert.deepEqual(
      [sessions[0].files['1_cut.jpg'].bytes_received, sessions[0].files['1_cut.jpg'].complete],
      [1000, false],
    );
    const head = await tusHead(r.jar, r.location, r.session.key);
    assert.equal(head.headers.get('upload-offset'), '1000');
    const rest = await tusPatch(r.jar, r.location, r.session.key, data.subarray(1000), 1000);
    assert.equal(rest.status, 204);
    const [upload] = await sim.control('GET', '/__sim/uploads');
    assert.deepEqual(
      [upload.bytes_received, upload.length, upload.complete],
      [data.length, data.length, true],
    );
    assert.ok(
      fs
        .readFileSync(
          (await sim.control('GET', '/__sim/store')).sessions[0].files['1_cut.jpg'].filename,
        )
        .equals(data),
    );
  });

  it('delays a request and then answers it normally', async () => {
    await sim.control('POST', '/__sim/faults', [
      { path: '/service.php/Auth', delay_ms: 50, times: 1 },
    ]);
    const res = await fetch(`${sim.url}/service.php/Auth`, {
      method: 'POST',
      body: '{"query":"query { __typename }"}',
    });
    assert.deepEqual(await res.json(), { ok: true, data: { __typename: 'Auth' } });
  });

  it('answers a body of many megabytes made of one text repeated', async () => {
    await sim.control('POST', '/__sim/faults', [
      {
        path: '/service.php/Search',
        status: 200,
        body_repeat: { text: 'ab\u00e9', count: 10 * 1024 * 1024 },
        times: 2,
      },
    ]);
    assert.deepEqual((await sim.control('GET', '/__sim/faults'))[0].body_repeat, {
      text: 'ab\u00e9',
      count: 10 * 1024 * 1024,
    });
    for (let i = 0; i < 2; i += 1) {
      const res = await fetch(`${sim.url}/service.php/Search`, { method: 'POST', body: '{}' });
      assert.equal(res.status, 200);
      const body = Buffer.from(await res.arrayBuffer());
      assert.equal(body.length, 40 * 1024 * 1024);
      assert.equal(res.headers.get('content-length'), String(40 * 1024 * 1024));
      assert.ok(body.subarray(0, 8).equals(Buffer.from('ab\u00e9ab\u00e9', 'utf8')));
      assert.ok(body.subarray(body.length - 4).equals(Buffer.from('ab\u00e9', 'utf8')));
    }
    const log = await sim.control('GET', '/__sim/requests');
    assert.deepEqual(
      log.map((e) => e.fault.body_repeat.count),
      [10 * 1024 * 1024, 10 * 1024 * 1024],
    );
    assert.equal(log[0].fault.body, undefined, 'the body itself is not logged');
  });

  it('answers the fatal error of an unreachable database when given as a fault', async () => {
    await sim.control('POST', '/__sim/faults', [fatalFault('/service.php/')]);
    const t = 'any-token';
    for (const [service, query] of [
      ['Auth', loginQuery(USER, PASSWORD)],
      ['Search', findObjectQuery('X')],
      ['Edit', addObjectQuery('X', 'image')],
    ]) {
      const { status, json } = await gql(sim, service, query, t);
      assert.equal(status, 200, service);
      assert.deepEqual(json, FATAL, service);
      assert.ok(!Array.isArray(json.errors), service);
    }
  });

  it('fails service requests at random, half with a 500 page and half by a dropped connection, reproducibly', async () => {
    const probe = async () => {
      try {
        const res = await fetch(`${sim.url}/service.php/Auth`, {
          method: 'POST',
          body: '{"query":"query { __typename }"}',
        });
        const text = await res.text();
        if (res.status === 200) return 'ok';
        assert.equal(res.status, 500);
        assert.match(res.headers.get('content-type'), /^text\/html/);
        assert.match(text, /<h1>Internal Server Error<\/h1>/);
        return 'status';
      } catch (e) {
        if (e instanceof assert.AssertionError) throw e;
        return 'drop';
      }
    };
    const run = async (n) => {
      const out = [];
      for (let i = 0; i < n; i += 1) out.push(await probe());
      return out;
    };

    assert.deepEqual(new Set(await run(20)), new Set(['ok']), 'no failures by default');
    await sim.control('DELETE', '/__sim/requests');
    await sim.control('POST', '/__sim/config', {
      random_failure_rate: 0.5,
      random_failure_seed: 42,
    });
    const first = await run(40);
    for (const kind of ['ok', 'status', 'drop']) assert.ok(first.includes(kind), kind);
    const log = await sim.control('GET', '/__sim/requests');
    assert.deepEqual(
      log.map((e) => (e.fault === null ? 'ok' : e.fault.random)),
      first,
      'the log marks each failure',
    );
    assert.ok(log.every((e) => e.fault === null || Object.keys(e.fault).length === 1));

    await sim.control('POST', '/__sim/config', { random_failure_seed: 42 });
    assert.deepEqual(await run(40), first, 'the same seed gives the same failures');
    await sim.control('POST', '/__sim/config', { random_failure_seed: 43 });
    assert.notDeepEqual(await run(40), first, 'another seed gives others');

    // Over many requests the share of failures follows the rate, and the two kinds share them.
    await sim.control('POST', '/__sim/config', {
      random_failure_rate: 0.3,
      random_failure_seed: 7,
    });
    await sim.control('DELETE', '/__sim/requests');
    await inParallel(1000, 8, async () => {
      try {
        await (await fetch(`${sim.url}/nothing`)).arrayBuffer();
      } catch {
        /* dropped */
      }
    });
    const many = await sim.control('GET', '/__sim/requests');
    assert.equal(many.length, 1000);
    const failed = many.filter((e) => e.fault !== null);
    const dropped = failed.filter((e) => e.fault.random === 'drop');
    assert.ok(failed.length > 240 && failed.length < 360, `${failed.length} failures`);
    assert.ok(
      dropped.length > 0.35 * failed.length && dropped.length < 0.65 * failed.length,
      `${dropped.length} drops`,
    );

    // Faults set up on purpose come first; the control interface never fails.
    await sim.control('POST', '/__sim/config', { random_failure_rate: 1 });
    await sim.control('POST', '/__sim/faults', [
      { path: '/service.php/Auth', status: 418, times: 1 },
    ]);
    const chosen = await fetch(`${sim.url}/service.php/Auth`, { method: 'POST', body: '{}' });
    assert.equal(chosen.status, 418);
    assert.ok(
      (await run(10)).every((k) => k !== 'ok'),
      'a rate of 1 fails every request',
    );
    for (let i = 0; i < 10; i += 1) await sim.control('GET', '/__sim/info');
  });

  it('refuses bad values for the load settings', async () => {
    const bad = [
      { processing_delay_ms: -1 },
      { processing_delay_ms: 1.5 },
      { processing_delay_ms: '10' },
      { random_failure_rate: 1.5 },
      { random_failure_rate: -0.1 },
      { random_failure_rate: '0.5' },
      { random_failure_rate: null },
      { random_failure_seed: 1.5 },
      { random_failure_seed: 'x' },
    ];
    for (const patch of bad) {
      const res = await fetch(`${sim.url}/__sim/config`, {
        method: 'POST',
        body: JSON.stringify(patch),
      });
      assert.equal(res.status, 400, JSON.stringify(patch));
    }
    const config = await sim.control('GET', '/__sim/config');
    assert.deepEqual(
      [config.processing_delay_ms, config.random_failure_rate, config.random_failure_seed],
      [0, 0, 1],
    );
  });

  it('refuses malformed faults', async () => {
    for (const f of [
      { path: '/x' },
      { status: 'x' },
      { times: 0, status: 500 },
      { drop: true, colour: 'red' },
      { body_repeat: { text: '', count: 2 } },
      { body_repeat: { text: 'x', count: 0 } },
      { body_repeat: 'x' },
      { body_repeat: { text: 'x', count: 2 }, body: 'y' },
      { body_repeat: { text: 'xx', count: 200 * 1024 * 1024 } },
    ]) {
      const res = await fetch(`${sim.url}/__sim/faults`, {
        method: 'POST',
        body: JSON.stringify([f]),
      });
      assert.equal(res.status, 400, JSON.stringify(f));
    }
    assert.deepEqual(await sim.control('GET', '/__sim/faults'), []);
  });

  it('logs requests with their raw headers in order and their bodies, but not control requests', async () => {
    const url = new URL(sim.url);
    const body = 'username=a%20b&x=%C3%A9';
    const raw = `POST /index.php/system/Auth/DoLogin?a=1&b=2 HTTP/1.1\r\nHost: ${url.host}\r\nzeta: 1\r\nAlpha: 2\r\nX-Mixed-Case: three\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: ${body.length}\r\nConnection: close\r\n\r\n${body}`;
    await new Promise((resolve, reject) => {
      const sock = net.connect(Number(url.port), url.hostname, () => sock.end(raw));
      sock.on('data', () => {});
      sock.on('close', resolve);
      sock.on('error', reject);
    });
    await fetch(`${sim.url}/service.php/Auth`, {
      method: 'POST',
      body: Buffer.from([0xff, 0xfe, 0x00]),
    });
    await sim.control('GET', '/__sim/store');

    const log = await sim.control('GET', '/__sim/requests');
    assert.equal(log.length, 2);
    assert.equal(log[0].method, 'POST');
    assert.equal(log[0].path, '/index.php/system/Auth/DoLogin');
    assert.equal(log[0].query, 'a=1&b=2');
    assert.deepEqual(log[0].raw_headers, [
      ['Host', url.host],
      ['zeta', '1'],
      ['Alpha', '2'],
      ['X-Mixed-Case', 'three'],
      ['Content-Type', 'application/x-www-form-urlencoded'],
      ['Content-Length', String(body.length)],
      ['Connection', 'close'],
    ]);
    assert.equal(log[0].body_text, body);
    assert.equal(log[1].body_text, null, 'a body that is not UTF-8 has no text');
    assert.equal(log[1].body_base64, Buffer.from([0xff, 0xfe, 0x00]).toString('base64'));
  });

  it('keeps the first 64 KiB of a body in the log, with the size of the whole', async () => {
    const big = crypto.randomBytes(200 * 1024);
    const { jar } = await webLogin(sim);
    const session = await (await openSession(sim, jar, big.length)).json();
    const location = (await tusCreate(sim, jar, session.key, '1_log.jpg', big.length)).headers.get(
      'location',
    );
    assert.equal((await tusPatch(jar, location, session.key, big)).status, 204);
    const text = JSON.stringify({ query: `query { __typename } # ${'é'.repeat(40000)}` });
    await fetch(`${sim.url}/service.php/Auth`, { method: 'POST', body: text });
    await fetch(`${sim.url}/service.php/Auth`, {
      method: 'POST',
      body: '{"query":"query { __typename }"}',
    });
    const log = await sim.control('GET', '/__sim/requests');
    const [patch] = log.filter((e) => e.method === 'PATCH');
    assert.deepEqual([patch.body_size, patch.body_kept, patch.complete], [big.length, 65536, true]);
    assert.ok(Buffer.from(patch.body_base64, 'base64').equals(big.subarray(0, 65536)));
    const [long, short] = log.slice(-2);
    assert.deepEqual([long.body_size, long.body_kept], [Buffer.byteLength(text), 65536]);
    assert.ok(Buffer.from(long.body_base64, 'base64').equals(Buffer.from(text).subarray(0, 65536)));
    assert.deepEqual(
      [short.body_size, short.body_kept, short.body_text],
      [32, 32, '{"query":"query { __typename }"}'],
    );
  });

  it('moves its clock forward on request, for every expiry', async () => {
    assert.deepEqual(await sim.control('GET', '/__sim/clock'), { offset_s: 0 });
    for (const [step, total] of [
      [10, 10],
      [0.5, 10.5],
      [86400, 86410.5],
    ]) {
      assert.deepEqual(await advance(sim, step), { offset_s: total });
    }
    assert.deepEqual(await sim.control('GET', '/__sim/clock'), { offset_s: 86410.5 });
    for (const body of [{}, { advance_s: -1 }, { advance_s: '5' }, { advance_s: null }]) {
      const res = await fetch(`${sim.url}/__sim/clock`, {
        method: 'POST',
        body: JSON.stringify(body),
      });
      assert.equal(res.status, 400, JSON.stringify(body));
    }
    // The uploader's dates follow it.
    const { jar } = await webLogin(sim);
    const { key } = await (await openSession(sim, jar, 1)).json();
    const done = await (
      await jar.fetch(`${sim.url}/index.php/batch/MediaUploader/complete?key=${key}`, {
        method: 'POST',
        headers: XHR,
      })
    ).json();
    const tomorrow = new Date(Date.now() + 86410.5 * 1000);
    assert.match(
      done.completed_on,
      new RegExp(`^[A-Z][a-z]+ ${tomorrow.getDate()} ${tomorrow.getFullYear()} at `),
    );
  });

  it('makes a representation directly on an object, from bytes, a file or nothing', async () => {
    const obj = await sim.control('POST', '/__sim/store/objects', { idno: 'P-1' });
    const bytes = pngBytes();
    const dir = tmpDir('sim-direct-');
    fs.writeFileSync(path.join(dir, 'p.jpg'), jpegBytes());
    const fromBytes = await sim.control('POST', '/__sim/store/representations', {
      object_id: obj.id,
      bytes_base64: bytes.toString('base64'),
      original_filename: 'p.png',
    });
    const fromFile = await sim.control('POST', '/__sim/store/representations', {
      object_id: obj.id,
      path: path.join(dir, 'p.jpg'),
      mimetype: 'image/x-mine',
    });
    const nothing = await sim.control('POST', '/__sim/store/representations', {
      object_id: obj.id,
    });
    const pick = (r) => [
      r.object_id,
      r.md5,
      r.sha256,
      r.size,
      r.mimetype,
      r.original_filename,
      r.primary,
      r.empty,
      r.deleted,
    ];
    assert.deepEqual([fromBytes, fromFile, nothing].map(pick), [
      [obj.id, md5(bytes), sha256(bytes), bytes.length, 'image/png', 'p.png', true, false, false],
      [
        obj.id,
        md5(fs.readFileSync(path.join(dir, 'p.jpg'))),
        sha256(fs.readFileSync(path.join(dir, 'p.jpg'))),
        fs.statSync(path.join(dir, 'p.jpg')).size,
        'image/x-mine',
        '',
        false,
        false,
        false,
      ],
      [obj.id, null, null, null, null, '', false, true, false],
    ]);
    for (const body of [
      { object_id: 999 },
      { object_id: obj.id, path: path.join(dir, 'none.jpg') },
      { object_id: obj.id, path: 'x', bytes_base64: '' },
      {},
    ]) {
      const res = await fetch(`${sim.url}/__sim/store/representations`, {
        method: 'POST',
        body: JSON.stringify(body),
      });
      assert.equal(res.status, 400, JSON.stringify(body));
    }
    const deleted = await sim.control('DELETE', `/__sim/store/representations/${fromBytes.id}`);
    assert.equal(deleted.deleted, true);
    const reps = (await sim.control('GET', '/__sim/store')).representations;
    assert.deepEqual(
      reps.map((r) => [r.id, r.primary, r.deleted]),
      [
        [fromBytes.id, true, true],
        [fromFile.id, true, false],
        [nothing.id, false, false],
      ],
    );
    assert.equal(
      (await fetch(`${sim.url}/__sim/store/representations/${fromBytes.id}`, { method: 'DELETE' }))
        .status,
      404,
    );
    fs.rmSync(dir, { recursive: true, force: true });
  });

  it('forgets records, log, faults and sessions on reset', async () => {
    const t = await token(sim);
    await gql(sim, 'Edit', addObjectQuery('Z-1', 'image'), t);
    await sim.control('POST', '/__sim/faults', [{ path: '/nowhere', status: 500 }]);
    const { jar } = await webLogin(sim);
    const { key } = await (await openSession(sim, jar, 5)).json();
    assert.equal((await tusCreate(sim, jar, key, '1_z.jpg', 5)).status, 201);
    await sim.control('POST', '/__sim/config', { uploader_enabled: false });
    await advance(sim, 30);
    await sim.control('POST', '/__sim/reset');
    assert.deepEqual(await sim.control('GET', '/__sim/clock'), { offset_s: 0 });
    assert.deepEqual(await sim.control('GET', '/__sim/uploads'), []);
    const store = await sim.control('GET', '/__sim/store');
    assert.deepEqual(
      [store.objects, store.representations, store.sessions, store.web_sessions],
      [[], [], [], []],
    );
    assert.deepEqual(await sim.control('GET', '/__sim/requests'), []);
    assert.deepEqual(await sim.control('GET', '/__sim/faults'), []);
    assert.equal((await sim.control('GET', '/__sim/config')).uploader_enabled, true);
    const stale = await gql(sim, 'Search', findObjectQuery('Z-1'), t);
    assert.equal(stale.json.ok, false, 'tokens are forgotten too');
    assert.equal((await openSession(sim, jar, 1)).status, 302, 'web sessions are forgotten');
  });
});

describe('load', () => {
  let sim;
  let mediaDir;
  before(async () => {
    mediaDir = tmpDir('sim-media-');
    sim = await startSim([
      '--dialect',
      'graphql',
      '--user',
      USER,
      '--password',
      PASSWORD,
      '--media-dir',
      mediaDir,
    ]);
  });
  after(async () => {
    await sim.stop();
    fs.rmSync(mediaDir, { recursive: true, force: true });
  });

  it('stays usable with a thousand objects and representations and ten thousand logged requests', async () => {
    const t = await token(sim);
    const file = path.join(mediaDir, `~${USER}`, '1700000000_l.jpg');
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(file, jpegBytes());
    const n = 1000;
    const idno = (i) => `L-${String(i).padStart(4, '0')}`;
    const objectIds = await inParallel(n, 16, async (i) => {
      const { json } = await gql(sim, 'Edit', addObjectQuery(idno(i), 'image'), t);
      assert.deepEqual(json.data.add.errors, []);
      return json.data.add.id[0];
    });
    await inParallel(n, 16, async (i) => {
      const { json } = await gql(sim, 'Edit', addRepQuery(idno(i), 'front', file, objectIds[i]), t);
      assert.deepEqual(json.data.add.errors, []);
    });

    const everything = await gql(
      sim,
      'Search',
      findWith('{ name: "idno", operator: EQ, value: "*" }'),
      t,
    );
    assert.equal(everything.json.data.find.count, n);
    assert.deepEqual(
      everything.json.data.find.result.map((r) => r.id),
      [...objectIds].sort((a, b) => a - b),
    );
    const one = await gql(sim, 'Search', findObjectQuery('l-0500'), t);
    assert.deepEqual(one.json.data.find.result, [{ id: objectIds[500] }]);
    const { objects, representations } = await sim.control('GET', '/__sim/store');
    assert.equal(objects.length, n);
    assert.equal(representations.length, n);
    assert.ok(
      representations.every((r) => r.primary),
      'each object has its one primary representation',
    );

    const logged = 1 + 2 * n + 2; // the login, the creations and the two searches
    const rest = 10000 - logged;
    await inParallel(rest, 16, async (i) => {
      await (await fetch(`${sim.url}/nothing/${i}`)).arrayBuffer();
    });
    const log = await sim.control('GET', '/__sim/requests');
    assert.equal(log.length, 10000);
    assert.ok(log.every((e, i) => e.seq === i + 1));
    assert.equal(log[1].path, '/service.php/Edit');
    assert.match(log[1].body_text, /mutation/);

    const cases = [
      [9990, 10],
      [0, 10000],
      [10000, 0],
      [12000, 0],
    ];
    for (const [since, count] of cases) {
      const tail = await sim.control('GET', `/__sim/requests?since=${since}`);
      assert.equal(tail.length, count, `since=${since}`);
      assert.deepEqual(
        tail.map((e) => e.seq),
        log.slice(since).map((e) => e.seq),
        `since=${since}`,
      );
    }
    for (const since of ['-1', 'x', '']) {
      const res = await fetch(`${sim.url}/__sim/requests?since=${since}`);
      assert.equal(res.status, 400, `since=${since}`);
    }
  });
});

describe('TLS', () => {
  let dir;
  before(() => {
    dir = tmpDir('sim-tls-');
    execFileSync(
      'openssl',
      [
        'req',
        '-x509',
        '-newkey',
        'rsa:2048',
        '-nodes',
        '-days',
        '2',
        '-subj',
        '/CN=127.0.0.1',
        '-addext',
        'subjectAltName=IP:127.0.0.1',
        '-keyout',
        path.join(dir, 'key.pem'),
        '-out',
        path.join(dir, 'cert.pem'),
      ],
      { stdio: 'ignore' },
    );
  });
  after(() => fs.rmSync(dir, { recursive: true, force: true }));

  it('serves https and gives https upload addresses', async () => {
    const sim = await startSim([
      '--dialect',
      'graphql',
      '--user',
      USER,
      '--password',
      PASSWORD,
      '--tls-cert',
      path.join(dir, 'cert.pem'),
      '--tls-key',
      path.join(dir, 'key.pem'),
    ]);
    const ca = fs.readFileSync(path.join(dir, 'cert.pem'));
    let cookie = '';
    const request = (p, method, headers = {}, body = undefined) =>
      new Promise((resolve, reject) => {
        const req = https.request(
          sim.url + p,
          { method, ca, headers: { ...headers, Cookie: cookie } },
          (res) => {
            const set = res.headers['set-cookie'];
            if (set) cookie = set[0].split(';')[0];
            let text = '';
            res.on('data', (d) => {
              text += d;
            });
            res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, text }));
          },
        );
        req.on('error', reject);
        req.end(body);
      });
    try {
      assert.match(sim.url, /^https:\/\/127\.0\.0\.1:\d+$/);
      const probe = await request(
        '/service.php/Auth',
        'POST',
        { 'Content-Type': 'application/json' },
        '{"query":"query { __typename }"}',
      );
      assert.equal(probe.text, '{"ok":true,"data":{"__typename":"Auth"}}');

      const page = await request('/index.php/system/auth/login', 'GET');
      const csrf = /name='csrfToken' value='([0-9a-f]{64})'/.exec(page.text)[1];
      const form = new URLSearchParams({
        username: USER,
        password: PASSWORD,
        csrfToken: csrf,
        _formName: 'login',
        redirect: '',
      }).toString();
      const login = await request(
        '/index.php/system/Auth/DoLogin',
        'POST',
        { 'Content-Type': 'application/x-www-form-urlencoded' },
        form,
      );
      assert.equal(login.status, 302);
      const { key } = JSON.parse(
        (await request('/index.php/batch/MediaUploader/session?n=1&size=3', 'POST', XHR)).text,
      );
      const created = await request('/index.php/batch/MediaUploader/tus', 'POST', {
        ...XHR,
        'Tus-Resumable': '1.0.0',
        'Upload-Length': '3',
        'Upload-Metadata': `filename ${b64('.1_t.jpg.part')},sessionKey ${b64(key)}`,
        'x-session-key': key,
      });
      assert.equal(created.status, 201);
      assert.ok(
        created.headers.location.startsWith(`${sim.url}/index.php/batch/MediaUploader/tus/`),
        created.headers.location,
      );
    } finally {
      await sim.stop();
    }
  });
});
