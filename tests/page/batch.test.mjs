// Several files at once: what starts a batch, the list of its files and their states, its
// summary, the stop button, files that join it, and the single-file flow after it.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { pageSuite, until } from './harness.mjs';
import { FILE, INFO, OTHER_FILE, PNG_URL, EDITOR_URL, ACCEPTED, finish, mainState } from './fixtures.mjs';

const DIR = '/home/anna/scans';
const NNBSP = '\u202f';

const BATCH = {
  ...ACCEPTED,
  upload_batch: { defer: true },
  stop_batch: { ok: { stopped: true } },
};

const SUMMARY = { summary: { uploaded: 0, skipped: 0, refused: 0, failed: 0 } };

// The report of one file of a batch, as the shell sends it.
function fileEvent(index, status, extra = {}, call = 7) {
  const n = index + 1;
  return {
    index,
    path: `${DIR}/2024.17.${n} recto.jpg`,
    filename: `2024.17.${n} recto.jpg`,
    idno: `2024.17.${n}`,
    status,
    ...extra,
    call,
  };
}

const uploaded = (n, created = true) => ({
  object_id: n,
  object_created: created,
  representation_id: 1000 + n,
  editor_url: `${EDITOR_URL}${n}`,
});

// What the main view shows of a batch.
function batchState(put) {
  return put.page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    const note = $('batch-note');
    return {
      mode: $('batch-view').hidden ? 'single' : 'batch',
      singleShown: ['dropzone', 'idno', 'upload-btn'].map((id) => getComputedStyle($(id)).display !== 'none'),
      title: $('batch-title').textContent,
      summary: $('batch-summary').textContent,
      note: note.textContent,
      noteKind: note.classList.contains('status-error') ? 'error' : 'neutral',
      stop: $('batch-stop').hidden ? null : { label: $('batch-stop').textContent, disabled: $('batch-stop').disabled },
      rows: [...$('batch-list').children].map((li) => {
        const bar = li.querySelector('.progress');
        const link = li.querySelector('.row-state a');
        return {
          name: li.querySelector('.row-name').textContent,
          idno: li.querySelector('.row-idno').textContent,
          status: [...li.classList].find((c) => c.startsWith('status-')).slice('status-'.length),
          state: li.querySelector('.row-state').textContent,
          bar: bar ? (bar.classList.contains('indeterminate') ? 'sweep' : Number(bar.getAttribute('aria-valuenow'))) : null,
          link: link ? { text: link.textContent, title: link.title, href: link.getAttribute('href') } : null,
          message: li.querySelector('.row-message')?.textContent ?? null,
        };
      }),
    };
  });
}

async function send(put, ...events) {
  for (const event of events) await put.emit('batch-file', event);
}

// Opens the page and drops two files, which start a batch.
async function startedBatch(env, answers = BATCH) {
  const put = await env.open({ answers });
  await put.emit('drop', { paths: [FILE, OTHER_FILE], folders: [] });
  await put.waitPending('upload_batch');
  return put;
}

const fresh = (title = "Préparation de l'envoi…") => ({
  title,
  summary: '0 envoyé · 0 déjà envoyé · 0 refusé · 0 échec',
  note: '',
  stop: { label: "Arrêter l'envoi", disabled: false },
});

