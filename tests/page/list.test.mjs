// The list of a batch in the window: where it lies, which rows it draws (only those in view),
// how it follows the files being sent, the keyboard in it, a list of 10,000 files, and a window
// larger than the smallest.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { pageSuite, until } from './harness.mjs';
import { NBSP, finish } from './fixtures.mjs';
import { startedBatch, send, fileEvent, batchState } from './batch-fixtures.mjs';

const NB = NBSP;

// The rows drawn: their place in the list (from 1) and whether each lies whole in view.
function drawnRows(put) {
  return put.page.evaluate(() => {
    const list = document.getElementById('batch-list');
    const box = list.getBoundingClientRect();
    return [...list.children].map((li) => {
      const r = li.getBoundingClientRect();
      return {
        at: Number(li.getAttribute('aria-posinset')),
        shown: r.top >= box.top - 0.5 && r.bottom <= box.bottom + 0.5,
      };
    });
  });
}

const scrollTop = (put) => put.page.evaluate(() => document.getElementById('batch-list').scrollTop);
const rowShown = async (put, at) => (await drawnRows(put)).some((r) => r.at === at && r.shown);

describe('the list in the window', () => {
  const env = pageSuite({ before, after });
  const MANY = 30;

  async function longBatch() {
    const put = await startedBatch(env);
    await send(
      put,
      ...Array.from({ length: MANY }, (_, i) =>
        fileEvent(
          i,
          'waiting',
          i === 3
            ? {
                filename: `${'2024.17.4 très long nom de fichier '.repeat(4)}.jpg`,
                idno: '2024.17.4-bis-recto-verso',
              }
            : {},
        ),
      ),
    );
    return put;
  }

  it('fills the column under the header, its rows scrolling inside it, the stop button above them', async () => {
    const put = await longBatch();
    const box = await put.page.evaluate(() => {
      const r = (sel) => {
        const b = document.querySelector(sel).getBoundingClientRect();
        return { x: b.x, y: b.y, w: b.width, h: b.height };
      };
      const list = document.getElementById('batch-list');
      return {
        header: r('header'),
        view: r('#batch-view'),
        list: r('#batch-list'),
        stop: r('#batch-stop'),
        scrolls: list.scrollHeight > list.clientHeight,
        overflow: getComputedStyle(list).overflowY,
        page: [document.scrollingElement.scrollHeight, innerHeight],
      };
    });
    assert.deepEqual(box.header, { x: 0, y: 0, w: 360, h: 44 });
    assert.deepEqual(box.view, { x: 30, y: 44, w: 300, h: 404 });
    assert.deepEqual([box.stop.x, box.stop.w, box.stop.h], [30, 300, 40]);
    assert.ok(box.stop.y + box.stop.h <= box.list.y, 'the stop button comes before the list');
    assert.ok(box.list.y + box.list.h <= box.view.y + box.view.h, JSON.stringify(box));
    assert.deepEqual([box.scrolls, box.overflow], [true, 'auto']);
    assert.deepEqual(box.page, [472, 472], 'the page itself never scrolls');
    await finish(put);
  });

  it('draws only the rows in view, and others as it scrolls', async () => {
    const put = await longBatch();
    let rows = await drawnRows(put);
    const height = await put.page.evaluate(
      () => document.getElementById('batch-list').clientHeight,
    );
    assert.ok(
      rows.length < MANY && rows.length <= Math.ceil(height / 48) + 5,
      `${rows.length} rows drawn`,
    );
    assert.deepEqual(
      rows.map((r) => r.at),
      rows.map((_, i) => i + 1),
      'in order, from the first',
    );
    await put.page.evaluate(() => {
      const l = document.getElementById('batch-list');
      l.scrollTop = l.scrollHeight;
    });
    await put.frame();
    rows = await drawnRows(put);
    assert.equal(rows.at(-1).at, MANY);
    assert.equal(rows.at(-1).shown, true, 'the last row is in view at the bottom');
    assert.ok(rows.length < MANY);
    await finish(put);
  });

  it('never cuts the number: a long file name is cut instead', async () => {
    const put = await longBatch();
    const row = await put.page.evaluate(() => {
      const li = document.querySelector('#batch-list > li[aria-posinset="4"]');
      const name = li.querySelector('.row-name');
      const idno = li.querySelector('.row-idno');
      return {
        name: [
          name.scrollWidth > name.clientWidth,
          getComputedStyle(name).textOverflow,
          name.getBoundingClientRect().height,
        ],
        idno: [
          idno.textContent,
          idno.scrollWidth <= idno.clientWidth,
          idno.getBoundingClientRect().right <= li.getBoundingClientRect().right,
        ],
      };
    });
    assert.deepEqual(row.name.slice(0, 2), [true, 'ellipsis']);
    assert.ok(row.name[2] < 20, 'a long name stays on one line');
    assert.deepEqual(row.idno, ['2024.17.4-bis-recto-verso', true, true]);
    await finish(put);
  });

  it('follows the files being sent, until the user scrolls it', async () => {
    const put = await longBatch();
    assert.equal(await scrollTop(put), 0);
    await send(put, fileEvent(24, 'sending', { sent: 0, total: 9 }));
    assert.equal(await rowShown(put, 25), true, 'the file being sent is brought into view');
    assert.ok((await scrollTop(put)) > 0);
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
    assert.equal(await rowShown(put, 30), false);
    await finish(put);
  });

  it('Tab reaches the stop button, then the list; focus in the list stops the following', async () => {
    const put = await longBatch();
    await put.page.focus('#site-btn');
    const order = [];
    for (let i = 0; i < 2; i++) {
      await put.page.keyboard.press('Tab');
      order.push(await put.page.evaluate(() => document.activeElement.id));
    }
    assert.deepEqual(order, ['batch-stop', 'batch-list']);
    await send(put, fileEvent(27, 'sending', { sent: 0, total: 9 }));
    assert.equal(await scrollTop(put), 0, 'the list does not jump under the focus');
    await finish(put);
  });

  it('a button with the focus keeps it while its row makes progress or scrolls out of view', async () => {
    const put = await longBatch();
    await put.page.locator('#batch-list > li[aria-posinset="2"] .row-btn').focus();
    await put.page.evaluate(() => {
      const l = document.getElementById('batch-list');
      l.scrollTop = l.scrollHeight;
    });
    await put.frame();
    await send(put, fileEvent(2, 'sending', { sent: 1, total: 9 }));
    const focus = await put.page.evaluate(() => ({
      text: document.activeElement.textContent,
      row: document.activeElement.closest('li')?.getAttribute('aria-posinset'),
    }));
    assert.deepEqual(focus, { text: 'Annuler', row: '2' });
    await finish(put);
  });
});

