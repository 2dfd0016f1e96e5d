// In-memory state of the simulated server: records, sessions, tokens, the clock, the
// request log, injected faults and the runtime settings.
import { randomHex, base64url, noteSecret, seededRandom } from './util.js';
import crypto from 'node:crypto';

export const DEFAULT_OBJECT_TYPES = [
  { code: 'drawing', name: 'Drawings', singular: 'Drawing' },
  { code: 'document', name: 'Documents', singular: 'Document' },
  { code: 'image', name: 'Images', singular: 'Image' },
  { code: 'physical_object', name: 'Physical objects', singular: 'Physical object' },
  { code: 'moving_image', name: 'Moving images', singular: 'Moving image' },
  { code: 'audio', name: 'Audio', singular: 'Audio' },
];

// Representation types of a default installation carry labels equal to their codes.
export const DEFAULT_REPRESENTATION_TYPES = [
  { code: 'front', name: 'front', singular: 'front' },
  { code: 'back', name: 'back', singular: 'back' },
];

// A few other lists, so that list-item searches return more than the two lists of types.
const OTHER_LISTS = [
  {
    code: 'entity_types',
    items: [
      { code: 'ind', name: 'Individuals', singular: 'Individual' },
      { code: 'org', name: 'Organizations', singular: 'Organization' },
      { code: 'fam', name: 'Families', singular: 'Family' },
    ],
  },
  {
    code: 'yes_no',
    items: [
      { code: 'yes', name: 'yes', singular: 'yes' },
      { code: 'no', name: 'no', singular: 'no' },
    ],
  },
  {
    code: 'access_statuses',
    items: [
      { code: 'public_access', name: 'Accessible to public', singular: 'accessible to public' },
      { code: 'restricted_access', name: 'Restricted access', singular: 'restricted access' },
    ],
  },
];

export function defaultConfig() {
  return {
    uploader_enabled: true,
    graphql_privilege: true,
    json_privilege: true,
    object_types: DEFAULT_OBJECT_TYPES.map((t) => ({ ...t })),
    representation_types: DEFAULT_REPRESENTATION_TYPES.map((t) => ({ ...t })),
    // Items appended to the list items: [{list_code, idno, label}]
    extra_list_items: [],
    // What the Schema service does for `types(table)`: "list", "empty" or "error".
    schema_types: { ca_objects: 'list', ca_object_representations: 'error' },
    // The user returned by the GraphQL login.
    user: { id: 2, fname: 'Web', lname: 'Services', email: 'webservices@example.org' },
    // Largest upload the tus endpoint accepts (bytes); 0 means no limit.
    upload_max_size: 0,
    // "absolute" (like a real server) or "relative" Location on tus creation.
    tus_location: 'absolute',
    // Shape of GET item/ca_objects/id/{idno} when found: "default" (like a real
    // 1.7 server), "integer_id" (adds an integer object_id) or "edit"
    // (adds intrinsic_fields as with ?format=edit).
    json_item_shape: 'default',
    // How long a representation creation takes (ms), as a real server spends
    // making derivatives; concurrent creations each wait their own delay.
    processing_delay_ms: 0,
    // Share of service requests (0 to 1) that fail at random, half with a 500
    // page and half by a dropped connection, drawn from a generator seeded
    // with random_failure_seed so that a run can be replayed.
    random_failure_rate: 0,
    random_failure_seed: 1,
    // Lifetimes on the simulated clock: GraphQL access tokens, refresh tokens
    // (from the login), and web sessions without a request.
    token_ttl_s: 600,
    refresh_ttl_s: 86400,
    web_session_idle_s: 86400,
    // Largest tus PATCH body accepted; a larger one gets the web server's 413.
    patch_max_size: 1073741824,
    // Whether media must be a well-formed JPEG, PNG, PDF or TIFF to be attached.
    media_check: true,
    next_object_id: 1,
    next_representation_id: 1001,
  };
}

const CONFIG_KEYS = Object.keys(defaultConfig());

export class State {
  constructor(options) {
    this.options = options;
    noteSecret(options.password);
    noteSecret(Buffer.from(`${options.user}:${options.password}`).toString('base64'));
    this.reset();
  }

  reset() {
    this.config = defaultConfig();
    this.clockOffsetS = 0;
    this.objects = [];
    this.objectsById = new Map(); // id -> objects made with that id, oldest first
    this.representations = [];
    this.repsByObject = new Map(); // object id -> representations linked to it, oldest first
    this.findCache = new Map(); // JSON find answers by query -> {at, answer}
    this.random = seededRandom(this.config.random_failure_seed);
    this.uploadSessions = []; // media uploader sessions, oldest first
    this.webSessions = new Map(); // cookie value -> {id, csrf, user, last_seen}
    // A new signing key: the tokens handed out before are no longer valid.
    this.jwtSecret = crypto.randomBytes(32);
    this.requests = [];
    this.faults = [];
    this.tusUploads = new Map(); // tus id -> the upload's state (see web.js)
  }

  // ---- the simulated clock ----

