// A list of files being sent (a batch that a drop started, or the watched folder's files): what
// each file's events say, kept as rows and counts, and how the list's title and summary read
// them. Nothing here touches the page: batch.js applies the events and draws the list.
import { NBSP, asText, plural, joinWords } from './text.js';

// A file's status, as its row is drawn: where it stands, in order; the last five end it.
export const FILE_STEPS = {
  waiting: 0,
  sending: 1,
  processing: 2,
  uploaded: 3,
  skipped: 3,
  refused: 3,
  failed: 3,
  not_sent: 3,
};
export const ENDED = 3;

// Heights of the rows of a list, in pixels: a row with a message is taller.
const ROW_HEIGHT = 48;
const ROW_HEIGHT_MESSAGE = 78;

export function newSession(kind) {
  const counts = {};
  for (const status of Object.keys(FILE_STEPS)) {
    counts[status] = 0;
  }
  return {
    kind, // 'drop': files dropped; 'watch': the watched folder's files
    rows: [], // the files, in the order they joined
    byKey: new Map(), // a file's key (its call and its index) → its row
    callOrder: new Map(), // a call → the order of its first file among the calls
    counts, // rows by status, kept as events come
    calls: 0, // upload_batch calls not answered yet
    adopted: false, // the first call joined a batch that no call of this page will end
    ownEvents: false, // a call of this page sent events: the batch is this page's own
    stopping: false,
    ended: false,
    error: '', // a refused call, stop, retry or cancel
    notices: [], // remarks of the program on what was given
    pause: null, // { retryAt, error } while the server cannot be reached
    resuming: false,
    filter: 'all', // 'problems': only the rows that did not go
    follow: true, // the list keeps the files being sent in view, until the user scrolls it
    reveal: null, // a row to bring into view at the next drawing
    view: [], // the rows shown, in order
    offsets: [0], // top of each shown row, and the height of them all
    layoutDirty: true,
  };
}

// ---------------------------------------------------------------------------
// Events

// A "batch-file" event: the file's row is added or brought forward.
export function applyFile(s, file, source) {
  if (s.ended || !file || typeof file !== 'object') {
    return;
  }
  const status = asText(file.status);
  const step = FILE_STEPS[status];
  if (step === undefined) {
    return;
  }
  const call = asText(file.call);
  const key = `${call}:${asText(file.index)}`;
  const attempt = Number.isInteger(file.attempt) && file.attempt > 0 ? file.attempt : 0;
  let row = s.byKey.get(key);
  if (!row) {
    row = addRow(s, file, key, call, source);
  } else if (FILE_STEPS[row.status] === ENDED) {
    // An ended file stays as it ended.
    return;
  } else if (
    step !== ENDED &&
    (attempt < row.attempt || (attempt === row.attempt && step < FILE_STEPS[row.status]))
  ) {
    // The report that a file joined can come after the one that it started: within one try, a
    // file never goes back a step. A pause sends it back to waiting for its next try.
    return;
  }
  row.attempt = Math.max(row.attempt, attempt);
  const changed = status !== row.status;
  if (changed) {
    s.counts[row.status]--;
    s.counts[status]++;
  }
  row.status = status;
  // Later reports need not repeat what an earlier one said (the number read, a new object).
  row.file = row.file === file ? file : { ...row.file, ...file };
  row.dirty = true;
  if (rowHeight(row) !== row.height) {
    s.layoutDirty = true;
  }
  if (changed && status === 'sending' && s.follow) {
    s.reveal = row;
  }
}

// A new row, placed by the order of its call, then by its index within the call.
function addRow(s, file, key, call, source) {
  if (!s.callOrder.has(call)) {
    s.callOrder.set(call, s.callOrder.size);
  }
  const row = {
    key,
    order: [s.callOrder.get(call), Number(file.index) || 0],
    source, // 'own', 'foreign' (a batch of an earlier load of the page) or 'watch'
    status: 'waiting',
    attempt: 0,
    file,
    height: 0,
    dirty: true,
    cancelling: false,
    element: null,
  };
  s.counts.waiting++;
  const after = (a, b) =>
    a.order[0] > b.order[0] || (a.order[0] === b.order[0] && a.order[1] > b.order[1]);
  let at = s.rows.length;
  while (at > 0 && after(s.rows[at - 1], row)) {
    at--;
  }
  s.rows.splice(at, 0, row);
  s.byKey.set(key, row);
  s.layoutDirty = true;
  return row;
}

// A "batch-state" event: running, paused (with its next try) or stopping.
export function applyState(s, event) {
  if (s.ended || !event || typeof event !== 'object') {
    return;
  }
  const state = asText(event.state);
  if (state === 'paused') {
    const seconds = Math.max(0, Number(event.retry_in) || 0);
    s.pause = { retryAt: Date.now() + seconds * 1000, error: asText(event.error) };
  } else if (state === 'running') {
    s.pause = null;
  } else if (state === 'stopping') {
    s.pause = null;
    s.stopping = true;
  }
}

// A "batch-notice" event: a remark, once.
export function applyNotice(s, event) {
  const message = asText(event && event.message);
  if (message !== '' && !s.notices.includes(message)) {
    s.notices.push(message);
  }
}

// ---------------------------------------------------------------------------
// The end of a list