describe('what a drop starts', () => {
  const env = pageSuite({ before, after });

  const cases = [
    { name: 'two files start a batch', payload: { paths: [FILE, OTHER_FILE], folders: [] }, batch: true },
    { name: 'one folder starts a batch', payload: { paths: [DIR], folders: [DIR] }, batch: true },
    { name: 'a file and a folder start a batch', payload: { paths: [FILE, DIR], folders: [DIR] }, batch: true },
    { name: 'two folders start a batch', payload: { paths: [DIR, `${DIR}/b`], folders: [DIR, `${DIR}/b`] }, batch: true },
    { name: 'one file goes through the single-file flow', payload: { paths: [FILE], folders: [] }, batch: false },
    { name: 'one file, from a shell that names no folders', payload: { paths: [FILE] }, batch: false },
    { name: 'one file, when another path is named as a folder', payload: { paths: [FILE], folders: [DIR] }, batch: false },
  ];

  for (const c of cases) {
    it(c.name, async () => {
      const put = await env.open({ answers: BATCH });
      await put.emit('drag-enter');
      await put.emit('drop', c.payload);
      if (c.batch) {
        await put.waitPending('upload_batch');
        assert.deepEqual(await put.calls(), [{ name: 'upload_batch', args: { paths: c.payload.paths } }]);
        const state = await batchState(put);
        assert.deepEqual({ ...state, rows: undefined }, {
          mode: 'batch',
          singleShown: [false, false, false],
          ...fresh(),
          noteKind: 'neutral',
          rows: undefined,
        });
        assert.deepEqual(state.rows, []);
      } else {
        await put.waitCalls('upload_file');
        assert.deepEqual(await put.callNames(), ['inspect_file', 'preview_file', 'upload_file']);
        assert.deepEqual((await batchState(put)).mode, 'single');
        assert.deepEqual((await batchState(put)).singleShown, [true, true, true]);
      }
      // The drag highlight is gone in both cases.
      assert.deepEqual(await put.zoneClasses(), c.batch ? [] : ['has-image']);
      assert.equal(await put.page.evaluate(() => document.getElementById('batch-list').className), '');
      await finish(put);
    });
  }
});

