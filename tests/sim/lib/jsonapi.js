// The JSON API v1.7 under /service.php/, with HTTP Basic authentication.
import fs from 'node:fs';
import path from 'node:path';
import { send, sendJson, randomHex, isInside, realFile, fileFacts, noteSecret } from './util.js';
import { fold, indexWords, tokens, phpIsNumeric, phpIntval, rawUrlDecode } from './text.js';

const SERVICES = ['auth', 'model', 'item', 'find'];

// What the item service accepts as an inventory number; anything else is read
// as a primary key, or not looked up at all.
const IDNO_PATTERN = /^[A-Za-z0-9_\-.,[\]]+$/;

// How long the search service keeps an answer (ms).
const FIND_CACHE_MS = 60 * 60 * 1000;

function basicCredentials(req) {
  const m = /^Basic\s+(\S+)\s*$/i.exec(req.headers.authorization || '');
  if (!m) return null;
  const text = Buffer.from(noteSecret(m[1]), 'base64').toString('utf8');
  const i = text.indexOf(':');
  return i < 0 ? null : { user: text.slice(0, i), password: noteSecret(text.slice(i + 1)) };
}

export class JsonApi {
  constructor(state) {
    this.state = state;
    this.authTokens = new Set();
  }

  authenticated(req, query) {
    const { options, config } = this.state;
    if (!config.json_privilege) return false;
    const token = new URLSearchParams(query).get('authToken');
    if (token && this.authTokens.has(token)) return true;
    const c = basicCredentials(req);
    return !!c && c.user === options.user && c.password === options.password;
  }

  async handle(req, res, urlPath, query, body) {
    const rest = urlPath.slice('/service.php/'.length);
    const segments = rest.split('/');
    if (!SERVICES.includes(segments[0])) {
      return sendJson(res, 404, { ok: false, errors: [`Invalid service ${segments[0]}`] });
    }
    // A refused login is a bare 401 without a body.
    if (!this.authenticated(req, query)) return send(res, 401, {}, '');

    if (segments[0] === 'auth') {
      if (segments[1] === 'login') {
        const token = noteSecret(randomHex(32));
        this.authTokens.add(token);
        return sendJson(res, 200, { ok: true, authToken: token });
      }
      if (segments[1] === 'logout') return sendJson(res, 200, { ok: true });
      return sendJson(res, 200, { ok: false, errors: ['Invalid action'] });
    }
    if (segments[0] === 'model' && req.method === 'GET') return this.model(res, segments[1]);
    if (segments[0] === 'item' && segments[1] === 'ca_objects') {
      if (req.method === 'GET' && segments[2] === 'id' && segments.length === 4) {
        return this.getObject(res, segments[3], query);
      }
      if (req.method === 'DELETE' && segments[2] === 'id' && segments.length === 4) {
        return this.deleteObject(res, segments[3]);
      }
      if (req.method === 'PUT' && segments.length === 2) return this.putObject(res, body);
    }
    if (
      segments[0] === 'find' &&
      segments[1] === 'ca_objects' &&
      segments.length === 2 &&
      (req.method === 'GET' || req.method === 'POST')
    ) {
      return this.findObjects(res, query, body);
    }
    return sendJson(res, 200, { ok: false, errors: ['Invalid request'] });
  }

  model(res, table) {
    const items = this.state.typeItems(table);
    if (!items) return sendJson(res, 200, { ok: false, errors: ['Invalid table'] });
    const out = { ok: true };
    for (const i of items) {
      out[i.idno] = {
        type_info: {
          item_id: String(i.item_id),
          list_id: String(i.list_id),
          idno: i.idno,
          item_value: i.idno,
          parent_id: String(i.item_id - 1),
          is_enabled: '1',
          is_default: '0',
          display_label: i.label,
        },
        preferred_labels: { name: { datatype: 'Text', name: 'Name' } },
      };
    }
    return sendJson(res, 200, out);
  }

  // The object that the X of item/ca_objects/id/{X} names, read like a 1.7
  // server: an inventory number only when X is not numeric and made of the
  // characters an idno may hold; otherwise a positive intval(X) is a primary
  // key. Deleted objects are not found. Returns {obj}, {error} (the answer's
  // message), or {} when X is not looked up at all.
  lookup(x) {
    if (!phpIsNumeric(x) && IDNO_PATTERN.test(x)) {
      // The idno column's collation ignores case and accents; of duplicates the
      // lowest id comes back.
      const key = fold(x);
      const obj = this.state
        .liveObjects()
        .reduce((best, o) => (fold(o.idno) === key && (!best || o.id < best.id) ? o : best), null);
      return obj ? { obj } : { error: 'idno does not exist' };
    }
    const id = phpIntval(x);
    if (id <= 0n) return {};
    const obj = id <= BigInt(Number.MAX_SAFE_INTEGER) ? this.state.objectById(Number(id)) : null;
    return obj ? { obj } : { error: 'ID does not exist' };
  }

