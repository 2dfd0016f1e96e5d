// Several files at once: what starts a batch, the list of its files and their states, its
// title and summary, the stop button, files that join it, and the single-file flow after it.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { pageSuite, until } from './harness.mjs';
import {
  FILE,
  OTHER_FILE,
  PNG_URL,
  EDITOR_URL,
  SUCCESS_TEXT,
  NBSP,
  finish,
  mainState,
} from './fixtures.mjs';
import {
  BATCH,
  DIR,
  SUMMARY,
  fileEvent,
  uploaded,
  batchState,
  send,
  startedBatch,
} from './batch-fixtures.mjs';

const NNBSP = '\u202f';
const NB = NBSP;

async function ended(put) {
  await until(async () => (await batchState(put)).stop === null, 'the end of the batch');
  return batchState(put);
}

const counts = (u, s, r, f, n) =>
  [
    `${u}${NB}${u > 1 ? 'envoyés' : 'envoyé'}`,
    `${s}${NB}déjà ${s > 1 ? 'envoyés' : 'envoyé'}`,
    `${r}${NB}${r > 1 ? 'refusés' : 'refusé'}`,
    `${f}${NB}${f > 1 ? 'échecs' : 'échec'}`,
    ...(n ? [`${n}${NB}non ${n > 1 ? 'envoyés' : 'envoyé'}`] : []),
  ].join(' · ');

const fresh = (title = "Préparation de l'envoi…") => ({
  title,
  summary: counts(0, 0, 0, 0),
  note: '',
  stop: { label: "Arrêter l'envoi", disabled: false },
});

describe('what a drop starts', () => {
  const env = pageSuite({ before, after });

  const cases = [
    {
      name: 'two files start a batch',
      payload: { paths: [FILE, OTHER_FILE], folders: [] },
      batch: true,
    },
    { name: 'one folder starts a batch', payload: { paths: [DIR], folders: [DIR] }, batch: true },
    {
      name: 'a file and a folder start a batch',
      payload: { paths: [FILE, DIR], folders: [DIR] },
      batch: true,
    },
    {
      name: 'two folders start a batch',
      payload: { paths: [DIR, `${DIR}/b`], folders: [DIR, `${DIR}/b`] },
      batch: true,
    },
    {
      name: 'one file goes through the single-file flow',
      payload: { paths: [FILE], folders: [] },
      batch: false,
    },
    {
      name: 'one file, from a shell that names no folders',
      payload: { paths: [FILE] },
      batch: false,
    },
    {
      name: 'one file, when another path is named as a folder',
      payload: { paths: [FILE], folders: [DIR] },
      batch: false,
    },
  ];

  for (const c of cases) {
    it(c.name, async () => {
      const put = await env.open({ answers: BATCH });
      await put.emit('drag-enter');
      await put.emit('drop', c.payload);
      if (c.batch) {
        await put.waitPending('upload_batch');
        await put.frame();
        assert.deepEqual(await put.calls(), [
          { name: 'upload_batch', args: { paths: c.payload.paths } },
        ]);
        const state = await batchState(put);
        assert.deepEqual(
          { ...state, rows: undefined },
          {
            mode: 'batch',
            singleShown: [false, false, false],
            ...fresh(),
            outcome: 'running',
            noteKind: 'neutral',
            retry: null,
            pause: null,
            filter: null,
            rows: undefined,
          },
        );
        assert.deepEqual(state.rows, []);
      } else {
        await put.waitCalls('upload_file');
        assert.deepEqual(await put.callNames(), ['inspect_file', 'preview_file', 'upload_file']);
        assert.deepEqual((await batchState(put)).mode, 'single');
        assert.deepEqual((await batchState(put)).singleShown, [true, true, true]);
      }
      // The drag highlight is gone in both cases.
      assert.deepEqual(await put.zoneClasses(), c.batch ? [] : ['has-image']);
      assert.equal(
        await put.page.evaluate(() => document.getElementById('batch-list').className),
        '',
      );
      await finish(put);
    });
  }
});

