// The list of files in the main view: a batch that a drop started (upload_batch), or the
// watched folder's files (watch.js). Events wait for the next frame and are applied together;
// the list's head, pause banner, buttons and rows are then drawn once.
import { invoke, listen } from './bridge.js';
import { NBSP, asText } from './text.js';
import { byId, setStatus } from './controls.js';
import { mainView, screen } from './views.js';
import {
  newSession,
  applyFile,
  applyState,
  applyNotice,
  readyToEnd,
  markEnded,
  tally,
  titleOf,
  summaryParts,
  notification,
} from './batch-session.js';
import { renderRows } from './batch-rows.js';

const batchView = byId('batch-view');
const batchTitle = byId('batch-title');
const batchSummary = byId('batch-summary');
const batchFilter = byId('batch-filter');
const batchPause = byId('batch-pause');
const pauseText = byId('pause-text');
const pauseDetail = byId('pause-detail');
const batchResume = byId('batch-resume');
const batchPauseStop = byId('batch-pause-stop');
const batchActions = byId('batch-actions');
const batchStop = byId('batch-stop');
const batchRetry = byId('batch-retry');
export const batchList = byId('batch-list');
const batchNote = byId('batch-note');

// The list shown (or last shown) in the main view.
let session = newSession('drop');
session.ended = true;

export function currentSession() {
  return session;
}

// Ids of the calls of this page whose events come to their own handler: the listeners of all
// events leave those aside.
export const ownCalls = new Set();

// ---------------------------------------------------------------------------
// Events, applied once per frame

// Events wait here until the next frame: however many come at once, the list is drawn once.
let eventQueue = [];
let frameRequest = 0;
let frameTimer = 0;

export function scheduleFrame() {
  if (frameRequest !== 0) {
    return;
  }
  frameRequest = requestAnimationFrame(flushFrame);
  // A hidden window paints no frames: its events are applied all the same.
  frameTimer = setTimeout(flushFrame, 250);
}

function flushFrame() {
  cancelAnimationFrame(frameRequest);
  clearTimeout(frameTimer);
  frameRequest = 0;
  frameTimer = 0;
  applyEvents();
  if (screen.mode === 'batch') {
    renderBatch();
  }
}

// An event for the list `target`: a session, or a function that gives the session the event
// goes to when it is applied (null: none).
export function queueEvent(target, name, payload, source) {
  eventQueue.push({ target, name, payload, source });
  scheduleFrame();
}

export function applyEvents() {
  const events = eventQueue;
  eventQueue = [];
  for (const { target, name, payload, source } of events) {
    const s = typeof target === 'function' ? target() : target;
    if (!s) {
      continue;
    }
    if (name === 'batch-file') {
      applyFile(s, payload, source);
    } else if (name === 'batch-state') {
      applyState(s, payload);
      updatePauseTimer();
    } else if (name === 'batch-notice') {
      applyNotice(s, payload);
    }
  }
  if (session.adopted) {
    settleSession(session);
  }
}

// ---------------------------------------------------------------------------
// Sessions

// Shows one file ('single') or the list ('batch') in the main view.
export function showMode(next) {
  screen.mode = next;
  mainView.classList.toggle('batch-mode', next === 'batch');
  batchView.hidden = next !== 'batch';
  if (next === 'batch') {
    renderBatch();
  }
}

// Whether the list shows a batch of dropped files that still runs: later drops join it.
export function batchRunning() {
  return screen.mode === 'batch' && session.kind === 'drop' && !session.ended;
}

// A new, empty list of `kind` ('drop' or 'watch') in place of the one shown.
export function replaceSession(kind) {
  screen.epoch++;
  session = newSession(kind);
  batchList.replaceChildren();
  batchList.scrollTop = 0;
  batchList.style.setProperty('--rows-height', '0px');
  return session;
}

export function startBatch(paths) {
  replaceSession('drop');
  showMode('batch');
  sendToBatch(session, paths, true);
}

