// The rows of a list of files, drawn in the list element: only those in view are in the page
// (a batch of 10,000 files stays responsive), each redrawn only when its file changed.
import { NBSP, asText, percentOf, percentText } from './text.js';
import { linkButton, editorLink, copyButton, progressBar, setProgress } from './controls.js';
import { rowHeight, rowMessage, shownStatus, isProblem, cancellable } from './batch-session.js';

// Rows drawn beyond each edge of the list, so that a short scroll shows no gap.
const ROW_OVERSCAN = 4;

// Draws the rows of `s` in view in `list`, and only those; the row holding the focus stays
// drawn. `actions.cancel(row)` leaves a waiting file out; `actions.report(message)` shows what
// went wrong (a link that could not be opened).
export function renderRows(s, list, actions) {
  if (s.layoutDirty) {
    layoutRows(s, list);
  }
  revealRow(s, list);
  redrawAllOnLookChange(s, list);
  const wanted = rowsInView(s, list);
  keepFocusedRow(s, list, wanted);
  removeRowsOutOfView(s, list, wanted);
  placeRows(s, list, wanted, actions);
}

// The rows shown and where each lies: all of them, or only those that did not go.
function layoutRows(s, list) {
  s.view = s.filter === 'problems' ? s.rows.filter((row) => isProblem(s, row)) : s.rows;
  const offsets = new Array(s.view.length + 1);
  let y = 0;
  for (let i = 0; i < s.view.length; i++) {
    const row = s.view[i];
    row.height = rowHeight(row);
    offsets[i] = y;
    y += row.height;
  }
  offsets[s.view.length] = y;
  s.offsets = offsets;
  s.layoutDirty = false;
  list.style.setProperty('--rows-height', `${y}px`);
}

// Scrolls the list so that the row to follow (a file that started sending) is in view.
function revealRow(s, list) {
  if (!s.reveal) {
    return;
  }
  const at = s.view.indexOf(s.reveal);
  s.reveal = null;
  if (at < 0 || !s.follow) {
    return;
  }
  const top = s.offsets[at];
  const bottom = s.offsets[at + 1];
  if (top < list.scrollTop) {
    list.scrollTop = top;
  } else if (bottom > list.scrollTop + list.clientHeight) {
    list.scrollTop = bottom - list.clientHeight;
  }
}

// The end of the list, or a stop, changes how every row is drawn.
function redrawAllOnLookChange(s, list) {
  const look = `${s.ended}|${s.stopping}`;
  if (s.drawnLook === look) {
    return;
  }
  s.drawnLook = look;
  for (const element of list.children) {
    if (element.__row) element.__row.dirty = true;
  }
}

