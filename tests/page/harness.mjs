// Test harness for the window page: serves ui/ over HTTP on 127.0.0.1, drives Debian's
// Chromium with playwright-core, and replaces the desktop shell by a scripted
// `window.vantra` that records every command call, answers as the test says, and routes the
// events that a test sends for a call to that call's own handler, as the real shell does.
import http from 'node:http';
import fs from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const UI_DIR = path.resolve(here, '../../ui');
export const SCREENSHOT_DIR = path.join(here, 'screenshots');

export const VIEWPORT = { width: 360, height: 472 };

const CHROMIUM_PATH = process.env.CHROMIUM_PATH || '/usr/bin/chromium';
const CHROMIUM_ARGS = [
  '--no-sandbox',
  '--headless',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

const MIME = {
  '.html': 'text/html; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
};

// The page's assets as ui/assets.txt lists them ("/index.html", "/js/main.js"…), as the program
// serves them; null for a copy of the page without the list (every file is served then).
async function assetList(dir) {
  let text;
  try {
    text = await fs.readFile(path.join(dir, 'assets.txt'), 'utf8');
  } catch {
    return null;
  }
  const lines = text.split('\n').map((line) => line.trim());
  return new Set(lines.filter((line) => line !== '' && !line.startsWith('#')).map((l) => `/${l}`));
}

// Serves the files of ui/ (or of another copy of the page) as they stand: those of its list of
// assets only, as the program does. Resolves with { server, origin }.
export async function startServer(dir = UI_DIR) {
  const assets = await assetList(dir);
  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    const name = url.pathname === '/' ? '/index.html' : decodeURIComponent(url.pathname);
    const file = path.join(dir, path.normalize(name));
    if (!file.startsWith(dir + path.sep)) {
      res.writeHead(403).end();
      return;
    }
    if (assets && !assets.has(name)) {
      res.writeHead(404).end();
      return;
    }
    try {
      const body = await fs.readFile(file);
      res.writeHead(200, {
        'Content-Type': MIME[path.extname(file)] || 'application/octet-stream',
        'Cache-Control': 'no-store',
      });
      res.end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return { server, origin: `http://127.0.0.1:${port}` };
}

export async function launchBrowser() {
  return chromium.launch({ executablePath: CHROMIUM_PATH, args: CHROMIUM_ARGS });
}

// The scripted shell object, installed before any page script runs.
// `defaults` maps a command name to its standing answer: { ok: value } or { err: message }.
// Queued answers (one per call) take precedence; { defer: true } leaves the call pending
// until the test settles it. Answers given in the page's address (`?shell=`, JSON) are added
// to the defaults before the page's script runs.
// As the real shell does, each call gets an id; an event whose payload names a pending call
// (`call`) goes to that call's own handler first, then to every listener of its name.
function installFakeShell(defaults) {
  const state = {
    calls: [],
    handlers: {},
    queues: {},
    defaults: { ...(defaults || {}) },
    pending: [],
    routes: new Map(),
    nextId: 1,
  };
  const fromAddress = new URLSearchParams(location.search).get('shell');
  if (fromAddress) Object.assign(state.defaults, JSON.parse(fromAddress));
  const clone = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));
  state.emit = (event, payload) => {
    let delivered = 0;
    const id = payload && typeof payload === 'object' ? payload.call : undefined;
    const route = state.routes.get(id);
    if (route) {
      route(event, payload);
      delivered++;
    }
    for (const handler of state.handlers[event] || []) {
      handler(payload);
      delivered++;
    }
    return delivered;
  };
  state.settle = (name, how, value) => {
    const index = state.pending.findIndex((p) => p.name === name);
    if (index < 0) throw new Error(`no pending call of ${name}`);
    const [call] = state.pending.splice(index, 1);
    state.routes.delete(call.id);
    if (how === 'ok') call.resolve(clone(value));
    else call.reject(value);
    return call.id;
  };
  window.__shell = state;
  // Whatever the page's content-security policy refuses, as the browser reports it.
  window.__violations = [];
  document.addEventListener('securitypolicyviolation', (event) => {
    window.__violations.push({
      directive: event.effectiveDirective,
      blocked: event.blockedURI,
      sample: event.sample,
    });
  });
  window.vantra = {
    invoke(name, args, onEvent) {
      const id = state.nextId++;
      state.calls.push({ id, name, args: clone(args), listens: typeof onEvent === 'function' });
      const queue = state.queues[name];
      const answer = queue && queue.length ? queue.shift() : state.defaults[name];
      return new Promise((resolve, reject) => {
        if (!answer) {
          reject(`(commande non scriptée : ${name})`);
        } else if (answer.defer) {
          state.pending.push({ id, name, resolve, reject });
          if (typeof onEvent === 'function') state.routes.set(id, onEvent);
        } else if ('err' in answer) {
          reject(answer.err);
        } else {
          resolve(clone(answer.ok));
        }
      });
    },
    listen(event, handler) {
      (state.handlers[event] ||= []).push(handler);
    },
  };
}