describe('a row for each file', () => {
  const env = pageSuite({ before, after });
  const LONG_ERROR = "Échec de l'envoi du média : 413 Payload Too Large";
  const REFUSAL =
    'Format non pris en charge (notes.txt) : seuls les fichiers JPEG, PNG, TIFF et PDF sont acceptés.';
  const row = (status, state, rest = {}) => ({
    name: '2024.17.1 recto.jpg',
    idno: '2024.17.1',
    status,
    state,
    buttons: [],
    newObject: false,
    bar: null,
    link: null,
    message: null,
    ...rest,
  });
  const link = (text) => ({ text, title: "Ouvrir l'objet dans CollectiveAccess", href: '#' });

  const cases = [
    {
      name: 'waiting, with a button that leaves it out',
      events: [['waiting']],
      row: row('waiting', 'En attente', { buttons: ['Annuler'] }),
    },
    {
      name: 'waiting for a number that the server does not hold yet: "nouvel objet"',
      events: [['waiting'], ['waiting', { new_object: true }]],
      row: row('waiting', 'En attente', { buttons: ['Annuler'], newObject: true }),
    },
    {
      name: 'sending: the share acknowledged, in whole percent, and its bar',
      events: [
        ['waiting'],
        ['sending', { sent: 0, total: 3000 }],
        ['sending', { sent: 1279, total: 3000 }],
      ],
      row: row('sending', `Envoi… 42${NNBSP}%`, { bar: 42 }),
    },
    {
      name: 'sending to a new object: the mark stays while it goes',
      events: [
        ['waiting', { new_object: true }],
        ['sending', { sent: 1, total: 4 }],
      ],
      row: row('sending', `Envoi… 25${NNBSP}%`, { bar: 25, newObject: true }),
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
      events: [
        ['waiting'],
        ['sending', { sent: 5, total: 10 }],
        ['processing'],
        ['uploaded', uploaded(1)],
      ],
      row: row('uploaded', `Envoyé${NB}: objet créé (représentation #1001)`, {
        link: link('représentation #1001'),
      }),
      opens: `${EDITOR_URL}1`,
    },
    {
      name: 'uploaded to an object already there, without a representation id: the link opens the object',
      events: [['uploaded', { ...uploaded(3, false), representation_id: 0 }]],
      row: row('uploaded', `Envoyé${NB}: objet existant (ouvrir l'objet)`, {
        link: link("ouvrir l'objet"),
      }),
      opens: `${EDITOR_URL}3`,
    },
    {
      name: 'skipped as already on the server: the link of the object that holds it',
      events: [['waiting'], ['skipped', uploaded(9, false)]],
      row: row('skipped', 'Déjà envoyé (représentation #1009)', {
        link: link('représentation #1009'),
      }),
      opens: `${EDITOR_URL}9`,
    },
    {
      name: 'refused, with the message and a button to copy it',
      events: [['refused', { idno: '', error: REFUSAL }]],
      row: row('refused', 'Refusé', { idno: '', message: REFUSAL, buttons: ['Copier'] }),
    },
    {
      name: 'failed after it was sent, with the message, no bar left, and a button to copy it',
      events: [
        ['sending', { sent: 5, total: 10 }],
        ['failed', { error: LONG_ERROR, error_kind: 'refused_by_server' }],
      ],
      row: row('failed', "Échec de l'envoi", { message: LONG_ERROR, buttons: ['Copier'] }),
    },
    {
      name: 'not sent, with what the program says of it',
      events: [['waiting'], ['not_sent', { error: 'Envoi annulé.' }]],
      row: row('not-sent', 'Non envoyé', { message: 'Envoi annulé.' }),
    },
    {
      name: 'a report that the file joined, coming after the one that it started, is not a step back',
      events: [['sending', { sent: 7, total: 10 }], ['waiting']],
      row: row('sending', `Envoi… 70${NNBSP}%`, { bar: 70 }),
    },
    {
      name: 'sent back to waiting by a pause: a late report of the earlier try is left aside, the next try shown',
      events: [
        ['sending', { sent: 7, total: 10 }],
        ['waiting', { attempt: 1 }],
        ['sending', { sent: 3, total: 10 }],
        ['sending', { sent: 2, total: 10, attempt: 1 }],
      ],
      row: row('sending', `Envoi… 20${NNBSP}%`, { bar: 20 }),
    },
    {
      name: 'waiting again after a pause, with its cancel button',
      events: [
        ['sending', { sent: 7, total: 10 }],
        ['waiting', { attempt: 1 }],
      ],
      row: row('waiting', 'En attente', { buttons: ['Annuler'] }),
    },
    {
      name: 'a file stays as it ended',
      events: [['uploaded', uploaded(1)], ['processing'], ['failed', { error: 'x' }]],
      row: row('uploaded', `Envoyé${NB}: objet créé (représentation #1001)`, {
        link: link('représentation #1001'),
      }),
      opens: `${EDITOR_URL}1`,
    },
    {
      name: 'a report of an unknown status is left aside',
      events: [['waiting'], ['exploded']],
      row: row('waiting', 'En attente', { buttons: ['Annuler'] }),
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
        assert.deepEqual(await put.calls('open_url'), [
          { name: 'open_url', args: { url: c.opens } },
        ]);
        assert.equal(navigations, 0, 'the page never navigates');
      }
      await finish(put);
    });
  }

  it('a link that cannot open a browser says so', async () => {
    const message = 'Ouverture du navigateur impossible : aucun navigateur configuré';
    const put = await startedBatch(env, { ...BATCH, open_url: { err: message } });
    await send(put, fileEvent(0, 'uploaded', uploaded(1)));
    await put.page.locator('#batch-list .row-state a').click();
    await until(async () => (await batchState(put)).note === message, 'the message');
    assert.equal((await batchState(put)).noteKind, 'error');
    await finish(put);
  });

  it('rows keep the order of the files, whatever the order of their first reports', async () => {
    const put = await startedBatch(env);
    await send(
      put,
      fileEvent(2, 'sending', { sent: 1, total: 2 }),
      fileEvent(0, 'waiting'),
      fileEvent(3, 'waiting'),
      fileEvent(1, 'waiting'),
      fileEvent(2, 'waiting'),
    );
    const { rows } = await batchState(put);
    assert.deepEqual(
      rows.map((r) => [r.idno, r.status]),
      [
        ['2024.17.1', 'waiting'],
        ['2024.17.2', 'waiting'],
        ['2024.17.3', 'sending'],
        ['2024.17.4', 'waiting'],
      ],
    );
    await finish(put);
  });

  it('takes the events of its own call, and none of another batch once its own have come', async () => {
    const put = await startedBatch(env);
    await send(put, fileEvent(0, 'waiting'), fileEvent(1, 'waiting', {}, put.batchCall + 100));
    assert.deepEqual(
      (await batchState(put)).rows.map((r) => r.idno),
      ['2024.17.1'],
    );
    await finish(put);
  });

  it('shows the texts of the program as plain text', async () => {
    const markup = '<img src="nowhere.png" onerror="window.__injected = true"><b>x</b>';
    const put = await startedBatch(env);
    await send(
      put,
      fileEvent(0, 'refused', { filename: markup, idno: markup, error: markup }),
      fileEvent(1, 'failed', { error: `Erreur ${markup}` }),
    );
    await put.emitAll([['batch-notice', { message: markup, call: put.batchCall }]]);
    await put.resolve('upload_batch', SUMMARY);
    await ended(put);
    const state = await batchState(put);
    assert.deepEqual(
      state.rows.map((r) => [r.name, r.idno, r.message]),
      [
        [markup, markup, markup],
        ['2024.17.2 recto.jpg', '2024.17.2', `Erreur ${markup}`],
      ],
    );
    assert.ok(state.note.startsWith(markup));
    // No element was made of the markup: no handler of it can run later either.
    const found = await put.page.evaluate(() => ({
      elements: document.querySelectorAll('#batch-view b, #batch-view img').length,
      injected: window.__injected === true,
    }));
    assert.deepEqual(found, { elements: 0, injected: false });
    await finish(put);
  });
});

