// Files dropped on the window: the drag events, the per-file flow (inspection, preview)
// and the upload that every accepted drop starts by itself.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { pageSuite, until } from './harness.mjs';
import {
  FILE,
  INFO,
  OTHER_FILE,
  OTHER_INFO,
  PNG_URL,
  RESULT,
  SUCCESS_TEXT,
  ACCEPTED,
  NBSP,
  finish,
  mainState,
} from './fixtures.mjs';

// Keeps the keys of `state` that `expected` names, for a partial comparison.
const pick = (state, expected) =>
  Object.fromEntries(Object.keys(expected).map((k) => [k, state[k]]));

const acceptedFirst = async (put) => {
  await put.drop([FILE]);
  await put.waitStatus(SUCCESS_TEXT);
};

const CONNECTING = 'Connexion à CollectiveAccess…';

// Runs one case: open the page, set it up, act, wait, then compare the new calls and the view.
async function runCase(env, c) {
  const put = await env.open({ answers: c.answers });
  if (c.setup) await c.setup(put);
  const already = (await put.calls()).length;
  await c.act(put);
  if (c.waitStatus !== undefined) await put.waitStatus(c.waitStatus);
  await put.settle();
  const calls = (await put.calls()).slice(already);
  assert.deepEqual(calls, c.calls, 'commands called');
  const state = await mainState(put);
  assert.deepEqual(pick(state, c.state), c.state);
  if (c.check) await c.check(put);
  await finish(put);
}

const FULL_FLOW_CALLS = [
  { name: 'inspect_file', args: { path: FILE } },
  { name: 'preview_file', args: { path: FILE } },
  { name: 'upload_file', args: { path: FILE, idno: 'A-1' } },
];

describe('drops', () => {
  const env = pageSuite({ before, after });

  const cases = [
    {
      name: 'one path is inspected, previewed and uploaded with the derived number',
      answers: ACCEPTED,
      act: (put) => put.drop([FILE]),
      waitStatus: SUCCESS_TEXT,
      calls: FULL_FLOW_CALLS,
      state: {
        file: 'A-1 face.jpg',
        hint: false,
        idno: 'A-1',
        zone: ['has-image'],
        kind: 'success',
      },
    },
    {
      name: 'two paths go as a batch, and the current file, field and preview stay as they were beneath it',
      answers: { ...ACCEPTED, upload_batch: { defer: true } },
      setup: acceptedFirst,
      act: (put) => put.drop([FILE, OTHER_FILE]),
      calls: [{ name: 'upload_batch', args: { paths: [FILE, OTHER_FILE] } }],
      state: {
        file: 'A-1 face.jpg',
        hint: false,
        idno: 'A-1',
        zone: ['has-image'],
        background: `url("${PNG_URL}")`,
        button: { disabled: false, label: 'Envoyer' },
        status: SUCCESS_TEXT,
        kind: 'success',
      },
      check: async (put) => assert.equal(await put.hidden('#batch-view'), false),
    },
    {
      name: 'two paths as the first drop go as a batch; still no single file',
      answers: { ...ACCEPTED, upload_batch: { defer: true } },
      act: (put) => put.drop([FILE, OTHER_FILE]),
      calls: [{ name: 'upload_batch', args: { paths: [FILE, OTHER_FILE] } }],
      state: {
        file: null,
        hint: true,
        idno: '',
        zone: [],
        button: { disabled: true, label: 'Envoyer' },
        status: '',
      },
      check: async (put) => assert.equal(await put.hidden('#batch-view'), false),
    },
    {
      name: 'an empty list is ignored without a message',
      answers: ACCEPTED,
      setup: acceptedFirst,
      act: (put) => put.drop([]),
      calls: [],
      state: { file: 'A-1 face.jpg', zone: ['has-image'], status: SUCCESS_TEXT, kind: 'success' },
    },
    {
      name: 'a payload without paths counts as an empty list',
      answers: ACCEPTED,
      act: (put) => put.drop(undefined),
      calls: [],
      state: {
        file: null,
        hint: true,
        status: '',
        kind: 'neutral',
        button: { disabled: true, label: 'Envoyer' },
      },
    },
    {
      name: 'a drop while the settings view is shown goes to the main view, where its messages are',
      answers: ACCEPTED,
      setup: async (put) => {
        await put.click('#settings-btn');
        await until(
          async () => (await put.shownView())[0] === 'settings-view',
          'the settings view',
        );
      },
      act: (put) => put.drop([FILE]),
      waitStatus: SUCCESS_TEXT,
      calls: FULL_FLOW_CALLS,
      state: { file: 'A-1 face.jpg', idno: 'A-1', kind: 'success' },
      check: async (put) => {
        assert.deepEqual(await put.shownView(), ['main-view']);
        assert.equal((await put.status('#cfg-status')).text, '');
      },
    },
    {
      name: 'a drop while the help view is shown goes to the main view the same',
      answers: ACCEPTED,
      setup: (put) => put.click('#help-btn'),
      act: (put) => put.drop([FILE]),
      waitStatus: SUCCESS_TEXT,
      calls: FULL_FLOW_CALLS,
      state: { file: 'A-1 face.jpg', kind: 'success' },
      check: async (put) => assert.deepEqual(await put.shownView(), ['main-view']),
    },
  ];

  for (const c of cases) it(c.name, () => runCase(env, c));
});