export const EMPTY_SETTINGS = {
  url: '',
  login: '',
  password: '',
  object_type: '',
  representation_type: '',
  import_path: '',
  max_size_mb: 5,
  idno_pattern: '',
  idno_replace: {},
  watch_folder: '',
  watch_sort: false,
};

// Settings that allow an upload: the page's usual state.
export const SAVED_SETTINGS = {
  url: 'https://ca.example.org',
  login: 'anna',
  password: 's3cret',
  object_type: 'artwork',
  representation_type: 'front',
  import_path: '',
  max_size_mb: 5,
  idno_pattern: '',
  idno_replace: {},
  watch_folder: '',
  watch_sort: false,
};

// The settings' fields as the program lists them (settings_fields), in the order of the form.
export const SETTINGS_FIELDS = [
  { key: 'url', type: 'text', label: "Adresse de l'instance", default: '', shown: true },
  { key: 'login', type: 'text', label: 'Identifiant', default: '', shown: true },
  { key: 'password', type: 'secret', label: 'Mot de passe', default: '', shown: true },
  { key: 'object_type', type: 'text', label: "Type d'objet", default: '', shown: true },
  {
    key: 'representation_type',
    type: 'text',
    label: 'Type de représentation',
    default: '',
    shown: true,
  },
  {
    key: 'import_path',
    type: 'text',
    label: 'Dossier import serveur',
    default: '',
    shown: true,
    capability: 'sftp_staging',
  },
  {
    key: 'max_size_mb',
    type: 'integer',
    label: 'Taille maximale',
    default: 5,
    min: 1,
    max: 2048,
    unit: 'Mo',
    shown: true,
  },
  {
    key: 'idno_pattern',
    type: 'text',
    label: "Règle du numéro d'inventaire",
    default: '',
    shown: true,
  },
  {
    key: 'idno_replace',
    type: 'replacements',
    label: 'Remplacer des caractères du numéro',
    default: {},
    shown: true,
  },
  { key: 'watch_folder', type: 'text', label: 'Dossier surveillé', default: '', shown: true },
  {
    key: 'watch_sort',
    type: 'boolean',
    label: 'Trier les fichiers envoyés / refusés',
    default: false,
    shown: true,
  },
];

export const DEFAULT_ANSWERS = {
  settings_fields: { ok: { fields: SETTINGS_FIELDS } },
  get_settings: { ok: SAVED_SETTINGS },
  save_settings: { ok: null },
  open_url: { ok: null },
  preview_file: { ok: null },
};

// Polls `fn` until it returns a truthy value; fails with `what` after `timeout` ms.
export async function until(fn, what = 'condition', timeout = 5000) {
  const start = Date.now();
  let last;
  for (;;) {
    last = await fn();
    if (last) return last;
    if (Date.now() - start > timeout) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 15));
  }
}

// One page under test with its scripted shell.
export class PageUnderTest {
  constructor(context, page) {
    this.context = context;
    this.page = page;
    this.pageErrors = [];
    this.listeners = [];
    // Calls that the page made by itself as it started: `calls` leaves them out.
    this.startup = [];
    page.setDefaultTimeout(5000);
    this.on('pageerror', (err) => this.pageErrors.push(String(err)));
  }

