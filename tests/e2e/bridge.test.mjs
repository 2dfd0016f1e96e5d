// The page inside the real window and its command bridge: the embedded assets load, and
// window.vantra.invoke reaches the program's commands, each run beside the window on the bridge's
// workers, with their results and their French rejections unchanged.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import http from 'node:http';
import path from 'node:path';
import * as h from './harness.mjs';
import { startSim } from '../sim/harness.js';

const INCOMPLETE =
  "Réglages incomplets : renseignez l'adresse, le login et le mot de passe via l'icône réglages.";

describe('the window page', { timeout: 300000 }, () => {
  let home;
  let app;
  let page;
  let files;

  before(async () => {
    const dir = await h.tempDir();
    files = {
      jpeg: await h.makeImage(path.join(dir, 'Réserve été', '2019.12.3 recto.jpg')),
      png: await h.makeImage(path.join(dir, 'IMG_0042.PNG'), { width: 40, height: 30 }),
      pdf: await h.makePdf(path.join(dir, 'B-77 acte.pdf')),
    };
    home = await h.configHome();
    app = await h.launchApp(home);
    page = app.page;
  });

  after(async () => {
    await app?.stop();
  });

  test('is index.html from the embedded scheme, with its style sheet, script and pictures', async () => {
    const state = await page.evaluate(() => {
      const style = (el) => getComputedStyle(el);
      const box = (id) => {
        const r = document.getElementById(id).getBoundingClientRect();
        return [r.width, r.height];
      };
      const image = (id) => {
        const img = document.getElementById(id);
        return { src: img.src, complete: img.complete, width: img.naturalWidth };
      };
      return {
        href: location.href,
        title: document.title,
        viewport: [innerWidth, innerHeight],
        sheets: [...document.styleSheets].map((s) => [s.href, s.cssRules.length > 0]),
        scripts: [...document.scripts].map((s) => [s.src, s.type]),
        bodyBackground: style(document.body).backgroundColor,
        bodyColor: style(document.body).color,
        accent: style(document.documentElement).getPropertyValue('--accent').trim(),
        header: document.querySelector('header').getBoundingClientRect().height,
        dropzone: box('dropzone'),
        dropzoneBorder: style(document.getElementById('dropzone')).borderTopStyle,
        uploadButton: style(document.getElementById('upload-btn')).backgroundColor,
        logo: image('logo'),
        pdfIcon: image('dropzone-pdf-icon'),
      };
    });
    assert.equal(state.href, h.APP_URL);
    assert.equal(state.title, 'CA Vantra');
    assert.deepEqual(state.viewport, [h.WIDTH, h.HEIGHT], 'the page fills the window');
    assert.deepEqual(state.sheets, [['vantra://app/styles.css', true]]);
    assert.deepEqual(state.scripts, [['vantra://app/js/main.js', 'module']]);
    assert.equal(state.bodyBackground, 'rgb(245, 245, 247)');
    assert.equal(state.bodyColor, 'rgb(29, 29, 31)');
    assert.equal(state.accent, '#0071e3');
    assert.equal(state.header, 44);
    assert.deepEqual(state.dropzone, [300, 300]);
    assert.equal(state.dropzoneBorder, 'dashed');
    assert.equal(state.uploadButton, 'rgb(0, 113, 227)');
    for (const [name, img] of [['logo_corvane.svg', state.logo], ['pdf_icon.svg', state.pdfIcon]]) {
      assert.equal(img.src, `vantra://app/${name}`);
      assert.ok(img.complete && img.width > 0, `${name} is loaded: ${JSON.stringify(img)}`);
    }
  });

  test('runs every module of its list of assets, each from the embedded scheme', async () => {
    const listed = (await fs.readFile(path.join(h.REPO, 'ui/assets.txt'), 'utf8')).split('\n')
      .map((line) => line.trim()).filter((line) => line.endsWith('.js'))
      .map((line) => `vantra://app/${line}`).sort();
    assert.ok(listed.includes('vantra://app/js/main.js'), listed.join(' '));
    // The engine's debugger names every script that it has run in the page.
    const cdp = await page.context().newCDPSession(page);
    const parsed = new Set();
    cdp.on('Debugger.scriptParsed', (e) => parsed.add(e.url));
    await cdp.send('Debugger.enable');
    await cdp.send('Debugger.disable');
    await cdp.detach();
    assert.deepEqual([...parsed].filter((url) => url.startsWith('vantra:')).sort(), listed);
  });

  test('runs its script: the view buttons switch views', async () => {
    const views = await page.evaluate(() => {
      const shown = () => ['main-view', 'settings-view', 'help-view', 'history-view']
        .filter((id) => !document.getElementById(id).hidden);
      const seen = [shown()];
      for (const button of ['help-btn', 'help-close', 'history-btn', 'hist-close']) {
        document.getElementById(button).click();
        seen.push(shown());
      }
      return seen;
    });
    assert.deepEqual(views, [['main-view'], ['help-view'], ['main-view'], ['history-view'], ['main-view']]);
  });

  describe('file, settings and opener commands', () => {
    const cases = [
      {
        what: 'inspect_file of a JPEG whose path holds spaces and accents',
        call: () => ['inspect_file', { path: files.jpeg }],
        expect: async () => ({
          ok: true,
          value: { filename: '2019.12.3 recto.jpg', idno: '2019.12.3', size: (await fs.stat(files.jpeg)).size },
        }),
      },
      {
        // A thumbnail: a picture without transparency comes as a JPEG, never larger than it is.
        what: 'preview_file of a PNG named in capitals',
        call: () => ['preview_file', { path: files.png }],
        expect: async () => ({ ok: true, picture: { format: 'JPEG', width: 40, height: 30 } }),
      },
      {
        what: 'preview_file of a PDF: its first page',
        call: () => ['preview_file', { path: files.pdf }],
        expect: async () => ({ ok: true, picture: { format: 'JPEG', width: 200, height: 200 } }),
      },
      {
        what: 'inspect_file of a format the program refuses',
        call: () => ['inspect_file', { path: '/nowhere/photo.gif' }],
        expect: async () => ({
          ok: false,
          error: 'Format non pris en charge (photo.gif) : seuls les fichiers JPEG, PNG, TIFF et PDF sont acceptés.',
        }),
      },
      {
        what: 'preview_file of a file that is not there',
        call: () => ['preview_file', { path: '/nowhere/acte.pdf' }],
        expect: async () => ({
          ok: false,
          error: 'Aperçu impossible : fichier ou dossier introuvable (No such file or directory)',
        }),
      },
      {
        what: 'inspect_file of a file that is not there',
        call: () => ['inspect_file', { path: '/nowhere/2020.1.jpg' }],
        expect: async () => ({ ok: false, error: /^Fichier inaccessible : ./ }),
      },
      {
        what: 'inspect_file without its argument',
        call: () => ['inspect_file', {}],
        expect: async () => ({ ok: false, error: 'Argument « path » manquant pour la commande « inspect_file ».' }),
      },
      {
        what: 'inspect_file with an argument of the wrong type',
        call: () => ['inspect_file', { path: 7 }],
        expect: async () => ({ ok: false, error: /^Argument « path » invalide pour la commande « inspect_file » : / }),
      },
      {
        what: 'open_url of an address that is not http(s)',
        call: () => ['open_url', { url: 'HTTPS://collections.example.org' }],
        expect: async () => ({ ok: false, error: 'Seules les URL http(s) peuvent être ouvertes.' }),
      },
      {
        what: 'a command the program does not have',
        call: () => ['nope', {}],
        expect: async () => ({ ok: false, error: 'Commande inconnue : « nope ».' }),
      },
      {
        what: 'a command name with accents',
        call: () => ['réglages', {}],
        expect: async () => ({ ok: false, error: 'Commande inconnue : « réglages ».' }),
      },
    ];

    for (const c of cases) {
      test(c.what, async () => {
        const [name, args] = c.call();
        const got = await h.invoke(page, name, args);
        const want = await c.expect();
        assert.equal(got.ok, want.ok, `${name}: ${JSON.stringify(got)}`);
        if (want.picture) {
          assert.deepEqual(await h.pictureOf(got.value), want.picture);
        } else if (want.ok) {
          assert.deepEqual(got.value, want.value);
          if (want.value && typeof want.value === 'object') {
            assert.deepEqual(Object.keys(got.value), Object.keys(want.value), 'keys in their order');
          }
        } else {
          assert.equal(got.type, 'string', 'a rejection is the plain error string');
          if (want.error instanceof RegExp) assert.match(got.error, want.error);
          else assert.equal(got.error, want.error);
        }
      });
    }

    test('settings saved through the bridge come back whole, accents and all', async () => {
      const settings = {
        url: 'https://collections.example.org/musée',
        login: 'régie',
        password: 'mot de passe « é » 🔑',
        object_type: 'physical_object',
        representation_type: 'front',
        import_path: '/srv/import/été',
        max_size_mb: 2048,
        idno_pattern: '^([^ _-]+)',
        idno_replace: { _: '.', 'é': 'e' },
        watch_folder: '/srv/à envoyer',
        watch_sort: true,
      };
      assert.deepEqual(await h.invoke(page, 'save_settings', { settings }), { ok: true, value: null });
      assert.deepEqual(await h.invoke(page, 'get_settings'), { ok: true, value: settings });
      const onDisk = JSON.parse(await fs.readFile(path.join(home.appDir, 'settings.json'), 'utf8'));
      assert.equal(onDisk.url, settings.url);
      assert.equal(onDisk.password, undefined, 'the password is not written to the file');
      // The rule of the number as the other tests expect it.
      const usual = { ...settings, max_size_mb: 5, idno_pattern: '', idno_replace: {} };
      assert.deepEqual(await h.invoke(page, 'save_settings', { settings: usual }), { ok: true, value: null });
    });

    test('calls in flight at once each get their own answer', async () => {
      const answers = await page.evaluate((f) => Promise.all([
        window.vantra.invoke('inspect_file', { path: f.jpeg }),
        window.vantra.invoke('nope', {}).catch((e) => ['rejected', e]),
        window.vantra.invoke('inspect_file', { path: f.png }),
        window.vantra.invoke('preview_file', { path: f.pdf }),
        window.vantra.invoke('inspect_file', { path: f.pdf }),
      ]), files);
      answers[3] = await h.pictureOf(answers[3]);
      assert.deepEqual(answers, [
        { filename: '2019.12.3 recto.jpg', idno: '2019.12.3', size: (await fs.stat(files.jpeg)).size },
        ['rejected', 'Commande inconnue : « nope ».'],
        { filename: 'IMG_0042.PNG', idno: 'IMG_0042', size: (await fs.stat(files.png)).size },
        { format: 'JPEG', width: 200, height: 200 },
        { filename: 'B-77 acte.pdf', idno: 'B-77', size: (await fs.stat(files.pdf)).size },
      ]);
    });

    test('a call made after the answer of another sees what that one did', async () => {
      // Calls in flight at once run side by side, in no set order: a page that needs one done
      // before the next waits for its answer.
      const answers = await page.evaluate(async () => {
        const record = (n) => ({ url: `https://ordre.example/${n}`, login: '', password: '' });
        const seen = [];
        for (const n of [1, 2]) {
          seen.push(await window.vantra.invoke('save_settings', { settings: record(n) }));
          seen.push(await window.vantra.invoke('get_settings', {}));
        }
        return seen;
      });
      assert.deepEqual(answers.map((a) => a && a.url), [null, 'https://ordre.example/1', null,
        'https://ordre.example/2']);
    });
  });

  describe('server commands', () => {
    let sim;
    let settings;

    before(async () => {
      sim = await startSim(['--dialect', 'graphql']);
      settings = {
        url: sim.url, login: 'webservices', password: 'webservices-pw',
        object_type: '', representation_type: '', import_path: '',
      };
    });

    after(async () => {
      await sim?.stop();
    });

    test('test_connection answers who logged in, the dialect and what it does', async () => {
      assert.deepEqual(await h.invoke(page, 'test_connection', { settings }), {
        ok: true,
        value: {
          username: 'Web Services', version: 'graphql_v2', version_label: 'GraphQL v2', capabilities: [],
        },
      });
    });

    test('fetch_types answers both type lists', async () => {
      const got = await h.invoke(page, 'fetch_types', { settings });
      assert.equal(got.ok, true, JSON.stringify(got));
      assert.deepEqual(Object.keys(got.value), ['object_types', 'representation_types']);
      assert.deepEqual(got.value.object_types.map((t) => t.code),
        ['drawing', 'document', 'image', 'physical_object', 'moving_image', 'audio']);
      assert.deepEqual(got.value.representation_types.map((t) => t.code), ['front', 'back']);
    });

    test('an incomplete record is rejected with its message, before any request', async () => {
      await sim.control('DELETE', '/__sim/requests');
      const got = await h.invoke(page, 'test_connection', { settings: { ...settings, password: '' } });
      assert.deepEqual(got, { ok: false, error: INCOMPLETE, type: 'string' });
      assert.deepEqual(await sim.control('GET', '/__sim/requests'), []);
    });

    test('a slow command does not hold up another one, nor the file commands', async () => {
      // A server that takes every request and answers none until told to.
      const held = [];
      const server = http.createServer((req, res) => held.push(res));
      await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
      const slowUrl = `http://127.0.0.1:${server.address().port}`;
      try {
        await page.evaluate((url) => {
          window.__slow = { settled: null };
          window.vantra.invoke('test_connection', {
            settings: { url, login: 'webservices', password: 'webservices-pw' },
          }).then((v) => { window.__slow.settled = { ok: true, v }; },
            (e) => { window.__slow.settled = { ok: false, e }; });
        }, slowUrl);
        await h.waitFor('the slow server to be asked', () => held.length > 0);

        // While that request hangs: another server command and a file command both answer.
        const other = await h.invoke(page, 'test_connection', { settings });
        assert.equal(other.ok, true, JSON.stringify(other));
        assert.equal(other.value.version, 'graphql_v2');
        assert.equal((await h.invoke(page, 'inspect_file', { path: files.jpeg })).ok, true);
        assert.equal(await page.evaluate(() => window.__slow.settled), null, 'the slow one is still running');

        // Let it go: it ends with its own (failed) answer.
        for (const res of held.splice(0)) res.writeHead(404, { 'Content-Type': 'text/html' }).end('<p>no</p>');
        server.on('request', (req, res) => res.writeHead(404).end());
        const slow = await h.waitFor('the slow command to end', () => page.evaluate(() => window.__slow.settled),
          { timeoutMs: 120000 });
        assert.equal(slow.ok, false, JSON.stringify(slow));
        assert.equal(typeof slow.e, 'string');
        assert.ok(slow.e.length > 0);
      } finally {
        server.closeAllConnections();
        server.close();
      }
    });
  });
});

