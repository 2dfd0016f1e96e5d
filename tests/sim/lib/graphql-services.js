// The five GraphQL services (Auth, Schema, Search, Item, Edit), each with its own
// schema, executed by graphql-js. Answers carry the extra top-level "ok"
// member a real server adds beside "data" / "errors".
import path from 'node:path';
import { realpathSync } from 'node:fs';
import { buildSchema, graphql, GraphQLError } from 'graphql';
import { sendJson, isInside, realFile, fileFacts, noteSecret } from './util.js';
import { fold, wildcardRegex, phpIsNumeric, phpIntval } from './text.js';

// An error whose message reaches the client. Any other exception thrown by a
// resolver is masked as "Internal server error", as a real server does.
class PublicError extends Error {}

// Bundle values, as the Search and Item services answer them.
const BUNDLE_TYPES = `
    type Bundle { name: String, code: String, dataType: String, values: [BundleValue] }
    type BundleValue { value: String, locale: String, subvalues: [BundleSubValue], id: Int, value_id: Int }
    type BundleSubValue { name: String, code: String, dataType: String, value: String, id: Int }
`;

const SDL = {
  Auth: `
    schema { query: Auth }
    type Auth {
      login(username: String, password: String): LoginResult
      refresh(token: String): RefreshResult
    }
    type LoginResult { id: Int, jwt: String, refresh: String, user: User }
    type RefreshResult { jwt: String }
    type User { id: Int, username: String, fname: String, lname: String, email: String }
  `,
  Schema: `
    schema { query: Schema }
    type Schema {
      types(table: String!, jwt: String): TypeList
    }
    type TypeList { table: String, types: [Type] }
    type Type { id: Int, code: String, name: String }
  `,
  Search: `
    schema { query: Search }
    enum SearchOperator { EQ NEQ LT LTE GT GTE LIKE NOT_LIKE IN NOT_IN }
    input Criterion { name: String!, operator: SearchOperator, value: String, values: [String] }
    type Search {
      find(table: String!, criteria: [Criterion], bundles: [String], start: Int, limit: Int, jwt: String): SearchResult
      search(table: String!, search: String!, bundles: [String], start: Int, limit: Int, jwt: String): SearchResult
    }
    type SearchResult { table: String, search: String, count: Int, result: [ResultItem] }
    type ResultItem { id: Int, table: String, idno: String, bundles: [Bundle] }
    ${BUNDLE_TYPES}
  `,
  Item: `
    schema { query: Query }
    type Query {
      get(table: String, id: Int, idno: String, identifier: String, bundles: [String], jwt: String): Item
    }
    type Item { id: Int, table: String, idno: String, bundles: [Bundle] }
    ${BUNDLE_TYPES}
  `,
  Edit: `
    schema { query: Edit, mutation: EditMutation }
    type Edit { version: String }
    input BundleInput { name: String!, value: String, locale: String, id: Int, replace: Boolean, delete: Boolean }
    input RelationshipInput { target: String!, targetId: Int, targetIdno: String, targetIdentifier: String, relationshipType: String }
    type EditMutation {
      add(table: String!, idno: String, type: String, identifier: String,
          bundles: [BundleInput], relationships: [RelationshipInput], jwt: String): EditResult
      delete(table: String, id: Int, ids: [Int], idno: String, idnos: [String], identifier: String, identifiers: [String],
          jwt: String): EditResult
    }
    type EditResult { table: String, id: [Int], idno: [String], errors: [EditMessage], warnings: [EditMessage], info: [EditMessage], changed: Int }
    type EditMessage { idno: String, code: String, message: String, bundle: String }
  `,
};

const schemas = Object.fromEntries(Object.entries(SDL).map(([k, v]) => [k, buildSchema(v)]));

export const GRAPHQL_SERVICES = Object.keys(SDL);

// ---- helpers ----