describe('a row for each file', () => {
  const env = pageSuite({ before, after });
  const LONG_ERROR = "Échec de l'envoi du média : 413 Payload Too Large";
  const REFUSAL = 'Format non pris en charge (notes.txt) : seuls les fichiers JPEG, PNG et PDF sont acceptés.';
  const row = (status, state, rest = {}) => ({
    name: '2024.17.1 recto.jpg',
    idno: '2024.17.1',
    status,
    state,
    bar: null,
    link: null,
    message: null,
    ...rest,
  });
  const link = (text) => ({ text, title: "Ouvrir l'objet dans CollectiveAccess", href: '#' });

  const cases = [
    { name: 'waiting', events: [['waiting']], row: row('waiting', 'En attente') },
    {
      name: 'sending: the share sent, in whole percent, and its bar',
      events: [['waiting'], ['sending', { sent: 0, total: 3000 }], ['sending', { sent: 1279, total: 3000 }]],
      row: row('sending', `Envoi… 42${NNBSP}%`, { bar: 42 }),
    },
    {
      name: 'sending an empty file: whole at once',
      events: [['sending', { sent: 0, total: 0 }]],
      row: row('sending', `Envoi… 100${NNBSP}%`, { bar: 100 }),
    },
    {
      name: 'processed by the server: a sweeping bar',
      events: [['sending', { sent: 10, total: 10 }], ['processing']],
      row: row('processing', 'Traitement par le serveur…', { bar: 'sweep' }),
    },
    {
      name: 'uploaded to a new object: the link to its representation',
      events: [['waiting'], ['sending', { sent: 5, total: 10 }], ['processing'], ['uploaded', uploaded(1)]],
      row: row('uploaded', 'Envoyé : objet créé (représentation #1001)', { link: link('représentation #1001') }),
      opens: `${EDITOR_URL}1`,
    },
    {
      name: 'uploaded to an object already there, without a representation id: the link opens the object',
      events: [['uploaded', { ...uploaded(3, false), representation_id: 0 }]],
      row: row('uploaded', "Envoyé : objet existant (ouvrir l'objet)", { link: link("ouvrir l'objet") }),
      opens: `${EDITOR_URL}3`,
    },
    {
      name: 'skipped as already sent: the link of the earlier upload',
      events: [['waiting'], ['skipped', uploaded(9, false)]],
      row: row('skipped', 'Déjà envoyé (représentation #1009)', { link: link('représentation #1009') }),
      opens: `${EDITOR_URL}9`,
    },
    {
      name: 'refused, with the message',
      events: [['refused', { idno: '', error: REFUSAL }]],
      row: row('refused', 'Refusé', { idno: '', message: REFUSAL }),
    },
    {
      name: 'failed after it was sent, with the message and no bar left',
      events: [['sending', { sent: 5, total: 10 }], ['failed', { error: LONG_ERROR }]],
      row: row('failed', "Échec de l'envoi", { message: LONG_ERROR }),
    },
    {
      name: 'a report that the file joined, coming after the one that it started, is not a step back',
      events: [['sending', { sent: 7, total: 10 }], ['waiting']],
      row: row('sending', `Envoi… 70${NNBSP}%`, { bar: 70 }),
    },
    {
      name: 'a file stays as it ended',
      events: [['uploaded', uploaded(1)], ['processing'], ['failed', { error: 'x' }]],
      row: row('uploaded', 'Envoyé : objet créé (représentation #1001)', { link: link('représentation #1001') }),
      opens: `${EDITOR_URL}1`,
    },
    {
      name: 'a report of an unknown status is left aside',
      events: [['waiting'], ['exploded']],
      row: row('waiting', 'En attente'),
    },
  ];

  for (const c of cases) {
    it(c.name, async () => {
      const put = await startedBatch(env);
      await send(put, ...c.events.map(([status, extra]) => fileEvent(0, status, extra)));
      assert.deepEqual((await batchState(put)).rows, [c.row]);
      if (c.opens) {
        let navigations = 0;
        put.on('framenavigated', () => navigations++);
        await put.page.locator('#batch-list .row-state a').click();
        await put.waitCalls('open_url');
        assert.deepEqual(await put.calls('open_url'), [{ name: 'open_url', args: { url: c.opens } }]);
        assert.equal(navigations, 0, 'the page never navigates');
      }
      await finish(put);
    });
  }

  it('rows keep the order of the files, whatever the order of their first reports', async () => {
    const put = await startedBatch(env);
    await send(put, fileEvent(2, 'sending', { sent: 1, total: 2 }), fileEvent(0, 'waiting'), fileEvent(3, 'waiting'),
      fileEvent(1, 'waiting'), fileEvent(2, 'waiting'));
    const { rows } = await batchState(put);
    assert.deepEqual(rows.map((r) => [r.idno, r.status]),
      [['2024.17.1', 'waiting'], ['2024.17.2', 'waiting'], ['2024.17.3', 'sending'], ['2024.17.4', 'waiting']]);
    await finish(put);
  });

  it('shows the texts of the program as plain text', async () => {
    const markup = '<img src="nowhere.png" onerror="window.__injected = true"><b>x</b>';
    const put = await startedBatch(env);
    await send(put,
      fileEvent(0, 'refused', { filename: markup, idno: markup, error: markup }),
      fileEvent(1, 'failed', { error: `Erreur ${markup}` }));
    await put.resolve('upload_batch', { summary: { uploaded: 0, skipped: 0, refused: 1, failed: 1 } });
    await until(async () => (await batchState(put)).title.startsWith('Envoi terminé'), 'the end of the batch');
    await put.page.waitForTimeout(50);
    const { rows } = await batchState(put);
    assert.deepEqual(rows.map((r) => [r.name, r.idno, r.message]), [
      [markup, markup, markup],
      ['2024.17.2 recto.jpg', '2024.17.2', `Erreur ${markup}`],
    ]);
    const found = await put.page.evaluate(() => ({
      elements: document.querySelectorAll('#batch-view b, #batch-view img').length,
      injected: window.__injected === true,
    }));
    assert.deepEqual(found, { elements: 0, injected: false });
    await finish(put);
  });
});