// The first shown row whose bottom lies below `y`.
function rowAt(s, y) {
  let low = 0;
  let high = s.view.length - 1;
  while (low < high) {
    const mid = (low + high) >> 1;
    if (s.offsets[mid + 1] <= y) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  return Math.max(0, low);
}

// Indices of the rows to draw, in order: those in view and a few beyond.
function rowsInView(s, list) {
  const wanted = [];
  if (s.view.length === 0) {
    return wanted;
  }
  const top = list.scrollTop;
  const bottom = top + (list.clientHeight || 0);
  let i = Math.max(0, rowAt(s, top) - ROW_OVERSCAN);
  while (i < s.view.length && s.offsets[i] < bottom) {
    wanted.push(i++);
  }
  for (const end = Math.min(s.view.length, i + ROW_OVERSCAN); i < end; i++) {
    wanted.push(i);
  }
  return wanted;
}

// A row holding the focus stays drawn where it is, even out of view.
function keepFocusedRow(s, list, wanted) {
  const active = document.activeElement;
  const focusedRow = active && list.contains(active) ? active.closest('.batch-row')?.__row : null;
  if (!focusedRow || !focusedRow.element || wanted.some((i) => s.view[i] === focusedRow)) {
    return;
  }
  const at = s.view.indexOf(focusedRow);
  if (at >= 0) {
    wanted.push(at);
    wanted.sort((a, b) => a - b);
  }
}

function removeRowsOutOfView(s, list, wanted) {
  const keep = new Set(wanted.map((i) => s.view[i]));
  for (const element of [...list.children]) {
    const row = element.__row;
    if (row && row.element === element && keep.has(row)) {
      continue;
    }
    element.remove();
    if (row && row.element === element) {
      row.element = null;
    }
  }
}

// Draws the wanted rows that changed and puts every one at its place, in order.
function placeRows(s, list, wanted, actions) {
  let next = list.firstElementChild;
  for (const at of wanted) {
    const row = s.view[at];
    if (!row.element) {
      row.element = createRow(row);
      row.dirty = true;
    }
    if (row.dirty) {
      drawRow(s, row, actions);
      row.dirty = false;
    }
    row.element.style.top = `${s.offsets[at]}px`;
    row.element.style.height = `${row.height}px`;
    row.element.setAttribute('aria-posinset', String(at + 1));
    row.element.setAttribute('aria-setsize', String(s.view.length));
    if (row.element === next) {
      next = next.nextElementSibling;
    } else {
      list.insertBefore(row.element, next);
    }
  }
}

// ---------------------------------------------------------------------------
// One row

function createRow(row) {
  const element = document.createElement('li');
  element.__row = row;
  const line = document.createElement('div');
  line.className = 'row-line';
  const name = document.createElement('span');
  name.className = 'row-name';
  const idno = document.createElement('span');
  idno.className = 'row-idno';
  line.append(name, idno);
  const state = document.createElement('div');
  state.className = 'row-state';
  const text = document.createElement('span');
  text.className = 'row-text';
  state.append(text);
  element.append(line, state);
  row.parts = { name, idno, state, text, drawn: '', bar: null, message: null };
  return element;
}

function drawRow(s, row, actions) {
  const status = shownStatus(s, row);
  row.element.className = `batch-row status-${status.replace('_', '-')}`;
  drawNames(row);
  const rebuild = clearStateExtras(s, row, status);
  const draw = STATE_DRAWERS[status] || drawNotSent;
  draw({ s, row, parts: row.parts, file: row.file, status, rebuild, actions });
  drawMessage(row);
}

function drawNames(row) {
  const filename = asText(row.file.filename);
  row.parts.name.textContent = filename;
  row.parts.name.title = filename;
  const idno = asText(row.file.idno);
  row.parts.idno.textContent = idno;
  row.parts.idno.title = idno === '' ? '' : `Numéro d'inventaire${NBSP}: ${idno}`;
}

// What follows the state's text (links, buttons) is rebuilt only when the state changes, so
// that a button with the focus keeps it while its file makes progress. Whether it is rebuilt.
function clearStateExtras(s, row, status) {
  const parts = row.parts;
  const look = `${status}|${row.cancelling}|${row.file.new_object === true}|${cancellable(s, row)}`;
  if (look === parts.drawn) {
    return false;
  }
  parts.drawn = look;
  while (parts.state.lastChild !== parts.text) {
    parts.state.lastChild.remove();
  }
  parts.bar = null;
  return true;
}

function newObjectTag() {
  const tag = document.createElement('span');
  tag.className = 'row-new';
  tag.textContent = 'nouvel objet';
  return tag;
}

function drawWaiting({ s, row, parts, file, rebuild, actions }) {
  parts.text.textContent = 'En attente';
  if (!rebuild) {
    return;
  }
  if (file.new_object === true) parts.state.append(newObjectTag());
  if (cancellable(s, row)) {
    const cancel = linkButton(
      row.cancelling ? 'Annulation…' : 'Annuler',
      () => actions.cancel(row),
      'row-btn',
    );
    cancel.disabled = row.cancelling;
    cancel.title = 'Ne pas envoyer ce fichier';
    parts.state.append(cancel);
  }
}

function drawSending({ parts, file, rebuild }) {
  const percent = percentOf(file.sent, file.total);
  parts.text.textContent = `Envoi… ${percentText(percent)}`;
  if (rebuild) {
    if (file.new_object === true) parts.state.append(newObjectTag());
    parts.bar = progressBar(percent);
    parts.state.append(parts.bar);
  } else if (parts.bar) {
    setProgress(parts.bar, percent);
  }
}

function drawProcessing({ parts, file, rebuild }) {
  parts.text.textContent = 'Traitement par le serveur…';
  if (rebuild) {
    if (file.new_object === true) parts.state.append(newObjectTag());
    parts.bar = progressBar(null);
    parts.state.append(parts.bar);
  }
}

// The link stands in the text, which is cut as a whole when the row is narrow.
function drawSent({ parts, file, status, rebuild, actions }) {
  if (!rebuild) {
    return;
  }
  const words =
    status === 'skipped'
      ? 'Déjà envoyé ('
      : file.object_created
        ? `Envoyé${NBSP}: objet créé (`
        : `Envoyé${NBSP}: objet existant (`;
  parts.text.replaceChildren(words, editorLink(file, actions.report), ')');
}

function drawProblem({ row, parts, status, rebuild }) {
  parts.text.textContent = status === 'refused' ? 'Refusé' : "Échec de l'envoi";
  if (rebuild) {
    parts.state.append(
      copyButton(
        () => rowMessage(row),
        () => parts.message,
      ),
    );
  }
}

function drawNotSent({ s, row, parts }) {
  parts.text.textContent =
    row.status === 'not_sent' || !s.stopping ? 'Non envoyé' : `Non envoyé${NBSP}: envoi arrêté`;
}

const STATE_DRAWERS = {
  waiting: drawWaiting,
  sending: drawSending,
  processing: drawProcessing,
  uploaded: drawSent,
  skipped: drawSent,
  refused: drawProblem,
  failed: drawProblem,
  not_sent: drawNotSent,
};

// The message under the state: shown whole on hover, selectable, copied by "Copier".
function drawMessage(row) {
  const parts = row.parts;
  const message = rowMessage(row);
  if (message === '') {
    parts.message?.remove();
    parts.message = null;
    return;
  }
  if (!parts.message) {
    parts.message = document.createElement('p');
    parts.message.className = 'row-message message';
    row.element.append(parts.message);
  }
  parts.message.textContent = message;
  parts.message.title = message;
}