// Checks the caller's token (the jwt argument, or else the bearer token). An
// expired token fails with the message 'Expired token', which the answer
// marks; any other failure reads "Internal server error".
function requireToken(ctx, args) {
  const token = args.jwt || ctx.bearer;
  if (!token) throw new Error('Authentication failed');
  ctx.state.decodeToken(token);
  // A login without the GraphQL privilege gets a token, but every later call fails.
  if (!ctx.state.config.graphql_privilege) throw new Error('user lacks can_use_graphql_services');
}

// The identifier a request names a record by, and how to read it: an id above
// 0 (primary key only), else an idno (idno only), else an identifier (either).
function resolveParams(args, prefix = null) {
  const key = (k) => (prefix ? `${prefix}${k[0].toUpperCase()}${k.slice(1)}` : k);
  const id = args[key('id')];
  if (id !== null && id !== undefined && id > 0) return [id, { primaryKeyOnly: true }];
  const idno = args[key('idno')];
  if (idno !== null && idno !== undefined && String(idno).length > 0)
    return [idno, { idnoOnly: true }];
  return [args[key('identifier')] ?? null, {}];
}

// The object an identifier names, as the services resolve it: digits are
// tried as an id first, then the value as an inventory number (compared
// through the collation; of duplicates the lowest id). Deleted objects are
// never found. Throws when there is none.
function resolveObject(state, identifier, opts = {}) {
  if (identifier === null || identifier === undefined)
    throw new Error('identifier must be of type string');
  const s = String(identifier);
  let obj = null;
  if (/^\d+$/.test(s) && Number(s) > 0 && !opts.idnoOnly) obj = state.objectById(Number(s));
  if (!obj && !opts.primaryKeyOnly) {
    const key = fold(s);
    obj = state
      .liveObjects()
      .reduce((best, o) => (fold(o.idno) === key && (!best || o.id < best.id) ? o : best), null);
  }
  if (!obj) throw new Error(`Invalid identifier ${s} for table ca_objects`);
  return obj;
}

// Builds the test of one criterion against a row's value. Text compares
// through the database collation, which ignores case and accents.
function matcher(op, crit) {
  const v = crit.value === null || crit.value === undefined ? '' : String(crit.value);
  const fv = fold(v);
  const num = (s) => (s !== '' && !Number.isNaN(Number(s)) ? Number(s) : null);
  const nv = num(v);
  const cmp = (a) => {
    const na = num(a);
    if (na !== null && nv !== null) return na - nv;
    const fa = fold(a);
    return fa < fv ? -1 : fa > fv ? 1 : 0;
  };
  const text = (actual) => (actual === null || actual === undefined ? '' : String(actual));
  const list = () => new Set((crit.values || []).map((x) => fold(String(x))));
  switch (op || 'EQ') {
    case 'EQ':
      return (a) => fold(text(a)) === fv;
    case 'NEQ':
      return (a) => fold(text(a)) !== fv;
    case 'LIKE': {
      const re = wildcardRegex(fv);
      return (a) => re.test(fold(text(a)));
    }
    case 'NOT_LIKE': {
      const re = wildcardRegex(fv);
      return (a) => !re.test(fold(text(a)));
    }
    case 'IN': {
      const s = list();
      return (a) => s.has(fold(text(a)));
    }
    case 'NOT_IN': {
      const s = list();
      return (a) => !s.has(fold(text(a)));
    }
    case 'LT':
      return (a) => cmp(text(a)) < 0;
    case 'LTE':
      return (a) => cmp(text(a)) <= 0;
    case 'GT':
      return (a) => cmp(text(a)) > 0;
    case 'GTE':
      return (a) => cmp(text(a)) >= 0;
    default:
      return () => false;
  }
}

// EQ on an object's inventory number goes through a LIKE on the server: `%`
// stands for any run of characters, and `*` alone for every object.
function idnoEqMatcher(crit) {
  const v = crit.value === null || crit.value === undefined ? '' : String(crit.value);
  if (v === '*') return () => true;
  if (!v.includes('%')) return matcher('EQ', crit);
  const re = wildcardRegex(fold(v), '%');
  return (a) => re.test(fold(a === null || a === undefined ? '' : String(a)));
}