// Paths dropped while the batch shown runs join it, unless it is stopping.
export function joinBatch(paths) {
  if (session.stopping) {
    // Files that joined now would only be left out: the stopped batch takes no new file.
    session.notices.push(
      `L'envoi s'arrête${NBSP}: déposez ces fichiers à nouveau une fois l'arrêt terminé.`,
    );
    scheduleFrame();
    return;
  }
  sendToBatch(session, paths, false);
}

// One upload_batch call: the first one starts the batch and answers when it has ended; the
// others, made while it runs, add their files to it and answer at once.
async function sendToBatch(s, paths, first) {
  s.calls++;
  scheduleFrame();
  const onEvent = (name, payload) => {
    if (payload && typeof payload === 'object') {
      ownCalls.add(payload.call);
    }
    s.ownEvents = true;
    queueEvent(s, name, payload, 'own');
  };
  try {
    const answer = await invoke('upload_batch', { paths }, onEvent);
    // A batch that ran before this page was loaded: only its files tell when it ends.
    if (first && answer && answer.joined === true) {
      s.adopted = true;
    }
  } catch (err) {
    s.error = String(err);
  }
  s.calls--;
  // Every event of the call came before its answer: count them before judging the end.
  applyEvents();
  settleSession(s);
  scheduleFrame();
}

// Ends a list once every call has answered (see readyToEnd).
function settleSession(s) {
  if (readyToEnd(s)) {
    endSession(s);
  }
}

// Ends a list: what still waits was never sent; a window not in front is told how it went.
export function endSession(s) {
  markEnded(s);
  updatePauseTimer();
  if (s === session) {
    scheduleFrame();
  }
  if (s.rows.length > 0 && !document.hasFocus()) {
    const { title, body } = notification(s);
    invoke('notify_desktop', { title, body }).catch(() => {});
  }
}

// ---------------------------------------------------------------------------
// What the user asks of a batch

async function stopBatch() {
  const s = session;
  if (!batchRunning() || s.stopping) {
    return;
  }
  s.stopping = true;
  scheduleFrame();
  try {
    await invoke('stop_batch', {});
  } catch (err) {
    s.stopping = false;
    s.error = String(err);
  }
  applyEvents();
  settleSession(s);
  scheduleFrame();
}

async function resumeBatch() {
  const s = session;
  if (!s.pause || s.resuming) {
    return;
  }
  s.resuming = true;
  scheduleFrame();
  try {
    await invoke('resume_batch', {});
  } catch (err) {
    s.error = String(err);
  }
  s.resuming = false;
  scheduleFrame();
}

// Sends the files that failed once more, as a new batch.
function retryFailed() {
  const paths = session.rows
    .filter((row) => row.status === 'failed')
    .map((row) => asText(row.file.path));
  if (paths.length === 0 || batchRunning()) {
    return;
  }
  startBatch(paths);
}

async function cancelFile(row) {
  const s = session;
  row.cancelling = true;
  row.dirty = true;
  scheduleFrame();
  try {
    await invoke('cancel_file', { index: Number(row.file.index) });
  } catch (err) {
    s.error = String(err);
  }
  row.cancelling = false;
  row.dirty = true;
  scheduleFrame();
}

function toggleFilter() {
  session.filter = session.filter === 'problems' ? 'all' : 'problems';
  session.layoutDirty = true;
  batchList.scrollTop = 0;
  renderBatch();
}

// ---------------------------------------------------------------------------
// Drawing

// The list's head, pause banner, buttons and note, then its rows.
function renderBatch() {
  const s = session;
  const t = tally(s);
  renderHead(s, t);
  renderPause(s);
  renderActions(s, t);
  renderNote(s);
  renderRows(s, batchList, {
    cancel: cancelFile,
    report: (message) => {
      s.error = message;
      scheduleFrame();
    },
  });
}