describe('copying a message', () => {
  const env = pageSuite({ before, after });
  const ERROR = "Échec de l'envoi du média : 500 Internal Server Error";

  const cases = [
    { name: 'to the clipboard', clipboard: 'ok', copied: ERROR, selected: '', label: 'Copié' },
    {
      name: 'selected on screen when the clipboard refuses',
      clipboard: 'refuse',
      copied: null,
      selected: ERROR,
      label: 'Sélectionné',
    },
  ];

  for (const c of cases) {
    it(c.name, async () => {
      const put = await startedBatch(env);
      await put.page.evaluate((how) => {
        window.__copied = null;
        navigator.clipboard.writeText = async (text) => {
          if (how === 'refuse') throw new DOMException('refusé', 'NotAllowedError');
          window.__copied = text;
        };
      }, c.clipboard);
      await send(put, fileEvent(0, 'failed', { error: ERROR }));
      await put.page.locator('#batch-list .row-btn').click();
      await put.page.waitForFunction(
        (label) => document.querySelector('#batch-list .row-btn').textContent === label,
        c.label,
      );
      const result = await put.page.evaluate(() => ({
        copied: window.__copied,
        selected: String(window.getSelection()),
      }));
      assert.deepEqual(result, { copied: c.copied, selected: c.selected });
      await finish(put);
    });
  }

  it('every message can be selected', async () => {
    const put = await startedBatch(env);
    await send(put, fileEvent(0, 'failed', { error: ERROR }));
    const selectable = await put.page.evaluate(() =>
      [
        '#batch-list .row-message',
        '#batch-title',
        '#batch-summary',
        '#batch-note',
        '#status',
        '#cfg-status',
        '#pause-text',
      ].map((s) => getComputedStyle(document.querySelector(s)).userSelect),
    );
    assert.deepEqual(selectable, Array(7).fill('text'));
    await finish(put);
  });
});