// Intrinsic fields of an object a bundle may name: [label, data type, getter].
// convertCodesToIdno makes the type the code of its list item.
const OBJECT_INTRINSICS = {
  idno: ['Object identifier', 'Text', (o) => o.idno],
  object_id: ['Object id', 'Numeric', (o) => String(o.id)],
  type_id: ['Type', 'Numeric', (o) => o.type],
};

// Fields of the representations of an object that `ca_object_representations.<field>` names.
const REPRESENTATION_FIELDS = {
  representation_id: (r) => String(r.id),
  md5: (r) => r.md5,
  original_filename: (r) => r.original_filename,
  mimetype: (r) => r.mimetype,
  idno: (r) => r.idno,
};

// The bundles of one object, in the order asked, shaped as the server's
// fetchDataForBundles shapes them. An intrinsic field is one value with a null
// locale. A representation field is a list with one value per representation
// of the object that is not deleted, in the order they were linked, each
// carrying its value again as its one sub-value; an empty value is left out of
// the list (so lists of different fields may differ in length), and a bundle
// with no value at all is left out of the answer, as is a bundle the server
// does not know.
function objectBundles(state, obj, specs) {
  const out = [];
  for (const spec of specs || []) {
    const local = localName('ca_objects', spec);
    const intrinsic = Object.hasOwn(OBJECT_INTRINSICS, local) ? OBJECT_INTRINSICS[local] : null;
    if (intrinsic) {
      const value = intrinsic[2](obj);
      if (value === null || value === undefined || value === '') continue;
      out.push({
        name: intrinsic[0],
        code: spec,
        dataType: intrinsic[1],
        values: [{ value, locale: null, subvalues: null, id: null, value_id: null }],
      });
      continue;
    }
    if (local === 'preferred_labels' || local === 'preferred_labels.name') {
      if (obj.label === null || obj.label === undefined || obj.label === '') continue;
      out.push({
        name: 'Name',
        code: spec,
        dataType: 'Container',
        values: [{ value: obj.label, locale: 'en_US', subvalues: null, id: null, value_id: null }],
      });
      continue;
    }
    const m = /^ca_object_representations\.(\w+)$/.exec(spec);
    const field =
      m && Object.hasOwn(REPRESENTATION_FIELDS, m[1]) ? REPRESENTATION_FIELDS[m[1]] : null;
    if (!field) continue;
    const values = [];
    for (const r of state.representationsOf(obj.id)) {
      const v = field(r);
      if (v === null || v === undefined || String(v) === '') continue;
      values.push({
        value: String(v),
        locale: 'en_US',
        subvalues: [{ name: null, code: '0', dataType: null, value: String(v), id: null }],
        id: 0,
        value_id: null,
      });
    }
    if (values.length) out.push({ name: null, code: spec, dataType: null, values });
  }
  return out;
}

// For each searchable table: its rows, the fields a criterion may name, and the
// bundles a result may carry ([display name, getter]). Representations cannot
// be searched (a default installation refuses the table).
function tableModel(state, table) {
  switch (table) {
    case 'ca_objects': {
      return {
        rows: state.liveObjects(),
        sortById: true,
        id: (o) => o.id,
        idno: (o) => o.idno,
        fields: {
          idno: (o) => o.idno,
          object_id: (o) => o.id,
          id: (o) => o.id,
          type_id: (o) => o.type,
          preferred_labels: (o) => o.label,
          'preferred_labels.name': (o) => o.label,
        },
        bundlesOf: (o, specs) => objectBundles(state, o, specs),
      };
    }
    case 'ca_list_items':
      return {
        rows: state.listItems(),
        id: (i) => i.item_id,
        idno: (i) => i.idno,
        fields: {
          idno: (i) => i.idno,
          item_id: (i) => i.item_id,
          id: (i) => i.item_id,
          'ca_lists.list_code': (i) => i.list_code,
          list_code: (i) => i.list_code,
          'preferred_labels.name_singular': (i) => i.label,
          'preferred_labels.name_plural': (i) => i.plural,
        },
        bundles: {
          idno: ['Identifier', (i) => i.idno],
          item_id: ['Item id', (i) => String(i.item_id)],
          'ca_lists.list_code': ['List code', (i) => i.list_code],
          preferred_labels: ['Name (singular)', (i) => i.label],
          'preferred_labels.name_singular': ['Name (singular)', (i) => i.label],
          'preferred_labels.name_plural': ['Name (plural)', (i) => i.plural],
        },
      };
    default:
      return null;
  }
}