describe('10,000 files at once', () => {
  const env = pageSuite({ before, after });
  const N = 10_000;

  it('the page keeps painting, and draws only about a screenful of rows', async () => {
    const put = await startedBatch(env);
    // As the bridge delivers them: many events per task, one task after another. Every file is
    // reported waiting, then failing at once (an unreachable server); frames are counted meanwhile.
    const delivered = await put.page.evaluate(
      async ({ n, call }) => {
        let frames = 0;
        let counting = true;
        const tick = () => {
          frames++;
          if (counting) requestAnimationFrame(tick);
        };
        requestAnimationFrame(tick);
        const event = (i, status, extra) => ({
          index: i,
          path: `/home/anna/scans/2024.${i} recto.jpg`,
          filename: `2024.${i} recto.jpg`,
          idno: `2024.${i}`,
          status,
          call,
          ...extra,
        });
        const steps = [
          (i) => event(i, 'waiting'),
          (i) =>
            event(i, 'failed', {
              error: 'Serveur injoignable : connexion refusée',
              error_kind: 'unreachable',
            }),
        ];
        let events = 0;
        for (const step of steps) {
          for (let i = 0; i < n; i += 250) {
            for (let j = i; j < Math.min(n, i + 250); j++) {
              window.__shell.emit('batch-file', step(j));
              events++;
            }
            await new Promise((resolve) => setTimeout(resolve, 0));
          }
        }
        // Frames go on once every event is in.
        const before = frames;
        await new Promise((resolve) => {
          let seen = 0;
          const more = () => (++seen === 10 ? resolve() : requestAnimationFrame(more));
          requestAnimationFrame(more);
        });
        counting = false;
        return { events, during: before, after: frames - before };
      },
      { n: N, call: put.batchCall },
    );
    assert.equal(delivered.events, 2 * N);
    assert.ok(delivered.during > 0, 'frames were painted while the events came');
    assert.ok(delivered.after >= 10, 'frames keep coming');

    let state = await batchState(put);
    assert.equal(state.title, `Envoi en cours${NB}: ${N} sur ${N}`);
    assert.equal(
      state.summary,
      `0${NB}envoyé · 0${NB}déjà envoyé · 0${NB}refusé · ${N}${NB}échecs`,
    );
    assert.ok(
      state.rows.length > 0 && state.rows.length <= 20,
      `${state.rows.length} rows in the page`,
    );

    await put.resolve('upload_batch', {
      summary: { uploaded: 0, skipped: 0, refused: 0, failed: N, not_sent: 0 },
    });
    await until(async () => (await batchState(put)).stop === null, 'the end of the batch');
    state = await batchState(put);
    assert.equal(state.title, `Envoi terminé${NB}: ${N}${NB}échecs sur ${N}${NB}fichiers`);
    assert.equal(state.retry, `Réessayer les échecs (${N})`);

    // The end of the list is reached by scrolling, still with a screenful of rows.
    await put.page.evaluate(() => {
      const l = document.getElementById('batch-list');
      l.scrollTop = l.scrollHeight;
    });
    await put.frame();
    const rows = await drawnRows(put);
    assert.equal(rows.at(-1).at, N);
    assert.ok(rows.length <= 20, `${rows.length} rows in the page`);
    const setsize = await put.page.evaluate(() =>
      document.querySelector('#batch-list > li').getAttribute('aria-setsize'),
    );
    assert.equal(setsize, String(N), 'each row tells screen readers how many there are');
    // A trivial call still answers at once after all this.
    assert.equal(await put.page.evaluate(() => 1 + 1), 2);
    await finish(put);
  });
});