// Whether a list of dropped files is over: every call has answered (or, for a batch begun before
// this page, no file is left that could still change).
export function readyToEnd(s) {
  if (s.ended || s.kind !== 'drop' || s.calls !== 0) {
    return false;
  }
  if (s.adopted) {
    const open = s.counts.waiting + s.counts.sending + s.counts.processing;
    const inFlight = s.counts.sending + s.counts.processing;
    return inFlight === 0 && (open === 0 || s.stopping);
  }
  return true;
}

export function markEnded(s) {
  s.ended = true;
  s.pause = null;
  // What still waits was never sent: the batch was stopped.
  for (const row of s.rows) {
    if (FILE_STEPS[row.status] < ENDED) {
      row.dirty = true;
      s.layoutDirty = true;
    }
  }
}

// ---------------------------------------------------------------------------
// Rows as they are shown

// The message under a row's state, which makes it taller; '' for none.
export function rowMessage(row) {
  const status = row.status;
  if (status === 'refused' || status === 'failed' || status === 'not_sent') {
    return asText(row.file.error);
  }
  return '';
}

export function rowHeight(row) {
  return rowMessage(row) !== '' ? ROW_HEIGHT_MESSAGE : ROW_HEIGHT;
}

// How a row is drawn: a file still waiting when the list has ended was never sent.
export function shownStatus(s, row) {
  return s.ended && FILE_STEPS[row.status] < ENDED ? 'not_sent' : row.status;
}

export function isProblem(s, row) {
  const status = shownStatus(s, row);
  return status === 'refused' || status === 'failed' || status === 'not_sent';
}

// A waiting file can be left out while its batch runs; the watched folder's files cannot.
export function cancellable(s, row) {
  return shownStatus(s, row) === 'waiting' && row.source !== 'watch' && !s.ended && !s.stopping;
}

// ---------------------------------------------------------------------------
// What the list's head says

// The counts of a session, as its summary names them.
export function tally(s) {
  const c = s.counts;
  const total = s.rows.length;
  const ended = c.uploaded + c.skipped + c.refused + c.failed;
  return {
    total,
    uploaded: c.uploaded,
    skipped: c.skipped,
    refused: c.refused,
    failed: c.failed,
    ended,
    // Files that will not go: cancelled or stopped ones, and once the list has ended, those
    // still waiting.
    notSent: s.ended ? total - ended : c.not_sent,
  };
}

// The title of a session, and the outcome it shows: 'running', 'success', 'error', 'stopped'
// or 'none'.
export function titleOf(s) {
  const t = tally(s);
  if (!s.ended) {
    return runningTitle(s, t);
  }
  if (t.total === 0) {
    return { text: 'Aucun fichier envoyé.', outcome: 'none' };
  }
  const bad = [];
  if (t.failed > 0) bad.push(plural(t.failed, 'échec', 'échecs'));
  if (t.refused > 0) bad.push(plural(t.refused, 'refusé', 'refusés'));
  if (t.notSent > 0) {
    const text =
      `Envoi arrêté${NBSP}: ${t.ended} sur ${t.total}` +
      (bad.length > 0 ? `, dont ${joinWords(bad)}` : '');
    return { text, outcome: bad.length > 0 ? 'error' : 'stopped' };
  }
  if (bad.length > 0) {
    return {
      text: `Envoi terminé${NBSP}: ${joinWords(bad)} sur ${plural(t.total, 'fichier', 'fichiers')}`,
      outcome: 'error',
    };
  }
  return {
    text: `Envoi terminé${NBSP}: ${plural(t.total, 'fichier', 'fichiers')}`,
    outcome: 'success',
  };
}

function runningTitle(s, t) {
  if (s.kind === 'watch') {
    return {
      text: `Dossier surveillé${NBSP}: ${plural(t.total, 'fichier', 'fichiers')}`,
      outcome: 'running',
    };
  }
  if (t.total === 0) {
    return { text: "Préparation de l'envoi…", outcome: 'running' };
  }
  const done = t.ended + t.notSent;
  return {
    text: `${s.stopping ? 'Arrêt en cours' : 'Envoi en cours'}${NBSP}: ${done} sur ${t.total}`,
    outcome: 'running',
  };
}

export function summaryParts(s) {
  const t = tally(s);
  const parts = [
    plural(t.uploaded, 'envoyé', 'envoyés'),
    plural(t.skipped, 'déjà envoyé', 'déjà envoyés'),
    plural(t.refused, 'refusé', 'refusés'),
    plural(t.failed, 'échec', 'échecs'),
  ];
  if (t.notSent > 0) {
    parts.push(plural(t.notSent, 'non envoyé', 'non envoyés'));
  }
  return parts;
}

// What the desktop notification says when a list ends while the window is not in front.
export function notification(s) {
  const t = tally(s);
  const { outcome } = titleOf(s);
  const title =
    outcome === 'error'
      ? 'Envoi terminé avec des échecs'
      : outcome === 'stopped'
        ? 'Envoi arrêté'
        : 'Envoi terminé';
  const counts = [];
  if (t.uploaded > 0) counts.push(plural(t.uploaded, 'envoyé', 'envoyés'));
  if (t.skipped > 0) counts.push(plural(t.skipped, 'déjà envoyé', 'déjà envoyés'));
  if (t.refused > 0) counts.push(plural(t.refused, 'refusé', 'refusés'));
  if (t.failed > 0) counts.push(plural(t.failed, 'échec', 'échecs'));
  if (t.notSent > 0) counts.push(plural(t.notSent, 'non envoyé', 'non envoyés'));
  return { title, body: `${plural(t.total, 'fichier', 'fichiers')}${NBSP}: ${counts.join(', ')}.` };
}