// "ca_objects.idno" and "idno" name the same field of ca_objects; a name
// prefixed with another table is kept whole ("ca_lists.list_code").
function localName(table, name) {
  return name.startsWith(`${table}.`) ? name.slice(table.length + 1) : name;
}

function buildResult(model, table, rows, bundleSpecs, start, limit) {
  const from = Math.max(0, start || 0);
  const slice =
    limit !== null && limit !== undefined && limit >= 0
      ? rows.slice(from, from + limit)
      : rows.slice(from);
  return {
    table,
    count: rows.length,
    result: slice.map((row) => ({
      id: model.id(row),
      table,
      idno: model.idno(row),
      bundles: model.bundlesOf
        ? model.bundlesOf(row, bundleSpecs)
        : (bundleSpecs || []).map((spec) => {
            const b = model.bundles[localName(table, spec)];
            if (!b) return { name: spec, code: spec, values: [] };
            const value = b[1](row);
            return {
              name: b[0],
              code: spec,
              values: [
                {
                  value: value === null || value === undefined ? '' : String(value),
                  locale: 'en_US',
                },
              ],
            };
          }),
    })),
  };
}

// Resolves the media named by a representation: an absolute path of a file
// under the media directory, or null.
function resolveMedia(mediaDir, media) {
  if (typeof media !== 'string' || !path.isAbsolute(media)) return null;
  const real = realFile(media);
  if (!real) return null;
  let root;
  try {
    root = realpathSync(mediaDir);
  } catch {
    return null;
  }
  return isInside(root, real) ? real : null;
}

function editMessage(code, message, bundle, idno) {
  return { idno: idno ?? null, code, message, bundle };
}

// ---- resolvers ----