describe('summary and end of a batch', () => {
  const env = pageSuite({ before, after });

  const ENDINGS = {
    uploaded: (i) => uploaded(i),
    skipped: (i) => uploaded(i, false),
    refused: () => ({ error: 'Refusé.' }),
    failed: () => ({ error: 'Échec.' }),
  };

  const cases = [
    {
      name: 'one of each outcome',
      endings: ['uploaded', 'skipped', 'refused', 'failed'],
      title: 'Envoi terminé : 4 fichiers',
      summary: '1 envoyé · 1 déjà envoyé · 1 refusé · 1 échec',
    },
    {
      name: 'plurals from two on',
      endings: ['uploaded', 'uploaded', 'skipped', 'skipped', 'skipped', 'failed', 'refused', 'refused'],
      title: 'Envoi terminé : 8 fichiers',
      summary: '2 envoyés · 3 déjà envoyés · 2 refusés · 1 échec',
    },
    {
      name: 'a folder of one file',
      endings: ['uploaded'],
      title: 'Envoi terminé : 1 fichier',
      summary: '1 envoyé · 0 déjà envoyé · 0 refusé · 0 échec',
    },
    {
      name: 'a folder without files',
      endings: [],
      title: 'Aucun fichier envoyé.',
      summary: '0 envoyé · 0 déjà envoyé · 0 refusé · 0 échec',
    },
  ];

  for (const c of cases) {
    it(c.name, async () => {
      const put = await startedBatch(env);
      await send(put, ...c.endings.map((_, i) => fileEvent(i, 'waiting')));
      for (const [i, ending] of c.endings.entries()) {
        await send(put, fileEvent(i, ending, ENDINGS[ending](i)));
        // Each ended file counts at once, while the batch still runs.
        const state = await batchState(put);
        assert.equal(state.title, `Envoi en cours : ${i + 1} sur ${c.endings.length}`);
        assert.deepEqual(state.stop, { label: "Arrêter l'envoi", disabled: false });
      }
      await put.resolve('upload_batch', SUMMARY);
      await until(async () => (await batchState(put)).stop === null, 'the end of the batch');
      const state = await batchState(put);
      assert.deepEqual({ ...state, rows: state.rows.map((r) => r.status) }, {
        mode: 'batch',
        singleShown: [false, false, false],
        title: c.title,
        summary: c.summary,
        note: "Déposez d'autres fichiers pour un nouvel envoi.",
        noteKind: 'neutral',
        stop: null,
        rows: c.endings,
      });
      await finish(put);
    });
  }

  it('a refused call shows its message as plain text and ends the batch', async () => {
    const message = 'Arguments invalides pour la commande « upload_batch » : <b>x</b>.';
    const put = await startedBatch(env);
    await put.reject('upload_batch', message);
    await until(async () => (await batchState(put)).stop === null, 'the end of the batch');
    const state = await batchState(put);
    assert.deepEqual([state.title, state.note, state.noteKind], ['Aucun fichier envoyé.', message, 'error']);
    assert.equal(await put.page.evaluate(() => document.querySelectorAll('#batch-note *').length), 0);
    await finish(put);
  });
});