describe('title, summary and end of a batch', () => {
  const env = pageSuite({ before, after });

  const ENDINGS = {
    uploaded: (i) => uploaded(i),
    skipped: (i) => uploaded(i, false),
    refused: () => ({ error: 'Refusé.' }),
    failed: () => ({ error: 'Échec.' }),
    not_sent: () => ({ error: 'Envoi annulé.' }),
  };

  // outcome: the title's class; mark: the sign drawn before it.
  const cases = [
    {
      name: 'every file sent: a success, with its mark',
      endings: ['uploaded', 'skipped', 'uploaded'],
      title: `Envoi terminé${NB}: 3${NB}fichiers`,
      outcome: 'success',
      mark: `"✓${NB}" / ""`,
      summary: counts(2, 1, 0, 0),
    },
    {
      name: 'failures are counted in the title, which reads as a failure',
      endings: [
        'uploaded',
        'failed',
        'failed',
        'failed',
        'failed',
        'failed',
        'failed',
        'uploaded',
        'uploaded',
        'uploaded',
      ],
      title: `Envoi terminé${NB}: 6${NB}échecs sur 10${NB}fichiers`,
      outcome: 'error',
      mark: `"✕${NB}" / "Échec : "`,
      summary: counts(4, 0, 0, 6),
    },
    {
      name: 'one of each outcome',
      endings: ['uploaded', 'skipped', 'refused', 'failed'],
      title: `Envoi terminé${NB}: 1${NB}échec et 1${NB}refusé sur 4${NB}fichiers`,
      outcome: 'error',
      mark: `"✕${NB}" / "Échec : "`,
      summary: counts(1, 1, 1, 1),
    },
    {
      name: 'a file left out while the batch ran',
      endings: ['uploaded', 'not_sent'],
      title: `Envoi arrêté${NB}: 1 sur 2`,
      outcome: 'stopped',
      mark: `"■${NB}" / ""`,
      summary: counts(1, 0, 0, 0, 1),
    },
    {
      name: 'a folder of one file',
      endings: ['uploaded'],
      title: `Envoi terminé${NB}: 1${NB}fichier`,
      outcome: 'success',
      mark: `"✓${NB}" / ""`,
      summary: counts(1, 0, 0, 0),
    },
    {
      name: 'a folder without files',
      endings: [],
      title: 'Aucun fichier envoyé.',
      outcome: 'none',
      mark: 'none',
      summary: counts(0, 0, 0, 0),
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
        assert.equal(state.title, `Envoi en cours${NB}: ${i + 1} sur ${c.endings.length}`);
        assert.deepEqual(
          [state.outcome, state.stop],
          ['running', { label: "Arrêter l'envoi", disabled: false }],
        );
      }
      await put.resolve('upload_batch', SUMMARY);
      const state = await ended(put);
      assert.deepEqual(
        { ...state, rows: state.rows.map((r) => r.status) },
        {
          mode: 'batch',
          singleShown: [false, false, false],
          title: c.title,
          outcome: c.outcome,
          summary: c.summary,
          note: "Déposez d'autres fichiers pour un nouvel envoi.",
          noteKind: 'neutral',
          stop: null,
          retry: c.endings.includes('failed')
            ? `Réessayer les échecs (${c.endings.filter((e) => e === 'failed').length})`
            : null,
          pause: null,
          filter: state.filter,
          // Only the rows in view are drawn, in order.
          rows: c.endings.map((e) => e.replace('_', '-')).slice(0, state.rows.length),
        },
      );
      assert.ok(
        state.rows.length >= Math.min(c.endings.length, 4),
        `${state.rows.length} rows drawn`,
      );
      const look = await put.page.evaluate(() => {
        const title = document.getElementById('batch-title');
        return {
          mark: getComputedStyle(title, '::before').content,
          className: title.className,
          colour: getComputedStyle(title).color,
        };
      });
      assert.equal(look.mark, c.mark);
      // The title's class says the outcome; its colour is the palette's for it.
      const colours = { success: '--success', error: '--error', stopped: '--text', none: '--text' };
      assert.equal(look.className, `outcome-${c.outcome}`);
      assert.equal(look.colour, await put.colour(colours[c.outcome]));
      await finish(put);
    });
  }

  it('a refused call shows its message as plain text and ends the batch', async () => {
    const message = 'Arguments invalides pour la commande « upload_batch » : <b>x</b>.';
    const put = await startedBatch(env);
    await put.reject('upload_batch', message);
    const state = await ended(put);
    assert.deepEqual(
      [state.title, state.note, state.noteKind],
      ['Aucun fichier envoyé.', message, 'error'],
    );
    assert.equal(
      await put.page.evaluate(() => document.querySelectorAll('#batch-note *').length),
      0,
    );
    await finish(put);
  });

  it("the program's remarks on what was given show in the note, and stay after the end", async () => {
    const put = await startedBatch(env);
    const notice = `${'\u00ab'}${NB}scans${NB}${'\u00bb'}${NB}: 3${NB}sous-dossiers ignorés.`;
    await put.emitAll([['batch-notice', { message: notice, call: put.batchCall }]]);
    await send(put, fileEvent(0, 'uploaded', uploaded(0)));
    assert.equal((await batchState(put)).note, notice);
    await put.resolve('upload_batch', SUMMARY);
    const state = await ended(put);
    assert.equal(state.note, `${notice}\nDéposez d'autres fichiers pour un nouvel envoi.`);
    await finish(put);
  });
});

