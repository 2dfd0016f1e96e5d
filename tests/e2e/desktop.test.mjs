// The window among the desktop: files given at launch (the desktop's "Open with") taken as a
// drop, a notification when a batch ends while the window is not in front, and closing the
// window while files are being sent: it asks first, and once closed no new file starts; the next
// run sends exactly the files that are missing on the server.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs/promises';
import path from 'node:path';
import * as h from './harness.mjs';
import { startSim } from '../sim/harness.js';

const { fr } = h;

describe('the window among the desktop', { timeout: 900000 }, () => {
  let sim;
  let dir;
  let home;
  let app;

  before(async () => {
    sim = await startSim(['--dialect', 'graphql']);
    dir = await h.tempDir();
    home = await h.configHome();
    await h.cli(home, 'save_settings', {
      settings: {
        url: sim.url, login: 'webservices', password: 'webservices-pw',
        object_type: 'image', representation_type: 'front', import_path: '',
      },
    });
  });

  after(async () => {
    await h.endDrags();
    await app?.stop();
    await sim?.stop();
  });

  const store = () => sim.control('GET', '/__sim/store');
  const processingDelay = (ms) => sim.control('POST', '/__sim/config', { processing_delay_ms: ms });
  const md5 = async (file) => crypto.createHash('md5').update(await fs.readFile(file)).digest('hex');

  // How many representations of the server hold each file's content, by file name.
  async function copiesOnServer(files) {
    const { representations } = await store();
    const copies = {};
    for (const file of files) {
      const hash = await md5(file);
      copies[path.basename(file)] = representations.filter((r) => r.md5 === hash).length;
    }
    return copies;
  }

  let made = 0;
  async function images(folder, names) {
    const files = [];
    for (const name of names) {
      made++;
      files.push(await h.makeImage(path.join(dir, folder, name), { width: 150 + 3 * made, height: 110 + made }));
    }
    return files;
  }

  async function relaunch(options = {}) {
    await app?.stop();
    app = await h.launchApp(home, options);
    return app.page;
  }

  describe('launched with files', () => {
    test('one file, named from the working folder, goes the single-file way', async () => {
      const [file] = await images('ouvrir', ['2026.1.1 recto.jpg']);
      const page = await relaunch({ args: ['2026.1.1 recto.jpg'], cwd: path.dirname(file) });
      await page.waitForFunction(() => document.getElementById('status').classList.contains('status-success'),
        null, { timeout: 120000 });
      const state = await h.mainViewState(page);
      const { representations } = await store();
      assert.deepEqual([state.file, state.idno, state.status], ['2026.1.1 recto.jpg', '2026.1.1',
        fr`Média envoyé : objet 2026.1.1 créé (représentation #${representations.at(-1).id}).`]);
      assert.deepEqual(await copiesOnServer([file]), { '2026.1.1 recto.jpg': 1 });
    });

    test('as the desktop entry opens them, a file of each type it names and a folder go as one batch', async () => {
      const entry = await fs.readFile(path.join(h.REPO, 'packaging/com.corvane.vantra.desktop'), 'utf8');
      const exec = entry.match(/^Exec=(.*)$/m)[1].split(' ');
      assert.deepEqual(exec, ['vantra', '%F'], 'files given as paths, as many as chosen');
      // A file of each type, in the folder the files are chosen from.
      const kinds = {
        'image/jpeg': '2026.2.1 recto.jpg',
        'image/png': '2026.2.2 recto.png',
        'image/tiff': '2026.2.3 master.tif',
        'application/pdf': '2026.2.4 acte.pdf',
        'inode/directory': 'Lot 7',
      };
      const types = entry.match(/^MimeType=(.*)$/m)[1].split(';').filter(Boolean);
      assert.deepEqual(types.sort(), Object.keys(kinds).sort());
      const chosen = path.join(dir, 'ouvrir avec');
      const files = [];
      for (const [type, name] of Object.entries(kinds)) {
        const file = path.join(chosen, name);
        if (type === 'application/pdf') files.push(await h.makePdf(file));
        else if (type === 'inode/directory') files.push(...await images(path.join('ouvrir avec', name), ['2026.2.5 recto.jpg']));
        else files.push(...await images('ouvrir avec', [name]));
      }
      const page = await relaunch({ args: Object.values(kinds).map((name) => path.join(chosen, name)) });
      await h.waitBatchEnd(page);
      assert.equal((await h.batchHead(page)).title, fr`Envoi terminé : 5 fichiers`);
      assert.deepEqual((await h.batchRows(page)).map((r) => [r.name, r.status]),
        files.map((f) => [path.basename(f), 'uploaded']));
      assert.deepEqual(Object.values(await copiesOnServer(files)), [1, 1, 1, 1, 1]);
    });
  });

  test('a batch that ends while the window is not in front is told by a desktop notification', async () => {
    const sink = await h.startNotificationSink();
    try {
      const page = await relaunch();
      await h.trueFocus(page);
      await h.recordEvents(page);
      const drop = async (paths) => {
        const drag = await h.dragFiles(app, paths);
        await drag.over();
        assert.equal(await drag.release(), 'copy');
        await page.waitForFunction(() => window.__events.some(([name]) => name === 'drop'));
        await h.takeEvents(page);
      };
      // The drag source took the focus: the window is put in front again before the end.
      await processingDelay(2500);
      await drop(await images('notifiés', ['2026.3.1 recto.jpg', '2026.3.2 recto.jpg']));
      await h.xdotool('windowfocus', app.windowId);
      await page.waitForFunction(() => document.hasFocus());
      await h.waitBatchEnd(page);

      // Then a batch during which another window comes in front.
      await drop(await images('notifiés', ['2026.3.3 recto.jpg', '2026.3.4 recto.jpg', '2026.3.5 recto.jpg']));
      const [source] = (await h.xdotool('search', '--name', '^drag source$')).split(/\s+/).filter(Boolean);
      await h.xdotool('windowfocus', source);
      await page.waitForFunction(() => !document.hasFocus());
      await h.waitBatchEnd(page);
      const [notification] = await h.waitFor('the notification', () => sink.notifications().length && sink.notifications());
      assert.deepEqual(sink.notifications(), [notification], 'the batch that ended in front was not told');
      assert.deepEqual(notification, {
        app_name: 'CA Vantra',
        replaces_id: 0,
        app_icon: 'com.corvane.vantra',
        summary: 'Envoi terminé',
        body: fr`3 fichiers : 3 envoyés.`,
        actions: [],
        hints: { 'desktop-entry': 'com.corvane.vantra' },
        expire_timeout: -1,
      });
    } finally {
      await processingDelay(0);
      await sink.stop();
    }
  });

  test('closing while files are sent asks first; once closed, no new file starts, and the next run sends the missing ones', async () => {
    const names = Array.from({ length: 8 }, (_, i) => `2026.4.${i + 1} recto.jpg`);
    const files = await images('fermeture', names);
    const folder = path.join(dir, 'fermeture');
    // Each file stays long on the server: two at a time are sent, the others wait.
    await processingDelay(8000);
    try {
      const page = await relaunch({ args: [folder] });
      // Two files on the server, the others waiting.
      const inFlight = () => page.evaluate(() => [...document.querySelectorAll('#batch-list > li.status-processing')]
        .map((li) => li.querySelector('.row-name').textContent));
      await h.waitFor('two files on the server', async () => (await inFlight()).length === 2, { timeoutMs: 60000 });

      // The question, and "Continuer l'envoi" (Escape): the window stays, the batch goes on.
      const question = async () => {
        await h.closeWindow(app.windowId);
        const id = await h.waitFor('the question', async () =>
          (await h.windowsOf(app.pid)).find((w) => w !== app.windowId));
        await h.xdotool('windowfocus', id);
        return id;
      };
      const asked = await question();
      await h.captureWindow(asked, path.join(h.SCREENSHOT_DIR, 'window-close-question.png'));
      await h.xdotool('key', 'Escape');
      await h.waitFor('the question to go', async () => (await h.windowsOf(app.pid)).length === 1);
      await page.waitForFunction(() => document.querySelector('#batch-list > li.status-uploaded'), null, { timeout: 60000 });
      assert.equal(app.child.exitCode, null, 'the window stayed');

      // The next two on the server, then "Fermer quand même" (Alt+F).
      await h.waitFor('the next two on the server', async () => {
        const sent = await page.evaluate(() => document.querySelectorAll('#batch-list > li.status-uploaded').length);
        return sent === 2 && (await inFlight()).length === 2;
      }, { timeoutMs: 60000 });
      const started = [...(await page.evaluate(() => [...document.querySelectorAll('#batch-list > li')]
        .filter((li) => !li.classList.contains('status-waiting')).map((li) => li.querySelector('.row-name').textContent)))];
      assert.equal(started.length, 4, JSON.stringify(started));
      const requestsAtClose = (await sim.control('GET', '/__sim/requests')).length;
      await question();
      await h.xdotool('key', 'alt+f');
      const exit = await Promise.race([app.exited, h.sleep(20000).then(() => null)]);
      assert.deepEqual(exit, { code: 0, signal: null }, 'the program ended by itself');

      // The two files in flight end on the server, which was making their records; no other
      // file was asked about, nor sent.
      await h.waitFor('the records in the making', async () =>
        Object.values(await copiesOnServer(files)).filter((n) => n === 1).length === 4, { timeoutMs: 30000 });
      const copies = await copiesOnServer(files);
      assert.deepEqual(Object.keys(copies).filter((name) => copies[name] === 1).sort(), started.sort());
      const after = (await sim.control('GET', '/__sim/requests')).slice(requestsAtClose);
      const others = names.filter((name) => !started.includes(name)).map((name) => name.split(' ')[0]);
      assert.deepEqual(after.filter((r) => others.some((idno) => (r.body_text || '').includes(idno))), [],
        'a file that waited was asked about after the close');
      // The history knows of the files started, and of no other.
      const history = new Set((await h.cliHistory(home)).map((e) => e.filename));
      assert.deepEqual([...history].filter((name) => names.includes(name)).sort(), started.sort());

      // The next run: the missing files are sent, those on the server found there.
      await processingDelay(0);
      const again = await relaunch({ args: [folder] });
      await h.waitBatchEnd(again);
      const rows = await h.batchRows(again);
      assert.deepEqual(rows.map((r) => [r.name, r.status]),
        names.map((name) => [name, started.includes(name) ? 'skipped' : 'uploaded']));
      assert.deepEqual(await copiesOnServer(files), Object.fromEntries(names.map((name) => [name, 1])));
    } finally {
      await processingDelay(0);
    }
  });
});