function rootValueFor(service) {
  switch (service) {
    case 'Auth':
      return {
        login: ({ username, password }, ctx) => {
          const { state } = ctx;
          noteSecret(password);
          if (username !== state.options.user || password !== state.options.password) {
            return { jwt: null, refresh: null, user: null };
          }
          const u = state.config.user;
          return {
            id: u.id,
            ...state.loginTokens(ctx.host),
            user: {
              id: u.id,
              username: state.options.user,
              fname: u.fname,
              lname: u.lname,
              email: u.email,
            },
          };
        },
        // The new token carries every claim of the one given, its expiry
        // among them: it expires with the refresh token, and since signing is
        // deterministic it is that very token again.
        refresh: ({ token }, ctx) => {
          const given = token ?? ctx.bearer;
          if (!given) return { jwt: null };
          const claims = ctx.state.decodeToken(given);
          const now = Math.floor(ctx.state.now() / 1000);
          const defaults = {
            iss: ctx.host,
            aud: ctx.host,
            iat: now,
            nbf: now,
            exp: now + ctx.state.config.token_ttl_s,
          };
          return { jwt: ctx.state.encodeToken({ ...defaults, ...claims }) };
        },
      };
    case 'Schema':
      return {
        types: (args, ctx) => {
          requireToken(ctx, args);
          const { state } = ctx;
          const items = state.typeItems(args.table);
          if (!items) throw new PublicError(`Invalid table ${args.table}`);
          const mode = state.config.schema_types[args.table] || 'list';
          if (mode === 'error') throw new Error('type list not available for this table');
          if (mode === 'empty') return { table: args.table, types: [] };
          return {
            table: args.table,
            types: items.map((i) => ({ id: i.item_id, code: i.idno, name: i.plural })),
          };
        },
      };
    case 'Search':
      return {
        find: (args, ctx) => {
          requireToken(ctx, args);
          const model = tableModel(ctx.state, args.table);
          if (!model) throw new PublicError(`Invalid table ${args.table}`);
          const criteria = args.criteria || [];
          const tests = criteria.map((c) => {
            const field = localName(args.table, c.name);
            const g = model.fields[field];
            if (!g) throw new PublicError(`Invalid search criterion ${c.name}`);
            const test =
              args.table === 'ca_objects' && field === 'idno' && (c.operator || 'EQ') === 'EQ'
                ? idnoEqMatcher(c)
                : matcher(c.operator, c);
            return (row) => test(g(row));
          });
          const rows = model.rows.filter((row) => tests.every((t) => t(row)));
          // Objects come in ascending id order, whatever order they were made in.
          if (model.sortById) rows.sort((a, b) => model.id(a) - model.id(b));
          return buildResult(model, args.table, rows, args.bundles, args.start, args.limit);
        },
        search: (args, ctx) => {
          requireToken(ctx, args);
          const model = tableModel(ctx.state, args.table);
          if (!model) throw new PublicError(`Invalid table ${args.table}`);
          const q = args.search.trim();
          const re = wildcardRegex(`*${fold(q)}*`);
          const rows =
            q === '*'
              ? model.rows
              : model.rows.filter((row) =>
                  Object.values(model.fields).some((g) => re.test(fold(g(row)))),
                );
          return {
            ...buildResult(model, args.table, rows, args.bundles, args.start, args.limit),
            search: args.search,
          };
        },
      };
    case 'Item':
      return {
        get: (args, ctx) => {
          requireToken(ctx, args);
          if (args.table !== 'ca_objects') throw new Error(`Invalid table ${args.table}`);
          const [identifier, opts] = resolveParams(args);
          const obj = resolveObject(ctx.state, identifier, opts);
          const specs =
            args.bundles && args.bundles.length
              ? args.bundles
              : ['ca_objects.preferred_labels', 'ca_objects.idno'];
          return {
            id: obj.id,
            table: 'ca_objects',
            idno: obj.idno,
            bundles: objectBundles(ctx.state, obj, specs),
          };
        },
      };
    case 'Edit':
      return {
        version: () => '2.0',
        add: (args, ctx) => {
          requireToken(ctx, args);
          return addRecord(ctx, args);
        },
        delete: (args, ctx) => {
          requireToken(ctx, args);
          return deleteRecords(ctx, args);
        },
      };
    default:
      throw new Error(`no service ${service}`);
  }
}

// Deletes objects: the identifiers come from `identifiers`, `identifier`,
// `ids`, `idnos`, `id` or `idno`, the first one given. An identifier that names
// no object (or a deleted one) makes the server fail while it reports it, so
// the whole answer is the masked 500; objects deleted before that stay deleted.
function deleteRecords(ctx, args) {
  const { state } = ctx;
  const { table } = args;
  if (table === 'ca_object_representations') return deleteRepresentations(ctx, args);
  if (table !== 'ca_objects') throw new Error(`Invalid table: ${table}`);
  let identifiers = [];
  let opts = {};
  const list = (v) => Array.isArray(v) && v.length > 0;
  if (list(args.identifiers)) identifiers = args.identifiers;
  else if (args.identifier !== null && args.identifier !== undefined && args.identifier.length > 0)
    identifiers = [args.identifier];
  else if (list(args.ids)) {
    identifiers = args.ids;
    opts = { primaryKeyOnly: true };
  } else if (list(args.idnos)) {
    identifiers = args.idnos;
    opts = { idnoOnly: true };
  } else if (args.id !== null && args.id !== undefined && args.id > 0) {
    identifiers = [args.id];
    opts = { primaryKeyOnly: true };
  } else if (args.idno !== null && args.idno !== undefined && args.idno.length > 0) {
    identifiers = [args.idno];
    opts = { idnoOnly: true };
  }
  let changed = 0;
  for (const identifier of identifiers) {
    let obj;
    try {
      obj = resolveObject(state, identifier, opts);
    } catch {
      throw new Error('Call to undefined method ServiceException::getErrorDescription()');
    }
    state.deleteObject(obj.id);
    changed += 1;
  }
  return { table, id: null, idno: null, errors: [], warnings: [], info: [], changed };
}

