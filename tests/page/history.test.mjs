// The history of uploads in the window: one page of recent uploads at a time, a search by
// number, the link of each, and sending a file of it again.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { pageSuite, until } from './harness.mjs';
import { NBSP, RESULT, finish } from './fixtures.mjs';

const NNBSP = '\u202f';

function entry(id, extra = {}) {
  return {
    id,
    time: '2024-12-17T15:24:03.120',
    ended: '2024-12-17T15:24:09.000',
    server: 'https://ca.example.org',
    idno: `2024.17.${id}`,
    filename: `2024.17.${id} recto.jpg`,
    path: `/home/anna/scans/2024.17.${id} recto.jpg`,
    size: 9751757,
    sha256: 'ab'.repeat(32),
    md5: 'cd'.repeat(16),
    status: 'uploaded',
    object_id: 800 + id,
    object_created: false,
    representation_id: 1500 + id,
    editor_url: `https://ca.example.org/index.php/editor/objects/ObjectEditor/Edit/object_id/${800 + id}`,
    ...extra,
  };
}

// The lines of the history as shown.
function lines(put) {
  return put.page.evaluate(() =>
    [...document.querySelectorAll('#hist-list > li')].map((li) => ({
      idno: li.querySelector('.hist-idno').textContent,
      file: li.querySelector('.row-name').textContent,
      meta: li.querySelector('.hist-meta').textContent,
      tone: [...li.classList].find((c) => c.startsWith('hist-') && c !== 'hist-item'),
      actions: [...li.querySelectorAll('.hist-actions > *')].map((a) => a.textContent),
      error: li.querySelector('.hist-error')?.textContent ?? null,
      result: li.querySelector('.hist-result').textContent,
    })),
  );
}

async function openHistory(put) {
  await put.click('#history-btn');
  await until(async () => (await put.shownView())[0] === 'history-view', 'the history view');
  await put.settle();
}

describe('the history view', () => {
  const env = pageSuite({ before, after });

  it('shows the newest uploads, one page, with number, file, time, size, outcome and link', async () => {
    const put = await env.open({
      answers: {
        history: {
          ok: {
            entries: [
              entry(3),
              entry(2, {
                status: 'failed',
                error: "Échec de l'envoi du média : 500 Internal Server Error",
                object_id: 0,
                representation_id: 0,
                editor_url: '',
              }),
              entry(1, { status: 'skipped', path: '', size: 812 }),
              entry(0, { status: 'sending', time: 'hier' }),
            ],
            more: false,
          },
        },
      },
    });
    await openHistory(put);
    assert.deepEqual(await put.calls('history'), [{ name: 'history', args: { limit: 50 } }]);
    assert.deepEqual(await lines(put), [
      {
        idno: '2024.17.3',
        file: '2024.17.3 recto.jpg',
        meta: `Envoyé · 17/12/2024 15:24 · 9,3${NBSP}Mo`,
        tone: 'hist-ok',
        actions: ['objet #803', 'Envoyer de nouveau'],
        error: null,
        result: '',
      },
      {
        idno: '2024.17.2',
        file: '2024.17.2 recto.jpg',
        meta: `Échec · 17/12/2024 15:24 · 9,3${NBSP}Mo`,
        tone: 'hist-bad',
        actions: ['Envoyer de nouveau', 'Copier'],
        error: "Échec de l'envoi du média : 500 Internal Server Error",
        result: '',
      },
      {
        idno: '2024.17.1',
        file: '2024.17.1 recto.jpg',
        meta: `Déjà envoyé · 17/12/2024 15:24 · 812${NBSP}octets`,
        tone: 'hist-ok',
        actions: [
          'objet #801',
          `Chemin du fichier inconnu${NBSP}: déposez-le à nouveau pour l'envoyer.`,
        ],
        error: null,
        result: '',
      },
      {
        idno: '2024.17.0',
        file: '2024.17.0 recto.jpg',
        meta: `Envoi inachevé · hier · 9,3${NBSP}Mo`,
        tone: 'hist-open',
        actions: ['objet #800', 'Envoyer de nouveau'],
        error: null,
        result: '',
      },
    ]);
    assert.equal(await put.page.locator('#hist-more').isVisible(), false);
    await put.page.locator('#hist-list > li').first().locator('a').click();
    await put.waitCalls('open_url');
    assert.deepEqual(await put.calls('open_url'), [
      { name: 'open_url', args: { url: entry(3).editor_url } },
    ]);
    await finish(put);
  });

  it('"Plus ancien…" asks for the page after the last line shown, and adds it', async () => {
    const put = await env.open();
    await put.queue(
      'history',
      { ok: { entries: [entry(9), entry(8)], more: true } },
      { ok: { entries: [entry(7)], more: false } },
    );
    await openHistory(put);
    assert.equal(await put.page.locator('#hist-more').textContent(), 'Plus ancien…');
    await put.click('#hist-more');
    await until(async () => (await lines(put)).length === 3, 'the next page');
    assert.deepEqual(
      (await put.calls('history')).map((c) => c.args),
      [{ limit: 50 }, { limit: 50, before: 8 }],
    );
    assert.deepEqual(
      (await lines(put)).map((l) => l.idno),
      ['2024.17.9', '2024.17.8', '2024.17.7'],
    );
    assert.equal(await put.page.locator('#hist-more').isVisible(), false, 'no more pages');
    await finish(put);
  });

  it('searches by number once typing pauses, and pages within the search', async () => {
    const put = await env.open({ clock: true });
    await put.page.clock.pauseAt(Date.now() + 60_000);
    await put.queue(
      'history',
      { ok: { entries: [entry(9)], more: false } },
      { ok: { entries: [entry(4), entry(3)], more: true } },
      { ok: { entries: [entry(2)], more: false } },
      { ok: { entries: [], more: false } },
    );
    await put.click('#history-btn');
    await put.settle();
    await put.page.locator('#hist-search').pressSequentially(' 2024.17 ');
    await put.page.clock.runFor(100);
    assert.equal((await put.calls('history')).length, 1, 'nothing asked while the user types');
    await put.page.clock.runFor(300);
    await until(async () => (await lines(put)).length === 2, 'the search');
    await put.click('#hist-more');
    await until(async () => (await lines(put)).length === 3, 'the next page');
    await put.fill('#hist-search', 'Z-0');
    await put.page.clock.runFor(400);
    await put.waitStatus('Aucun envoi pour le numéro Z-0.', '#hist-status');
    assert.deepEqual(
      (await put.calls('history')).map((c) => c.args),
      [
        { limit: 50 },
        { limit: 50, idno: '2024.17' },
        { limit: 50, idno: '2024.17', before: 3 },
        { limit: 50, idno: 'Z-0' },
      ],
    );
    await finish(put);
  });

  it('an empty history says so; a failure to read it is shown', async () => {
    const put = await env.open({ answers: { history: { ok: { entries: [], more: false } } } });
    await openHistory(put);
    await put.waitStatus("Aucun envoi pour l'instant.", '#hist-status');
    await put.click('#hist-close');
    await put.setAnswer('history', {
      err: "Lecture de l'historique impossible : base verrouillée",
    });
    await openHistory(put);
    await put.waitStatus("Lecture de l'historique impossible : base verrouillée", '#hist-status');
    assert.equal((await put.status('#hist-status')).kind, 'error');
    await finish(put);
  });
});