describe('a call made as the document starts', { timeout: 120000 }, () => {
  let app;

  after(async () => {
    await app?.stop();
  });

  test('waits for the channel, and each early call is answered', async () => {
    app = await h.launchApp(await h.configHome());
    const { page } = app;
    // Runs in every new document before the page's own scripts. The bridge's script opens the web
    // channel right after defining window.vantra, and the channel's first message goes out through
    // the transport: calling from inside that send is as early as a page can call, certainly
    // before the channel has answered.
    await page.addInitScript(() => {
      const transport = window.qt && window.qt.webChannelTransport;
      window.__early = { made: false, answers: [] };
      if (!transport) return;
      const send = transport.send;
      transport.send = function (...args) {
        const result = send.apply(this, args);
        if (!window.__early.made && window.vantra) {
          window.__early.made = true;
          const note = (i) => [(v) => { window.__early.answers[i] = { ok: true, v }; },
            (e) => { window.__early.answers[i] = { ok: false, e }; }];
          window.vantra.invoke('inspect_file', { path: '/nowhere/scan.bmp' }).then(...note(0));
          window.vantra.invoke('nope', {}).then(...note(1));
          window.vantra.invoke('preview_file', { path: '/nowhere/acte.pdf' }).then(...note(2));
        }
        return result;
      };
    });
    await page.reload();
    const answers = await h.waitFor('the early calls to be answered',
      () => page.evaluate(() => (window.__early && window.__early.answers.filter(Boolean).length === 3
        ? window.__early : null)));
    assert.equal(answers.made, true);
    assert.deepEqual(answers.answers, [
      { ok: false, e: 'Format non pris en charge (scan.bmp) : seuls les fichiers JPEG, PNG, TIFF et PDF sont acceptés.' },
      { ok: false, e: 'Commande inconnue : « nope ».' },
      { ok: false, e: 'Aperçu impossible : fichier ou dossier introuvable (No such file or directory)' },
    ]);
    // And the reloaded page keeps its bridge for later calls.
    assert.deepEqual(await h.invoke(page, 'nope'), { ok: false, error: 'Commande inconnue : « nope ».', type: 'string' });
  });
});