describe('stopping a batch', () => {
  const env = pageSuite({ before, after });

  // Four files: one uploaded, one being sent, two waiting.
  async function halfway(answers) {
    const put = await startedBatch(env, { ...BATCH, ...answers });
    await send(put, ...[0, 1, 2, 3].map((i) => fileEvent(i, 'waiting')), fileEvent(0, 'uploaded', uploaded(0)),
      fileEvent(1, 'sending', { sent: 1, total: 4 }));
    return put;
  }

  it('asks the program to stop; the files in flight end, those that wait are not sent', async () => {
    const put = await halfway({ stop_batch: { defer: true } });
    await put.click('#batch-stop');
    await put.waitPending('stop_batch');
    assert.deepEqual(await put.calls('stop_batch'), [{ name: 'stop_batch', args: {} }]);
    let state = await batchState(put);
    assert.deepEqual([state.title, state.stop], ['Arrêt en cours : 1 sur 4', { label: 'Arrêt demandé…', disabled: true }]);
    // A second click on the disabled button asks nothing more.
    await put.page.locator('#batch-stop').dispatchEvent('click');
    await put.resolve('stop_batch', { stopped: true });
    await send(put, fileEvent(1, 'processing'), fileEvent(1, 'uploaded', uploaded(1)));
    await put.resolve('upload_batch', SUMMARY);
    await until(async () => (await batchState(put)).stop === null, 'the end of the batch');
    state = await batchState(put);
    assert.deepEqual(state.rows.map((r) => [r.status, r.state, r.bar]), [
      ['uploaded', 'Envoyé : objet créé (représentation #1000)', null],
      ['uploaded', 'Envoyé : objet créé (représentation #1001)', null],
      ['not-sent', 'Non envoyé : envoi arrêté', null],
      ['not-sent', 'Non envoyé : envoi arrêté', null],
    ]);
    assert.deepEqual([state.title, state.summary], [
      'Envoi arrêté : 2 sur 4',
      '2 envoyés · 0 déjà envoyé · 0 refusé · 0 échec · 2 non envoyés',
    ]);
    assert.equal((await put.calls('stop_batch')).length, 1);
    await finish(put);
  });

  it('a stop that comes when every file has started ends as a whole batch', async () => {
    const put = await halfway();
    await send(put, fileEvent(2, 'sending', { sent: 0, total: 9 }), fileEvent(3, 'sending', { sent: 0, total: 9 }));
    await put.click('#batch-stop');
    await put.waitCalls('stop_batch');
    await send(put, ...[1, 2, 3].map((i) => fileEvent(i, 'uploaded', uploaded(i))));
    await put.resolve('upload_batch', SUMMARY);
    await until(async () => (await batchState(put)).stop === null, 'the end of the batch');
    const state = await batchState(put);
    assert.deepEqual([state.title, state.summary], ['Envoi terminé : 4 fichiers', '4 envoyés · 0 déjà envoyé · 0 refusé · 0 échec']);
    await finish(put);
  });

  it('files dropped while the batch stops are not taken, and the page says so', async () => {
    const put = await halfway({ stop_batch: { defer: true } });
    await put.click('#batch-stop');
    await put.waitPending('stop_batch');
    await put.emit('drop', { paths: [FILE], folders: [] });
    await put.settle();
    assert.equal((await put.calls('upload_batch')).length, 1);
    assert.deepEqual((await put.callNames()).filter((n) => n === 'inspect_file'), []);
    const state = await batchState(put);
    assert.deepEqual([state.note, state.noteKind],
      ["L'envoi s'arrête : déposez ces fichiers à nouveau une fois l'arrêt terminé.", 'neutral']);
    await finish(put);
  });

  it('a refused stop shows why, and the button can be used again', async () => {
    const put = await halfway({ stop_batch: { err: 'Arrêt impossible.' } });
    await put.click('#batch-stop');
    await until(async () => (await batchState(put)).note === 'Arrêt impossible.', 'the message');
    const state = await batchState(put);
    assert.deepEqual([state.noteKind, state.stop, state.title],
      ['error', { label: "Arrêter l'envoi", disabled: false }, 'Envoi en cours : 1 sur 4']);
    await finish(put);
  });
});