  // GET item/ca_objects/id/{X} (see lookup).
  getObject(res, segment, query) {
    const found = this.lookup(rawUrlDecode(segment));
    if (found.error) return sendJson(res, 200, { ok: false, errors: [found.error] });
    if (!found.obj) return sendJson(res, 200, { ok: true });
    const obj = found.obj;
    const type = this.state.findType('ca_objects', obj.type);
    const reps = this.state.representationsOf(obj.id);
    const shape =
      new URLSearchParams(query).get('format') === 'edit'
        ? 'edit'
        : this.state.config.json_item_shape;
    const typeId = type ? String(type.item_id) : null;
    // Values come as the database driver hands them: strings.
    const out = { ok: true };
    out.object_id = shape === 'integer_id' ? obj.id : { value: String(obj.id) };
    out.idno = { value: obj.idno };
    out.intrinsic = { object_id: String(obj.id), idno: obj.idno, type_id: typeId };
    out.type_id = { value: typeId, display_text: type ? type.label : null };
    out.preferred_labels = { en_US: [obj.label ?? ''] };
    // Keyed by representation id, in the order they were linked; the member
    // is left out when there is none.
    if (reps.length) {
      out.representations = {};
      for (const r of reps) {
        out.representations[String(r.id)] = {
          representation_id: String(r.id),
          is_primary: r.primary ? '1' : '0',
          md5: r.md5 ?? '',
          mimetype: r.mimetype ?? '',
          original_filename: r.original_filename ?? '',
        };
      }
    }
    if (shape === 'edit') {
      out.intrinsic_fields = { object_id: String(obj.id), idno: obj.idno, type_id: typeId };
    }
    return sendJson(res, 200, out);
  }

  // DELETE item/ca_objects/id/{X}: PHP 7 compares X with 0 as a number (its
  // leading numeric part), so only an X that reads as above 0 is looked up
  // (see lookup). The object is deleted the way the services delete, and the
  // answer gives X back as sent.
  deleteObject(res, segment) {
    const x = rawUrlDecode(segment);
    const lead = /^[ \t\n\r\v\f]*[+-]?(\d+(\.\d*)?|\.\d+)([eE][+-]?\d+)?/.exec(x);
    if (!lead || !(Number(lead[0]) > 0))
      return sendJson(res, 200, { ok: false, errors: ['No identifier specified'] });
    const found = this.lookup(x);
    if (found.error || !found.obj)
      return sendJson(res, 200, { ok: false, errors: [found.error || 'ID does not exist'] });
    this.state.deleteObject(found.obj.id);
    return sendJson(res, 200, { ok: true, deleted: x });
  }

  // GET or POST find/ca_objects?q=…: the search engine. Answers are cached
  // per query for an hour unless noCache is a non-zero integer; a noCache
  // that is not an integer stops the request with a plain-text message.
  findObjects(res, query, body) {
    const params = new URLSearchParams(query);
    const q = params.get('q') || '';
    const noCache = params.get('noCache');
    let bypass = false;
    if (noCache !== null && noCache !== '') {
      if (!phpIsNumeric(noCache) || !Number.isInteger(Number(noCache))) {
        return send(
          res,
          200,
          { 'Content-Type': 'text/html; charset=UTF-8' },
          'Invalid parameter type for noCache\n',
        );
      }
      bypass = Number(noCache) !== 0;
    }
    let bundles = null;
    try {
      const doc = JSON.parse(body.toString('utf8') || 'null');
      if (doc && typeof doc === 'object' && doc.bundles && typeof doc.bundles === 'object')
        bundles = doc.bundles;
    } catch {
      /* a body that is not JSON asks for no bundles */
    }
    const withIdno = !!bundles && Object.prototype.hasOwnProperty.call(bundles, 'ca_objects.idno');
    const key = JSON.stringify([q, withIdno]);
    const cache = this.state.findCache;
    const now = this.state.now();
    if (!bypass) {
      const hit = cache.get(key);
      if (hit && now - hit.at < FIND_CACHE_MS) return sendJson(res, 200, hit.answer);
    }
    const rows = this.search(q).sort((a, b) => a.id - b.id);
    const answer = { ok: true, total: rows.length };
    if (rows.length) {
      answer.results = rows.map((o) => {
        const hit = { object_id: String(o.id), id: String(o.id) };
        // The idno is left out when PHP reads it as false, unless it was asked for.
        if (withIdno || (o.idno !== '' && o.idno !== '0')) hit.idno = o.idno;
        hit.display_label = o.label ?? '';
        return hit;
      });
    }
    if (!bypass) cache.set(key, { at: now, answer });
    return sendJson(res, 200, answer);
  }