  // A page on a context of its own (needed for a fake clock).
  static async open(browser, origin, { answers = {}, clock = false } = {}) {
    const context = await browser.newContext({ viewport: VIEWPORT, deviceScaleFactor: 1 });
    const page = await context.newPage();
    if (clock) await page.clock.install();
    await page.addInitScript(installFakeShell, { ...DEFAULT_ANSWERS, ...answers });
    const put = new PageUnderTest(context, page);
    await page.goto(origin + '/index.html');
    await put.started();
    return put;
  }

  // A fresh load of the page in a tab that the tests of one file share, with the shell's
  // answers in place before the page's script runs.
  static async reuse(page, origin, { answers = {} } = {}) {
    const put = new PageUnderTest(null, page);
    const query = Object.keys(answers).length
      ? `?shell=${encodeURIComponent(JSON.stringify(answers))}`
      : '';
    await page.goto(`${origin}/index.html${query}`);
    await put.started();
    return put;
  }

  // Lets the calls that the page makes as its script starts (it reads the settings) and what
  // follows from them run, and keeps them apart from those of the test.
  async started() {
    await this.settle();
    this.startup = await this.page.evaluate(() => window.__shell.calls.map((c) => c.id));
  }

  // Listens to the tab for the life of this test only.
  on(event, handler) {
    this.page.on(event, handler);
    this.listeners.push([event, handler]);
  }

  async close() {
    for (const [event, handler] of this.listeners) this.page.off(event, handler);
    if (this.context) await this.context.close();
  }

  // Standing answer of a command.
  async setAnswer(name, answer) {
    await this.page.evaluate(
      ([n, a]) => {
        window.__shell.defaults[n] = a;
      },
      [name, answer],
    );
  }

  // Answers for the next calls of a command, one each, before the standing answer.
  async queue(name, ...answers) {
    await this.page.evaluate(
      ([n, list]) => {
        (window.__shell.queues[n] ||= []).push(...list);
      },
      [name, answers],
    );
  }

  async resolve(name, value = null) {
    await this.waitPending(name);
    await this.page.evaluate(([n, v]) => window.__shell.settle(n, 'ok', v), [name, value]);
  }

  async reject(name, message) {
    await this.waitPending(name);
    await this.page.evaluate(([n, v]) => window.__shell.settle(n, 'err', v), [name, message]);
  }

  async waitPending(name) {
    await until(
      () => this.page.evaluate((n) => window.__shell.pending.some((p) => p.name === n), name),
      `a pending call of ${name}`,
    );
  }

  // Sends an event as the shell would; fails when nothing in the page receives it.
  async emit(event, payload = {}) {
    const n = await this.page.evaluate(([e, p]) => window.__shell.emit(e, p), [event, payload]);
    if (n === 0) throw new Error(`the page does not listen to ${event}`);
  }

  // Sends events of a call; nothing need receive them.
  async emitAll(events) {
    await this.page.evaluate((list) => {
      for (const [e, p] of list) window.__shell.emit(e, p);
    }, events);
  }

  // The id that the shell gave to a call of `name` (the last one, or the nth from 0).
  async callId(name, nth = -1) {
    const ids = await this.page.evaluate(
      (n) => window.__shell.calls.filter((c) => c.name === n).map((c) => c.id),
      name,
    );
    const id = ids.at(nth);
    if (id === undefined) throw new Error(`no call of ${name}`);
    return id;
  }

