// The four GraphQL services (Auth, Schema, Search, Edit), each with its own
// schema, executed by graphql-js. Answers carry the extra top-level "ok"
// member a real server adds beside "data" / "errors".
import path from 'node:path';
import { realpathSync } from 'node:fs';
import { buildSchema, graphql, GraphQLError } from 'graphql';
import { sendJson, isInside, realFile, fileFacts, noteSecret } from './util.js';
import { fold, wildcardRegex } from './text.js';

// An error whose message reaches the client. Any other exception thrown by a
// resolver is masked as "Internal server error", as a real server does.
class PublicError extends Error {}

const SDL = {
  Auth: `
    schema { query: Auth }
    type Auth {
      login(username: String!, password: String!): LoginResult
      refresh(token: String!): RefreshResult
    }
    type LoginResult { jwt: String, refresh: String, user: User }
    type RefreshResult { jwt: String, refresh: String }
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
    type Bundle { name: String, code: String, values: [BundleValue] }
    type BundleValue { value: String, locale: String }
  `,
  Edit: `
    schema { query: Edit, mutation: EditMutation }
    type Edit { version: String }
    input BundleInput { name: String!, value: String, locale: String, id: Int, replace: Boolean, delete: Boolean }
    input RelationshipInput { target: String!, targetId: Int, targetIdno: String, relationshipType: String }
    type EditMutation {
      add(table: String!, idno: String, type: String, identifier: String,
          bundles: [BundleInput], relationships: [RelationshipInput], jwt: String): EditResult
    }
    type EditResult { table: String, id: [Int], idno: [String], errors: [EditMessage], warnings: [EditMessage], info: [EditMessage] }
    type EditMessage { idno: String, code: String, message: String, bundle: String }
  `,
};

const schemas = Object.fromEntries(Object.entries(SDL).map(([k, v]) => [k, buildSchema(v)]));

export const GRAPHQL_SERVICES = Object.keys(SDL);

// ---- helpers ----