  // Milliseconds since the epoch on the simulated clock: the real time moved
  // forward by every advance since the last reset.
  now() {
    return Date.now() + this.clockOffsetS * 1000;
  }

  advanceClock(seconds) {
    if (typeof seconds !== 'number' || !Number.isFinite(seconds) || seconds < 0) {
      throw new Error('advance_s must be a non-negative number');
    }
    this.clockOffsetS += seconds;
  }

  applyConfig(patch) {
    if (patch === null || typeof patch !== 'object' || Array.isArray(patch)) {
      throw new Error('config must be a JSON object');
    }
    for (const key of Object.keys(patch)) {
      if (!CONFIG_KEYS.includes(key)) throw new Error(`unknown config key: ${key}`);
    }
    const next = { ...this.config, ...patch };
    if (patch.schema_types)
      next.schema_types = { ...this.config.schema_types, ...patch.schema_types };
    if (patch.user) next.user = { ...this.config.user, ...patch.user };
    for (const key of ['object_types', 'representation_types']) {
      if (!Array.isArray(next[key]) || next[key].some((t) => !t || typeof t.code !== 'string')) {
        throw new Error(`${key} must be an array of {code, name?, singular?}`);
      }
      next[key] = next[key].map((t) => ({
        code: t.code,
        name: t.name ?? t.code,
        singular: t.singular ?? t.name ?? t.code,
      }));
    }
    if (!Array.isArray(next.extra_list_items)) throw new Error('extra_list_items must be an array');
    if (!Number.isInteger(next.processing_delay_ms) || next.processing_delay_ms < 0) {
      throw new Error('processing_delay_ms must be a non-negative integer');
    }
    if (
      typeof next.random_failure_rate !== 'number' ||
      !(next.random_failure_rate >= 0 && next.random_failure_rate <= 1)
    ) {
      throw new Error('random_failure_rate must be a number from 0 to 1');
    }
    if (!Number.isInteger(next.random_failure_seed))
      throw new Error('random_failure_seed must be an integer');
    for (const key of ['token_ttl_s', 'refresh_ttl_s', 'web_session_idle_s', 'patch_max_size']) {
      if (!Number.isInteger(next[key]) || next[key] < 1)
        throw new Error(`${key} must be a positive integer`);
    }
    if (typeof next.media_check !== 'boolean') throw new Error('media_check must be true or false');
    this.config = next;
    // Setting either restarts the sequence, so that a run can be replayed.
    if ('random_failure_rate' in patch || 'random_failure_seed' in patch)
      this.random = seededRandom(next.random_failure_seed);
  }

  // ---- lists and types ----

  // All list items in the order a search returns them: for each list its root
  // node, then its items. Item ids follow that order.
  listItems() {
    // The items depend on the settings only; they are rebuilt when those change.
    if (this.listItemsOf === this.config) return this.listItemsCache;
    const lists = [
      { code: 'object_types', items: this.config.object_types },
      { code: 'object_representation_types', items: this.config.representation_types },
      ...OTHER_LISTS,
    ];
    const out = [];
    let itemId = 20;
    let listId = 1;
    for (const list of lists) {
      const root = `Root node for ${list.code}`;
      out.push({
        item_id: itemId++,
        list_id: listId,
        list_code: list.code,
        idno: root,
        label: root,
        plural: root,
        root: true,
      });
      for (const t of list.items) {
        out.push({
          item_id: itemId++,
          list_id: listId,
          list_code: list.code,
          idno: t.code,
          label: t.singular,
          plural: t.name,
          root: false,
        });
      }
      listId += 1;
    }
    for (const x of this.config.extra_list_items) {
      out.push({
        item_id: itemId++,
        list_id: 99,
        list_code: String(x.list_code ?? ''),
        idno: String(x.idno ?? ''),
        label: String(x.label ?? ''),
        plural: String(x.label ?? ''),
        root: false,
      });
    }
    this.listItemsOf = this.config;
    this.listItemsCache = out;
    return out;
  }

  typeItems(table) {
    const list =
      table === 'ca_objects'
        ? 'object_types'
        : table === 'ca_object_representations'
          ? 'object_representation_types'
          : null;
    if (!list) return null;
    return this.listItems().filter((i) => i.list_code === list && !i.root);
  }

  // Finds a type of the table by code or by item id (as a number or a string).
  findType(table, value) {
    if (value === undefined || value === null || value === '') return null;
    const items = this.typeItems(table) || [];
    return (
      items.find((i) => i.idno === String(value) || String(i.item_id) === String(value)) || null
    );
  }

  // ---- records ----

  addObject({ idno, type, label, via }) {
    const obj = {
      id: this.config.next_object_id++,
      idno,
      type: type.idno,
      type_id: type.item_id,
      label,
      via,
      deleted: false,
    };
    this.objects.push(obj);
    // next_object_id may be set back, giving an id twice: lookups by id find the first one not deleted.
    const same = this.objectsById.get(obj.id);
    if (same) same.push(obj);
    else this.objectsById.set(obj.id, [obj]);
    return obj;
  }

