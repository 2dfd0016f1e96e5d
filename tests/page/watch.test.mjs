// The watched folder: its switch on the main view, its state, and its files in the list.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { pageSuite, until } from './harness.mjs';
import { SAVED, NBSP, finish } from './fixtures.mjs';
import { fileEvent, uploaded, batchState } from './batch-fixtures.mjs';

const FOLDER = '/home/anna/À envoyer';
const WATCHING = { ...SAVED, watch_folder: FOLDER, watch_sort: true };

function bar(put) {
  return put.page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    return {
      shown: !$('watch-bar').hidden,
      on: $('watch-toggle').checked,
      folder: $('watch-folder').textContent,
      state: $('watch-state').textContent,
      kind: $('watch-state').className.replace('status-', ''),
    };
  });
}

async function switchedOn(env, answers = {}) {
  const put = await env.open({
    answers: { get_settings: { ok: WATCHING }, watch_start: { defer: true }, ...answers },
  });
  await put.page.locator('#watch-toggle').check();
  await put.waitPending('watch_start');
  put.watchCall = await put.callId('watch_start');
  return put;
}

describe('the switch of the watched folder', () => {
  const env = pageSuite({ before, after });

  const cases = [
    {
      name: 'no folder chosen: no switch',
      saved: SAVED,
      bar: { shown: false, on: false, folder: '', state: '', kind: '' },
    },
    {
      name: "a folder chosen: the switch, off, with the folder's name",
      saved: WATCHING,
      bar: { shown: true, on: false, folder: `«${NBSP}À envoyer${NBSP}»`, state: '', kind: '' },
    },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      const put = await env.open({ answers: { get_settings: { ok: c.saved } } });
      assert.deepEqual(await bar(put), c.bar);
      await finish(put);
    });
  }

  it('the main view keeps its place for the drop zone under the switch', async () => {
    const put = await env.open({ answers: { get_settings: { ok: WATCHING } } });
    const m = await put.page.evaluate(() => {
      const r = (id) => document.getElementById(id).getBoundingClientRect();
      return { bar: r('watch-bar'), zone: r('dropzone'), button: r('upload-btn') };
    });
    assert.ok(m.bar.bottom <= m.zone.top && m.zone.height >= 200, JSON.stringify(m));
    assert.equal(m.button.bottom, 448, 'still within the window');
    await finish(put);
  });

  it('runs the watch: its state, its files in the list, then stops it', async () => {
    const put = await switchedOn(env, { watch_stop: { ok: { stopped: true } } });
    assert.deepEqual(await put.calls(), [{ name: 'watch_start', args: {} }]);
    await put.emit('watch-state', { state: 'watching', folder: FOLDER, call: put.watchCall });
    assert.deepEqual(await bar(put), {
      shown: true,
      on: true,
      folder: `«${NBSP}À envoyer${NBSP}»`,
      state: `Surveillance de «${NBSP}À envoyer${NBSP}» en cours.`,
      kind: '',
    });

    await put.emitAll([
      ['batch-file', { ...fileEvent(0, 'waiting'), call: put.watchCall }],
      ['batch-file', { ...fileEvent(1, 'sending', { sent: 1, total: 2 }), call: put.watchCall }],
    ]);
    await put.frame();
    let state = await batchState(put);
    assert.deepEqual(
      [state.mode, state.title, state.stop],
      ['batch', `Dossier surveillé${NBSP}: 2${NBSP}fichiers`, null],
    );
    assert.deepEqual(
      state.rows.map((r) => [r.idno, r.status, r.buttons]),
      [
        ['2024.17.1', 'waiting', []],
        ['2024.17.2', 'sending', []],
      ],
    );

    await put.emitAll([
      ['batch-file', { ...fileEvent(0, 'uploaded', uploaded(0)), call: put.watchCall }],
      ['batch-file', { ...fileEvent(1, 'uploaded', uploaded(1)), call: put.watchCall }],
    ]);
    await put.page.locator('#watch-toggle').uncheck();
    await put.waitCalls('watch_stop');
    assert.deepEqual(await put.calls('watch_stop'), [{ name: 'watch_stop', args: {} }]);
    await put.resolve('watch_start', {
      summary: { uploaded: 2, skipped: 0, refused: 0, failed: 0, not_sent: 0 },
    });
    await until(
      async () => !(await bar(put)).on && (await bar(put)).state === 'Surveillance arrêtée.',
      'the end of the watch',
    );
    await put.frame();
    state = await batchState(put);
    assert.equal(state.title, `Envoi terminé${NBSP}: 2${NBSP}fichiers`);
    await finish(put);
  });

  const states = [
    {
      name: 'a folder that is not there yet',
      event: {
        state: 'waiting_folder',
        folder: FOLDER,
        message: "Le dossier sera surveillé dès qu'il existera.",
      },
      state: `Dossier «${NBSP}À envoyer${NBSP}» introuvable${NBSP}: en attente. Le dossier sera surveillé dès qu'il existera.`,
      kind: 'warning',
    },
    {
      name: 'stopped by the program',
      event: { state: 'stopped', folder: FOLDER },
      state: 'Surveillance arrêtée.',
      kind: '',
    },
  ];
  for (const c of states) {
    it(`shows its state: ${c.name}`, async () => {
      const put = await switchedOn(env);
      await put.emit('watch-state', { ...c.event, call: put.watchCall });
      const shown = await bar(put);
      assert.deepEqual([shown.state, shown.kind], [c.state, c.kind]);
      await finish(put);
    });
  }

  it('a watch that cannot start says why, and the switch goes off', async () => {
    const message = `Dossier surveillé introuvable${NBSP}: ${FOLDER}`;
    const put = await env.open({
      answers: { get_settings: { ok: WATCHING }, watch_start: { err: message } },
    });
    // The refusal comes at once: the switch is back off before a check could see it on.
    await put.page.locator('#watch-toggle').click();
    await until(async () => (await bar(put)).state === message, 'the message');
    assert.deepEqual(await bar(put), {
      shown: true,
      on: false,
      folder: `«${NBSP}À envoyer${NBSP}»`,
      state: message,
      kind: 'error',
    });
    await finish(put);
  });
});