describe('a drop during an upload waits its turn', () => {
  const env = pageSuite({ before, after });

  const cases = [
    {
      name: 'one file: said under the progress, then inspected and uploaded once the first ends',
      drops: [{ paths: [OTHER_FILE] }],
      waiting: `1${NBSP}élément déposé${NBSP}: envoi après celui-ci.`,
      then: ['inspect_file', 'preview_file', 'upload_file'],
    },
    {
      name: 'two drops: counted together, then sent as one batch',
      drops: [{ paths: [OTHER_FILE] }, { paths: ['/tmp/C-3.jpg'] }],
      waiting: `2${NBSP}éléments déposés${NBSP}: envoi après celui-ci.`,
      then: ['upload_batch'],
      batch: [OTHER_FILE, '/tmp/C-3.jpg'],
    },
    {
      name: 'a folder: sent as a batch once the first ends',
      drops: [{ paths: ['/tmp/scans'], folders: ['/tmp/scans'] }],
      waiting: `1${NBSP}élément déposé${NBSP}: envoi après celui-ci.`,
      then: ['upload_batch'],
      batch: ['/tmp/scans'],
    },
  ];

  for (const c of cases) {
    it(c.name, async () => {
      const put = await env.open({
        answers: { ...ACCEPTED, upload_file: { defer: true }, upload_batch: { defer: true } },
      });
      await put.drop([FILE]);
      await put.waitStatus(CONNECTING);
      await put.emit('drag-enter');
      for (const d of c.drops) await put.emit('drop', { folders: [], ...d });
      await put.settle();
      assert.deepEqual(
        await put.callNames(),
        ['inspect_file', 'preview_file', 'upload_file'],
        'nothing more while the first goes',
      );
      assert.deepEqual(await put.zoneClasses(), ['has-image'], 'the drag highlight is gone');
      const line = await put.page.evaluate(
        () => document.querySelector('#status .status-queue')?.textContent ?? null,
      );
      assert.equal(line, c.waiting);
      // Progress keeps the line.
      const call = await put.callId('upload_file');
      await put.emit('upload-progress', { path: FILE, sent: 1, total: 2, call });
      assert.equal(
        await put.page.evaluate(
          () => document.querySelector('#status .status-queue')?.textContent ?? null,
        ),
        c.waiting,
      );
      await put.queue('inspect_file', { ok: OTHER_INFO });
      await put.resolve('upload_file', RESULT);
      await put.waitCalls(c.then.at(-1), c.then.at(-1) === 'upload_file' ? 2 : 1);
      assert.deepEqual((await put.callNames()).slice(3), c.then);
      if (c.batch) assert.deepEqual((await put.calls('upload_batch'))[0].args, { paths: c.batch });
      await finish(put);
    });
  }
});

describe('drag highlight', () => {
  const env = pageSuite({ before, after });

  const cases = [
    { name: 'drag entered: highlighted', events: [['drag-enter', {}]], zone: ['dragover'] },
    {
      name: 'drag entered then left: not highlighted',
      events: [
        ['drag-enter', {}],
        ['drag-leave', {}],
      ],
      zone: [],
    },
    { name: 'drag left alone: nothing to remove', events: [['drag-leave', {}]], zone: [] },
    {
      name: 'drag entered then an empty drop: not highlighted',
      events: [
        ['drag-enter', {}],
        ['drop', { paths: [] }],
      ],
      zone: [],
    },
    {
      name: 'drag entered then a drop of two files, which go as a batch: not highlighted',
      events: [
        ['drag-enter', {}],
        ['drop', { paths: ['/a.jpg', '/b.jpg'], folders: [] }],
      ],
      zone: [],
    },
    {
      name: 'drag entered then an accepted drop: highlight gone, preview shown',
      events: [
        ['drag-enter', {}],
        ['drop', { paths: [FILE] }],
      ],
      zone: ['has-image'],
    },
  ];

  for (const c of cases) {
    it(c.name, async () => {
      const put = await env.open({ answers: { ...ACCEPTED, upload_batch: { defer: true } } });
      for (const [event, payload] of c.events) await put.emit(event, payload);
      await put.settle();
      assert.deepEqual(await put.zoneClasses(), c.zone);
      await finish(put);
    });
  }

  it('colours the zone, its border and the icon while highlighted', async () => {
    const put = await env.open({ answers: ACCEPTED });
    await put.emit('drag-enter');
    const colours = await put.page.evaluate(() => {
      const zone = document.getElementById('dropzone');
      const icon = document.getElementById('dropzone-icon');
      // The colours' transitions taken to their end.
      for (const t of zone.getAnimations({ subtree: true })) {
        if (t instanceof CSSTransition) t.finish();
      }
      return [
        zone.className,
        getComputedStyle(zone).borderTopColor,
        getComputedStyle(zone).backgroundColor,
        getComputedStyle(icon).fill,
      ];
    });
    assert.deepEqual(colours, [
      'dragover',
      await put.colour('--accent'),
      await put.colour('--accent-soft'),
      await put.colour('--accent'),
    ]);
    await finish(put);
  });
});