  // The object with that id that is not deleted, or null.
  objectById(id) {
    return (this.objectsById.get(id) || []).find((o) => !o.deleted) || null;
  }

  // Whether a row with that id exists at all, deleted or not: what a foreign
  // key of the database checks.
  objectRowExists(id) {
    return this.objectsById.has(id);
  }

  liveObjects() {
    return this.objects.filter((o) => !o.deleted);
  }

  // Deletes an object the way the server does: the record stays, flagged
  // deleted, and so do the representations that were linked to it only.
  // Returns the object, or null when there is no object with that id that is
  // not deleted already.
  deleteObject(id) {
    const obj = this.objectById(id);
    if (!obj) return null;
    obj.deleted = true;
    for (const r of this.representationsOf(obj.id)) r.deleted = true;
    return obj;
  }

  // Deletes one representation, as the editor does: the record stays, flagged
  // deleted, and when it was its object's primary one, the next one becomes
  // primary. Returns it, or null when there is none not deleted with that id.
  deleteRepresentation(id) {
    const rep = this.representations.find((r) => r.id === id && !r.deleted);
    if (!rep) return null;
    rep.deleted = true;
    if (rep.primary && rep.object_id !== null) {
      const [next] = this.representationsOf(rep.object_id);
      if (next && !this.representationsOf(rep.object_id).some((r) => r.primary))
        next.primary = true;
    }
    return rep;
  }

  // The representations linked to an object that are not deleted, in the order they were linked.
  representationsOf(objectId) {
    return (this.repsByObject.get(objectId) || []).filter((r) => !r.deleted);
  }

  hasRepresentations(objectId) {
    return this.representationsOf(objectId).length > 0;
  }

  addRepresentation(rep) {
    const r = { id: this.config.next_representation_id++, ...rep, deleted: false };
    this.representations.push(r);
    if (r.object_id !== null && r.object_id !== undefined) {
      const list = this.repsByObject.get(r.object_id);
      if (list) list.push(r);
      else this.repsByObject.set(r.object_id, [r]);
    }
    return r;
  }

  // ---- GraphQL tokens ----

  // Signs a token for these claims. The same claims give the same token.
  encodeToken(claims) {
    const header = base64url(JSON.stringify({ typ: 'JWT', alg: 'HS256' }));
    const payload = base64url(JSON.stringify(claims));
    const sig = base64url(
      crypto.createHmac('sha256', this.jwtSecret).update(`${header}.${payload}`).digest(),
    );
    return noteSecret(`${header}.${payload}.${sig}`);
  }

  // The access and refresh tokens of a login, both valid from now.
  loginTokens(host) {
    const now = Math.floor(this.now() / 1000);
    const claims = (lifetime) => ({
      iss: host,
      aud: host,
      iat: now,
      nbf: now,
      exp: now + lifetime,
      id: String(this.config.user.id),
    });
    return {
      jwt: this.encodeToken(claims(this.config.token_ttl_s)),
      refresh: this.encodeToken(claims(this.config.refresh_ttl_s)),
    };
  }

  // The claims of a token signed by this server. Throws Error('Expired token')
  // once its expiry has come (on the simulated clock), and another error when
  // it is malformed or signed with another key.
  decodeToken(token) {
    const parts = typeof token === 'string' ? token.split('.') : [];
    if (parts.length !== 3) throw new Error('Wrong number of segments');
    const sig = base64url(
      crypto.createHmac('sha256', this.jwtSecret).update(`${parts[0]}.${parts[1]}`).digest(),
    );
    if (sig !== parts[2]) throw new Error('Signature verification failed');
    let claims;
    try {
      claims = JSON.parse(Buffer.from(parts[1], 'base64url').toString('utf8'));
    } catch {
      throw new Error('Syntax error, malformed JSON');
    }
    if (!claims || typeof claims !== 'object') throw new Error('Payload must be a JSON object');
    if (typeof claims.exp === 'number' && Math.floor(this.now() / 1000) >= claims.exp)
      throw new Error('Expired token');
    return claims;
  }

  // ---- web sessions ----

  newWebSession() {
    const s = {
      id: noteSecret(randomHex(16)),
      csrf: noteSecret(randomHex(32)),
      user: null,
      last_seen: this.now(),
    };
    this.webSessions.set(s.id, s);
    return s;
  }

  // The session of a cookie value, marked as just used; null when there is
  // none, or when it went web_session_idle_s seconds or more without a request
  // (it is then forgotten).
  webSession(id) {
    const s = id ? this.webSessions.get(id) : null;
    if (!s) return null;
    const now = this.now();
    if (now - s.last_seen >= this.config.web_session_idle_s * 1000) {
      this.webSessions.delete(id);
      return null;
    }
    s.last_seen = now;
    return s;
  }

  snapshot() {
    return {
      objects: this.objects,
      representations: this.representations,
      sessions: this.uploadSessions,
      web_sessions: [...this.webSessions.values()].map((s) => ({
        id: s.id,
        user: s.user,
        authenticated: s.user !== null,
        expired: this.now() - s.last_seen >= this.config.web_session_idle_s * 1000,
      })),
    };
  }
}