describe('failures first', () => {
  const env = pageSuite({ before, after });

  it('a filter shows only the files that did not go, and all again', async () => {
    const put = await startedBatch(env);
    const endings = ['uploaded', 'failed', 'uploaded', 'refused', 'uploaded', 'failed'];
    await send(
      put,
      ...endings.map((e, i) =>
        fileEvent(i, e, e === 'uploaded' ? uploaded(i) : { error: `Erreur ${i}` }),
      ),
    );
    await put.resolve('upload_batch', SUMMARY);
    let state = await ended(put);
    assert.equal(state.filter, 'Voir les problèmes (3)');
    await put.click('#batch-filter');
    await put.frame();
    state = await batchState(put);
    assert.deepEqual(
      state.rows.map((r) => [r.idno, r.status]),
      [
        ['2024.17.2', 'failed'],
        ['2024.17.4', 'refused'],
        ['2024.17.6', 'failed'],
      ],
    );
    assert.equal(state.filter, 'Voir tout');
    assert.equal(await put.page.locator('#batch-filter').getAttribute('aria-pressed'), 'true');
    await put.click('#batch-filter');
    await put.frame();
    assert.equal((await batchState(put)).rows.length, 6);
    await finish(put);
  });

  it('no filter while nothing went wrong', async () => {
    const put = await startedBatch(env);
    await send(put, fileEvent(0, 'uploaded', uploaded(0)), fileEvent(1, 'waiting'));
    assert.equal((await batchState(put)).filter, null);
    await finish(put);
  });
});

describe('recovering without starting over', () => {
  const env = pageSuite({ before, after });

  it('"Réessayer les échecs" sends the failed files again, as a new batch', async () => {
    const put = await startedBatch(env);
    await send(
      put,
      fileEvent(0, 'uploaded', uploaded(0)),
      fileEvent(1, 'failed', { error: 'x' }),
      fileEvent(2, 'refused', { error: 'y' }),
      fileEvent(3, 'failed', { error: 'z' }),
    );
    await put.resolve('upload_batch', SUMMARY);
    const state = await ended(put);
    assert.equal(state.retry, 'Réessayer les échecs (2)');
    await put.click('#batch-retry');
    await put.waitCalls('upload_batch', 2);
    assert.deepEqual((await put.calls('upload_batch'))[1].args, {
      paths: [`${DIR}/2024.17.2 recto.jpg`, `${DIR}/2024.17.4 recto.jpg`],
    });
    await put.frame();
    const retried = await batchState(put);
    assert.deepEqual(
      [retried.title, retried.rows, retried.retry],
      ["Préparation de l'envoi…", [], null],
    );
    await finish(put);
  });

  it('"Annuler" on a waiting file asks the program to leave it out', async () => {
    const put = await startedBatch(env, { ...BATCH, cancel_file: { defer: true } });
    await send(
      put,
      fileEvent(0, 'sending', { sent: 0, total: 9 }),
      fileEvent(1, 'waiting'),
      fileEvent(2, 'waiting'),
    );
    const buttons = put.page.locator('#batch-list .row-btn');
    assert.equal(await buttons.count(), 2, 'only the waiting files can be left out');
    await buttons.nth(1).click();
    await put.waitPending('cancel_file');
    assert.deepEqual(await put.calls('cancel_file'), [{ name: 'cancel_file', args: { index: 2 } }]);
    await put.frame();
    assert.deepEqual((await batchState(put)).rows[2].buttons, ['Annulation…']);
    await put.resolve('cancel_file', { cancelled: true });
    await send(put, fileEvent(2, 'not_sent', { error: 'Envoi annulé.' }));
    const state = await batchState(put);
    assert.deepEqual(
      [state.rows[2].status, state.rows[2].message, state.summary],
      ['not-sent', 'Envoi annulé.', counts(0, 0, 0, 0, 1)],
    );
    await finish(put);
  });

  it('a stopped batch offers no cancel', async () => {
    const put = await startedBatch(env, { ...BATCH, stop_batch: { defer: true } });
    await send(put, fileEvent(0, 'waiting'));
    await put.click('#batch-stop');
    await put.waitPending('stop_batch');
    await put.frame();
    assert.deepEqual((await batchState(put)).rows[0].buttons, []);
    await finish(put);
  });
});