describe('inspection refused', () => {
  const env = pageSuite({ before, after });
  const REFUSED = 'Format de fichier non pris en charge : notes.txt';

  const cases = [
    {
      name: 'as the first file: message shown, no file, the typed number kept, button disabled',
      answers: { ...ACCEPTED, inspect_file: { err: REFUSED } },
      setup: (put) => put.fill('#idno', 'X-9'),
      act: (put) => put.drop(['/tmp/notes.txt']),
      waitStatus: REFUSED,
      calls: [{ name: 'inspect_file', args: { path: '/tmp/notes.txt' } }],
      state: {
        file: null,
        hint: true,
        idno: 'X-9',
        zone: [],
        button: { disabled: true, label: 'Envoyer' },
        kind: 'error',
      },
    },
    {
      name: 'after an accepted file: the preview is cleared, the field keeps its number, button disabled',
      answers: ACCEPTED,
      setup: async (put) => {
        await acceptedFirst(put);
        await put.queue('inspect_file', { err: REFUSED });
      },
      act: (put) => put.drop(['/tmp/notes.txt']),
      waitStatus: REFUSED,
      calls: [{ name: 'inspect_file', args: { path: '/tmp/notes.txt' } }],
      state: {
        file: null,
        hint: true,
        idno: 'A-1',
        zone: [],
        background: '',
        button: { disabled: true, label: 'Envoyer' },
        kind: 'error',
      },
      check: async (put) => {
        // No current file: typing a number does not enable the button.
        await put.fill('#idno', 'A-2');
        assert.equal((await put.uploadButton()).disabled, true);
      },
    },
    {
      name: 'an accepted file after a refused one is current again',
      answers: { ...ACCEPTED },
      setup: async (put) => {
        await put.queue('inspect_file', { err: REFUSED });
        await put.drop(['/tmp/notes.txt']);
        await put.waitStatus(REFUSED);
      },
      act: (put) => put.drop([FILE]),
      waitStatus: SUCCESS_TEXT,
      calls: FULL_FLOW_CALLS,
      state: {
        file: 'A-1 face.jpg',
        hint: false,
        idno: 'A-1',
        button: { disabled: false, label: 'Envoyer' },
      },
    },
  ];

  for (const c of cases) it(c.name, () => runCase(env, c));
});

