// A batch as the scripted shell reports it, and what the page shows of it: shared by the tests
// of batches and of their list.
import { FILE, OTHER_FILE, ACCEPTED, EDITOR_URL } from './fixtures.mjs';

export const DIR = '/home/anna/scans';

export const BATCH = {
  ...ACCEPTED,
  upload_batch: { defer: true },
  stop_batch: { ok: { stopped: true } },
};

export const SUMMARY = { summary: { uploaded: 0, skipped: 0, refused: 0, failed: 0, not_sent: 0 } };

// The report of one file of a batch, as the shell sends it; without `call`, `send` gives it the
// call that started the batch.
export function fileEvent(index, status, extra = {}, call = undefined) {
  const n = index + 1;
  return {
    index,
    path: `${DIR}/2024.17.${n} recto.jpg`,
    filename: `2024.17.${n} recto.jpg`,
    idno: `2024.17.${n}`,
    status,
    ...extra,
    ...(call === undefined ? {} : { call }),
  };
}

export const uploaded = (n, created = true) => ({
  object_id: n,
  object_created: created,
  representation_id: 1000 + n,
  editor_url: `${EDITOR_URL}${n}`,
});

// What the main view shows of a batch.
export function batchState(put) {
  return put.page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    const note = $('batch-note');
    const shown = (el) => !el.hidden && getComputedStyle(el).display !== 'none';
    return {
      mode: $('batch-view').hidden ? 'single' : 'batch',
      singleShown: ['dropzone', 'idno', 'upload-btn'].map(
        (id) => getComputedStyle($(id)).display !== 'none',
      ),
      title: $('batch-title').textContent,
      outcome: $('batch-title').className.replace('outcome-', ''),
      summary: $('batch-summary').textContent,
      note: note.textContent,
      noteKind: note.classList.contains('status-error') ? 'error' : 'neutral',
      stop:
        shown($('batch-stop')) && shown($('batch-actions'))
          ? { label: $('batch-stop').textContent, disabled: $('batch-stop').disabled }
          : null,
      retry:
        shown($('batch-retry')) && shown($('batch-actions')) ? $('batch-retry').textContent : null,
      pause: shown($('batch-pause')) ? $('pause-text').textContent : null,
      filter: shown($('batch-filter')) ? $('batch-filter').textContent : null,
      rows: [...$('batch-list').children].map((li) => {
        const bar = li.querySelector('.progress');
        const link = li.querySelector('.row-state a');
        const state = li.querySelector('.row-state');
        return {
          name: li.querySelector('.row-name').textContent,
          idno: li.querySelector('.row-idno').textContent,
          status: [...li.classList].find((c) => c.startsWith('status-')).slice('status-'.length),
          state: [...state.childNodes]
            .filter((n) => n.nodeName !== 'BUTTON' && !n.classList?.contains('row-new'))
            .map((n) => n.textContent)
            .join(''),
          buttons: [...state.querySelectorAll('button')].map((b) => b.textContent),
          newObject: state.querySelector('.row-new') !== null,
          bar: bar
            ? bar.classList.contains('indeterminate')
              ? 'sweep'
              : Number(bar.getAttribute('aria-valuenow'))
            : null,
          link: link
            ? { text: link.textContent, title: link.title, href: link.getAttribute('href') }
            : null,
          message: li.querySelector('.row-message')?.textContent ?? null,
        };
      }),
    };
  });
}

// Sends events of the batch, then lets the page draw them.
export async function send(put, ...events) {
  await put.emitAll(
    events.map((e) => ['batch-file', e.call === undefined ? { ...e, call: put.batchCall } : e]),
  );
  await put.frame();
}

// Opens the page and drops two files, which start a batch.
export async function startedBatch(env, answers = BATCH) {
  const put = await env.open({ answers });
  await put.emit('drop', { paths: [FILE, OTHER_FILE], folders: [] });
  await put.waitPending('upload_batch');
  put.batchCall = await put.callId('upload_batch');
  return put;
}