// The title, the summary, and the filter of the files that did not go.
function renderHead(s, t) {
  const { text, outcome } = titleOf(s);
  batchTitle.textContent = text;
  batchTitle.className = `outcome-${outcome}`;
  batchSummary.textContent = summaryParts(s).join(' · ');

  const problems = t.refused + t.failed + t.notSent;
  if (problems === 0 && s.filter === 'problems') {
    s.filter = 'all';
    s.layoutDirty = true;
  }
  batchFilter.hidden = problems === 0;
  batchFilter.textContent =
    s.filter === 'problems' ? 'Voir tout' : `Voir les problèmes (${problems})`;
  batchFilter.setAttribute('aria-pressed', String(s.filter === 'problems'));
}

// The stop while a batch runs (held by the banner while it waits for the server), the retry
// of the failed files once it has ended.
function renderActions(s, t) {
  const running = s.kind === 'drop' && !s.ended;
  batchStop.hidden = !running || (s.pause !== null && !s.stopping);
  batchStop.disabled = s.stopping;
  batchStop.textContent = s.stopping ? 'Arrêt demandé…' : "Arrêter l'envoi";
  batchRetry.hidden = !(s.ended && s.kind === 'drop' && t.failed > 0);
  batchRetry.textContent = `Réessayer les échecs (${t.failed})`;
  batchActions.hidden = batchStop.hidden && batchRetry.hidden;
}

function renderNote(s) {
  if (s.error !== '') {
    setStatus(batchNote, s.error, 'error');
    return;
  }
  const lines = [...s.notices];
  if (s.ended) {
    lines.push("Déposez d'autres fichiers pour un nouvel envoi.");
  }
  setStatus(batchNote, lines.join('\n'));
}

// The banner of a batch that waits for the server, with its count down to the next try.
function renderPause(s) {
  const pause = !s.ended ? s.pause : null;
  batchPause.hidden = pause === null;
  if (pause === null) {
    return;
  }
  const seconds = Math.max(0, Math.ceil((pause.retryAt - Date.now()) / 1000));
  pauseText.textContent =
    seconds > 0
      ? `Serveur injoignable — nouvel essai dans ${seconds}${NBSP}s`
      : 'Serveur injoignable — nouvel essai en cours…';
  pauseDetail.textContent = pause.error;
  pauseDetail.hidden = pause.error === '';
  batchResume.disabled = s.resuming;
  batchPauseStop.disabled = s.stopping;
}

let pauseTimer = 0;

function updatePauseTimer() {
  const paused = !session.ended && session.pause !== null;
  if (paused && pauseTimer === 0) {
    pauseTimer = setInterval(() => {
      if (screen.mode === 'batch') renderPause(session);
    }, 1000);
  } else if (!paused && pauseTimer !== 0) {
    clearInterval(pauseTimer);
    pauseTimer = 0;
  }
}

// ---------------------------------------------------------------------------
// Start-up

export function setUpBatch() {
  // Events of a batch that no call of this page started (one that ran before the page was
  // loaded, and that a drop joined) belong to the batch shown, unless that batch is one of this
  // page's.
  for (const name of ['batch-file', 'batch-state', 'batch-notice']) {
    listen(name, (payload) => {
      if (!payload || typeof payload !== 'object' || ownCalls.has(payload.call)) {
        return;
      }
      if (session.kind === 'drop' && !session.ended && !session.ownEvents) {
        queueEvent(session, name, payload, 'foreign');
      }
    });
  }

  batchStop.addEventListener('click', () => stopBatch());
  batchPauseStop.addEventListener('click', () => stopBatch());
  batchResume.addEventListener('click', () => resumeBatch());
  batchRetry.addEventListener('click', () => retryFailed());
  batchFilter.addEventListener('click', () => toggleFilter());

  batchList.addEventListener('scroll', () => scheduleFrame(), { passive: true });
  // The user scrolls the list, or works in it: it stops following the files being sent.
  for (const name of ['wheel', 'pointerdown', 'keydown', 'touchstart', 'focusin']) {
    batchList.addEventListener(
      name,
      () => {
        session.follow = false;
      },
      { passive: true },
    );
  }
}
