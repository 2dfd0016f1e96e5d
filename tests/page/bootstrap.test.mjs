// The shell's bootstrap (src/shell/bridge_bootstrap.js), run in Node against a stand-in for the
// web channel: how calls get their ids and wait for the channel, how answers settle them, and
// how each event goes to its own call, then to the listeners.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const SOURCE = fs.readFileSync(path.resolve(here, '../../src/shell/bridge_bootstrap.js'), 'utf8');

// Loads the bootstrap in a window of the app's scheme; the channel comes up when `connect` is
// called. Returns the page's `vantra`, what the shell received, and the shell's two signals.
function load({ loading = false } = {}) {
  const sent = [];
  const signals = { answered: [], event: [] };
  let ready = 0;
  const loaded = [];
  const bridge = {
    invoke: (id, name, args) => sent.push({ id, name, args: JSON.parse(args) }),
    pageReady: () => ready++,
    startWindowMove: () => {},
    answered: { connect: (f) => signals.answered.push(f) },
    event: { connect: (f) => signals.event.push(f) },
  };
  const timers = [];
  const context = {
    location: { protocol: 'vantra:' },
    document: {
      readyState: loading ? 'loading' : 'complete',
      addEventListener: (name, f) => name === 'DOMContentLoaded' && loaded.push(f),
    },
    console,
    setTimeout: (f) => timers.push(f),
    Element: class {},
    JSON,
    Math,
    Promise,
    Map,
    Object,
    String,
  };
  context.window = context;
  context.top = context;
  context.QWebChannel = class {
    constructor(transport, ready) {
      ready({ objects: { bridge } });
    }
  };
  vm.createContext(context);
  vm.runInContext(SOURCE, context);
  const shell = {
    vantra: context.vantra,
    sent,
    connect() {
      context.qt = { webChannelTransport: {} };
      timers.splice(0).forEach((f) => f());
    },
    answer: (id, ok, payload) => signals.answered.forEach((f) => f(id, ok, payload)),
    event: (name, payload) => signals.event.forEach((f) => f(name, JSON.stringify(payload))),
    ready: () => ready,
    // The document parsed: the page's module scripts run next, then DOMContentLoaded comes.
    parsed() {
      context.document.readyState = 'interactive';
    },
    loaded() {
      context.document.readyState = 'interactive';
      loaded.splice(0).forEach((f) => f());
    },
  };
  return shell;
}

const tick = () => new Promise((resolve) => setImmediate(resolve));

describe('the bridge bootstrap', () => {
  it('numbers the calls from a random start below 2^30, queues them until the channel is up, then sends them in order', async () => {
    const starts = new Set();
    for (let i = 0; i < 5; i++) {
      const shell = load();
      shell.vantra.invoke('get_settings', {});
      shell.vantra.invoke('inspect_file', { path: '/a.jpg' });
      assert.deepEqual(shell.sent, [], 'nothing goes before the channel is up');
      shell.connect();
      assert.deepEqual(
        shell.sent.map((c) => [c.name, c.args]),
        [
          ['get_settings', {}],
          ['inspect_file', { path: '/a.jpg' }],
        ],
      );
      const [a, b] = shell.sent.map((c) => c.id);
      assert.ok(Number.isInteger(a) && a >= 1 && a <= 2 ** 30, `id ${a}`);
      assert.equal(b, a + 1);
      starts.add(a);
    }
    assert.ok(starts.size > 1, 'each load starts elsewhere');
  });

  it('settles each call by its own answer: a decoded result, or the error string as it came', async () => {
    const shell = load();
    shell.connect();
    const first = shell.vantra.invoke('get_settings', {});
    const second = shell.vantra.invoke('save_settings', { settings: {} });
    const [a, b] = shell.sent.map((c) => c.id);
    shell.answer(b, false, 'Écriture impossible : disque plein');
    shell.answer(a, true, '{"url":"https://ca.example.org"}');
    assert.deepEqual(await first, { url: 'https://ca.example.org' });
    await assert.rejects(second, (err) => err === 'Écriture impossible : disque plein');
  });

  it('gives each event to its own pending call first, then to every listener; not after the answer', async () => {
    const shell = load();
    shell.connect();
    const seen = [];
    shell.vantra.listen('upload-progress', (p) => seen.push(['listener', p.call, p.sent]));
    const upload = shell.vantra.invoke('upload_file', { path: '/a.jpg', idno: 'A-1' }, (name, p) =>
      seen.push(['own', name, p.sent]),
    );
    shell.vantra.invoke('upload_file', { path: '/b.jpg', idno: 'B-2' });
    const [mine, other] = shell.sent.map((c) => c.id);
    shell.event('upload-progress', { path: '/a.jpg', sent: 1, total: 4, call: mine });
    shell.event('upload-progress', { path: '/b.jpg', sent: 2, total: 4, call: other });
    shell.answer(mine, true, 'null');
    await upload;
    shell.event('upload-progress', { path: '/a.jpg', sent: 3, total: 4, call: mine });
    await tick();
    assert.deepEqual(seen, [
      ['own', 'upload-progress', 1],
      ['listener', mine, 1],
      ['listener', other, 2],
      ['listener', mine, 3],
    ]);
  });

  it('a handler that throws stops no other, and a window event reaches its listeners', async () => {
    const shell = load();
    shell.connect();
    const seen = [];
    shell.vantra.invoke('upload_batch', { paths: ['/d'] }, () => {
      throw new Error('page fault');
    });
    shell.vantra.listen('batch-file', (p) => seen.push(p.index));
    shell.vantra.listen('drop', (p) => seen.push(p.paths));
    const realError = console.error;
    console.error = () => {};
    try {
      shell.event('batch-file', { index: 0, status: 'waiting', call: shell.sent[0].id });
    } finally {
      console.error = realError;
    }
    shell.event('drop', { paths: ['/x.jpg'], folders: [] });
    assert.deepEqual(seen, [0, ['/x.jpg']]);
  });
  it('tells the shell once that the page is ready, when both the channel is up and the page is loaded', () => {
    const early = load({ loading: true });
    early.connect();
    assert.equal(early.ready(), 0, 'not while the page is still loading');
    early.loaded();
    assert.equal(early.ready(), 1);
    const late = load({ loading: true });
    late.loaded();
    assert.equal(late.ready(), 0, 'not before the channel is up');
    late.connect();
    late.loaded();
    assert.equal(late.ready(), 1, 'and only once');
    const modules = load({ loading: true });
    modules.parsed();
    modules.connect();
    assert.equal(modules.ready(), 0, "not before the page's module scripts have run");
    modules.loaded();
    assert.equal(modules.ready(), 1);
  });
});
