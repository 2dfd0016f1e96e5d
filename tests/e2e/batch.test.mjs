// Several files dropped on the real window through the X server, sent to the simulated
// CollectiveAccess server as one batch: every file on the server once, every row of the list as
// it ended; a folder, files that join the batch, a stop; and the single-file flow's progress bar
// and processing state afterwards.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs/promises';
import path from 'node:path';
import * as h from './harness.mjs';
import { startSim } from '../sim/harness.js';

const NNBSP = '\u202f';

describe('several files dropped on the real window', { timeout: 900000 }, () => {
  let sim;
  let app;
  let page;
  let dir;

  before(async () => {
    sim = await startSim(['--dialect', 'graphql']);
    dir = await h.tempDir();
    app = await h.launchOnSim(sim);
    page = app.page;
  });

  after(async () => {
    await h.endDrags();
    await app?.stop();
    await sim?.stop();
  });

  const store = () => sim.control('GET', '/__sim/store');
  const processingDelay = (ms) => sim.control('POST', '/__sim/config', { processing_delay_ms: ms });
  const sha256 = async (file) => crypto.createHash('sha256').update(await fs.readFile(file)).digest('hex');

  // Images with contents of their own: each picture of the run has its own size.
  let made = 0;
  async function images(folder, names) {
    const files = [];
    for (const name of names) {
      made++;
      files.push(await h.makeImage(path.join(dir, folder, name), { width: 160 + 2 * made, height: 120 + made }));
    }
    return files;
  }

  // Drags `paths` onto the window and lets go; resolves with the drop event the page received.
  async function drop(paths) {
    const drag = await h.dragFiles(app, paths);
    await drag.over();
    await page.waitForFunction(() => document.getElementById('batch-list').classList.contains('dragover')
      || document.getElementById('dropzone').classList.contains('dragover'));
    assert.equal(await drag.release(), 'copy');
    await page.waitForFunction(() => window.__events.some(([name]) => name === 'drop'));
    const events = await h.takeEvents(page);
    return events.find(([name]) => name === 'drop');
  }

  const batchState = () => page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    return {
      shown: !$('batch-view').hidden,
      title: $('batch-title').textContent,
      summary: $('batch-summary').textContent,
      note: $('batch-note').textContent,
      stop: !$('batch-stop').hidden,
      rows: [...$('batch-list').children].map((li) => ({
        name: li.querySelector('.row-name').textContent,
        idno: li.querySelector('.row-idno').textContent,
        status: [...li.classList].find((c) => c.startsWith('status-')).slice('status-'.length),
        state: li.querySelector('.row-state').textContent,
        link: li.querySelector('.row-state a')?.textContent ?? null,
      })),
    };
  });

  const waitBatchEnd = () => page.waitForFunction(
    () => !document.getElementById('batch-view').hidden && document.getElementById('batch-stop').hidden,
    null, { timeout: 300000 });

  // The representations of the server that hold each file's content: one each, or the test fails.
  async function onServerOnce(files) {
    const { objects, representations } = await store();
    const byHash = new Map();
    for (const r of representations) byHash.set(r.media_sha256, [...(byHash.get(r.media_sha256) || []), r]);
    const found = [];
    for (const file of files) {
      const held = byHash.get(await sha256(file)) || [];
      assert.equal(held.length, 1, `${path.basename(file)} is on the server once: ${JSON.stringify(held)}`);
      const [representation] = held;
      const object = objects.find((o) => o.id === representation.object_id);
      assert.equal(object?.idno, path.basename(file).split(' ')[0], `the object of ${path.basename(file)}`);
      found.push(representation);
    }
    return found;
  }

  // Captures the window with the pointer off it, so that nothing shows a hover tint.
  async function capture(name) {
    await h.xdotool('mousemove', 1270, 790);
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    return h.captureWindow(app.windowId, path.join(h.SCREENSHOT_DIR, name));
  }

  test('twenty files dropped at once: each is on the server once, and every row ends as done', async () => {
    const names = Array.from({ length: 20 }, (_, i) => `2025.4.${i + 1} ${i % 2 ? 'verso' : 'recto'}.${i % 3 ? 'jpg' : 'png'}`);
    const files = await images('vingt', names);
    await processingDelay(700);
    try {
      const event = await drop(files);
      assert.deepEqual(event, ['drop', { paths: files, folders: [] }]);

      // Under way: some files done, others on the server or being sent, the rest waiting.
      await page.waitForFunction(() => {
        const rows = [...document.querySelectorAll('#batch-list > li')];
        const count = (s) => rows.filter((li) => li.classList.contains(`status-${s}`)).length;
        return rows.length === 20 && count('uploaded') >= 4 && count('waiting') >= 6
          && count('processing') + count('sending') >= 1;
      }, null, { timeout: 120000 });
      const running = await batchState();
      assert.match(running.title, /^Envoi en cours : \d+ sur 20$/);
      assert.equal(running.stop, true);
      await page.evaluate(() => { document.getElementById('batch-list').scrollTop = 0; });
      await capture('window-batch-running.png');

      await waitBatchEnd();
      const state = await batchState();
      const representations = await onServerOnce(files);
      assert.deepEqual(state, {
        shown: true,
        title: 'Envoi terminé : 20 fichiers',
        summary: '20 envoyés · 0 déjà envoyé · 0 refusé · 0 échec',
        note: "Déposez d'autres fichiers pour un nouvel envoi.",
        stop: false,
        rows: names.map((name, i) => ({
          name,
          idno: name.split(' ')[0],
          status: 'uploaded',
          state: `Envoyé : objet créé (représentation #${representations[i].id})`,
          link: `représentation #${representations[i].id}`,
        })),
      });
      assert.equal((await store()).representations.length, 20, 'nothing else was sent');
      assert.deepEqual(await page.evaluate(() => window.__violations), [], 'nothing refused by the page\'s policy');
      await page.evaluate(() => { document.getElementById('batch-list').scrollTop = 0; });
      await h.settle(page);
      await capture('window-batch-ended.png');
    } finally {
      await processingDelay(0);
    }
  });

  test('a folder dropped alone goes as a batch of its files; dropped again, each is skipped as already sent', async () => {
    const names = ['2025.5.1 recto.jpg', '2025.5.2 recto.png', '2025.5.3 verso.jpg'];
    const files = await images('Fonds Lemaire', names);
    // Only the folder's own files are taken, not those of its sub-folders.
    await images(path.join('Fonds Lemaire', 'doubles'), ['2025.5.9 recto.jpg']);
    const folder = path.join(dir, 'Fonds Lemaire');
    const before = (await store()).representations.length;

    assert.deepEqual(await drop([folder]), ['drop', { paths: [folder], folders: [folder] }]);
    await waitBatchEnd();
    const first = await batchState();
    const representations = await onServerOnce(files);
    assert.equal((await store()).representations.length, before + 3);
    assert.deepEqual(first.rows.map((r) => [r.name, r.status, r.link]),
      names.map((name, i) => [name, 'uploaded', `représentation #${representations[i].id}`]));

    await drop([folder]);
    await page.waitForFunction(() => document.getElementById('batch-title').textContent === 'Envoi terminé : 3 fichiers'
      && document.querySelector('#batch-list > li.status-skipped'), null, { timeout: 120000 });
    const again = await batchState();
    assert.deepEqual([again.title, again.summary], ['Envoi terminé : 3 fichiers', '0 envoyé · 3 déjà envoyés · 0 refusé · 0 échec']);
    assert.deepEqual(again.rows.map((r) => [r.name, r.status, r.state]),
      names.map((name, i) => [name, 'skipped', `Déjà envoyé (représentation #${representations[i].id})`]));
    assert.equal((await store()).representations.length, before + 3, 'nothing was sent again');
  });

  test('files dropped while a batch runs join it', async () => {
    const names = ['2025.6.1 recto.jpg', '2025.6.2 recto.jpg', '2025.6.3 recto.jpg', '2025.6.4 recto.jpg',
      '2025.6.5 recto.jpg', '2025.6.6 recto.png'];
    const files = await images('joints', names);
    // Long enough for a second drag while the first files are on the server.
    await processingDelay(5000);
    try {
      await drop(files.slice(0, 4));
      await page.waitForFunction(() => document.querySelectorAll('#batch-list > li').length === 4);
      assert.deepEqual(await drop(files.slice(4)), ['drop', { paths: files.slice(4), folders: [] }]);
      await page.waitForFunction(() => document.querySelectorAll('#batch-list > li').length === 6);
      const joined = await batchState();
      assert.match(joined.title, /^Envoi en cours : \d sur 6$/,
        'the second drop came after the batch had ended; give the server a longer delay');
      await waitBatchEnd();
      const state = await batchState();
      await onServerOnce(files);
      assert.deepEqual([state.title, state.rows.map((r) => [r.name, r.status])],
        ['Envoi terminé : 6 fichiers', names.map((name) => [name, 'uploaded'])]);
    } finally {
      await processingDelay(0);
    }
  });

  test('the stop button lets the files in flight end and sends no other', async () => {
    const names = Array.from({ length: 8 }, (_, i) => `2025.7.${i + 1} recto.jpg`);
    const files = await images('arrêt', names);
    const before = (await store()).representations.length;
    await processingDelay(3000);
    try {
      await drop(files);
      await page.waitForFunction(() => document.querySelector('#batch-list > li.status-processing'), null, { timeout: 60000 });
      // A real click on the button.
      const win = await h.windowInfo(app.windowId);
      const box = await page.evaluate(() => {
        const r = document.getElementById('batch-stop').getBoundingClientRect();
        return { x: r.x + r.width / 2, y: r.y + r.height / 2 };
      });
      await h.xdotool('mousemove', Math.round(win.x + box.x), Math.round(win.y + box.y), 'click', 1);
      await page.waitForFunction(() => document.getElementById('batch-stop').textContent === 'Arrêt demandé…');
      await waitBatchEnd();
      const state = await batchState();
      const sent = state.rows.filter((r) => r.status === 'uploaded');
      const notSent = state.rows.filter((r) => r.status === 'not-sent');
      assert.ok(sent.length >= 1 && notSent.length >= 1, JSON.stringify(state.rows));
      assert.equal(sent.length + notSent.length, 8, JSON.stringify(state.rows));
      assert.deepEqual(new Set(notSent.map((r) => r.state)), new Set(['Non envoyé : envoi arrêté']));
      assert.equal(state.title, `Envoi arrêté : ${sent.length} sur 8`);
      await onServerOnce(files.filter((f) => sent.some((r) => r.name === path.basename(f))));
      assert.equal((await store()).representations.length, before + sent.length, 'only those were sent');
    } finally {
      await processingDelay(0);
    }
  });

  test('one file dropped after a batch goes the single-file way: its transfer, then the server at work', async () => {
    const file = await h.makeSizedJpeg(path.join(dir, 'seul', '2025.8.1 recto.jpg'), 4 * 1024 * 1024);
    await page.evaluate(() => {
      // Every state the status line goes through: its text and its bar.
      window.__steps = [];
      const status = document.getElementById('status');
      const note = () => {
        const bar = status.querySelector('.progress');
        const step = {
          text: status.textContent,
          bar: bar ? (bar.classList.contains('indeterminate') ? 'sweep' : Number(bar.getAttribute('aria-valuenow'))) : null,
        };
        const last = window.__steps.at(-1);
        if (!last || last.text !== step.text || last.bar !== step.bar) window.__steps.push(step);
      };
      new MutationObserver(note).observe(status, { childList: true, subtree: true, characterData: true, attributes: true });
    });
    await processingDelay(2500);
    try {
      await drop([file]);
      await page.waitForFunction(() => document.getElementById('status').textContent.startsWith('Fichier reçu'),
        null, { timeout: 60000 });
      assert.equal(await page.evaluate(() => document.getElementById('upload-btn').textContent), 'Envoi en cours…');
      await page.waitForFunction(() => document.getElementById('status').classList.contains('status-success')
        || document.getElementById('status').classList.contains('status-error'), null, { timeout: 60000 });
    } finally {
      await processingDelay(0);
    }
    const [representation] = await onServerOnce([file]);
    const steps = (await page.evaluate(() => window.__steps)).filter((s) => s.text !== '');
    const success = `Média envoyé : objet 2025.8.1 créé (représentation #${representation.id}).`;
    const sending = steps.filter((s) => s.text.startsWith('Envoi du fichier… '));
    const expectedOrder = ['Connexion à CollectiveAccess…', ...sending.map((s) => s.text),
      'Fichier reçu, traitement par le serveur…', success];
    assert.deepEqual(steps.map((s) => s.text), expectedOrder, JSON.stringify(steps));
    // The transfer: whole percents going up to 100, each with its bar.
    const percents = sending.map((s) => Number(s.text.slice('Envoi du fichier… '.length, -2)));
    assert.deepEqual(sending.map((s) => s.text), percents.map((p) => `Envoi du fichier… ${p}${NNBSP}%`));
    assert.deepEqual(sending.map((s) => s.bar), percents);
    assert.equal(percents.at(-1), 100);
    assert.ok(percents.some((p) => p > 0 && p < 100), `a share in between: ${percents}`);
    assert.deepEqual(percents, [...percents].sort((a, b) => a - b));
    assert.equal(steps.find((s) => s.text.startsWith('Fichier reçu')).bar, 'sweep');
    assert.equal(steps.at(-1).bar, null);
    const state = await h.mainViewState(page);
    assert.deepEqual([state.file, state.idno, state.upload, await page.evaluate(() => document.getElementById('batch-view').hidden)],
      ['2025.8.1 recto.jpg', '2025.8.1', { label: 'Uploader', disabled: false }, true]);
  });
});