describe('a server that cannot be reached', () => {
  const env = pageSuite({ before, after });

  async function paused(answers = {}) {
    const put = await env.open({ clock: true, answers: { ...BATCH, ...answers } });
    await put.emit('drop', { paths: [DIR], folders: [DIR] });
    await put.waitPending('upload_batch');
    put.batchCall = await put.callId('upload_batch');
    await put.page.clock.pauseAt(Date.now() + 60_000);
    await put.emitAll([
      [
        'batch-file',
        fileEvent(0, 'failed', {
          error: 'Serveur injoignable.',
          error_kind: 'unreachable',
          call: put.batchCall,
        }),
      ],
      [
        'batch-state',
        {
          state: 'paused',
          retry_in: 12,
          error: 'Connexion impossible : délai dépassé',
          call: put.batchCall,
        },
      ],
    ]);
    await put.page.clock.runFor(300);
    return put;
  }

  it('pauses the batch with a count down to the next try', async () => {
    const put = await paused();
    const banner = () =>
      put.page.evaluate(() => ({
        text: document.getElementById('pause-text').textContent,
        detail: document.getElementById('pause-detail').textContent,
        buttons: [...document.querySelectorAll('#batch-pause button')].map((b) => b.textContent),
      }));
    assert.deepEqual(await banner(), {
      text: `Serveur injoignable — nouvel essai dans 12${NB}s`,
      detail: 'Connexion impossible : délai dépassé',
      buttons: ['Reprendre', 'Arrêter'],
    });
    await put.page.clock.runFor(5000);
    assert.equal((await banner()).text, `Serveur injoignable — nouvel essai dans 7${NB}s`);
    await put.page.clock.runFor(7000);
    assert.equal((await banner()).text, 'Serveur injoignable — nouvel essai en cours…');
    // The batch runs again: the banner goes.
    await put.emitAll([['batch-state', { state: 'running', retry_in: 0, call: put.batchCall }]]);
    await put.page.clock.runFor(300);
    assert.equal((await batchState(put)).pause, null);
    await finish(put);
  });

  const buttons = [
    { button: 'Reprendre', command: 'resume_batch', answer: { resumed: true } },
    { button: 'Arrêter', command: 'stop_batch', answer: { stopped: true } },
  ];
  for (const b of buttons) {
    it(`"${b.button}" calls ${b.command}`, async () => {
      const put = await paused({ [b.command]: { ok: b.answer } });
      await put.page.locator('#batch-pause button', { hasText: b.button }).click();
      await put.waitCalls(b.command);
      assert.deepEqual(await put.calls(b.command), [{ name: b.command, args: {} }]);
      await finish(put);
    });
  }
});