function requireToken(ctx, args) {
  const token = args.jwt || ctx.bearer;
  if (!token || !ctx.state.tokens.has(token)) throw new Error('invalid token');
  // A login without the GraphQL privilege gets a token, but every later call fails.
  if (!ctx.state.config.graphql_privilege) throw new Error('user lacks can_use_graphql_services');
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
    case 'EQ': return (a) => fold(text(a)) === fv;
    case 'NEQ': return (a) => fold(text(a)) !== fv;
    case 'LIKE': { const re = wildcardRegex(fv); return (a) => re.test(fold(text(a))); }
    case 'NOT_LIKE': { const re = wildcardRegex(fv); return (a) => !re.test(fold(text(a))); }
    case 'IN': { const s = list(); return (a) => s.has(fold(text(a))); }
    case 'NOT_IN': { const s = list(); return (a) => !s.has(fold(text(a))); }
    case 'LT': return (a) => cmp(text(a)) < 0;
    case 'LTE': return (a) => cmp(text(a)) <= 0;
    case 'GT': return (a) => cmp(text(a)) > 0;
    case 'GTE': return (a) => cmp(text(a)) >= 0;
    default: return () => false;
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

// For each searchable table: its rows, the fields a criterion may name, and the
// bundles a result may carry ([display name, getter]).
function tableModel(state, table) {
  switch (table) {
    case 'ca_objects': {
      const typeName = (o) => (state.findType('ca_objects', o.type) || {}).label || o.type;
      return {
        rows: state.objects,
        sortById: true,
        id: (o) => o.id,
        idno: (o) => o.idno,
        fields: {
          idno: (o) => o.idno, object_id: (o) => o.id, id: (o) => o.id,
          type_id: (o) => o.type, preferred_labels: (o) => o.label, 'preferred_labels.name': (o) => o.label,
        },
        bundles: {
          idno: ['Object identifier', (o) => o.idno],
          object_id: ['Object id', (o) => String(o.id)],
          type_id: ['Type', typeName],
          preferred_labels: ['Name', (o) => o.label],
          'preferred_labels.name': ['Name', (o) => o.label],
        },
      };
    }
    case 'ca_object_representations':
      return {
        rows: state.representations,
        id: (r) => r.id,
        idno: (r) => r.idno,
        fields: { idno: (r) => r.idno, representation_id: (r) => r.id, id: (r) => r.id, type_id: (r) => r.type },
        bundles: {
          idno: ['Identifier', (r) => r.idno],
          type_id: ['Type', (r) => r.type],
          preferred_labels: ['Name', (r) => r.label],
          'preferred_labels.name': ['Name', (r) => r.label],
        },
      };
    case 'ca_list_items':
      return {
        rows: state.listItems(),
        id: (i) => i.item_id,
        idno: (i) => i.idno,
        fields: {
          idno: (i) => i.idno, item_id: (i) => i.item_id, id: (i) => i.item_id,
          'ca_lists.list_code': (i) => i.list_code, list_code: (i) => i.list_code,
          'preferred_labels.name_singular': (i) => i.label, 'preferred_labels.name_plural': (i) => i.plural,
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
  const slice = limit !== null && limit !== undefined && limit >= 0 ? rows.slice(from, from + limit) : rows.slice(from);
  return {
    table,
    count: rows.length,
    result: slice.map((row) => ({
      id: model.id(row),
      table,
      idno: model.idno(row),
      bundles: (bundleSpecs || []).map((spec) => {
        const b = model.bundles[localName(table, spec)];
        if (!b) return { name: spec, code: spec, values: [] };
        const value = b[1](row);
        return { name: b[0], code: spec, values: [{ value: value === null || value === undefined ? '' : String(value), locale: 'en_US' }] };
      }),
    })),
  };
}

// Resolves the media named by a representation: an absolute path of a file
// under the media directory, or "~userdir/name" relative to it.
function resolveMedia(mediaDir, media) {
  if (typeof media !== 'string' || media === '') return null;
  let candidate;
  if (media.startsWith('~')) {
    candidate = path.join(mediaDir, media);
  } else if (path.isAbsolute(media)) {
    candidate = media;
  } else {
    return null;
  }
  const real = realFile(candidate);
  if (!real) return null;
  let root;
  try { root = realpathSync(mediaDir); } catch { return null; }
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
            jwt: state.issueToken(ctx.host),
            refresh: state.issueToken(ctx.host, 30 * 86400),
            user: { id: u.id, username: state.options.user, fname: u.fname, lname: u.lname, email: u.email },
          };
        },
        refresh: ({ token }, ctx) => {
          if (!ctx.state.tokens.has(token)) throw new Error('invalid refresh token');
          return { jwt: ctx.state.issueToken(ctx.host), refresh: token };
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
          return { table: args.table, types: items.map((i) => ({ id: i.item_id, code: i.idno, name: i.plural })) };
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
            const test = args.table === 'ca_objects' && field === 'idno' && (c.operator || 'EQ') === 'EQ'
              ? idnoEqMatcher(c) : matcher(c.operator, c);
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
          const rows = q === '*' ? model.rows
            : model.rows.filter((row) => Object.values(model.fields).some((g) => re.test(fold(g(row)))));
          return { ...buildResult(model, args.table, rows, args.bundles, args.start, args.limit), search: args.search };
        },
      };
    case 'Edit':
      return {
        version: () => '2.0',
        add: (args, ctx) => {
          requireToken(ctx, args);
          return addRecord(ctx, args);
        },
      };
    default:
      throw new Error(`no service ${service}`);
  }
}

