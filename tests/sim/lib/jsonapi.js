// The JSON API v1.7 under /service.php/, with HTTP Basic authentication.
import fs from 'node:fs';
import path from 'node:path';
import { send, sendJson, randomHex, isInside, realFile, fileFacts, noteSecret } from './util.js';

const SERVICES = ['auth', 'model', 'item', 'find'];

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
      if (req.method === 'PUT' && segments.length === 2) return this.putObject(res, body);
    }
    if (segments[0] === 'find' && segments[1] === 'ca_objects' && req.method === 'GET') {
      return this.findObjects(res, query);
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

  getObject(res, segment, query) {
    let idno;
    try { idno = decodeURIComponent(segment); } catch { idno = segment; }
    // The lookup goes through the database, whose collation ignores case.
    const obj = this.state.objects.find((o) => o.idno.toLowerCase() === idno.toLowerCase());
    if (!obj) return sendJson(res, 200, { ok: false, errors: ['idno does not exist'] });
    const type = this.state.findType('ca_objects', obj.type);
    const reps = this.state.representations.filter((r) => r.object_id === obj.id);
    const shape = new URLSearchParams(query).get('format') === 'edit' ? 'edit' : this.state.config.json_item_shape;
    const out = { ok: true };
    out.object_id = shape === 'integer_id' ? obj.id : { value: obj.id };
    out.intrinsic = { object_id: obj.id, idno: obj.idno, type_id: type ? type.item_id : null };
    out.idno = { value: obj.idno };
    out.type_id = { value: type ? String(type.item_id) : null, display_text: type ? type.label : null };
    out.preferred_labels = { en_US: [obj.label ?? ''] };
    out.representations = reps.map((r) => ({
      representation_id: String(r.id), is_primary: r.primary ? '1' : '0', original_filename: path.basename(r.path),
    }));
    if (shape === 'edit') {
      out.intrinsic_fields = { object_id: String(obj.id), idno: obj.idno, type_id: type ? String(type.item_id) : null };
    }
    return sendJson(res, 200, out);
  }

  findObjects(res, query) {
    const q = (new URLSearchParams(query).get('q') || '').trim();
    const rows = q === '*' || q === '' ? this.state.objects
      : this.state.objects.filter((o) => o.idno.toLowerCase() === q.toLowerCase() || (o.label || '').toLowerCase().includes(q.toLowerCase()));
    if (!rows.length) return sendJson(res, 200, { ok: true, total: 0, results: [] });
    return sendJson(res, 200, {
      ok: true,
      total: rows.length,
      results: rows.map((o) => ({ object_id: String(o.id), id: String(o.id), idno: o.idno, display_label: o.label ?? '' })),
    });
  }

  // Maps a media path to a file in the SFTP account's directory: a path under
  // the import alias, or an absolute path inside the directory itself.
  resolveStaged(media) {
    const { sftpHome, importAlias } = this.state.options;
    if (typeof media !== 'string' || !path.isAbsolute(media) || !sftpHome) return null;
    let candidate = media;
    if (importAlias) {
      const alias = importAlias.replace(/\/+$/, '');
      if (media.startsWith(`${alias}/`)) candidate = path.join(sftpHome, media.slice(alias.length + 1));
    }
    const real = realFile(candidate);
    if (!real) return null;
    let home;
    try { home = fs.realpathSync(sftpHome); } catch { return null; }
    return isInside(home, real) ? real : null;
  }

  putObject(res, body) {
    let doc;
    try {
      doc = JSON.parse(body.toString('utf8'));
    } catch {
      return sendJson(res, 200, { ok: false, errors: ['Request body is not valid JSON'] });
    }
    if (!doc || typeof doc !== 'object' || Array.isArray(doc)) {
      return sendJson(res, 200, { ok: false, errors: ['Request body is not valid JSON'] });
    }
    const intrinsic = doc.intrinsic_fields && typeof doc.intrinsic_fields === 'object' ? doc.intrinsic_fields : {};
    const type = this.state.findType('ca_objects', intrinsic.type_id);
    if (!type) return sendJson(res, 200, { ok: false, errors: ['A valid type must be specified'] });
    const labels = Array.isArray(doc.preferred_labels) ? doc.preferred_labels : [];
    const label = labels.length && labels[0] && typeof labels[0].name === 'string' ? labels[0].name : null;

    // Check every representation before recording anything.
    const reps = [];
    for (const r of Array.isArray(doc.representations) ? doc.representations : []) {
      const repType = this.state.findType('ca_object_representations', r && r.type);
      if (!repType) return sendJson(res, 200, { ok: false, errors: [`Invalid representation type ${r && r.type}`] });
      const resolved = this.resolveStaged(r.media);
      if (!resolved) {
        return sendJson(res, 200, { ok: false, errors: [`Could not add representation: media file ${r.media} does not exist`] });
      }
      reps.push({ r, repType, resolved, facts: fileFacts(resolved) });
    }

    const obj = this.state.addObject({ idno: String(intrinsic.idno ?? ''), type, label, via: 'json' });
    let primaryTaken = false;
    for (const { r, repType, resolved, facts } of reps) {
      const primary = r.primary === true && !primaryTaken;
      if (primary) primaryTaken = true;
      this.state.addRepresentation({
        object_id: obj.id,
        idno: '%',
        type: repType.idno,
        label: null,
        media: r.media,
        path: resolved,
        size: facts.size,
        sha256: facts.sha256,
        primary,
        via: 'json',
      });
    }
    return sendJson(res, 200, { ok: true, object_id: obj.id });
  }

  reset() {
    this.authTokens.clear();
  }
}