describe('files dropped during a batch join it', () => {
  const env = pageSuite({ before, after });

  const cases = [
    { name: 'one file', payload: { paths: [FILE], folders: [] } },
    { name: 'a folder', payload: { paths: [DIR], folders: [DIR] } },
    { name: 'several files', payload: { paths: [FILE, OTHER_FILE], folders: [] } },
  ];

  for (const c of cases) {
    it(`${c.name}: one more upload_batch call, and its files follow in the list`, async () => {
      const put = await startedBatch(env);
      await send(put, fileEvent(0, 'waiting'), fileEvent(1, 'sending', { sent: 0, total: 8 }));
      await put.queue('upload_batch', { ok: { joined: true } });
      await put.emit('drop', c.payload);
      await put.waitCalls('upload_batch', 2);
      assert.deepEqual((await put.calls()).map((call) => call.name), ['upload_batch', 'upload_batch']);
      assert.deepEqual((await put.calls('upload_batch'))[1].args, { paths: c.payload.paths });
      await send(put, fileEvent(2, 'refused', { error: 'Refusé.' }), fileEvent(3, 'waiting'));
      await put.settle();
      let state = await batchState(put);
      assert.equal(state.title, 'Envoi en cours : 1 sur 4', 'the joined call answered, the batch still runs');
      await send(put, fileEvent(0, 'uploaded', uploaded(0)), fileEvent(1, 'uploaded', uploaded(1)),
        fileEvent(3, 'skipped', uploaded(3, false)));
      await put.resolve('upload_batch', SUMMARY);
      await until(async () => (await batchState(put)).stop === null, 'the end of the batch');
      state = await batchState(put);
      assert.deepEqual(state.rows.map((r) => r.status), ['uploaded', 'uploaded', 'refused', 'skipped']);
      assert.deepEqual([state.title, state.summary],
        ['Envoi terminé : 4 fichiers', '2 envoyés · 1 déjà envoyé · 1 refusé · 0 échec']);
      await finish(put);
    });
  }

  it('a join that meets the batch just ended starts the next one: both show, in one list, until both end', async () => {
    const put = await startedBatch(env);
    await send(put, fileEvent(0, 'waiting', {}, 7), fileEvent(1, 'waiting', {}, 7));
    await put.emit('drop', { paths: [FILE], folders: [] });
    await put.waitCalls('upload_batch', 2);
    // The second call's batch numbers its files from 0 again, under its own call.
    await send(put, fileEvent(0, 'uploaded', uploaded(0), 7), fileEvent(0, 'waiting', { idno: 'X-1' }, 8),
      fileEvent(1, 'uploaded', uploaded(1), 7));
    await put.resolve('upload_batch', SUMMARY);
    await put.settle();
    let state = await batchState(put);
    assert.equal(state.title, 'Envoi en cours : 2 sur 3');
    assert.ok(state.stop, 'the second batch still runs');
    await send(put, fileEvent(0, 'uploaded', { ...uploaded(5), idno: 'X-1' }, 8));
    await put.resolve('upload_batch', SUMMARY);
    await until(async () => (await batchState(put)).stop === null, 'the end of both');
    state = await batchState(put);
    assert.deepEqual(state.rows.map((r) => [r.idno, r.status]),
      [['2024.17.1', 'uploaded'], ['2024.17.2', 'uploaded'], ['X-1', 'uploaded']]);
    assert.equal(state.title, 'Envoi terminé : 3 fichiers');
    await finish(put);
  });

  it('a drop during a single upload is still ignored, several files too', async () => {
    const put = await env.open({ answers: { ...BATCH, upload_file: { defer: true } } });
    await put.drop([FILE]);
    await put.waitPending('upload_file');
    await put.emit('drop', { paths: [FILE, OTHER_FILE], folders: [] });
    await put.emit('drop', { paths: [DIR], folders: [DIR] });
    await put.settle();
    assert.deepEqual(await put.callNames(), ['inspect_file', 'preview_file', 'upload_file']);
    assert.equal((await batchState(put)).mode, 'single');
    await finish(put);
  });
});