// Deletes representations by id, as the server does: each stays, flagged
// deleted, with its link to its object. An id that names none (or a deleted
// one) fails as for objects: the masked 500.
function deleteRepresentations(ctx, args) {
  const ids =
    Array.isArray(args.ids) && args.ids.length > 0 ? args.ids : args.id > 0 ? [args.id] : [];
  let changed = 0;
  for (const id of ids) {
    if (!ctx.state.deleteRepresentation(id)) {
      throw new Error('Call to undefined method ServiceException::getErrorDescription()');
    }
    changed += 1;
  }
  return {
    table: 'ca_object_representations',
    id: null,
    idno: null,
    errors: [],
    warnings: [],
    info: [],
    changed,
  };
}

// The object a relationship of a new representation links to, as the server
// resolves it. An id is used as it is, and an identifier made of digits too;
// an inventory number is looked up among the objects that are not deleted and,
// when none has it, is used as an id after all, as the database reads the text
// as a number. The link is then made when a row with that id exists, deleted
// or not, as only the database's foreign key checks it. Returns
// {objectId, identifier}; objectId is null when the link cannot be made.
function relationshipTarget(state, rel) {
  const [identifier, opts] = resolveParams(rel, 'target');
  let id;
  if (opts.primaryKeyOnly) {
    id = identifier;
  } else {
    const s = identifier === null || identifier === undefined ? '' : String(identifier);
    if (!opts.idnoOnly && phpIsNumeric(s)) {
      id = Math.round(Number(s));
    } else {
      const key = fold(s);
      const found = state
        .liveObjects()
        .reduce((best, o) => (fold(o.idno) === key && (!best || o.id < best.id) ? o : best), null);
      id = found ? found.id : Number(phpIntval(s));
    }
  }
  return {
    objectId: Number.isSafeInteger(id) && id > 0 && state.objectRowExists(id) ? id : null,
    identifier,
  };
}

