// Files dropped on the real window through the X server, from a second Qt program: the page's
// drag highlight, and a dropped file going through inspection, preview and upload to the
// simulated CollectiveAccess server, up to the link that opens the object in the browser; a drop
// while another view is shown, and a drop while a file is being sent.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import * as h from './harness.mjs';
import { startSim } from '../sim/harness.js';

const LINK_TITLE = "Ouvrir l'objet dans CollectiveAccess";
const { fr, NBSP } = h;
const HINT = ['Déposez des images ou un dossier', `JPEG, PNG, TIFF ou PDF, 5${NBSP}Mo max`,
  fr`Numéro lu avant le premier espace : « 2024.17.3 recto.jpg » → 2024.17.3`];
const refusedFormat = (name) =>
  `Format non pris en charge (${name}) : seuls les fichiers JPEG, PNG, TIFF et PDF sont acceptés.`;

describe('files dropped on the real window', { timeout: 900000 }, () => {
  let sim;
  let app;
  let page;
  let dir;
  let opened;  // where the stand-in for the desktop's browser opener writes what it was given
  const files = {};

  before(async () => {
    sim = await startSim(['--dialect', 'graphql']);
    dir = await h.tempDir();
    files.jpeg = await h.makeImage(path.join(dir, 'Fonds Dubreuil', '2024.17.3 recto.jpg'));
    files.second = await h.makeImage(path.join(dir, '2024.17.4 verso.png'), { width: 200, height: 260 });
    files.third = await h.makeImage(path.join(dir, '2024.17.5 recto.jpg'), { width: 300, height: 200 });
    files.pdf = await h.makePdf(path.join(dir, 'B-77 acte de vente.pdf'));
    files.refused = path.join(dir, 'photo.gif');
    await fs.writeFile(files.refused, 'GIF89a');
    files.notes = path.join(dir, 'notes.txt');
    await fs.writeFile(files.notes, 'à relire\n');
    // A name holding the bytes FF FE, which are not UTF-8: only a file URL names it.
    files.rawName = Buffer.concat([Buffer.from(path.join(dir, 'Fonds Dubreuil', '2024.17.9 ')),
      Buffer.from([0xff, 0xfe]), Buffer.from('.jpg')]);
    await fs.rename(await h.makeImage(path.join(dir, 'raw.jpg'), { width: 240, height: 180 }), files.rawName);

    // xdg-open is what the program asks to open an address in the browser.
    const bin = path.join(dir, 'bin');
    opened = path.join(dir, 'opened.txt');
    await fs.mkdir(bin);
    await fs.writeFile(path.join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`,
      { mode: 0o755 });

    app = await h.launchOnSim(sim, { env: { PATH: `${bin}:${process.env.PATH}` } });
    page = app.page;
  });

  after(async () => {
    await h.endDrags();
    await app?.stop();
    await sim?.stop();
  });

  const store = () => sim.control('GET', '/__sim/store');
  // Waits for the end of the upload that a drop started: its message, success or error.
  const waitUploaded = () => page.waitForFunction(() => {
    const status = document.getElementById('status');
    return document.getElementById('upload-btn').textContent === 'Envoyer'
      && (status.classList.contains('status-success') || status.classList.contains('status-error'));
  }, null, { timeout: 120000 });

  // Drags `paths` onto the window and lets go; resolves once the page has had the drop event
  // (the page's own handler has run by then: it subscribed first), with the events it got.
  async function drop(paths) {
    const drag = await h.dragFiles(app, paths);
    await drag.over();
    await page.waitForFunction(() => document.getElementById('dropzone').classList.contains('dragover'));
    assert.equal(await drag.release(), 'copy');
    await page.waitForFunction(() => window.__events.some(([name]) => name === 'drop'));
    return h.takeEvents(page);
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

  const uploaded = (idno, representation, created = true) => ({
    status: fr`Média envoyé : objet ${idno} ${created ? 'créé' : 'existant'} (représentation #${representation.id}).`,
    statusKind: 'status-success',
    link: { text: `représentation #${representation.id}`, title: LINK_TITLE, href: '#' },
  });

  test('a drag over the window highlights the drop zone, and leaving it drops nothing', async () => {
    const before = await h.mainViewState(page);
    const drag = await h.dragFiles(app, [files.jpeg]);
    await drag.over();
    await page.waitForFunction(() => document.getElementById('dropzone').classList.contains('dragover'));
    await drag.away();
    await page.waitForFunction(() => !document.getElementById('dropzone').classList.contains('dragover'));
    assert.equal(await drag.release(), 'ignore', 'nobody took the files');
    assert.deepEqual(await h.takeEvents(page), [['drag-enter', {}], ['drag-leave', {}]]);
    assert.deepEqual(await h.mainViewState(page), before);
  });

  test('a dropped image is inspected, previewed and uploaded, and its link opens the object', async () => {
    assert.deepEqual(await drop([files.jpeg]), [['drag-enter', {}], ['drop', { paths: [files.jpeg], folders: [] }]]);
    await waitUploaded();
    const { objects, representations } = await store();
    const object = objects.find((o) => o.idno === '2024.17.3');
    assert.ok(object, `the object is on the server: ${JSON.stringify(objects)}`);
    assert.equal(representations.length, 1, JSON.stringify(representations));
    const [representation] = representations;
    assert.equal(representation.object_id, object.id);
    assert.equal(object.type, 'image', 'the object type of the settings');
    assert.equal(representation.type, 'front', 'the representation type of the settings');
    // The file the server stored is the dropped one, byte for byte.
    assert.deepEqual(await fs.readFile(representation.path), await fs.readFile(files.jpeg));

    assert.deepEqual(await h.mainViewState(page), {
      dropzoneClasses: ['has-image'],
      preview: { format: 'JPEG', width: 320, height: 240 },
      text: null,
      file: '2024.17.3 recto.jpg',
      ...uploaded('2024.17.3', representation),
      idno: '2024.17.3',
      upload: { label: 'Envoyer', disabled: false },
    });

    await h.settle(page);
    await h.captureWindow(app.windowId, path.join(h.SCREENSHOT_DIR, 'window-uploaded.png'));
    assert.deepEqual(await page.evaluate(() => window.__violations), [], 'nothing refused by the page\'s policy');

    // A real click on the link hands the editor's address to the browser; the page stays.
    await click('#status a');
    const url = await h.waitFor('the browser to be asked', async () =>
      (await fs.readFile(opened, 'utf8').catch(() => '')).trim());
    assert.equal(url, `${sim.url}/index.php/editor/objects/ObjectEditor/Edit/object_id/${object.id}`);
    assert.equal(page.url(), h.APP_URL);
  });

  test('the same file dropped again is found on its object and not sent, unless asked to', async () => {
    const [first] = (await store()).representations;
    await drop([files.jpeg]);
    await waitUploaded();
    const again = await h.mainViewState(page);
    assert.deepEqual([again.status, again.statusKind, again.link], [
      fr`Déjà envoyé : objet 2024.17.3 (représentation #${first.id}). Envoyer de nouveau`, 'status-success',
      { text: `représentation #${first.id}`, title: LINK_TITLE, href: '#' }]);
    assert.equal((await store()).representations.length, 1, 'nothing was sent');

    // A real click on "Envoyer de nouveau" sends it a second time, to the object that exists.
    await click('#status button');
    await page.waitForFunction(() => document.getElementById('status').textContent.startsWith('Média envoyé'),
      null, { timeout: 120000 });
    const { objects, representations } = await store();
    assert.equal(objects.filter((o) => o.idno === '2024.17.3').length, 1);
    assert.equal(representations.length, 2);
    const state = await h.mainViewState(page);
    assert.deepEqual([state.status, state.statusKind],
      [uploaded('2024.17.3', representations[1], false).status, 'status-success']);
  });

  test('two files dropped at once go as one batch, and the current file stays as it was beneath it', async () => {
    const before = await h.mainViewState(page);
    // Two files that the program refuses: the batch sends nothing.
    const events = await drop([files.refused, files.notes]);
    assert.deepEqual(events.at(-1), ['drop', { paths: [files.refused, files.notes], folders: [] }]);
    await h.waitBatchEnd(page);
    assert.equal((await h.batchHead(page)).title, fr`Envoi terminé : 2 refusés sur 2 fichiers`);
    assert.deepEqual((await h.batchRows(page)).map((r) => [r.status, r.name, r.text, r.message]),
      ['photo.gif', 'notes.txt'].map((name) => ['refused', name, 'Refusé', refusedFormat(name)]));
    assert.deepEqual(await h.mainViewState(page), before);
    assert.equal((await store()).representations.length, 2, 'nothing was sent');
  });

  test('a file of a format the program refuses shows why, and leaves no current file', async () => {
    await drop([files.refused]);
    await page.waitForFunction(() => document.getElementById('status').textContent !== '');
    assert.deepEqual(await h.mainViewState(page), {
      dropzoneClasses: [],
      preview: null,
      text: HINT,
      file: null,
      status: refusedFormat('photo.gif'),
      statusKind: 'status-error',
      link: null,
      idno: '2024.17.3',
      upload: { label: 'Envoyer', disabled: true },
    });
    assert.equal(await page.evaluate(() => document.getElementById('batch-view').hidden), true);
  });

  test('a PDF shows its first page and is uploaded', async () => {
    await drop([files.pdf]);
    await waitUploaded();
    const { objects, representations } = await store();
    assert.ok(objects.some((o) => o.idno === 'B-77'), JSON.stringify(objects));
    const state = await h.mainViewState(page);
    assert.deepEqual([state.dropzoneClasses, state.preview, state.file, state.status], [
      ['has-image'], { format: 'JPEG', width: 200, height: 200 }, 'B-77 acte de vente.pdf',
      uploaded('B-77', representations.at(-1)).status]);
  });

  // A drop goes to the main view, whichever view is shown.
  for (const [view, button] of [['settings-view', '#settings-btn'], ['help-view', '#help-btn'], ['history-view', '#history-btn']]) {
    test(`a drop while the ${view.replace('-view', '')} view is shown goes back to the main view`, async () => {
      await click(button);
      await page.waitForFunction((v) => !document.getElementById(v).hidden, view);
      await drop([files.refused]);
      await page.waitForFunction(() => document.getElementById('status').textContent !== '');
      const shown = await page.evaluate(() => ['main-view', 'settings-view', 'help-view', 'history-view']
        .filter((id) => !document.getElementById(id).hidden));
      assert.deepEqual(shown, ['main-view']);
      assert.equal((await h.mainViewState(page)).status, refusedFormat('photo.gif'));
    });
  }

  test('a drop while a file is being sent waits its turn, says so, and goes once the upload has ended', async () => {
    // The upload's transfer waits on the server long enough for a second drag.
    await sim.control('POST', '/__sim/faults',
      { method: 'PATCH', path_prefix: '/index.php/batch/MediaUploader/tus', delay_ms: 12000, times: 1 });
    try {
      const patches = async () => (await sim.control('GET', '/__sim/requests')).filter((r) => r.method === 'PATCH').length;
      const before = await patches();
      await drop([files.second]);
      // The file's bytes are on the server, which holds back its answer.
      await h.waitFor('the transfer', async () => await patches() > before);
      const during = await h.mainViewState(page);
      assert.deepEqual([during.statusKind, during.upload, during.file],
        ['neutral', { label: 'Envoi en cours…', disabled: true }, '2024.17.4 verso.png']);

      const events = await drop([files.third]);
      assert.deepEqual(events.at(-1), ['drop', { paths: [files.third], folders: [] }]);
      const waiting = await h.mainViewState(page);
      assert.equal(waiting.upload.label, 'Envoi en cours…',
        'the second drag ended after the upload; give the server a longer delay');
      assert.deepEqual({ ...waiting, status: null }, { ...during, status: null }, 'the file being sent stays shown');
      assert.equal(waiting.status, `${during.status}${fr`1 élément déposé : envoi après celui-ci.`}`);

      // The first ends, then the one that waited goes the same way.
      await page.waitForFunction(() => document.getElementById('dropzone-file').textContent === '2024.17.5 recto.jpg',
        null, { timeout: 120000 });
      await waitUploaded();
      const { objects, representations } = await store();
      for (const idno of ['2024.17.4', '2024.17.5']) {
        assert.equal(objects.filter((o) => o.idno === idno).length, 1, idno);
      }
      const done = await h.mainViewState(page);
      assert.deepEqual([done.file, done.status], ['2024.17.5 recto.jpg', uploaded('2024.17.5', representations.at(-1)).status]);
    } finally {
      await sim.control('DELETE', '/__sim/faults');
    }
  });

  test('two uploads in flight at once both complete, each with its own answer', async () => {
    const answers = await page.evaluate(([a, b]) => Promise.all([
      window.vantra.invoke('upload_file', { path: a, idno: '  2025.1.1 ' }),
      window.vantra.invoke('upload_file', { path: b, idno: '2025.1.2' }),
    ]), [files.jpeg, files.second]);
    const { objects, representations } = await store();
    const expected = ['2025.1.1', '2025.1.2'].map((idno) => {
      const object = objects.find((o) => o.idno === idno);
      assert.ok(object, `object ${idno} on the server`);
      const representation = representations.find((r) => r.object_id === object.id);
      return {
        idno,
        object_id: object.id,
        object_created: true,
        representation_id: representation.id,
        editor_url: `${sim.url}/index.php/editor/objects/ObjectEditor/Edit/object_id/${object.id}`,
        version: 'graphql_v2',
        already_sent: false,
      };
    });
    assert.deepEqual(answers, expected);
  });

  test('drops still reach the page after it is reloaded', async () => {
    await page.reload();
    await page.waitForFunction(() => document.readyState === 'complete' && typeof window.vantra === 'object');
    await h.recordEvents(page);
    assert.deepEqual(await drop([files.refused]), [['drag-enter', {}], ['drop', { paths: [files.refused], folders: [] }]]);
    await page.waitForFunction(() => document.getElementById('status').textContent !== '');
    assert.equal((await h.mainViewState(page)).status, refusedFormat('photo.gif'));
  });

  test('a file whose name is not UTF-8 reaches the page as a file URL and is uploaded', async () => {
    const url = h.fileUrl(files.rawName);
    assert.match(url, /%FF%FE\.jpg$/);
    assert.deepEqual(await drop([url]), [['drag-enter', {}], ['drop', { paths: [url], folders: [] }]]);
    await waitUploaded();
    const { objects, representations } = await store();
    const object = objects.find((o) => o.idno === '2024.17.9');
    assert.ok(object, `the object is on the server: ${JSON.stringify(objects)}`);
    const representation = representations.at(-1);
    assert.equal(representation.object_id, object.id);
    const bytes = await fs.readFile(files.rawName);
    assert.deepEqual(await fs.readFile(representation.path), bytes, 'the server stored that very file');
    assert.deepEqual(await h.mainViewState(page), {
      dropzoneClasses: ['has-image'],
      preview: { format: 'JPEG', width: 240, height: 180 },
      text: null,
      file: '2024.17.9 \uFFFD\uFFFD.jpg',
      ...uploaded('2024.17.9', representation),
      idno: '2024.17.9',
      upload: { label: 'Envoyer', disabled: false },
    });
    assert.deepEqual(await page.evaluate(() => window.__violations), [], 'nothing refused by the page\'s policy');
  });
});
