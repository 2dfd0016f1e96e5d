// The history view: the recent uploads (`history`), a page at a time, searched by number, with
// the link of each and "Envoyer de nouveau" for a line whose file is known.
import { invoke } from './bridge.js';
import { NBSP, asText, formatSize, formatTime, percentOf, percentText } from './text.js';
import { byId, setStatus, linkButton, editorLink, copyButton } from './controls.js';
import { mainView, historyView, showView } from './views.js';

const HISTORY_PAGE = 50;

const histSearch = byId('hist-search');
const histStatus = byId('hist-status');
const histList = byId('hist-list');
const histMore = byId('hist-more');
const histClose = byId('hist-close');

const historyPage = { request: 0, lastId: null, timer: 0, loading: false };

// Each state of an entry: its word, and its tone ('ok', 'bad', 'open').
const HISTORY_STATUS = {
  uploaded: ['Envoyé', 'ok'],
  skipped: ['Déjà envoyé', 'ok'],
  failed: ['Échec', 'bad'],
  sending: ['Envoi inachevé', 'open'],
  attaching: ['Rattachement inachevé', 'open'],
};

export function openHistory() {
  if (!historyView.hidden) {
    showView(mainView);
    return;
  }
  showView(historyView);
  loadHistory(false);
}

// The newest uploads (of the number searched), or, with `more`, the page after those shown.
async function loadHistory(more) {
  const request = ++historyPage.request;
  const args = { limit: HISTORY_PAGE };
  const idno = histSearch.value.trim();
  if (idno !== '') {
    args.idno = idno;
  }
  if (more && historyPage.lastId !== null) {
    args.before = historyPage.lastId;
  }
  historyPage.loading = true;
  histMore.disabled = true;
  if (!more) {
    setStatus(histStatus, 'Chargement…');
  }
  try {
    const answer = (await invoke('history', args)) || {};
    if (request === historyPage.request) {
      showEntries(answer, more, idno);
    }
  } catch (err) {
    if (request === historyPage.request) {
      setStatus(histStatus, String(err), 'error');
    }
  } finally {
    if (request === historyPage.request) {
      historyPage.loading = false;
      histMore.disabled = false;
    }
  }
}

function showEntries(answer, more, idno) {
  const entries = Array.isArray(answer.entries) ? answer.entries : [];
  if (!more) {
    histList.replaceChildren();
    historyPage.lastId = null;
  }
  for (const entry of entries) {
    histList.append(historyItem(entry || {}));
    historyPage.lastId = entry ? entry.id : historyPage.lastId;
  }
  histMore.hidden = answer.more !== true;
  if (histList.children.length === 0) {
    setStatus(
      histStatus,
      idno === '' ? "Aucun envoi pour l'instant." : `Aucun envoi pour le numéro ${idno}.`,
    );
  } else {
    setStatus(histStatus, '');
  }
}

function historyItem(entry) {
  const item = document.createElement('li');
  const status = asText(entry.status);
  const [word, tone] = HISTORY_STATUS[status] || [status, 'open'];
  item.className = `hist-item hist-${tone}`;

  const result = document.createElement('p');
  result.className = 'hist-result message';
  const actions = entryActions(entry, result);
  item.append(entryLine(entry), entryMeta(entry, word), actions);
  if (asText(entry.error) !== '') {
    const error = document.createElement('p');
    error.className = 'hist-error message';
    error.textContent = asText(entry.error);
    item.append(error);
    actions.append(
      copyButton(
        () => asText(entry.error),
        () => error,
      ),
    );
  }
  item.append(result);
  return item;
}

// The number and the file's name.
function entryLine(entry) {
  const line = document.createElement('div');
  line.className = 'row-line';
  const idno = document.createElement('span');
  idno.className = 'hist-idno';
  idno.textContent = asText(entry.idno);
  const name = document.createElement('span');
  name.className = 'row-name';
  name.textContent = asText(entry.filename);
  name.title = asText(entry.path) || asText(entry.filename);
  line.append(idno, name);
  return line;
}

// Its state, time and size.
function entryMeta(entry, word) {
  const meta = document.createElement('div');
  meta.className = 'hist-meta';
  const state = document.createElement('span');
  state.className = 'hist-status';
  state.textContent = word;
  const details = [formatTime(entry.time), formatSize(entry.size)].filter((t) => t !== '');
  meta.append(state, document.createTextNode(` · ${details.join(' · ')}`));
  return meta;
}

// The object's link, and sending the file again (its answer on `result`).
function entryActions(entry, result) {
  const actions = document.createElement('div');
  actions.className = 'hist-actions';
  const report = (message) => setStatus(result, message, 'error');
  if (asText(entry.editor_url) !== '') {
    const link = editorLink({ editor_url: entry.editor_url, representation_id: 0 }, report);
    link.textContent = Number(entry.object_id) > 0 ? `objet #${entry.object_id}` : "ouvrir l'objet";
    actions.append(link);
  }
  if (asText(entry.path) !== '') {
    actions.append(
      linkButton('Envoyer de nouveau', (button) => resendFromHistory(entry, button, result)),
    );
  } else {
    const none = document.createElement('span');
    none.className = 'hist-nopath';
    none.textContent = `Chemin du fichier inconnu${NBSP}: déposez-le à nouveau pour l'envoyer.`;
    actions.append(none);
  }
  return actions;
}

async function resendFromHistory(entry, button, result) {
  button.disabled = true;
  setStatus(result, 'Connexion à CollectiveAccess…');
  const onEvent = (name, event) => {
    if (name === 'upload-progress') {
      setStatus(result, `Envoi du fichier… ${percentText(percentOf(event.sent, event.total))}`);
    } else if (name === 'upload-processing') {
      setStatus(result, 'Traitement par le serveur…');
    } else if (name === 'upload-waiting') {
      setStatus(result, String(event.message));
    }
  };
  try {
    const answer =
      (await invoke(
        'upload_file',
        { path: asText(entry.path), idno: asText(entry.idno), resend: true },
        onEvent,
      )) || {};
    setStatus(result, '', 'success');
    result.append(
      document.createTextNode(
        answer.object_created ? `Envoyé${NBSP}: objet créé (` : `Envoyé${NBSP}: objet existant (`,
      ),
      editorLink(answer, (message) => setStatus(result, message, 'error')),
      document.createTextNode(').'),
    );
  } catch (err) {
    setStatus(result, String(err), 'error');
  } finally {
    button.disabled = false;
  }
}

export function setUpHistory() {
  histClose.addEventListener('click', () => showView(mainView));
  histMore.addEventListener('click', () => loadHistory(true));
  histSearch.addEventListener('input', () => {
    clearTimeout(historyPage.timer);
    historyPage.timer = setTimeout(() => loadHistory(false), 300);
  });
}
