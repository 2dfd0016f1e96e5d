// In-memory state of the simulated server: records, sessions, tokens, the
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
  { code: 'entity_types', items: [
    { code: 'ind', name: 'Individuals', singular: 'Individual' },
    { code: 'org', name: 'Organizations', singular: 'Organization' },
    { code: 'fam', name: 'Families', singular: 'Family' },
  ] },
  { code: 'yes_no', items: [
    { code: 'yes', name: 'yes', singular: 'yes' },
    { code: 'no', name: 'no', singular: 'no' },
  ] },
  { code: 'access_statuses', items: [
    { code: 'public_access', name: 'Accessible to public', singular: 'accessible to public' },
    { code: 'restricted_access', name: 'Restricted access', singular: 'restricted access' },
  ] },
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
    this.jwtSecret = crypto.randomBytes(32);
    this.reset();
  }

  reset() {
    this.config = defaultConfig();
    this.objects = [];
    this.objectsById = new Map();
    this.representations = [];
    this.representationCount = new Map(); // object id -> representations related to it
    this.findCache = new Map(); // JSON find answers by query -> {at, answer}
    this.random = seededRandom(this.config.random_failure_seed);
    this.uploadSessions = []; // media uploader sessions, oldest first
    this.webSessions = new Map(); // cookie value -> {id, csrf, user}
    this.tokens = new Set();
    this.requests = [];
    this.faults = [];
    this.tusUploads = new Map(); // tus id -> {session_key, stored}
  }

  applyConfig(patch) {
    if (patch === null || typeof patch !== 'object' || Array.isArray(patch)) {
      throw new Error('config must be a JSON object');
    }
    for (const key of Object.keys(patch)) {
      if (!CONFIG_KEYS.includes(key)) throw new Error(`unknown config key: ${key}`);
    }
    const next = { ...this.config, ...patch };
    if (patch.schema_types) next.schema_types = { ...this.config.schema_types, ...patch.schema_types };
    if (patch.user) next.user = { ...this.config.user, ...patch.user };
    for (const key of ['object_types', 'representation_types']) {
      if (!Array.isArray(next[key]) || next[key].some((t) => !t || typeof t.code !== 'string')) {
        throw new Error(`${key} must be an array of {code, name?, singular?}`);
      }
      next[key] = next[key].map((t) => ({ code: t.code, name: t.name ?? t.code, singular: t.singular ?? t.name ?? t.code }));
    }
    if (!Array.isArray(next.extra_list_items)) throw new Error('extra_list_items must be an array');
    if (!Number.isInteger(next.processing_delay_ms) || next.processing_delay_ms < 0) {
      throw new Error('processing_delay_ms must be a non-negative integer');
    }
    if (typeof next.random_failure_rate !== 'number' || !(next.random_failure_rate >= 0 && next.random_failure_rate <= 1)) {
      throw new Error('random_failure_rate must be a number from 0 to 1');
    }
    if (!Number.isInteger(next.random_failure_seed)) throw new Error('random_failure_seed must be an integer');
    this.config = next;
    // Setting either restarts the sequence, so that a run can be replayed.
    if ('random_failure_rate' in patch || 'random_failure_seed' in patch) this.random = seededRandom(next.random_failure_seed);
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
      out.push({ item_id: itemId++, list_id: listId, list_code: list.code, idno: root, label: root, plural: root, root: true });
      for (const t of list.items) {
        out.push({ item_id: itemId++, list_id: listId, list_code: list.code, idno: t.code, label: t.singular, plural: t.name, root: false });
      }
      listId += 1;
    }
    for (const x of this.config.extra_list_items) {
      out.push({ item_id: itemId++, list_id: 99, list_code: String(x.list_code ?? ''), idno: String(x.idno ?? ''),
        label: String(x.label ?? ''), plural: String(x.label ?? ''), root: false });
    }
    this.listItemsOf = this.config;
    this.listItemsCache = out;
    return out;
  }

  typeItems(table) {
    const list = table === 'ca_objects' ? 'object_types'
      : table === 'ca_object_representations' ? 'object_representation_types' : null;
    if (!list) return null;
    return this.listItems().filter((i) => i.list_code === list && !i.root);
  }

  // Finds a type of the table by code or by item id (as a number or a string).
  findType(table, value) {
    if (value === undefined || value === null || value === '') return null;
    const items = this.typeItems(table) || [];
    return items.find((i) => i.idno === String(value) || String(i.item_id) === String(value)) || null;
  }

  // ---- records ----

  addObject({ idno, type, label, via }) {
    const obj = { id: this.config.next_object_id++, idno, type: type.idno, type_id: type.item_id, label, via };
    this.objects.push(obj);
    // next_object_id may be set back, giving an id twice: lookups by id find the first.
    if (!this.objectsById.has(obj.id)) this.objectsById.set(obj.id, obj);
    return obj;
  }

  objectById(id) {
    return this.objectsById.get(id) || null;
  }

  // Removes an object; its representations are left as they are. Returns the
  // object, or null when there is none with that id.
  deleteObject(id) {
    const obj = this.objectsById.get(id);
    if (!obj) return null;
    this.objects.splice(this.objects.indexOf(obj), 1);
    const other = this.objects.find((o) => o.id === id);
    if (other) this.objectsById.set(id, other);
    else this.objectsById.delete(id);
    return obj;
  }

  hasRepresentations(objectId) {
    return (this.representationCount.get(objectId) || 0) > 0;
  }

  addRepresentation(rep) {
    const r = { id: this.config.next_representation_id++, ...rep };
    this.representations.push(r);
    if (r.object_id !== null && r.object_id !== undefined) {
      this.representationCount.set(r.object_id, (this.representationCount.get(r.object_id) || 0) + 1);
    }
    return r;
  }

  // ---- GraphQL tokens ----

  issueToken(host, lifetime = 86400) {
    const now = Math.floor(Date.now() / 1000);
    const header = base64url(JSON.stringify({ typ: 'JWT', alg: 'HS256' }));
    const payload = base64url(JSON.stringify({ iss: host, aud: host, iat: now, nbf: now, exp: now + lifetime, jti: randomHex(8), id: String(this.config.user.id) }));
    const sig = base64url(crypto.createHmac('sha256', this.jwtSecret).update(`${header}.${payload}`).digest());
    const jwt = `${header}.${payload}.${sig}`;
    this.tokens.add(noteSecret(jwt));
    return jwt;
  }

  // ---- web sessions ----

  newWebSession() {
    const s = { id: noteSecret(randomHex(16)), csrf: noteSecret(randomHex(32)), user: null };
    this.webSessions.set(s.id, s);
    return s;
  }

  snapshot() {
    return {
      objects: this.objects,
      representations: this.representations,
      sessions: this.uploadSessions,
      web_sessions: [...this.webSessions.values()].map((s) => ({ id: s.id, user: s.user, authenticated: s.user !== null })),
    };
  }
}