describe('after a batch', () => {
  const env = pageSuite({ before, after });

  async function endedBatch() {
    const put = await startedBatch(env);
    await send(put, fileEvent(0, 'uploaded', uploaded(0)), fileEvent(1, 'failed', { error: 'Échec.' }));
    await put.resolve('upload_batch', SUMMARY);
    await until(async () => (await batchState(put)).stop === null, 'the end of the batch');
    return put;
  }

  it('the list stays with its summary until the next drop; one file then goes the single-file way', async () => {
    const put = await endedBatch();
    await put.emit('drag-enter');
    assert.equal(await put.page.evaluate(() => document.getElementById('batch-list').className), 'dragover');
    const already = (await put.calls()).length;
    await put.drop([FILE]);
    await put.waitStatus('Média envoyé : objet A-1 créé (représentation #42).');
    assert.deepEqual((await put.calls()).slice(already).map((c) => c.name), ['inspect_file', 'preview_file', 'upload_file']);
    const state = await batchState(put);
    assert.deepEqual([state.mode, state.singleShown], ['single', [true, true, true]]);
    const single = await mainState(put);
    assert.deepEqual([single.file, single.idno, single.zone, single.kind], ['A-1 face.jpg', 'A-1', ['has-image'], 'success']);
    assert.equal(await put.page.evaluate(() => document.getElementById('batch-list').className), '');
    await finish(put);
  });

  it('several files then start a new batch with an empty list', async () => {
    const put = await endedBatch();
    await put.emit('drop', { paths: [DIR], folders: [DIR] });
    await put.waitCalls('upload_batch', 2);
    const state = await batchState(put);
    assert.deepEqual({ ...state, rows: state.rows.length }, {
      mode: 'batch', singleShown: [false, false, false], ...fresh(), noteKind: 'neutral', rows: 0,
    });
    await send(put, fileEvent(0, 'waiting', {}, 9));
    assert.deepEqual((await batchState(put)).rows.map((r) => r.status), ['waiting']);
    await finish(put);
  });

  it('reports that come after the end change nothing', async () => {
    const put = await endedBatch();
    const before = await batchState(put);
    await send(put, fileEvent(2, 'waiting'), fileEvent(0, 'failed', { error: 'x' }));
    assert.deepEqual(await batchState(put), before);
    await finish(put);
  });

  it('a single file still being inspected when a batch starts stops there', async () => {
    const put = await env.open({ answers: { ...BATCH, preview_file: { defer: true } } });
    await put.drop([FILE]);
    await put.waitPending('preview_file');
    await put.emit('drop', { paths: [FILE, OTHER_FILE], folders: [] });
    await put.waitPending('upload_batch');
    await put.resolve('preview_file', PNG_URL);
    await put.settle();
    assert.deepEqual(await put.callNames(), ['inspect_file', 'preview_file', 'upload_batch']);
    assert.deepEqual(await put.zoneClasses(), [], 'the preview of the abandoned file is not drawn');
    assert.equal((await batchState(put)).mode, 'batch');
    await finish(put);
  });
});

describe('a batch begun before the page was loaded', () => {
  const env = pageSuite({ before, after });

  it('is followed by its files: it ends once none can change any more', async () => {
    const put = await startedBatch(env);
    // The files that joined are reported before the call answers.
    await send(put, fileEvent(4, 'waiting', {}, 2), fileEvent(5, 'waiting', {}, 2));
    await put.resolve('upload_batch', { joined: true });
    await put.settle();
    assert.deepEqual((await batchState(put)).stop, { label: "Arrêter l'envoi", disabled: false });
    await send(put, fileEvent(5, 'sending', { sent: 0, total: 5 }, 2), fileEvent(4, 'uploaded', uploaded(4), 2));
    assert.equal((await batchState(put)).title, 'Envoi en cours : 1 sur 2');
    await send(put, fileEvent(5, 'uploaded', uploaded(5), 2));
    const state = await batchState(put);
    assert.deepEqual([state.title, state.stop], ['Envoi terminé : 2 fichiers', null]);
    await finish(put);
  });

  it('once stopped, it ends when the files in flight have', async () => {
    const put = await startedBatch(env);
    await send(put, fileEvent(0, 'waiting', {}, 2), fileEvent(1, 'waiting', {}, 2));
    await put.resolve('upload_batch', { joined: true });
    await send(put, fileEvent(0, 'sending', { sent: 0, total: 5 }, 2));
    await put.click('#batch-stop');
    await put.waitCalls('stop_batch');
    await put.settle();
    assert.equal((await batchState(put)).title, 'Arrêt en cours : 0 sur 2');
    await send(put, fileEvent(0, 'uploaded', uploaded(0), 2));
    const state = await batchState(put);
    assert.deepEqual([state.title, state.stop, state.rows.map((r) => r.status)],
      ['Envoi arrêté : 1 sur 2', null, ['uploaded', 'not-sent']]);
    await finish(put);
  });
});

