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
import { execFileSync } from 'node:child_process';
import { startSim } from './harness.js';

const USER = 'webservices';
const PASSWORD = 'pw "quoted" \\ secret';

const sha256 = (buf) => crypto.createHash('sha256').update(buf).digest('hex');
const b64 = (s) => Buffer.from(s).toString('base64');
const esc = (s) => s.replace(/\\/g, '\\\\').replace(/"/g, '\\"').replace(/\n/g, '\\n').replace(/\r/g, '\\r');

async function gql(sim, service, query, token) {
  const headers = { 'Content-Type': 'application/json' };
  if (token) headers.Authorization = `Bearer ${token}`;
  const res = await fetch(`${sim.url}/service.php/${service}`, { method: 'POST', headers, body: JSON.stringify({ query }) });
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

const findObjectQuery = (idno) => `query { find(table: "ca_objects", criteria: [{ name: "ca_objects.idno", operator: EQ, value: "${esc(idno)}" }]) { count, result { id } } }`;
const addObjectQuery = (idno, type) => `mutation { add(table: "ca_objects", ${type ? `type: "${esc(type)}", ` : ''}idno: "${esc(idno)}", bundles: [{ name: "preferred_labels", value: "${esc(idno)}" }]) { id, idno, errors { code, message, bundle } } }`;
const addRepQuery = (idno, type, media, objectId) => `mutation { add(table: "ca_object_representations", ${type ? `type: "${esc(type)}", ` : ''}bundles: [{ name: "preferred_labels", value: "${esc(idno)}" }, { name: "media", value: "${esc(media)}" }], relationships: [{ target: "ca_objects", targetId: ${objectId} }]) { id, idno, errors { code, message, bundle }, warnings { code, message, bundle } } }`;
const LIST_ITEMS_QUERY = 'query { find(table: "ca_list_items", criteria: [{ name: "idno", operator: LIKE, value: "*" }], bundles: ["ca_lists.list_code", "ca_list_items.preferred_labels.name_singular"], limit: 10000) { count, result { idno, bundles { name, values { value } } } } }';

// A minimal cookie store for fetch, enough for one session cookie.
class Jar {
  constructor() { this.cookies = {}; }
  take(res) {
    for (const line of res.headers.getSetCookie()) {
      const [pair] = line.split(';');
      const i = pair.indexOf('=');
      this.cookies[pair.slice(0, i).trim()] = pair.slice(i + 1).trim();
    }
  }
  header() { return Object.entries(this.cookies).map(([k, v]) => `${k}=${v}`).join('; '); }
  async fetch(url, init = {}) {
    const res = await fetch(url, { redirect: 'manual', ...init, headers: { ...(init.headers || {}), Cookie: this.header() } });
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
  const form = new URLSearchParams({ username: USER, password, csrfToken: csrf ?? m[1], _formName: 'login', redirect: '' });
  const res = await jar.fetch(`${sim.url}/index.php/system/Auth/DoLogin`, {
    method: 'POST', headers: { 'Content-Type': 'application/x-www-form-urlencoded' }, body: form.toString(),
  });
  return { jar, res, html };
}

const XHR = { 'X-Requested-With': 'XMLHttpRequest' };

async function openSession(sim, jar, size) {
  const res = await jar.fetch(`${sim.url}/index.php/batch/MediaUploader/session?n=1&size=${size}`, { method: 'POST', headers: XHR });
  return res;
}

async function tusCreate(sim, jar, key, stored, size) {
  return jar.fetch(`${sim.url}/index.php/batch/MediaUploader/tus`, {
    method: 'POST',
    headers: {
      ...XHR, 'Tus-Resumable': '1.0.0', 'Upload-Length': String(size),
      'Upload-Metadata': `filename ${b64(`.${stored}.part`)},sessionKey ${b64(key)}`, 'x-session-key': key,
    },
  });
}

async function tusPatch(jar, location, key, data) {
  return jar.fetch(location, {
    method: 'PATCH',
    headers: { ...XHR, 'Tus-Resumable': '1.0.0', 'Upload-Offset': '0', 'Content-Type': 'application/offset+octet-stream', 'x-session-key': key },
    body: data,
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
  const complete = await (await jar.fetch(`${sim.url}/index.php/batch/MediaUploader/complete?key=${session.key}`, { method: 'POST', headers: XHR })).json();
  const recent = await (await jar.fetch(`${sim.url}/index.php/batch/MediaUploader/recent`, { method: 'POST', headers: XHR })).json();
  return { jar, session, created, location, patched, complete, recent };
}

function tmpDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

// ---------------------------------------------------------------------------

describe('GraphQL services', () => {
  let sim;
  let mediaDir;
  before(async () => {
    mediaDir = tmpDir('sim-media-');
    sim = await startSim(['--dialect', 'graphql', '--user', USER, '--password', PASSWORD, '--media-dir', mediaDir]);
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
    assert.deepEqual(user, { id: 2, fname: 'Web', lname: 'Services', email: 'webservices@example.org' });

    for (const [user2, pw] of [[USER, 'wrong'], ['someone', PASSWORD], [USER, '']]) {
      const bad = await gql(sim, 'Auth', loginQuery(user2, pw));
      assert.deepEqual(bad.json, { ok: true, data: { login: { jwt: null, refresh: null, user: null } } }, `${user2}/${pw}`);
    }
  });

  it('parses query texts for real', async () => {
    const cases = [
      ['Auth', 'query { login(username: "a", password: "b") { jwt '],
      ['Search', 'query { find(table: "ca_objects") { count, nosuchfield } }'],
      ['Search', 'query { find(table: "ca_objects", criteria: [{ name: "idno", operator: ALMOST, value: "x" }]) { count } }'],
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
      for (const [service, q] of [['Schema', 'query { types(table: "ca_objects") { types { code } } }'], ['Search', findObjectQuery('X')], ['Edit', addObjectQuery('X', 'image')]]) {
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
    assert.deepEqual(json, { ok: false, errors: [{ message: 'Internal server error', locations: [{ line: 1, column: 9 }], path: ['find'] }], data: { find: null } });
  });

  it('lists object types with plural names, and fails for representations like a default installation', async () => {
    const t = await token(sim);
    const objects = await gql(sim, 'Schema', 'query { types(table: "ca_objects") { types { code, name } } }', t);
    assert.equal(objects.status, 200);
    assert.deepEqual(objects.json.data.types.types.slice(0, 2), [{ code: 'drawing', name: 'Drawings' }, { code: 'document', name: 'Documents' }]);

    const reps = await gql(sim, 'Schema', 'query { types(table: "ca_object_representations") { types { code, name } } }', t);
    assert.equal(reps.status, 500);
    assert.deepEqual(reps.json, {
      ok: false,
      errors: [{ message: 'Internal server error', locations: [{ line: 1, column: 9 }], path: ['types'] }],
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
      assert.deepEqual(row(code).bundles.map((b) => b.values[0].value), ['object_representation_types', code]);
    }
    assert.deepEqual(row('drawing').bundles.map((b) => b.values[0].value), ['object_types', 'Drawing']);
    assert.ok(result.some((r) => !['object_types', 'object_representation_types'].includes(r.bundles[0].values[0].value)), 'other lists are present');

    const reversed = await gql(sim, 'Search', LIST_ITEMS_QUERY.replace('"ca_lists.list_code", "ca_list_items.preferred_labels.name_singular"', '"ca_list_items.preferred_labels.name_singular", "ca_lists.list_code"'), t);
    const drawing = reversed.json.data.find.result.find((r) => r.idno === 'drawing');
    assert.deepEqual(drawing.bundles.map((b) => b.values[0].value), ['Drawing', 'object_types']);

    const limited = await gql(sim, 'Search', LIST_ITEMS_QUERY.replace('limit: 10000', 'limit: 3'), t);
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
    const schema = await gql(sim, 'Schema', 'query { types(table: "ca_objects") { types { code, name } } }', t);
    assert.deepEqual(schema.json, { ok: true, data: { types: { types: [] } } });
    const { json } = await gql(sim, 'Search', LIST_ITEMS_QUERY, t);
    const pairs = json.data.find.result.map((r) => [r.idno, ...r.bundles.map((b) => b.values[0].value)]);
    assert.deepEqual(pairs.filter((p) => p[1] === 'object_types'), [
      ['Root node for object_types', 'object_types', 'Root node for object_types'],
      ['tableau', 'object_types', 'Tableau'],
      ['sans_nom', 'object_types', ''],
    ]);
    assert.deepEqual(pairs.filter((p) => p[0] === 'recto'), [['recto', 'object_representation_types', 'recto']]);
    const add = await gql(sim, 'Edit', addObjectQuery('T-1', 'drawing'), t);
    assert.equal(add.json.data.add.errors[0].code, 'ERROR_2510', 'a type no longer configured is refused');
  });

  it('creates objects only with a valid type, and finds them by idno', async () => {
    const t = await token(sim);
    assert.deepEqual((await gql(sim, 'Search', findObjectQuery('RPL-1'), t)).json, { ok: true, data: { find: { count: 0, result: [] } } });

    const refused = { id: [], idno: [], errors: [{ code: 'ERROR_2510', message: 'A valid type must be specified', bundle: 'GENERAL' }] };
    for (const type of ['', 'no_such_type']) {
      const { status, json } = await gql(sim, 'Edit', addObjectQuery('RPL-1', type), t);
      assert.equal(status, 200);
      assert.deepEqual(json, { ok: true, data: { add: refused } }, `type "${type}"`);
    }

    const first = await gql(sim, 'Edit', addObjectQuery('RPL-1', 'drawing'), t);
    const [id] = first.json.data.add.id;
    assert.deepEqual(first.json.data.add, { id: [id], idno: ['RPL-1'], errors: [] });
    assert.deepEqual((await gql(sim, 'Search', findObjectQuery('RPL-1'), t)).json.data.find, { count: 1, result: [{ id }] });

    const second = await gql(sim, 'Edit', addObjectQuery('RPL-1', 'document'), t);
    assert.notEqual(second.json.data.add.id[0], id, 'duplicate inventory numbers make a new record');
    assert.deepEqual((await gql(sim, 'Search', findObjectQuery('RPL-1'), t)).json.data.find.result.map((r) => r.id), [id, second.json.data.add.id[0]]);

    const quoted = 'Q"1\\x';
    const q = await gql(sim, 'Edit', addObjectQuery(quoted, 'image'), t);
    assert.deepEqual(q.json.data.add.idno, [quoted]);
    const qid = q.json.data.add.id[0];
    assert.deepEqual((await gql(sim, 'Search', findObjectQuery(quoted), t)).json.data.find.result, [{ id: qid }]);
    // Inventory numbers compare without regard to case, as in the server's database.
    assert.deepEqual((await gql(sim, 'Search', findObjectQuery('rpl-1'), t)).json.data.find.count, 2);
    assert.deepEqual((await gql(sim, 'Search', findObjectQuery('RPL-2'), t)).json.data.find.count, 0);
    const store = await sim.control('GET', '/__sim/store');
    assert.deepEqual(store.objects.map((o) => [o.idno, o.type, o.label]), [['RPL-1', 'drawing', 'RPL-1'], ['RPL-1', 'document', 'RPL-1'], [quoted, 'image', quoted]]);
  });

  it('creates a representation only for media that names an uploaded file', async () => {
    const t = await token(sim);
    const objectId = (await gql(sim, 'Edit', addObjectQuery('R-1', 'image'), t)).json.data.add.id[0];
    const userDir = path.join(mediaDir, `~${USER}`);
    fs.mkdirSync(userDir, { recursive: true });
    const bytes = crypto.randomBytes(1000);
    fs.writeFileSync(path.join(userDir, '1700000000_r.jpg'), bytes);
    const outside = path.join(tmpDir('sim-outside-'), 'x.jpg');
    fs.writeFileSync(outside, bytes);

    const noMedia = { code: 'ERROR_2710', message: 'No media was specified', bundle: 'GENERAL' };
    for (const media of ['', '/nonexistent/file.jpg', outside, `~${USER}/missing.jpg`, `~${USER}/../../etc/passwd`, 'relative.jpg']) {
      const { json } = await gql(sim, 'Edit', addRepQuery('R-1', 'front', media, objectId), t);
      assert.deepEqual(json.data.add.errors, [noMedia], media);
      assert.deepEqual(json.data.add.id, [], media);
    }

    const byAlias = await gql(sim, 'Edit', addRepQuery('R-1', 'front', `~${USER}/1700000000_r.jpg`, objectId), t);
    assert.equal(byAlias.json.data.add.errors.length, 0);
    assert.deepEqual(byAlias.json.data.add.idno, ['%']);
    const byPath = await gql(sim, 'Edit', addRepQuery('R-1', 'back', path.join(userDir, '1700000000_r.jpg'), objectId), t);
    assert.equal(byPath.json.data.add.errors.length, 0);
    const noType = await gql(sim, 'Edit', addRepQuery('R-1', '', path.join(userDir, '1700000000_r.jpg'), objectId), t);
    assert.equal(noType.json.data.add.errors[0].code, 'ERROR_2510');

    const { representations } = await sim.control('GET', '/__sim/store');
    assert.deepEqual(representations.map((r) => [r.id, r.object_id, r.type, r.label, r.size, r.sha256, r.primary]), [
      [byAlias.json.data.add.id[0], objectId, 'front', 'R-1', 1000, sha256(bytes), true],
      [byPath.json.data.add.id[0], objectId, 'back', 'R-1', 1000, sha256(bytes), false],
    ]);
    assert.equal(representations[0].media, `~${USER}/1700000000_r.jpg`);
    assert.equal(representations[0].path, fs.realpathSync(path.join(userDir, '1700000000_r.jpg')));
  });

  it('answers only the GraphQL services under service.php', async () => {
    const res = await fetch(`${sim.url}/service.php/auth/login`, { headers: { Authorization: `Basic ${b64(`${USER}:${PASSWORD}`)}` } });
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
    sim = await startSim(['--dialect', 'graphql', '--user', USER, '--password', PASSWORD, '--media-dir', mediaDir]);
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
    const anonymous = await fetch(`${sim.url}/index.php/batch/MediaUploader/session?n=1&size=3`, { method: 'POST', headers: XHR, redirect: 'manual' });
    assert.equal(anonymous.status, 302);
    const { jar } = await webLogin(sim);
    const noXhr = await jar.fetch(`${sim.url}/index.php/batch/MediaUploader/session?n=1&size=3`, { method: 'POST' });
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
    const data = crypto.randomBytes(300 * 1024);
    const stored = '1718000000_Photo.jpg';
    const r = await uploadThroughUploader(sim, stored, data);

    assert.equal(r.created.status, 201);
    assert.match(r.location, new RegExp(`^${sim.url}/index\\.php/batch/MediaUploader/tus/[^/]+$`), 'absolute Location');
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
    const objectId = (await gql(sim, 'Edit', addObjectQuery('P-1', 'image'), t)).json.data.add.id[0];
    const rep = await gql(sim, 'Edit', addRepQuery('P-1', 'front', r.recent.recent[0].files[stored].filename, objectId), t);
    assert.deepEqual(rep.json.data.add.errors, []);
    const store = await sim.control('GET', '/__sim/store');
    assert.equal(store.representations[0].sha256, sha256(data));
  });

  it('lists the most recent session first', async () => {
    const a = await uploadThroughUploader(sim, '1_a.png', Buffer.from('aaa'));
    const b = await uploadThroughUploader(sim, '2_b.png', Buffer.from('bbbb'));
    assert.deepEqual(b.recent.recent.map((s) => s.session_key), [b.session.key, a.session.key]);
    assert.deepEqual(Object.keys(b.recent.recent[1].files), ['1_a.png']);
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
});

describe('JSON API v1.7', () => {
  let sim;
  let home;
  const basic = (user, pw) => ({ Authorization: `Basic ${b64(`${user}:${pw}`)}` });
  const api = (p, init = {}) => fetch(`${sim.url}/service.php/${p}`, { ...init, headers: { ...basic(USER, PASSWORD), ...(init.headers || {}) } });
  const putBody = (idno, media, type = 'image') => JSON.stringify({
    intrinsic_fields: type ? { idno, type_id: type } : { idno },
    preferred_labels: [{ name: idno }],
    related: { ca_objects: [] },
    representations: [{ media, primary: true, type: 'front' }],
  });
  const put = (body) => api('item/ca_objects', { method: 'PUT', headers: { 'Content-Type': 'application/json' }, body });

  before(async () => {
    home = tmpDir('sim-sftp-');
    sim = await startSim(['--dialect', 'json', '--user', USER, '--password', PASSWORD, '--sftp-home', home, '--import-alias', '/srv/import']);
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
    const res = await fetch(`${sim.url}/service.php/Auth`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{"query":"query { __typename }"}' });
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
    assert.deepEqual(Object.keys(reps).filter((k) => k !== 'ok'), ['front', 'back']);
  });

  it('creates an object with its staged media and finds it afterwards', async () => {
    const idno = 'Été 1/2';
    const lookup = () => api(`item/ca_objects/id/${encodeURIComponent(idno)}`);
    assert.deepEqual(await (await lookup()).json(), { ok: false, errors: ['idno does not exist'] });

    const bytes = crypto.randomBytes(2048);
    fs.writeFileSync(path.join(home, '1700000000_E.jpg'), bytes);
    const res = await put(putBody(idno, '/srv/import/1700000000_E.jpg'));
    assert.equal(res.status, 200);
    const created = await res.json();
    assert.deepEqual(Object.keys(created), ['ok', 'object_id']);
    assert.equal(created.ok, true);
    assert.ok(Number.isInteger(created.object_id));
    fs.unlinkSync(path.join(home, '1700000000_E.jpg')); // the tool removes the staged file at once

    const found = await (await lookup()).json();
    assert.equal(found.ok, true);
    assert.deepEqual(found.object_id, { value: created.object_id });
    assert.deepEqual(found.intrinsic.object_id, created.object_id);
    assert.ok(!('intrinsic_fields' in found));

    const { objects, representations } = await sim.control('GET', '/__sim/store');
    assert.deepEqual(objects.map((o) => [o.id, o.idno, o.type, o.label]), [[created.object_id, idno, 'image', idno]]);
    assert.deepEqual(representations.map((r) => [r.object_id, r.type, r.media, r.size, r.sha256, r.primary]),
      [[created.object_id, 'front', '/srv/import/1700000000_E.jpg', 2048, sha256(bytes), true]]);

    // A default installation accepts the same inventory number again.
    fs.writeFileSync(path.join(home, 'again.jpg'), bytes);
    const again = await (await put(putBody(idno, path.join(home, 'again.jpg')))).json();
    assert.deepEqual(again, { ok: true, object_id: created.object_id + 1 });
  });

  it('shapes the lookup answer as configured', async () => {
    fs.writeFileSync(path.join(home, 's.jpg'), 'x');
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

  it('refuses a creation whose media or type is not usable, and records nothing', async () => {
    fs.writeFileSync(path.join(home, 'ok.jpg'), 'data');
    const outside = path.join(tmpDir('sim-outside-'), 'ok.jpg');
    fs.writeFileSync(outside, 'data');
    const cases = [
      putBody('B-1', '/srv/import/missing.jpg'),
      putBody('B-1', outside),
      putBody('B-1', '/srv/import/../../etc/passwd'),
      putBody('B-1', '/srv/import/ok.jpg', ''),
      putBody('B-1', '/srv/import/ok.jpg', 'no_such_type'),
      '{not json',
    ];
    for (const body of cases) {
      const json = await (await put(body)).json();
      assert.equal(json.ok, false, body);
      assert.ok(json.errors.length > 0 && json.errors.every((e) => typeof e === 'string'), body);
    }
    const store = await sim.control('GET', '/__sim/store');
    assert.deepEqual([store.objects, store.representations], [[], []]);
  });
});

describe('faults and request log', () => {
  let sim;
  before(async () => { sim = await startSim(['--dialect', 'graphql', '--user', USER, '--password', PASSWORD]); });
  after(() => sim.stop());
  beforeEach(() => sim.control('POST', '/__sim/reset'));

  it('replaces the answer of matching requests, as many times as asked', async () => {
    await sim.control('POST', '/__sim/faults', [
      { method: 'POST', path: '/service.php/Auth', status: 503, body: '<html>busy</html>', headers: { 'Content-Type': 'text/html' }, times: 2 },
    ]);
    const answers = [];
    for (let i = 0; i < 3; i += 1) {
      const res = await fetch(`${sim.url}/service.php/Auth`, { method: 'POST', body: '{"query":"query { __typename }"}' });
      answers.push([res.status, await res.text()]);
    }
    assert.deepEqual(answers, [[503, '<html>busy</html>'], [503, '<html>busy</html>'], [200, '{"ok":true,"data":{"__typename":"Auth"}}']]);
  });

  it('matches on method and path prefix only', async () => {
    await sim.control('POST', '/__sim/faults', [{ method: 'PATCH', path_prefix: '/index.php/batch/', status: 500 }]);
    const get = await fetch(`${sim.url}/index.php/system/auth/login`);
    assert.equal(get.status, 200);
    const patch = await fetch(`${sim.url}/index.php/batch/MediaUploader/tus/abc`, { method: 'PATCH', body: 'x' });
    assert.equal(patch.status, 500);
    await sim.control('DELETE', '/__sim/faults');
    assert.deepEqual(await sim.control('GET', '/__sim/faults'), []);
  });

  it('drops connections, before answering or in the middle of a body', async () => {
    await sim.control('POST', '/__sim/faults', [{ path: '/service.php/Search', drop: true, times: 1 }]);
    await assert.rejects(fetch(`${sim.url}/service.php/Search`, { method: 'POST', body: '{}' }));

    const data = crypto.randomBytes(256 * 1024);
    const r = await (async () => {
      const { jar } = await webLogin(sim);
      const session = await (await openSession(sim, jar, data.length)).json();
      const created = await tusCreate(sim, jar, session.key, '1_cut.jpg', data.length);
      await sim.control('POST', '/__sim/faults', [{ method: 'PATCH', path_prefix: '/index.php/batch/MediaUploader/tus/', drop_after_bytes: 1000, times: 1 }]);
      return { jar, session, location: created.headers.get('location') };
    })();
    await assert.rejects(tusPatch(r.jar, r.location, r.session.key, data));
    const log = await sim.control('GET', '/__sim/requests');
    const patch = log.filter((e) => e.method === 'PATCH');
    assert.equal(patch.length, 1);
    assert.ok(Buffer.from(patch[0].body_base64, 'base64').equals(data.subarray(0, 1000)));
    assert.equal(patch[0].complete, false);
    const { sessions } = await sim.control('GET', '/__sim/store');
    assert.deepEqual(sessions[0].files, {}, 'nothing was stored');
  });

  it('delays a request and then answers it normally', async () => {
    await sim.control('POST', '/__sim/faults', [{ path: '/service.php/Auth', delay_ms: 50, times: 1 }]);
    const res = await fetch(`${sim.url}/service.php/Auth`, { method: 'POST', body: '{"query":"query { __typename }"}' });
    assert.deepEqual(await res.json(), { ok: true, data: { __typename: 'Auth' } });
  });

  it('answers a body of many megabytes made of one text repeated', async () => {
    await sim.control('POST', '/__sim/faults', [
      { path: '/service.php/Search', status: 200, body_repeat: { text: 'ab\u00e9', count: 10 * 1024 * 1024 }, times: 2 },
    ]);
    assert.deepEqual((await sim.control('GET', '/__sim/faults'))[0].body_repeat, { text: 'ab\u00e9', count: 10 * 1024 * 1024 });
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
    assert.deepEqual(log.map((e) => e.fault.body_repeat.count), [10 * 1024 * 1024, 10 * 1024 * 1024]);
    assert.equal(log[0].fault.body, undefined, 'the body itself is not logged');
  });

  it('refuses malformed faults', async () => {
    for (const f of [{ path: '/x' }, { status: 'x' }, { times: 0, status: 500 }, { drop: true, colour: 'red' },
      { body_repeat: { text: '', count: 2 } }, { body_repeat: { text: 'x', count: 0 } }, { body_repeat: 'x' },
      { body_repeat: { text: 'x', count: 2 }, body: 'y' }, { body_repeat: { text: 'xx', count: 200 * 1024 * 1024 } }]) {
      const res = await fetch(`${sim.url}/__sim/faults`, { method: 'POST', body: JSON.stringify([f]) });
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
    await fetch(`${sim.url}/service.php/Auth`, { method: 'POST', body: Buffer.from([0xff, 0xfe, 0x00]) });
    await sim.control('GET', '/__sim/store');

    const log = await sim.control('GET', '/__sim/requests');
    assert.equal(log.length, 2);
    assert.equal(log[0].method, 'POST');
    assert.equal(log[0].path, '/index.php/system/Auth/DoLogin');
    assert.equal(log[0].query, 'a=1&b=2');
    assert.deepEqual(log[0].raw_headers, [['Host', url.host], ['zeta', '1'], ['Alpha', '2'], ['X-Mixed-Case', 'three'],
      ['Content-Type', 'application/x-www-form-urlencoded'], ['Content-Length', String(body.length)], ['Connection', 'close']]);
    assert.equal(log[0].body_text, body);
    assert.equal(log[1].body_text, null, 'a body that is not UTF-8 has no text');
    assert.equal(log[1].body_base64, Buffer.from([0xff, 0xfe, 0x00]).toString('base64'));
  });

  it('forgets records, log, faults and sessions on reset', async () => {
    const t = await token(sim);
    await gql(sim, 'Edit', addObjectQuery('Z-1', 'image'), t);
    await sim.control('POST', '/__sim/faults', [{ path: '/nowhere', status: 500 }]);
    await sim.control('POST', '/__sim/config', { uploader_enabled: false });
    await sim.control('POST', '/__sim/reset');
    const store = await sim.control('GET', '/__sim/store');
    assert.deepEqual([store.objects, store.representations, store.sessions, store.web_sessions], [[], [], [], []]);
    assert.deepEqual(await sim.control('GET', '/__sim/requests'), []);
    assert.deepEqual(await sim.control('GET', '/__sim/faults'), []);
    assert.equal((await sim.control('GET', '/__sim/config')).uploader_enabled, true);
    const stale = await gql(sim, 'Search', findObjectQuery('Z-1'), t);
    assert.equal(stale.json.ok, false, 'tokens are forgotten too');
  });
});

describe('TLS', () => {
  let dir;
  before(() => {
    dir = tmpDir('sim-tls-');
    execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '2', '-subj', '/CN=127.0.0.1',
      '-addext', 'subjectAltName=IP:127.0.0.1', '-keyout', path.join(dir, 'key.pem'), '-out', path.join(dir, 'cert.pem')], { stdio: 'ignore' });
  });
  after(() => fs.rmSync(dir, { recursive: true, force: true }));

  it('serves https and gives https upload addresses', async () => {
    const sim = await startSim(['--dialect', 'graphql', '--user', USER, '--password', PASSWORD,
      '--tls-cert', path.join(dir, 'cert.pem'), '--tls-key', path.join(dir, 'key.pem')]);
    const ca = fs.readFileSync(path.join(dir, 'cert.pem'));
    let cookie = '';
    const request = (p, method, headers = {}, body = undefined) => new Promise((resolve, reject) => {
      const req = https.request(sim.url + p, { method, ca, headers: { ...headers, Cookie: cookie } }, (res) => {
        const set = res.headers['set-cookie'];
        if (set) cookie = set[0].split(';')[0];
        let text = '';
        res.on('data', (d) => { text += d; });
        res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, text }));
      });
      req.on('error', reject);
      req.end(body);
    });
    try {
      assert.match(sim.url, /^https:\/\/127\.0\.0\.1:\d+$/);
      const probe = await request('/service.php/Auth', 'POST', { 'Content-Type': 'application/json' }, '{"query":"query { __typename }"}');
      assert.equal(probe.text, '{"ok":true,"data":{"__typename":"Auth"}}');

      const page = await request('/index.php/system/auth/login', 'GET');
      const csrf = /name='csrfToken' value='([0-9a-f]{64})'/.exec(page.text)[1];
      const form = new URLSearchParams({ username: USER, password: PASSWORD, csrfToken: csrf, _formName: 'login', redirect: '' }).toString();
      const login = await request('/index.php/system/Auth/DoLogin', 'POST', { 'Content-Type': 'application/x-www-form-urlencoded' }, form);
      assert.equal(login.status, 302);
      const { key } = JSON.parse((await request('/index.php/batch/MediaUploader/session?n=1&size=3', 'POST', XHR)).text);
      const created = await request('/index.php/batch/MediaUploader/tus', 'POST', {
        ...XHR, 'Tus-Resumable': '1.0.0', 'Upload-Length': '3', 'Upload-Metadata': `filename ${b64('.1_t.jpg.part')},sessionKey ${b64(key)}`, 'x-session-key': key,
      });
      assert.equal(created.status, 201);
      assert.ok(created.headers.location.startsWith(`${sim.url}/index.php/batch/MediaUploader/tus/`), created.headers.location);
    } finally {
      await sim.stop();
    }
  });
});