async function addRecord(ctx, args) {
  const { state } = ctx;
  const { table } = args;
  if (table !== 'ca_objects' && table !== 'ca_object_representations') {
    throw new PublicError(`Invalid table ${table}`);
  }
  const fail = (code, message, bundle = 'GENERAL') => ({
    table,
    id: [],
    idno: [],
    errors: [editMessage(code, message, bundle, args.idno)],
    warnings: [],
    info: [],
    changed: 0,
  });
  const type = state.findType(table, args.type);
  if (!type) return fail('ERROR_2510', 'A valid type must be specified');
  const bundles = args.bundles || [];
  const bundle = (name) => {
    const b = bundles.find((x) => x.name === name || x.name === `${table}.${name}`);
    return b ? b.value : undefined;
  };
  const label = bundle('preferred_labels') ?? bundle('preferred_labels.name') ?? null;

  if (table === 'ca_objects') {
    const obj = state.addObject({ idno: args.idno ?? '', type, label, via: 'graphql' });
    return {
      table,
      id: [obj.id],
      idno: [obj.idno],
      errors: [],
      warnings: [],
      info: [],
      changed: 1,
    };
  }

  // A media value in the "~user/name" form makes a representation without
  // media, whether or not that file exists; any other value must be the
  // absolute path of a file under the media directory, read now, as a real
  // server copies it at once: a file written over later does not change this
  // representation.
  const media = bundle('media');
  let resolved = null;
  let facts = null;
  if (!(typeof media === 'string' && media.startsWith('~'))) {
    resolved = resolveMedia(state.options.mediaDir, media);
    if (resolved) facts = fileFacts(resolved);
    if (!facts || facts.size === 0) return fail('ERROR_2710', 'No media was specified');
    if (!facts.mimetype && state.config.media_check)
      return fail('ERROR_1600', 'Unknown file type not accepted by media');
  }
  const originalFilename = bundle('original_filename');
  const delay = state.config.processing_delay_ms;
  // The record is stored at the end of the delay even when the client has gone away meanwhile.
  if (facts && delay > 0)
    await new Promise((r) => {
      setTimeout(r, delay);
    });

  const repIdno = args.idno ?? '%';
  const errors = [];
  const warnings = [];
  const info = [];
  let objectId = null;
  for (const rel of args.relationships || []) {
    if (rel.target !== 'ca_objects') {
      warnings.push(
        editMessage(
          'WARNING_RELATIONSHIP',
          `Relationships to ${rel.target} are not supported`,
          rel.target,
          args.idno,
        ),
      );
      continue;
    }
    const target = relationshipTarget(state, rel);
    const subject = `${repIdno}::${target.identifier ?? ''}`;
    info.push(
      editMessage(
        'REL_CREATED',
        `New relationship was created for type (${rel.relationshipType ?? ''})`,
        'GENERAL',
        subject,
      ),
    );
    if (target.objectId === null) {
      errors.push(
        editMessage(
          'ERROR_1452',
          'Could not create relationship: Invalid relationship reference for object_id',
          'GENERAL',
          subject,
        ),
      );
      continue;
    }
    objectId = target.objectId;
  }
  const primary = objectId === null ? false : !state.hasRepresentations(objectId);
  const rep = state.addRepresentation({
    object_id: objectId,
    idno: repIdno,
    type: type.idno,
    label,
    media,
    original_filename:
      originalFilename === null || originalFilename === undefined ? '' : String(originalFilename),
    path: resolved,
    size: facts ? facts.size : null,
    sha256: facts ? facts.sha256 : null,
    md5: facts ? facts.md5 : null,
    mimetype: facts ? facts.mimetype : null,
    media_size: facts ? facts.size : null,
    media_sha256: facts ? facts.sha256 : null,
    primary,
    empty: !facts,
    via: 'graphql',
  });
  return { table, id: [rep.id], idno: [rep.idno], errors, warnings, info, changed: 1 };
}

const roots = Object.fromEntries(GRAPHQL_SERVICES.map((s) => [s, rootValueFor(s)]));

function formatError(err) {
  const masked =
    err.originalError &&
    !(err.originalError instanceof PublicError) &&
    !(err.originalError instanceof GraphQLError);
  const out = { message: masked ? 'Internal server error' : err.message };
  if (err.locations) out.locations = err.locations;
  if (err.path) out.path = err.path;
  if (err.originalError && err.message === 'Expired token') out.expiredToken = true;
  return out;
}

// Executes one request against a service and writes the answer: 200 without
// errors; with errors 500, or 401 when the first one is an expired token.
export async function handleGraphql(service, req, res, body, ctx) {
  let payload;
  try {
    payload = JSON.parse(body.toString('utf8') || 'null');
  } catch {
    payload = null;
  }
  if (!payload || typeof payload !== 'object' || typeof payload.query !== 'string') {
    sendJson(res, 400, {
      ok: false,
      errors: [
        {
          message:
            'GraphQL Request must include at least one of those two parameters: "query" or "queryId"',
        },
      ],
    });
    return;
  }
  const auth = req.headers.authorization || '';
  const m = /^Bearer\s+(.+)$/i.exec(auth);
  const result = await graphql({
    schema: schemas[service],
    source: payload.query,
    rootValue: roots[service],
    contextValue: { ...ctx, bearer: m ? m[1].trim() : null },
    variableValues:
      payload.variables && typeof payload.variables === 'object' ? payload.variables : undefined,
    operationName: typeof payload.operationName === 'string' ? payload.operationName : undefined,
  });
  const out = { ok: !(result.errors && result.errors.length) };
  if (result.errors && result.errors.length) out.errors = result.errors.map(formatError);
  if ('data' in result) out.data = result.data;
  const status = out.ok ? 200 : out.errors[0].expiredToken ? 401 : 500;
  sendJson(res, status, out);
}