describe('a larger window', () => {
  const env = pageSuite({ before, after });

  it('uses the room: a wider column, a taller drop zone and list, all still in the window', async () => {
    const put = await startedBatch(env);
    await send(put, ...Array.from({ length: 40 }, (_, i) => fileEvent(i, 'waiting')));
    const small = (await drawnRows(put)).filter((r) => r.shown).length;
    await put.page.setViewportSize({ width: 900, height: 760 });
    await put.frame();
    await put.frame();
    const m = await put.page.evaluate(() => {
      const r = (sel) => {
        const b = document.querySelector(sel).getBoundingClientRect();
        return { x: b.x, y: b.y, w: b.width, h: b.height };
      };
      return {
        view: r('#batch-view'),
        list: r('#batch-list'),
        page: document.scrollingElement.scrollHeight,
      };
    });
    const large = (await drawnRows(put)).filter((r) => r.shown).length;
    assert.deepEqual([m.view.w, m.view.x, m.view.h], [720, 90, 760 - 44 - 24]);
    assert.ok(large > small, `${large} rows in view against ${small}`);
    assert.equal(m.page, 760, 'the page itself never scrolls');

    // The single-file view grows too.
    await put.page.evaluate(() => {
      document.getElementById('main-view').classList.remove('batch-mode');
      document.getElementById('batch-view').hidden = true;
    });
    const zone = await put.page.locator('#dropzone').boundingBox();
    const button = await put.page.locator('#upload-btn').boundingBox();
    assert.deepEqual([zone.width, zone.height], [720, 760 - 44 - 24 - 12 - 40 - 12 - 40]);
    assert.equal(button.y + button.height, 760 - 24);
    await put.page.setViewportSize({ width: 360, height: 472 });
    await finish(put);
  });
  it('says in full what a row is at, beside its new-object mark and its bar, at the smallest width', async () => {
    const put = await startedBatch(env);
    await send(
      put,
      fileEvent(0, 'sending', { new_object: true, sent: 1, total: 4 }),
      fileEvent(1, 'processing', { new_object: true }),
    );
    const texts = await put.page.evaluate(() =>
      [...document.querySelectorAll('#batch-list .row-text')].map((t) => ({
        text: t.textContent,
        cut: t.scrollWidth > t.clientWidth,
      })),
    );
    assert.deepEqual(texts, [
      { text: `Envoi… 25${'\u202f'}%`, cut: false },
      { text: 'Traitement par le serveur…', cut: false },
    ]);
    await finish(put);
  });
});