async function addRecord(ctx, args) {
  const { state } = ctx;
  const { table } = args;
  if (table !== 'ca_objects' && table !== 'ca_object_representations') {
    throw new PublicError(`Invalid table ${table}`);
  }
  const fail = (code, message, bundle = 'GENERAL') => ({
    table, id: [], idno: [], errors: [editMessage(code, message, bundle, args.idno)], warnings: [], info: [],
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
    return { table, id: [obj.id], idno: [obj.idno], errors: [], warnings: [], info: [] };
  }

  const media = bundle('media');
  const resolved = resolveMedia(state.options.mediaDir, media);
  if (!resolved) return fail('ERROR_2710', 'No media was specified');

  const warnings = [];
  let objectId = null;
  for (const rel of args.relationships || []) {
    if (rel.target !== 'ca_objects') {
      warnings.push(editMessage('WARNING_RELATIONSHIP', `Relationships to ${rel.target} are not supported`, rel.target, args.idno));
      continue;
    }
    const target = rel.targetId !== null && rel.targetId !== undefined
      ? state.objectById(rel.targetId) || (rel.targetIdno ? state.objects.find((o) => o.idno === rel.targetIdno) : null)
      : state.objects.find((o) => rel.targetIdno && o.idno === rel.targetIdno);
    if (!target) {
      warnings.push(editMessage('WARNING_RELATIONSHIP', `Related record ca_objects ${rel.targetId ?? rel.targetIdno} does not exist`, 'ca_objects', args.idno));
      continue;
    }
    objectId = target.id;
  }
  // The media is read now, as a real server copies it at once: a file written
  // over later does not change this representation.
  const facts = fileFacts(resolved);
  const originalFilename = bundle('original_filename');
  const delay = state.config.processing_delay_ms;
  if (delay > 0) await new Promise((r) => { setTimeout(r, delay); });
  const primary = objectId === null ? false : !state.hasRepresentations(objectId);
  const rep = state.addRepresentation({
    object_id: objectId,
    idno: args.idno ?? '%',
    type: type.idno,
    label,
    media,
    original_filename: originalFilename === null || originalFilename === undefined ? '' : String(originalFilename),
    path: resolved,
    size: facts.size,
    sha256: facts.sha256,
    media_size: facts.size,
    media_sha256: facts.sha256,
    primary,
    via: 'graphql',
  });
  return { table, id: [rep.id], idno: [rep.idno], errors: [], warnings, info: [] };
}

const roots = Object.fromEntries(GRAPHQL_SERVICES.map((s) => [s, rootValueFor(s)]));

function formatError(err) {
  const masked = err.originalError && !(err.originalError instanceof PublicError) && !(err.originalError instanceof GraphQLError);
  const out = { message: masked ? 'Internal server error' : err.message };
  if (err.locations) out.locations = err.locations;
  if (err.path) out.path = err.path;
  return out;
}

// Executes one request against a service and writes the answer.
export async function handleGraphql(service, req, res, body, ctx) {
  let payload;
  try {
    payload = JSON.parse(body.toString('utf8') || 'null');
  } catch {
    payload = null;
  }
  if (!payload || typeof payload !== 'object' || typeof payload.query !== 'string') {
    sendJson(res, 400, { ok: false, errors: [{ message: 'GraphQL Request must include at least one of those two parameters: "query" or "queryId"' }] });
    return;
  }
  const auth = req.headers.authorization || '';
  const m = /^Bearer\s+(.+)$/i.exec(auth);
  const result = await graphql({
    schema: schemas[service],
    source: payload.query,
    rootValue: roots[service],
    contextValue: { ...ctx, bearer: m ? m[1].trim() : null },
    variableValues: payload.variables && typeof payload.variables === 'object' ? payload.variables : undefined,
    operationName: typeof payload.operationName === 'string' ? payload.operationName : undefined,
  });
  const out = { ok: !(result.errors && result.errors.length) };
  if (result.errors && result.errors.length) out.errors = result.errors.map(formatError);
  if ('data' in result) out.data = result.data;
  sendJson(res, out.ok ? 200 : 500, out);
}