describe('the list in the window', () => {
  const env = pageSuite({ before, after });
  const MANY = 30;

  async function longBatch() {
    const put = await startedBatch(env);
    await send(put, ...Array.from({ length: MANY }, (_, i) =>
      fileEvent(i, 'waiting', i === 3 ? { filename: `${'2024.17.4 très long nom de fichier '.repeat(4)}.jpg` } : {})));
    return put;
  }

  const scrollTop = (put) => put.page.evaluate(() => document.getElementById('batch-list').scrollTop);
  const rowShown = (put, index) => put.page.evaluate((i) => {
    const list = document.getElementById('batch-list').getBoundingClientRect();
    const row = document.getElementById('batch-list').children[i].getBoundingClientRect();
    return row.top >= list.top - 0.5 && row.bottom <= list.bottom + 0.5;
  }, index);

  it('fills the column under the header, its rows scrolling inside it', async () => {
    const put = await longBatch();
    const box = await put.page.evaluate(() => {
      const r = (sel) => {
        const b = document.querySelector(sel).getBoundingClientRect();
        return { x: b.x, y: b.y, w: b.width, h: b.height };
      };
      const list = document.getElementById('batch-list');
      const name = document.querySelectorAll('#batch-list .row-name')[3];
      return {
        header: r('header'),
        view: r('#batch-view'),
        list: r('#batch-list'),
        stop: r('#batch-stop'),
        scrolls: list.scrollHeight > list.clientHeight,
        overflow: getComputedStyle(list).overflowY,
        page: [document.scrollingElement.scrollHeight, innerHeight],
        longName: [name.scrollWidth > name.clientWidth, getComputedStyle(name).textOverflow, name.getBoundingClientRect().height],
      };
    });
    assert.deepEqual(box.header, { x: 0, y: 0, w: 360, h: 44 });
    assert.deepEqual(box.view, { x: 30, y: 44, w: 300, h: 404 });
    assert.equal(box.stop.y + box.stop.h, 448, 'the stop button ends where the upload button does');
    assert.deepEqual([box.stop.x, box.stop.w, box.stop.h], [30, 300, 40]);
    assert.ok(box.list.y > box.view.y && box.list.y + box.list.h <= box.stop.y, JSON.stringify(box));
    assert.deepEqual([box.scrolls, box.overflow], [true, 'auto']);
    assert.deepEqual(box.page, [472, 472], 'the page itself never scrolls');
    assert.deepEqual(box.longName.slice(0, 2), [true, 'ellipsis']);
    assert.ok(box.longName[2] < 20, 'a long name stays on one line');
    await finish(put);
  });

  it('follows the files being sent, until the user scrolls it', async () => {
    const put = await longBatch();
    assert.equal(await scrollTop(put), 0);
    await send(put, fileEvent(24, 'sending', { sent: 0, total: 9 }));
    assert.equal(await rowShown(put, 24), true, 'the file being sent is brought into view');
    assert.ok(await scrollTop(put) > 0);
    // Progress of a file already shown moves nothing.
    const followed = await scrollTop(put);
    await send(put, fileEvent(24, 'sending', { sent: 5, total: 9 }));
    assert.equal(await scrollTop(put), followed);

    const list = await put.page.locator('#batch-list').boundingBox();
    await put.page.mouse.move(list.x + 100, list.y + 100);
    await put.page.mouse.wheel(0, -120);
    await until(async () => (await scrollTop(put)) < followed, 'the scroll by the user');
    const mine = await scrollTop(put);
    await send(put, fileEvent(29, 'sending', { sent: 0, total: 9 }));
    assert.equal(await scrollTop(put), mine, 'the list stays where the user put it');
    assert.equal(await rowShown(put, 29), false);
    await finish(put);
  });
});