describe('stopping a batch', () => {
  const env = pageSuite({ before, after });

  // Four files: one uploaded, one being sent, two waiting.
  async function halfway(answers) {
    const put = await startedBatch(env, { ...BATCH, ...answers });
    await send(
      put,
      ...[0, 1, 2, 3].map((i) => fileEvent(i, 'waiting')),
      fileEvent(0, 'uploaded', uploaded(0)),
      fileEvent(1, 'sending', { sent: 1, total: 4 }),
    );
    return put;
  }

  it('asks the program to stop; the files in flight end, those that wait are not sent', async () => {
    const put = await halfway({ stop_batch: { defer: true } });
    await put.click('#batch-stop');
    await put.waitPending('stop_batch');
    await put.frame();
    assert.deepEqual(await put.calls('stop_batch'), [{ name: 'stop_batch', args: {} }]);
    let state = await batchState(put);
    assert.deepEqual(
      [state.title, state.stop],
      [`Arrêt en cours${NB}: 1 sur 4`, { label: 'Arrêt demandé…', disabled: true }],
    );
    // A second click on the disabled button asks nothing more.
    await put.page.locator('#batch-stop').dispatchEvent('click');
    await put.resolve('stop_batch', { stopped: true });
    await send(put, fileEvent(1, 'processing'), fileEvent(1, 'uploaded', uploaded(1)));
    await put.resolve('upload_batch', SUMMARY);
    state = await ended(put);
    assert.deepEqual(
      state.rows.map((r) => [r.status, r.state, r.bar]),
      [
        ['uploaded', `Envoyé${NB}: objet créé (représentation #1000)`, null],
        ['uploaded', `Envoyé${NB}: objet créé (représentation #1001)`, null],
        ['not-sent', `Non envoyé${NB}: envoi arrêté`, null],
        ['not-sent', `Non envoyé${NB}: envoi arrêté`, null],
      ],
    );
    assert.deepEqual(
      [state.title, state.outcome, state.summary],
      [`Envoi arrêté${NB}: 2 sur 4`, 'stopped', counts(2, 0, 0, 0, 2)],
    );
    assert.equal((await put.calls('stop_batch')).length, 1);
    await finish(put);
  });

  it('a stop that comes when every file has started ends as a whole batch', async () => {
    const put = await halfway();
    await send(
      put,
      fileEvent(2, 'sending', { sent: 0, total: 9 }),
      fileEvent(3, 'sending', { sent: 0, total: 9 }),
    );
    await put.click('#batch-stop');
    await put.waitCalls('stop_batch');
    await send(put, ...[1, 2, 3].map((i) => fileEvent(i, 'uploaded', uploaded(i))));
    await put.resolve('upload_batch', SUMMARY);
    const state = await ended(put);
    assert.deepEqual(
      [state.title, state.summary],
      [`Envoi terminé${NB}: 4${NB}fichiers`, counts(4, 0, 0, 0)],
    );
    await finish(put);
  });

  it('files dropped while the batch stops are not taken, and the page says so', async () => {
    const put = await halfway({ stop_batch: { defer: true } });
    await put.click('#batch-stop');
    await put.waitPending('stop_batch');
    await put.emit('drop', { paths: [FILE], folders: [] });
    await put.settle();
    await put.frame();
    assert.equal((await put.calls('upload_batch')).length, 1);
    assert.deepEqual(
      (await put.callNames()).filter((n) => n === 'inspect_file'),
      [],
    );
    const state = await batchState(put);
    assert.deepEqual(
      [state.note, state.noteKind],
      [
        `L'envoi s'arrête${NB}: déposez ces fichiers à nouveau une fois l'arrêt terminé.`,
        'neutral',
      ],
    );
    await finish(put);
  });

  it('a refused stop shows why, and the button can be used again', async () => {
    const put = await halfway({ stop_batch: { err: 'Arrêt impossible.' } });
    await put.click('#batch-stop');
    await until(async () => (await batchState(put)).note === 'Arrêt impossible.', 'the message');
    const state = await batchState(put);
    assert.deepEqual(
      [state.noteKind, state.stop, state.title],
      ['error', { label: "Arrêter l'envoi", disabled: false }, `Envoi en cours${NB}: 1 sur 4`],
    );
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
      assert.deepEqual(
        (await put.calls()).map((call) => call.name),
        ['upload_batch', 'upload_batch'],
      );
      assert.deepEqual((await put.calls('upload_batch'))[1].args, { paths: c.payload.paths });
      // The files that joined are reported under the call that started the batch.
      await send(put, fileEvent(2, 'refused', { error: 'Refusé.' }), fileEvent(3, 'waiting'));
      await put.settle();
      let state = await batchState(put);
      assert.equal(
        state.title,
        `Envoi en cours${NB}: 1 sur 4`,
        'the joined call answered, the batch still runs',
      );
      await send(
        put,
        fileEvent(0, 'uploaded', uploaded(0)),
        fileEvent(1, 'uploaded', uploaded(1)),
        fileEvent(3, 'skipped', uploaded(3, false)),
      );
      await put.resolve('upload_batch', SUMMARY);
      state = await ended(put);
      assert.deepEqual(
        state.rows.map((r) => r.status),
        ['uploaded', 'uploaded', 'refused', 'skipped'],
      );
      assert.deepEqual(
        [state.title, state.summary],
        [`Envoi terminé${NB}: 1${NB}refusé sur 4${NB}fichiers`, counts(2, 1, 1, 0)],
      );
      await finish(put);
    });
  }

  it('a join that meets the batch just ended starts the next one: both show, in one list, until both end', async () => {
    const put = await startedBatch(env);
    const first = put.batchCall;
    await send(put, fileEvent(0, 'waiting'), fileEvent(1, 'waiting'));
    await put.emit('drop', { paths: [FILE], folders: [] });
    await put.waitCalls('upload_batch', 2);
    const second = await put.callId('upload_batch');
    // The second call's batch numbers its files from 0 again, under its own call.
    await send(
      put,
      fileEvent(0, 'uploaded', uploaded(0), first),
      fileEvent(0, 'waiting', { idno: 'X-1' }, second),
      fileEvent(1, 'uploaded', uploaded(1), first),
    );
    await put.resolve('upload_batch', SUMMARY);
    await put.settle();
    await put.frame();
    let state = await batchState(put);
    assert.equal(state.title, `Envoi en cours${NB}: 2 sur 3`);
    assert.ok(state.stop, 'the second batch still runs');
    await send(put, fileEvent(0, 'uploaded', { ...uploaded(5), idno: 'X-1' }, second));
    await put.resolve('upload_batch', SUMMARY);
    state = await ended(put);
    assert.deepEqual(
      state.rows.map((r) => [r.idno, r.status]),
      [
        ['2024.17.1', 'uploaded'],
        ['2024.17.2', 'uploaded'],
        ['X-1', 'uploaded'],
      ],
    );
    assert.equal(state.title, `Envoi terminé${NB}: 3${NB}fichiers`);
    await finish(put);
  });
});