describe('sending a file of the history again', () => {
  const env = pageSuite({ before, after });

  it('uploads that file with its number, following its own call, and shows the outcome on its line', async () => {
    const put = await env.open({
      answers: {
        history: { ok: { entries: [entry(3), entry(2)], more: false } },
        upload_file: { defer: true },
      },
    });
    await openHistory(put);
    await put.page
      .locator('#hist-list > li')
      .nth(1)
      .locator('button', { hasText: 'Envoyer de nouveau' })
      .click();
    await put.waitPending('upload_file');
    assert.deepEqual(await put.calls('upload_file'), [
      { name: 'upload_file', args: { path: entry(2).path, idno: '2024.17.2', resend: true } },
    ]);
    const call = await put.callId('upload_file');
    await put.emit('upload-progress', { path: entry(2).path, sent: 1, total: 4, call });
    assert.equal((await lines(put))[1].result, `Envoi du fichier… 25${NNBSP}%`);
    await put.resolve('upload_file', { ...RESULT, idno: '2024.17.2', object_created: false });
    await until(async () => (await lines(put))[1].result.startsWith('Envoyé'), 'the outcome');
    assert.equal(
      (await lines(put))[1].result,
      `Envoyé${NBSP}: objet existant (représentation #42).`,
    );
    assert.equal((await lines(put))[0].result, '', 'the other lines are untouched');
    await finish(put);
  });

  it('a failure is shown on its line', async () => {
    const put = await env.open({
      answers: {
        history: { ok: { entries: [entry(3)], more: false } },
        upload_file: { err: 'Fichier introuvable : /home/anna/scans/2024.17.3 recto.jpg' },
      },
    });
    await openHistory(put);
    await put.page.locator('#hist-list button', { hasText: 'Envoyer de nouveau' }).click();
    await until(async () => (await lines(put))[0].result !== '', 'the outcome');
    assert.equal(
      (await lines(put))[0].result,
      'Fichier introuvable : /home/anna/scans/2024.17.3 recto.jpg',
    );
    await finish(put);
  });
});