  // The objects a query finds. `ca_objects.idno:"X"` matches the words of
  // the index (each idno whole and its runs of letters and digits, without
  // case or accents); `*` or `?` inside the quotes make the engine give up on
  // the field and search loosely. Any other query is unfielded.
  search(q) {
    const objects = this.state.liveObjects();
    const field = /^\s*ca_objects\.idno:/.exec(q);
    if (!field) {
      const text = q.trim();
      if (text === '' || text === '*') return [...objects];
      const key = fold(text);
      return objects.filter((o) => fold(o.idno) === key || fold(o.label).includes(key));
    }
    const rest = q.slice(field[0].length);
    let value;
    if (rest.startsWith('"')) {
      // There is no escape: the next quote ends the value, whatever precedes it.
      const end = rest.indexOf('"', 1);
      value = end < 0 ? rest.slice(1) : rest.slice(1, end);
    } else {
      value = rest.split(/\s/)[0];
    }
    value = value.replace(/'/g, '').replace(/</g, '&lt;').replace(/>/g, '&gt;');
    if (/[*?]/.test(value)) {
      const words = tokens(value);
      if (!words.length) return [...objects];
      return objects.filter((o) => {
        const idno = fold(o.idno);
        const label = fold(o.label);
        return words.some((w) => idno.includes(w) || label.includes(w));
      });
    }
    const key = fold(value);
    if (key === '') return [];
    return objects.filter((o) => indexWords(o.idno).has(key));
  }

  // Maps a media path to a file in the SFTP account's directory: a path under
  // the import alias, or an absolute path inside the directory itself.
  resolveStaged(media) {
    const { sftpHome, importAlias } = this.state.options;
    if (typeof media !== 'string' || !path.isAbsolute(media) || !sftpHome) return null;
    let candidate = media;
    if (importAlias) {
      const alias = importAlias.replace(/\/+$/, '');
      if (media.startsWith(`${alias}/`))
        candidate = path.join(sftpHome, media.slice(alias.length + 1));
    }
    const real = realFile(candidate);
    if (!real) return null;
    let home;
    try {
      home = fs.realpathSync(sftpHome);
    } catch {
      return null;
    }
    return isInside(home, real) ? real : null;
  }

  // PUT item/ca_objects, like a 1.7 server. Representations are handled only
  // when the body's `related` is a non-empty object; one whose media names no
  // file in the SFTP account's directory is skipped without a word. The staged
  // files are read when the PUT arrives. A file that is not a well-formed
  // image or PDF makes its representation fail: the server then reports the
  // error and deletes the object it has just made (with the representations
  // already attached to it).
  async putObject(res, body) {
    let doc;
    try {
      doc = JSON.parse(body.toString('utf8'));
    } catch {
      return sendJson(res, 200, { ok: false, errors: ['Request body is not valid JSON'] });
    }
    if (!doc || typeof doc !== 'object' || Array.isArray(doc)) {
      return sendJson(res, 200, { ok: false, errors: ['Request body is not valid JSON'] });
    }
    const intrinsic =
      doc.intrinsic_fields && typeof doc.intrinsic_fields === 'object' ? doc.intrinsic_fields : {};
    const type = this.state.findType('ca_objects', intrinsic.type_id);
    if (!type) return sendJson(res, 200, { ok: false, errors: ['A valid type must be specified'] });
    const labels = Array.isArray(doc.preferred_labels) ? doc.preferred_labels : [];
    const label =
      labels.length && labels[0] && typeof labels[0].name === 'string' ? labels[0].name : null;

    const related =
      doc.related && typeof doc.related === 'object' && Object.keys(doc.related).length > 0;
    const reps = [];
    for (const r of related && Array.isArray(doc.representations) ? doc.representations : []) {
      const repType = this.state.findType('ca_object_representations', (r && r.type) ?? 'front');
      if (!repType)
        return sendJson(res, 200, {
          ok: false,
          errors: [`Invalid representation type ${r && r.type}`],
        });
      const resolved = this.resolveStaged(r.media);
      if (!resolved) continue;
      // The staged file is read now, as a real server copies it at once.
      reps.push({ r, repType, resolved, facts: fileFacts(resolved) });
    }
    const delay = this.state.config.processing_delay_ms;
    // The records are stored at the end of the delay even when the client has gone away meanwhile.
    if (reps.length && delay > 0)
      await new Promise((done) => {
        setTimeout(done, delay);
      });

    const obj = this.state.addObject({
      idno: String(intrinsic.idno ?? ''),
      type,
      label,
      via: 'json',
    });
    const errors = [];
    for (const { r, repType, resolved, facts } of reps) {
      if (!facts.mimetype && this.state.config.media_check) {
        errors.push('Unknown file type not accepted by media');
        continue;
      }
      const primary =
        r.primary === true && !this.state.representationsOf(obj.id).some((x) => x.primary);
      this.state.addRepresentation({
        object_id: obj.id,
        idno: '%',
        type: repType.idno,
        label: null,
        media: r.media,
        // A server-side path carries no original file name.
        original_filename: '',
        path: resolved,
        size: facts.size,
        sha256: facts.sha256,
        md5: facts.md5,
        mimetype: facts.mimetype,
        media_size: facts.size,
        media_sha256: facts.sha256,
        primary,
        empty: false,
        via: 'json',
      });
    }
    if (errors.length) {
      this.state.deleteObject(obj.id);
      return sendJson(res, 200, { ok: false, errors });
    }
    return sendJson(res, 200, { ok: true, object_id: obj.id });
  }

  reset() {
    this.authTokens.clear();
  }
}