describe('preview', () => {
  const env = pageSuite({ before, after });

  const cases = [
    {
      name: 'a data URL becomes the zone background: image state, status as a band',
      preview: { ok: PNG_URL },
      zone: ['has-image'],
      background: `url("${PNG_URL}")`,
      fileShown: false,
      band: true,
    },
    {
      name: 'null: PDF state',
      preview: { ok: null },
      zone: ['is-pdf'],
      background: '',
      fileShown: false,
      band: true,
    },
    {
      name: 'an empty string: PDF state',
      preview: { ok: '' },
      zone: ['is-pdf'],
      background: '',
      fileShown: false,
      band: true,
    },
    {
      name: 'a failing preview is ignored: ordinary look with the file name',
      preview: { err: 'Lecture impossible : permission refusée' },
      zone: [],
      background: '',
      fileShown: true,
      band: false,
    },
  ];

  for (const c of cases) {
    it(c.name, async () => {
      const put = await env.open({ answers: { ...ACCEPTED, preview_file: c.preview } });
      await put.drop([FILE]);
      await put.waitStatus(SUCCESS_TEXT);
      assert.deepEqual(await put.callNames(), ['inspect_file', 'preview_file', 'upload_file']);
      const state = await mainState(put);
      assert.deepEqual(pick(state, { zone: 0, background: 0, file: 0 }), {
        zone: c.zone,
        background: c.background,
        file: 'A-1 face.jpg',
      });
      const look = await put.page.evaluate(() => {
        const $ = (id) => document.getElementById(id);
        const cs = (id) => getComputedStyle($(id));
        return {
          fileShown: cs('dropzone-file').display !== 'none',
          iconShown: cs('dropzone-icon').display !== 'none',
          pdfShown: cs('dropzone-pdf-icon').display !== 'none',
          band: cs('status').position === 'absolute',
          statusColour: cs('status').color,
          linkColour: getComputedStyle($('status').querySelector('a')).color,
        };
      });
      assert.deepEqual(look, {
        fileShown: c.fileShown,
        iconShown: c.fileShown,
        pdfShown: c.zone.includes('is-pdf'),
        band: c.band,
        statusColour: await put.colour(c.band ? '--on-accent' : '--success'),
        linkColour: await put.colour(c.band ? '--on-accent' : '--success'),
      });
      await finish(put);
    });
  }

  it('each accepted drop clears the previous preview state first', async () => {
    const put = await env.open({ answers: { ...ACCEPTED, preview_file: { defer: true } } });
    await put.drop([FILE]);
    await put.resolve('preview_file', PNG_URL);
    await put.waitStatus(SUCCESS_TEXT);
    assert.deepEqual(await put.zoneClasses(), ['has-image']);
    await put.queue('inspect_file', { ok: OTHER_INFO });
    await put.drop([OTHER_FILE]);
    await put.waitPending('preview_file');
    const between = await mainState(put);
    assert.deepEqual(pick(between, { zone: 0, background: 0, file: 0, status: 0, idno: 0 }), {
      zone: [],
      background: '',
      file: 'B-2.pdf',
      status: '',
      idno: 'B-2',
    });
    await put.resolve('preview_file', null);
    await put.waitCalls('upload_file', 2);
    assert.deepEqual(await put.zoneClasses(), ['is-pdf']);
    await finish(put);
  });
});

describe('automatic upload after each accepted drop', () => {
  const env = pageSuite({ before, after });

  it('uploads each accepted file in turn, with its own path and number', async () => {
    const put = await env.open({ answers: ACCEPTED });
    await put.drop([FILE]);
    await put.waitStatus(SUCCESS_TEXT);
    await put.queue('inspect_file', { ok: OTHER_INFO });
    await put.queue('upload_file', { ok: { ...RESULT, idno: 'B-2', object_created: false } });
    await put.drop([OTHER_FILE]);
    await put.waitStatus(`Média envoyé${NBSP}: objet B-2 existant (représentation #42).`);
    assert.deepEqual(await put.calls('upload_file'), [
      { name: 'upload_file', args: { path: FILE, idno: 'A-1' } },
      { name: 'upload_file', args: { path: OTHER_FILE, idno: 'B-2' } },
    ]);
    await finish(put);
  });

  it('does not upload when the derived number is empty; the button stays disabled', async () => {
    const put = await env.open({
      answers: { ...ACCEPTED, inspect_file: { ok: { ...INFO, idno: '  ' } } },
    });
    await put.drop([FILE]);
    await put.waitCalls('preview_file');
    await put.settle();
    assert.deepEqual(await put.callNames(), ['inspect_file', 'preview_file']);
    const state = await mainState(put);
    assert.deepEqual(pick(state, { file: 0, idno: 0, button: 0, status: 0 }), {
      file: 'A-1 face.jpg',
      idno: '  ',
      button: { disabled: true, label: 'Envoyer' },
      status: '',
    });
    await finish(put);
  });

  it('a drop accepted while an earlier one is still previewed uploads the file current at that moment', async () => {
    const put = await env.open({ answers: { ...ACCEPTED, upload_file: { defer: true } } });
    await put.queue('preview_file', { defer: true });
    await put.drop([FILE]);
    await put.waitPending('preview_file');
    await put.queue('inspect_file', { ok: OTHER_INFO });
    await put.queue('preview_file', { ok: null });
    await put.drop([OTHER_FILE]);
    await put.waitCalls('upload_file');
    // The earlier preview answers now: its upload finds one running and does nothing.
    await put.resolve('preview_file', PNG_URL);
    await put.settle();
    assert.deepEqual(await put.calls('upload_file'), [
      { name: 'upload_file', args: { path: OTHER_FILE, idno: 'B-2' } },
    ]);
    await put.resolve('upload_file', { ...RESULT, idno: 'B-2' });
    await put.waitStatus(SUCCESS_TEXT.replace('A-1', 'B-2'));
    assert.equal((await put.calls('upload_file')).length, 1, 'no automatic retry');
    await finish(put);
  });
});