  // Resolves after the page's next animation frame has been painted.
  async frame() {
    await this.page.evaluate(
      () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0))),
    );
  }

  async drop(paths) {
    await this.emit('drop', paths === undefined ? {} : { paths });
  }

  // Calls recorded since the page started, optionally only those of one command: [{ name, args }].
  async calls(name) {
    const all = await this.page.evaluate(() => window.__shell.calls);
    return all
      .filter((c) => !this.startup.includes(c.id) && (!name || c.name === name))
      .map(({ name: n, args }) => ({ name: n, args }));
  }

  // The calls that the page made by itself as it started.
  async startupCalls() {
    const all = await this.page.evaluate(() => window.__shell.calls);
    return all
      .filter((c) => this.startup.includes(c.id))
      .map(({ name: n, args }) => ({ name: n, args }));
  }

  // What the page's content-security policy refused so far.
  async violations() {
    return this.page.evaluate(() => window.__violations);
  }

  async callNames() {
    return (await this.calls()).map((c) => c.name);
  }

  async waitCalls(name, count = 1) {
    return until(async () => {
      const list = await this.calls(name);
      return list.length >= count ? list : null;
    }, `${count} call(s) of ${name}`);
  }

  // Lets the page's pending promise chains run to their end: a few round trips through
  // the page's task queue (a message channel, which a paused fake clock does not hold).
  async settle() {
    for (let i = 0; i < 3; i++) {
      await this.page.evaluate(
        () =>
          new Promise((resolve) => {
            const channel = new MessageChannel();
            channel.port1.onmessage = () => resolve();
            channel.port2.postMessage(0);
          }),
      );
    }
  }

  // The computed value of `property` for the CSS value `value`, custom properties of the page
  // resolved: what an element so styled shows. Fails on a custom property that the page does
  // not define.
  async computed(property, value) {
    return this.page.evaluate(
      ([p, v]) => {
        const root = getComputedStyle(document.documentElement);
        for (const [, name] of v.matchAll(/var\((--[\w-]+)\)/g)) {
          if (root.getPropertyValue(name).trim() === '') throw new Error(`${name} is not defined`);
        }
        const probe = document.createElement('div');
        probe.style.setProperty(p, v);
        document.body.append(probe);
        const out = getComputedStyle(probe).getPropertyValue(p);
        probe.remove();
        return out;
      },
      [property, value],
    );
  }

  // The colour of the page's custom property `name` ("--accent"), as a computed style writes it
  // ("rgb(0, 113, 227)").
  async colour(name) {
    return this.computed('color', `var(${name})`);
  }

  async text(selector) {
    return this.page.locator(selector).evaluate((el) => el.textContent);
  }

  async status(selector = '#status') {
    return this.page.locator(selector).evaluate((el) => ({
      text: el.textContent,
      kind: el.classList.contains('status-error')
        ? 'error'
        : el.classList.contains('status-success')
          ? 'success'
          : 'neutral',
      html: el.innerHTML,
    }));
  }

  async waitStatus(expected, selector = '#status') {
    return until(
      async () => {
        const s = await this.status(selector);
        return s.text === expected ? s : null;
      },
      `${selector} to read ${JSON.stringify(expected)}`,
    );
  }

  async hidden(selector) {
    return this.page.locator(selector).evaluate((el) => el.hidden);
  }

  async shownView() {
    return this.page.evaluate(() =>
      ['main-view', 'settings-view', 'help-view', 'history-view'].filter(
        (id) => !document.getElementById(id).hidden,
      ),
    );
  }

  async zoneClasses() {
    return this.page.evaluate(() =>
      ['dragover', 'has-image', 'is-pdf'].filter((c) =>
        document.getElementById('dropzone').classList.contains(c),
      ),
    );
  }

  async uploadButton() {
    return this.page
      .locator('#upload-btn')
      .evaluate((b) => ({ disabled: b.disabled, label: b.textContent }));
  }

  async value(selector) {
    return this.page.locator(selector).inputValue();
  }

  async fill(selector, text) {
    await this.page.locator(selector).fill(text);
  }

  async click(selector) {
    await this.page.locator(selector).click();
  }

  async options(selector) {
    return this.page.locator(selector).evaluate((s) => ({
      entries: [...s.options].map((o) => ({ value: o.value, text: o.textContent })),
      selected: s.value,
    }));
  }
}

export async function ensureScreenshotDir() {
  await fs.mkdir(SCREENSHOT_DIR, { recursive: true });
}

// Shared set-up of a test file: one server, one browser and one tab for all its tests.
export function pageSuite({ before, after }) {
  const env = {};
  before(async () => {
    Object.assign(env, await startServer());
    env.browser = await launchBrowser();
    env.context = await env.browser.newContext({ viewport: VIEWPORT, deviceScaleFactor: 1 });
    env.page = await env.context.newPage();
    await env.page.addInitScript(installFakeShell, DEFAULT_ANSWERS);
  });
  after(async () => {
    await env.browser?.close();
    await new Promise((r) => env.server?.close(r));
  });
  env.open = (options = {}) =>
    options.clock
      ? PageUnderTest.open(env.browser, env.origin, options)
      : PageUnderTest.reuse(env.page, env.origin, options);
  return env;
}
