// The watched folder: its switch and state under it in the main view (shown when a folder is
// set in the settings), and its files, which come into the list of batch.js.
import { invoke } from './bridge.js';
import { NBSP, asText, quoted, lastName } from './text.js';
import { byId, setStatus } from './controls.js';
import { mainView, screen } from './views.js';
import { storedSettings, followStoredSettings } from './stored.js';
import { isUploading } from './single.js';
import {
  currentSession,
  replaceSession,
  showMode,
  queueEvent,
  applyEvents,
  endSession,
  ownCalls,
} from './batch.js';

const watchBar = byId('watch-bar');
const watchToggle = byId('watch-toggle');
const watchFolder = byId('watch-folder');
const watchState = byId('watch-state');

const watch = { running: false, stopping: false };

function showWatchBar() {
  const stored = storedSettings();
  const folder = asText(stored && stored.watch_folder);
  watchBar.hidden = folder === '' && !watch.running;
  mainView.classList.toggle('with-watch', !watchBar.hidden);
  watchFolder.textContent = folder === '' ? '' : quoted(lastName(folder));
  watchFolder.title = folder;
  watchToggle.checked = watch.running;
}

function setWatchState(text, kind) {
  setStatus(watchState, text, kind);
}

// The list that the watched folder's files join: the one shown while it runs, else a new one.
function watchSession() {
  let s = currentSession();
  if (s.ended || (s.kind === 'watch' && !watch.running)) {
    if (!watch.running) {
      return null;
    }
    s = replaceSession('watch');
  }
  if (screen.mode === 'single' && !isUploading()) {
    showMode('batch');
  }
  return s;
}

async function startWatch() {
  if (watch.running) {
    return;
  }
  watch.running = true;
  watch.stopping = false;
  showWatchBar();
  setWatchState('Démarrage de la surveillance…');
  const onEvent = (name, payload) => {
    if (payload && typeof payload === 'object') {
      ownCalls.add(payload.call);
    }
    if (name === 'watch-state') {
      showWatchState(payload || {});
    } else {
      queueEvent(watchSession, name, payload, 'watch');
    }
  };
  try {
    await invoke('watch_start', {}, onEvent);
    setWatchState('Surveillance arrêtée.');
  } catch (err) {
    setWatchState(String(err), 'error');
  }
  applyEvents();
  watch.running = false;
  const s = currentSession();
  if (s.kind === 'watch' && !s.ended) {
    endSession(s);
  }
  showWatchBar();
}

async function stopWatch() {
  if (!watch.running || watch.stopping) {
    return;
  }
  watch.stopping = true;
  setWatchState('Arrêt de la surveillance…');
  try {
    await invoke('watch_stop', {});
  } catch (err) {
    watch.stopping = false;
    watchToggle.checked = true;
    setWatchState(String(err), 'error');
  }
}

// A "watch-state" event: watching, waiting for the folder, or stopped.
function showWatchState(event) {
  const name = lastName(asText(event.folder));
  const message = asText(event.message);
  let text;
  let kind;
  switch (asText(event.state)) {
    case 'watching':
      text = `Surveillance de ${quoted(name)} en cours.`;
      break;
    case 'waiting_folder':
      text = `Dossier ${quoted(name)} introuvable${NBSP}: en attente.`;
      kind = 'warning';
      break;
    case 'stopped':
      text = 'Surveillance arrêtée.';
      break;
    default:
      return;
  }
  setWatchState(message === '' ? text : `${text} ${message}`, kind);
}

export function setUpWatch() {
  followStoredSettings(showWatchBar);
  watchToggle.addEventListener('change', () => {
    if (watchToggle.checked) {
      startWatch();
    } else {
      stopWatch();
    }
  });
}
