// Several files dropped on the real window through the X server, sent to the simulated
// CollectiveAccess server as one batch: every file on the server once, every row of the list as
// it ended (the list draws only the rows in view: it is scrolled through); a folder, files that
// join the batch, a stop, failures told apart from refusals and tried again, a pause while the
// server cannot be reached, long names in a small and a large window; the single-file flow's
// progress bar and processing state afterwards, and the history of it all.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs/promises';
import path from 'node:path';
import * as h from './harness.mjs';
import { startSim } from '../sim/harness.js';

const NNBSP = '\u202f';
const { fr } = h;

describe('several files dropped on the real window', { timeout: 1200000 }, () => {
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

  // A real click of the pointer on the element `selector` of the page.
  async function click(selector) {
    const win = await h.windowInfo(app.windowId);
    const box = await page.evaluate((s) => {
      const r = document.querySelector(s).getBoundingClientRect();
      return { x: r.x + r.width / 2, y: r.y + r.height / 2 };
    }, selector);
    await h.xdotool('mousemove', Math.round(win.x + box.x), Math.round(win.y + box.y), 'click', 1);
  }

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

  const sentRow = (name, representation, created = true) => ({
    name,
    idno: name.split(' ')[0],
    status: 'uploaded',
    text: fr`Envoyé : objet ${created ? 'créé' : 'existant'} (représentation #${representation.id})`,
    buttons: [],
    message: null,
  });

  // How many files the batch shown counts as sent so far.
  const sentSoFar = async () => Number.parseInt((await h.batchHead(page)).summary, 10);

  test('twenty files dropped at once: each is on the server once, and every row ends as sent', async () => {
    const names = Array.from({ length: 20 }, (_, i) => `2025.4.${i + 1} ${i % 2 ? 'verso' : 'recto'}.${i % 3 ? 'jpg' : 'png'}`);
    const files = await images('vingt', names);
    await processingDelay(700);
    try {
      const event = await drop(files);
      assert.deepEqual(event, ['drop', { paths: files, folders: [] }]);

      // Under way: some files sent, one on the server or being sent in view, others waiting.
      await h.waitFor('the batch under way', async () => await sentSoFar() >= 4
        && page.evaluate(() => Boolean(document.querySelector('#batch-list > li.status-processing, #batch-list > li.status-sending')
          && document.querySelector('#batch-list > li.status-waiting'))), { timeoutMs: 120000, intervalMs: 50 });
      const running = await h.batchHead(page);
      assert.match(running.title, new RegExp(`^${fr`Envoi en cours : `}\\d+ sur 20$`));
      assert.deepEqual([running.outcome, running.stop], ['running', true]);
      await capture('window-batch-running.png');

      await h.waitBatchEnd(page);
      const representations = await onServerOnce(files);
      assert.deepEqual(await h.batchHead(page), {
        shown: true,
        title: fr`Envoi terminé : 20 fichiers`,
        outcome: 'success',
        summary: fr`20 envoyés · 0 déjà envoyé · 0 refusé · 0 échec`,
        note: "Déposez d'autres fichiers pour un nouvel envoi.",
        stop: false,
        retry: null,
        pause: null,
      });
      assert.deepEqual(await h.batchRows(page), names.map((name, i) => sentRow(name, representations[i])));
      assert.equal((await store()).representations.length, 20, 'nothing else was sent');
      assert.deepEqual(await page.evaluate(() => window.__violations), [], 'nothing refused by the page\'s policy');
      await page.evaluate(() => { document.getElementById('batch-list').scrollTop = 0; });
      await h.settle(page);
      await capture('window-batch-ended.png');
    } finally {
      await processingDelay(0);
    }
  });

  test('a folder dropped alone goes as a batch of its files; dropped again, each is found already sent', async () => {
    const names = ['2025.5.1 recto.jpg', '2025.5.2 recto.png', '2025.5.3 verso.jpg'];
    const files = await images('Fonds Lemaire', names);
    // Only the folder's own files are taken, not those of its sub-folders.
    await images(path.join('Fonds Lemaire', 'doubles'), ['2025.5.9 recto.jpg']);
    const folder = path.join(dir, 'Fonds Lemaire');
    const before = (await store()).representations.length;

    assert.deepEqual(await drop([folder]), ['drop', { paths: [folder], folders: [folder] }]);
    await h.waitBatchEnd(page);
    const representations = await onServerOnce(files);
    assert.equal((await store()).representations.length, before + 3);
    assert.deepEqual(await h.batchRows(page), names.map((name, i) => sentRow(name, representations[i])));
    // The sub-folder left aside is told.
    assert.equal((await h.batchHead(page)).note,
      `« ${folder} » : 1\u00a0sous-dossier ignoré.\nDéposez d'autres fichiers pour un nouvel envoi.`);

    await drop([folder]);
    await page.waitForFunction(() => document.querySelector('#batch-list > li.status-skipped'), null, { timeout: 120000 });
    await h.waitBatchEnd(page);
    const again = await h.batchHead(page);
    assert.deepEqual([again.title, again.outcome, again.summary],
      [fr`Envoi terminé : 3 fichiers`, 'success', fr`0 envoyé · 3 déjà envoyés · 0 refusé · 0 échec`]);
    assert.deepEqual((await h.batchRows(page)).map((r) => [r.name, r.status, r.text]),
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
      const joined = await h.batchHead(page);
      assert.match(joined.title, new RegExp(`^${fr`Envoi en cours : `}\\d sur 6$`),
        'the second drop came after the batch had ended; give the server a longer delay');
      await h.waitBatchEnd(page);
      await onServerOnce(files);
      assert.deepEqual([(await h.batchHead(page)).title, (await h.batchRows(page)).map((r) => [r.name, r.status])],
        [fr`Envoi terminé : 6 fichiers`, names.map((name) => [name, 'uploaded'])]);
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
      await click('#batch-stop');
      await page.waitForFunction(() => document.getElementById('batch-stop').textContent === 'Arrêt demandé…');
      await h.waitBatchEnd(page);
      const rows = await h.batchRows(page);
      const sent = rows.filter((r) => r.status === 'uploaded');
      const notSent = rows.filter((r) => r.status === 'not-sent');
      assert.ok(sent.length >= 1 && notSent.length >= 1, JSON.stringify(rows));
      assert.equal(sent.length + notSent.length, 8, JSON.stringify(rows));
      assert.deepEqual(new Set(notSent.map((r) => r.text)), new Set(['Non envoyé']));
      const head = await h.batchHead(page);
      assert.deepEqual([head.title, head.outcome], [fr`Envoi arrêté : ${sent.length} sur 8`, 'stopped']);
      await onServerOnce(files.filter((f) => sent.some((r) => r.name === path.basename(f))));
      assert.equal((await store()).representations.length, before + sent.length, 'only those were sent');
    } finally {
      await processingDelay(0);
    }
  });

  test('failures and refusals are told apart, the problems shown alone, and the failures tried again', async () => {
    const good = await images('mêlés', ['2025.8.1 recto.jpg', '2025.8.2 recto.png']);
    // A JPEG by its first bytes, which the server refuses for what follows; a file that is no
    // JPEG at all, and an empty one, which the program refuses itself.
    const damaged = path.join(dir, 'mêlés', '2025.8.3 abîmé.jpg');
    await fs.writeFile(damaged, Buffer.concat([Buffer.from([0xff, 0xd8, 0xff, 0xe0]), crypto.randomBytes(3000)]));
    const fake = path.join(dir, 'mêlés', '2025.8.4 faux.jpg');
    await fs.writeFile(fake, 'pas une image');
    const empty = path.join(dir, 'mêlés', '2025.8.5 vide.png');
    await fs.writeFile(empty, '');
    const before = (await store()).representations.length;

    await drop([...good, damaged, fake, empty]);
    await h.waitBatchEnd(page);
    const head = await h.batchHead(page);
    assert.deepEqual(head, {
      shown: true,
      title: fr`Envoi terminé : 1 échec et 2 refusés sur 5 fichiers`,
      outcome: 'error',
      summary: fr`2 envoyés · 0 déjà envoyé · 2 refusés · 1 échec`,
      note: "Déposez d'autres fichiers pour un nouvel envoi.",
      stop: false,
      retry: 'Réessayer les échecs (1)',
      pause: null,
    });
    const rows = await h.batchRows(page);
    assert.deepEqual(rows.slice(2).map((r) => [r.name, r.status, r.text, r.buttons]), [
      ['2025.8.3 abîmé.jpg', 'failed', "Échec de l'envoi", ['Copier']],
      ['2025.8.4 faux.jpg', 'refused', 'Refusé', ['Copier']],
      ['2025.8.5 vide.png', 'refused', 'Refusé', ['Copier']],
    ]);
    assert.match(rows[2].message, /ERROR_1600|format/i, rows[2].message);
    assert.deepEqual(rows.slice(3).map((r) => r.message), [
      "Le contenu de « 2025.8.4 faux.jpg » n'est pas celui d'un fichier JPEG : il n'a pas été envoyé.",
      'Fichier vide (2025.8.5 vide.png) : rien à envoyer.',
    ]);
    assert.equal((await store()).representations.length, before + 2);
    await page.evaluate(() => { document.getElementById('batch-list').scrollTop = 0; });
    await h.settle(page);
    await capture('window-batch-failures.png');

    // Only the rows that did not go, then all of them again.
    await click('#batch-filter');
    await page.waitForFunction(() => document.getElementById('batch-filter').textContent === 'Voir tout');
    assert.deepEqual((await h.batchRows(page)).map((r) => r.name), ['2025.8.3 abîmé.jpg', '2025.8.4 faux.jpg', '2025.8.5 vide.png']);
    await click('#batch-filter');
    await page.waitForFunction(() => document.getElementById('batch-filter').textContent === 'Voir les problèmes (3)');

    // Mended, the failed file goes when the failures are tried again, alone.
    await h.makeImage(damaged, { width: 211, height: 157 });
    await click('#batch-retry');
    await page.waitForFunction(() => document.getElementById('batch-title').textContent.includes('1\u00a0fichier')
      && document.getElementById('batch-stop').hidden, null, { timeout: 120000 });
    const [representation] = await onServerOnce([damaged]);
    assert.deepEqual(await h.batchRows(page), [sentRow('2025.8.3 abîmé.jpg', representation)]);
  });

  test('while the server cannot be reached the batch waits, says when it tries again, and goes on when resumed', async () => {
    const names = ['2025.9.1 recto.jpg', '2025.9.2 recto.jpg', '2025.9.3 recto.jpg'];
    const files = await images('panne', names);
    // Every connection is closed without an answer.
    await sim.control('POST', '/__sim/faults', { path_prefix: '/', drop: true });
    try {
      await drop(files);
      await page.waitForFunction(() => !document.getElementById('batch-pause').hidden, null, { timeout: 120000 });
      const paused = await h.batchHead(page);
      assert.match(paused.pause, new RegExp(`^Serveur injoignable — nouvel essai dans \\d+${h.NBSP}s$`));
      assert.deepEqual([paused.outcome, paused.stop], ['running', false], 'the banner holds the stop');
      const detail = await page.evaluate(() => document.getElementById('pause-detail').textContent);
      // What the batch met, in French: the detection's failure, or an operation's when the
      // window's workers kept their logins from the batches before.
      assert.match(detail, /^Serveur injoignable : |: Connexion impossible à http/, detail);
      await h.settle(page);
      await capture('window-batch-paused.png');
    } finally {
      await sim.control('DELETE', '/__sim/faults');
    }
    await click('#batch-resume');
    await h.waitBatchEnd(page);
    const representations = await onServerOnce(files);
    assert.deepEqual(await h.batchRows(page), names.map((name, i) => sentRow(name, representations[i])));
    assert.equal((await h.batchHead(page)).pause, null);
  });

  test('a long name is cut and its number never is; an enlarged window shows more of both', async () => {
    const names = ['2025.10.1 Portrait de Madame de Pompadour, huile sur toile, vue de face.jpg',
      'ARCH-2025-0042-bis Registre des entrées du musée, folio 12 recto.png'];
    const files = await images('longs', names);
    await drop(files);
    await h.waitBatchEnd(page);
    await onServerOnce(files);
    // Whole, or cut, as the first row draws them: { width of the row, number whole, name whole }.
    const fit = () => page.evaluate(() => {
      const row = document.querySelector('#batch-list > li');
      const whole = (e) => e.scrollWidth <= e.clientWidth;
      return {
        row: row.getBoundingClientRect().width,
        idno: whole(row.querySelector('.row-idno')),
        idnoWidth: row.querySelector('.row-idno').getBoundingClientRect().width,
        name: whole(row.querySelector('.row-name')),
      };
    });
    const small = await fit();
    assert.deepEqual([small.idno, small.name], [true, false], JSON.stringify(small));
    try {
      await h.xdotool('windowsize', app.windowId, 900, 600);
      await page.waitForFunction(() => innerWidth === 900);
      const large = await fit();
      assert.ok(large.row > small.row + 400, `the list takes the room: ${JSON.stringify([small, large])}`);
      assert.deepEqual([large.idno, large.idnoWidth, large.name], [true, small.idnoWidth, true]);
      // The drag source, beside the small window, is inside the large one.
      await h.endDrags();
      await h.settle(page);
      await capture('window-large.png');
    } finally {
      await h.xdotool('windowsize', app.windowId, h.WIDTH, h.HEIGHT);
      await page.waitForFunction((w) => innerWidth === w, h.WIDTH);
    }
  });

  test('one file dropped after a batch goes the single-file way: its transfer, then the server at work', async () => {
    const file = await h.makeSizedJpeg(path.join(dir, 'seul', '2025.11.1 recto.jpg'), 4 * 1024 * 1024);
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
      await page.waitForFunction(() => document.getElementById('status').textContent === 'Traitement par le serveur…',
        null, { timeout: 60000 });
      assert.equal(await page.evaluate(() => document.getElementById('upload-btn').textContent), 'Envoi en cours…');
      await page.waitForFunction(() => document.getElementById('status').classList.contains('status-success')
        || document.getElementById('status').classList.contains('status-error'), null, { timeout: 60000 });
    } finally {
      await processingDelay(0);
    }
    const [representation] = await onServerOnce([file]);
    const steps = (await page.evaluate(() => window.__steps)).filter((s) => s.text !== '');
    const success = fr`Média envoyé : objet 2025.11.1 créé (représentation #${representation.id}).`;
    const sending = steps.filter((s) => s.text.startsWith('Envoi du fichier… '));
    const expectedOrder = ['Connexion à CollectiveAccess…', ...sending.map((s) => s.text),
      'Traitement par le serveur…', success];
    assert.deepEqual(steps.map((s) => s.text), expectedOrder, JSON.stringify(steps));
    // The transfer: whole percents going up to 100, each with its bar.
    const percents = sending.map((s) => Number(s.text.slice('Envoi du fichier… '.length, -2)));
    assert.deepEqual(sending.map((s) => s.text), percents.map((p) => `Envoi du fichier… ${p}${NNBSP}%`));
    assert.deepEqual(sending.map((s) => s.bar), percents);
    assert.equal(percents.at(-1), 100);
    assert.ok(percents.some((p) => p > 0 && p < 100), `a share in between: ${percents}`);
    assert.deepEqual(percents, [...percents].sort((a, b) => a - b));
    assert.equal(steps.find((s) => s.text === 'Traitement par le serveur…').bar, 'sweep');
    assert.equal(steps.at(-1).bar, null);
    const state = await h.mainViewState(page);
    assert.deepEqual([state.file, state.idno, state.upload, await page.evaluate(() => document.getElementById('batch-view').hidden)],
      ['2025.11.1 recto.jpg', '2025.11.1', { label: 'Envoyer', disabled: false }, true]);
  });

  test('the history lists the uploads, newest first, and finds those of one number', async () => {
    await click('#history-btn');
    await page.waitForFunction(() => document.querySelectorAll('#hist-list > li').length > 0);
    const entries = () => page.evaluate(() => [...document.querySelectorAll('#hist-list > li')].map((li) => ({
      idno: li.querySelector('.hist-idno').textContent,
      name: li.querySelector('.row-name').textContent,
      status: li.querySelector('.hist-status').textContent,
      actions: [...li.querySelectorAll('.hist-actions a, .hist-actions button')].map((e) => e.textContent),
    })));
    // One page of 50 at most, as vantra-cli lists them (oldest first there).
    const all = (await h.cliHistory(app.home)).reverse();
    assert.ok(all.length > 30, `${all.length} uploads recorded`);
    const newest = await entries();
    assert.deepEqual(newest.map((e) => [e.idno, e.name]), all.slice(0, 50).map((e) => [e.idno, e.filename]));
    assert.equal(await page.evaluate(() => document.getElementById('hist-more').hidden), all.length <= 50);
    const object = (await store()).objects.find((o) => o.idno === '2025.11.1');
    assert.deepEqual(newest[0], { idno: '2025.11.1', name: '2025.11.1 recto.jpg', status: 'Envoyé',
      actions: [`objet #${object.id}`, 'Envoyer de nouveau'] });
    await h.settle(page);
    await capture('window-history.png');

    await h.xdotool('windowfocus', app.windowId);
    await page.focus('#hist-search');
    await h.xdotool('type', '2025.8.3');
    await page.waitForFunction(() => [...document.querySelectorAll('#hist-list .hist-idno')].every((e) => e.textContent === '2025.8.3')
      && document.querySelectorAll('#hist-list > li').length === 2);
    // The failed attempt and the one that went, newest first.
    assert.deepEqual((await entries()).map((e) => e.status), ['Envoyé', 'Échec']);
    await h.xdotool('key', 'Escape');
    await page.waitForFunction(() => !document.getElementById('main-view').hidden);
  });
});