describe('after a batch', () => {
  const env = pageSuite({ before, after });

  async function endedBatch() {
    const put = await startedBatch(env);
    await send(
      put,
      fileEvent(0, 'uploaded', uploaded(0)),
      fileEvent(1, 'failed', { error: 'Échec.' }),
    );
    await put.resolve('upload_batch', SUMMARY);
    await ended(put);
    return put;
  }

  it('the list stays with its summary until the next drop; one file then goes the single-file way', async () => {
    const put = await endedBatch();
    await put.emit('drag-enter');
    assert.equal(
      await put.page.evaluate(() => document.getElementById('batch-list').className),
      'dragover',
    );
    const already = (await put.calls()).length;
    await put.drop([FILE]);
    await put.waitStatus(SUCCESS_TEXT);
    assert.deepEqual(
      (await put.calls()).slice(already).map((c) => c.name),
      ['inspect_file', 'preview_file', 'upload_file'],
    );
    const state = await batchState(put);
    assert.deepEqual([state.mode, state.singleShown], ['single', [true, true, true]]);
    const single = await mainState(put);
    assert.deepEqual(
      [single.file, single.idno, single.zone, single.kind],
      ['A-1 face.jpg', 'A-1', ['has-image'], 'success'],
    );
    assert.equal(
      await put.page.evaluate(() => document.getElementById('batch-list').className),
      '',
    );
    await finish(put);
  });

  it('several files then start a new batch with an empty list', async () => {
    const put = await endedBatch();
    await put.emit('drop', { paths: [DIR], folders: [DIR] });
    await put.waitCalls('upload_batch', 2);
    put.batchCall = await put.callId('upload_batch');
    await put.frame();
    const state = await batchState(put);
    assert.deepEqual(
      { ...state, rows: state.rows.length },
      {
        mode: 'batch',
        singleShown: [false, false, false],
        ...fresh(),
        outcome: 'running',
        noteKind: 'neutral',
        retry: null,
        pause: null,
        filter: null,
        rows: 0,
      },
    );
    await send(put, fileEvent(0, 'waiting'));
    assert.deepEqual(
      (await batchState(put)).rows.map((r) => r.status),
      ['waiting'],
    );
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

describe('the desktop is told when a batch ends out of sight', () => {
  const env = pageSuite({ before, after });

  const cases = [
    {
      name: 'with failures, while the window is not in front',
      focused: false,
      endings: [
        ['uploaded', uploaded(0)],
        ['uploaded', uploaded(1)],
        ['failed', { error: 'x' }],
      ],
      notice: {
        title: 'Envoi terminé avec des échecs',
        body: `3${NB}fichiers${NB}: 2${NB}envoyés, 1${NB}échec.`,
      },
    },
    {
      name: 'all sent, while the window is not in front',
      focused: false,
      endings: [
        ['uploaded', uploaded(0)],
        ['skipped', uploaded(1, false)],
      ],
      notice: {
        title: 'Envoi terminé',
        body: `2${NB}fichiers${NB}: 1${NB}envoyé, 1${NB}déjà envoyé.`,
      },
    },
    {
      name: 'nothing while the window is in front',
      focused: true,
      endings: [['uploaded', uploaded(0)]],
      notice: null,
    },
  ];

  for (const c of cases) {
    it(c.name, async () => {
      const put = await startedBatch(env, { ...BATCH, notify_desktop: { ok: null } });
      await put.page.evaluate((focused) => {
        document.hasFocus = () => focused;
      }, c.focused);
      await send(put, ...c.endings.map(([status, extra], i) => fileEvent(i, status, extra)));
      await put.resolve('upload_batch', SUMMARY);
      await ended(put);
      await put.settle();
      assert.deepEqual(
        await put.calls('notify_desktop'),
        c.notice ? [{ name: 'notify_desktop', args: c.notice }] : [],
      );
      await finish(put);
    });
  }
});

describe('a batch begun before the page was loaded', () => {
  const env = pageSuite({ before, after });

  it('is followed by its files: it ends once none can change any more', async () => {
    const put = await startedBatch(env);
    // The running batch's files come under its own call, which is none of this page's.
    const theirs = put.batchCall + 1000;
    await send(put, fileEvent(4, 'waiting', {}, theirs), fileEvent(5, 'waiting', {}, theirs));
    await put.resolve('upload_batch', { joined: true });
    await put.settle();
    await put.frame();
    assert.deepEqual((await batchState(put)).stop, { label: "Arrêter l'envoi", disabled: false });
    await send(
      put,
      fileEvent(5, 'sending', { sent: 0, total: 5 }, theirs),
      fileEvent(4, 'uploaded', uploaded(4), theirs),
    );
    assert.equal((await batchState(put)).title, `Envoi en cours${NB}: 1 sur 2`);
    await send(put, fileEvent(5, 'uploaded', uploaded(5), theirs));
    const state = await batchState(put);
    assert.deepEqual([state.title, state.stop], [`Envoi terminé${NB}: 2${NB}fichiers`, null]);
    await finish(put);
  });

  it('once stopped, it ends when the files in flight have', async () => {
    const put = await startedBatch(env);
    const theirs = put.batchCall + 1000;
    await send(put, fileEvent(0, 'waiting', {}, theirs), fileEvent(1, 'waiting', {}, theirs));
    await put.resolve('upload_batch', { joined: true });
    await send(put, fileEvent(0, 'sending', { sent: 0, total: 5 }, theirs));
    await put.click('#batch-stop');
    await put.waitCalls('stop_batch');
    await put.settle();
    await put.frame();
    assert.equal((await batchState(put)).title, `Arrêt en cours${NB}: 0 sur 2`);
    await send(put, fileEvent(0, 'uploaded', uploaded(0), theirs));
    const state = await batchState(put);
    assert.deepEqual(
      [state.title, state.stop, state.rows.map((r) => r.status)],
      [`Envoi arrêté${NB}: 1 sur 2`, null, ['uploaded', 'not-sent']],
    );
    await finish(put);
  });
});
