// CA Vantra: the window's page script.
//
// Everything the page needs from the program goes through the global object `window.vantra`
// that the desktop shell defines before any page script runs:
//   vantra.invoke(name, args, onEvent?) -> Promise (result, or rejection with a French message);
//     onEvent(name, payload) receives the events that this call sends while it runs.
//   vantra.listen(event, handler) for every event: "drag-enter", "drag-leave", "drop"
//     ({ paths, folders }), and the events of all commands (each payload names its call).
// One file dropped goes through inspection, preview and upload; several files, or a folder, go to
// the program as one batch, shown as a list of files in place of the drop zone. The files of the
// watched folder come into the same list.
// Texts that come from commands are always inserted as plain text, never as markup.
'use strict';

// The maker's web site, opened by the logo button.
const SITE_URL = 'https://corvane.com';

// Entry of a type list while no types could be fetched and none is saved.
const NO_TYPES_TEXT = "— enregistrez l'accès pour charger les types —";

const NBSP = '\u00a0';
const NNBSP = '\u202f';

// The rules offered for reading the inventory number from a file name (`idno_pattern`).
const RULE_PATTERNS = { space: '', separators: '^([^ _-]+)' };

const DEFAULT_MAX_MB = 5;
const MAX_MB_LIMIT = 2048;

// Heights of the rows of a batch list, in pixels: a row with a message is taller.
const ROW_HEIGHT = 48;
const ROW_HEIGHT_MESSAGE = 78;
// Rows drawn beyond each edge of the list, so that a short scroll shows no gap.
const ROW_OVERSCAN = 4;

const HISTORY_PAGE = 50;

// ---------------------------------------------------------------------------
// Shell API and elements

const vantra = window.vantra;
const invokeCommand = vantra.invoke.bind(vantra);
const listenEvent = vantra.listen.bind(vantra);

// Calls a command; a synchronous throw of the bridge becomes a rejection too. `onEvent` receives
// the events of this call.
function invoke(name, args, onEvent) {
  return new Promise((resolve) => {
    resolve(onEvent ? invokeCommand(name, args, onEvent) : invokeCommand(name, args));
  });
}

const byId = (id) => document.getElementById(id);

const mainView = byId('main-view');
const settingsView = byId('settings-view');
const helpView = byId('help-view');
const historyView = byId('history-view');
const VIEWS = [mainView, settingsView, helpView, historyView];

const historyBtn = byId('history-btn');
const helpBtn = byId('help-btn');
const settingsBtn = byId('settings-btn');
const siteBtn = byId('site-btn');
const helpClose = byId('help-close');
const helpLog = byId('help-log');
const helpStatus = byId('help-status');

const watchBar = byId('watch-bar');
const watchToggle = byId('watch-toggle');
const watchFolder = byId('watch-folder');
const watchState = byId('watch-state');

const dropzone = byId('dropzone');
const setupNote = byId('setup-note');
const setupText = byId('setup-text');
const setupOpen = byId('setup-open');
const dropzoneText = byId('dropzone-text');
const hintFormats = byId('hint-formats');
const hintRule = byId('hint-rule');
const dropzoneFile = byId('dropzone-file');
const dropzoneIdno = byId('dropzone-idno');
const statusEl = byId('status');
const idnoInput = byId('idno');
const uploadBtn = byId('upload-btn');

const batchView = byId('batch-view');
const batchTitle = byId('batch-title');
const batchSummary = byId('batch-summary');
const batchFilter = byId('batch-filter');
const batchPause = byId('batch-pause');
const pauseText = byId('pause-text');
const pauseDetail = byId('pause-detail');
const batchResume = byId('batch-resume');
const batchPauseStop = byId('batch-pause-stop');
const batchStop = byId('batch-stop');
const batchRetry = byId('batch-retry');
const batchList = byId('batch-list');
const batchNote = byId('batch-note');

const cfgIntro = byId('cfg-intro');
const cfgUrl = byId('cfg-url');
const cfgLogin = byId('cfg-login');
const cfgPassword = byId('cfg-password');
const cfgObjectType = byId('cfg-object-type');
const cfgRepType = byId('cfg-rep-type');
const cfgImportRow = byId('cfg-import-row');
const cfgImportPath = byId('cfg-import-path');
const cfgIdnoRule = byId('cfg-idno-rule');
const cfgPatternRow = byId('cfg-pattern-row');
const cfgIdnoPattern = byId('cfg-idno-pattern');
const cfgReplaceList = byId('cfg-replace-list');
const cfgReplaceAdd = byId('cfg-replace-add');
const cfgIdnoSample = byId('cfg-idno-sample');
const cfgIdnoResult = byId('cfg-idno-result');
const cfgMaxSize = byId('cfg-max-size');
const cfgWatchFolder = byId('cfg-watch-folder');
const cfgWatchSort = byId('cfg-watch-sort');
const cfgTest = byId('cfg-test');
const cfgSave = byId('cfg-save');
const cfgStatus = byId('cfg-status');
const cfgLog = byId('cfg-log');

const histSearch = byId('hist-search');
const histStatus = byId('hist-status');
const histList = byId('hist-list');
const histMore = byId('hist-more');
const histClose = byId('hist-close');

// ---------------------------------------------------------------------------
// Page state

// The settings as last read or saved: the drop zone's hint, the guidance and the hot folder
// follow them.
let stored = null;

let currentFilePath = null;
let uploading = false;
// Paths dropped while a single file was being uploaded: they go once it has ended.
let queuedDrop = null;

// What the main view shows: 'single' (one file: drop zone, number, button) or 'batch'.
let mode = 'single';
// Counts the times the main view turned to a batch: a single file's flow still under way then
// stops, rather than drawing over the list or starting its upload.
let viewEpoch = 0;

// ---------------------------------------------------------------------------
// Helpers

// A value from a command as text: absent values give the empty string.
function asText(value) {
  return value === undefined || value === null ? '' : String(value);
}

// A message line: its text, and its kind ("error", "success", "warning"; none is neutral).
function setStatus(el, message, kind) {
  el.textContent = asText(message);
  el.classList.remove('status-error', 'status-success', 'status-warning');
  if (kind) {
    el.classList.add('status-' + kind);
  }
  // The settings form is taller than the window: bring its status line into view.
  if (el === cfgStatus && el.textContent !== '' && typeof el.scrollIntoView === 'function') {
    el.scrollIntoView({ block: 'nearest' });
  }
}

function refreshUploadButton() {
  uploadBtn.disabled = uploading || currentFilePath === null || idnoInput.value.trim() === '';
}

function resetPreview() {
  dropzone.classList.remove('has-image', 'is-pdf');
  dropzone.style.backgroundImage = '';
}

// "3 fichiers", "1 fichier", "0 fichier": French counts the singular up to one; the count and
// its word never part at the end of a line.
function plural(count, one, many) {
  return `${count}${NBSP}${count <= 1 ? one : many}`;
}

// A name quoted the French way.
function quoted(text) {
  return `«${NBSP}${text}${NBSP}»`;
}

// Words joined as French lists them: "a", "a et b", "a, b et c".
function joinWords(words) {
  if (words.length <= 1) {
    return words.join('');
  }
  return `${words.slice(0, -1).join(', ')} et ${words[words.length - 1]}`;
}

// A size in bytes as a person reads it: "812 octets", "182 Ko", "9,3 Mo".
function formatSize(bytes) {
  const n = Number(bytes);
  if (!Number.isFinite(n) || n < 0) {
    return '';
  }
  const decimal = (value) => {
    const text = value < 10 ? value.toFixed(1).replace(/\.0$/, '') : String(Math.round(value));
    return text.replace('.', ',');
  };
  if (n < 1024) {
    return `${n}${NBSP}${n <= 1 ? 'octet' : 'octets'}`;
  }
  if (n < 1024 * 1024) {
    return `${decimal(n / 1024)}${NBSP}Ko`;
  }
  if (n < 1024 * 1024 * 1024) {
    return `${decimal(n / (1024 * 1024))}${NBSP}Mo`;
  }
  return `${decimal(n / (1024 * 1024 * 1024))}${NBSP}Go`;
}

// A local ISO time ("2024-12-17T15:24:03.120") as "17/12/2024 15:24"; anything else as it came.
function formatTime(iso) {
  const text = asText(iso);
  const m = /^(\d{4})-(\d{2})-(\d{2})[T ](\d{2}):(\d{2})/.exec(text);
  return m ? `${m[3]}/${m[2]}/${m[1]} ${m[4]}:${m[5]}` : text;
}

// The argument of CSS url(""): quotes, backslashes and line breaks escaped.
function cssUrl(url) {
  const escaped = url.replace(/[\\"]/g, '\\$&').replace(/[\n\r\f]/g, ' ');
  return 'url("' + escaped + '")';
}

// A button that looks like a link, for actions inside a line of text.
function linkButton(text, onClick, className = 'link-btn') {
  const button = document.createElement('button');
  button.type = 'button';
  button.className = className;
  button.textContent = text;
  button.addEventListener('click', (event) => {
    event.preventDefault();
    onClick(button);
  });
  return button;
}

// The link to an uploaded object: a click asks the program to open the editor in the browser;
// the page itself never navigates. When no browser can be opened, `report` gets the message.
function editorLink(result, report) {
  const editorUrl = asText(result.editor_url);
  const link = document.createElement('a');
  link.href = '#';
  link.textContent =
    result.representation_id > 0
      ? `représentation #${asText(result.representation_id)}`
      : "ouvrir l'objet";
  link.title = "Ouvrir l'objet dans CollectiveAccess";
  link.addEventListener('click', (event) => {
    event.preventDefault();
    invoke('open_url', { url: editorUrl }).catch((err) => report(String(err)));
  });
  return link;
}

// Copies a message to the clipboard; where the clipboard refuses, the message is selected on
// screen instead, for the user to copy with the keyboard.
async function copyMessage(text, shownIn, button) {
  let copied = false;
  try {
    await navigator.clipboard.writeText(text);
    copied = true;
  } catch (err) {
    copied = false;
  }
  if (!copied && shownIn && shownIn.isConnected) {
    const range = document.createRange();
    range.selectNodeContents(shownIn);
    const selection = window.getSelection();
    selection.removeAllRanges();
    selection.addRange(range);
  }
  if (button && button.isConnected) {
    button.textContent = copied ? 'Copié' : 'Sélectionné';
    button.title = copied
      ? 'Message copié'
      : 'Le message est sélectionné\u00a0: copiez-le avec Ctrl+C.';
    setTimeout(() => {
      button.textContent = 'Copier';
      button.title = 'Copier le message';
    }, 2000);
  }
}

function copyButton(getText, getShownIn) {
  const button = linkButton('Copier', (b) => copyMessage(getText(), getShownIn(), b), 'row-btn');
  button.title = 'Copier le message';
  return button;
}

// ---------------------------------------------------------------------------
// Progress of a transfer

// Whole percent of `sent` bytes out of `total`; an empty file is whole at once.
function percentOf(sent, total) {
  const done = Number(sent);
  const size = Number(total);
  if (!(size > 0)) {
    return 100;
  }
  return Math.max(0, Math.min(100, Math.floor((done * 100) / size)));
}

function percentText(percent) {
  return `${percent}${NNBSP}%`;
}

// A progress bar at `percent`, or, for null, one that sweeps: the server's work on a file, whose
// length nobody knows.
function progressBar(percent) {
  const bar = document.createElement('span');
  bar.className = 'progress';
  bar.setAttribute('role', 'progressbar');
  bar.append(document.createElement('span'));
  bar.firstChild.className = 'progress-fill';
  setProgress(bar, percent);
  return bar;
}

function setProgress(bar, percent) {
  bar.classList.toggle('indeterminate', percent === null);
  if (percent === null) {
    bar.removeAttribute('aria-valuenow');
    bar.firstChild.style.width = '';
  } else {
    bar.setAttribute('aria-valuenow', String(percent));
    bar.firstChild.style.width = `${percent}%`;
  }
}

// ---------------------------------------------------------------------------
// The stored settings, as the main view shows them

// What an upload still lacks, as the guidance names it.
function missingSettings(s) {
  const names = [
    ['url', "l'adresse de l'instance"],
    ['login', "l'identifiant"],
    ['password', 'le mot de passe'],
    ['object_type', "le type d'objet"],
    ['representation_type', 'le type de représentation'],
  ];
  return names.filter(([key]) => asText(s && s[key]) === '').map(([, name]) => name);
}

function maxSizeOf(s) {
  const n = Number(s && s.max_size_mb);
  return Number.isInteger(n) && n >= 1 && n <= MAX_MB_LIMIT ? n : DEFAULT_MAX_MB;
}

// How the number is read, with an example, for the drop zone.
function ruleExample(s) {
  const pattern = asText(s && s.idno_pattern);
  if (pattern === RULE_PATTERNS.space) {
    return `Numéro lu avant le premier espace${NBSP}: ${quoted('2024.17.3 recto.jpg')} → 2024.17.3`;
  }
  if (pattern === RULE_PATTERNS.separators) {
    return `Numéro lu avant le premier espace, _ ou -${NBSP}: ${quoted('2024.17.3_recto.jpg')} → 2024.17.3`;
  }
  return 'Numéro lu selon la règle personnalisée des réglages';
}

function showStoredSettings() {
  const s = stored || {};
  hintFormats.textContent = `JPEG, PNG, TIFF ou PDF, ${maxSizeOf(s)}${NBSP}Mo max`;
  hintRule.textContent = ruleExample(s);

  // Guidance while an upload could not work: nothing set yet, or some settings missing.
  const missing = stored ? missingSettings(s) : [];
  setupNote.hidden = missing.length === 0;
  dropzone.classList.toggle('needs-setup', missing.length > 0);
  if (
    missing.length === 5 ||
    (missing.length > 0 && asText(s.url) === '' && asText(s.login) === '')
  ) {
    setupText.textContent =
      "Pour commencer, ouvrez les réglages (icône en haut à droite)\u00a0: indiquez l'adresse de votre " +
      'instance CollectiveAccess, votre identifiant et votre mot de passe, puis enregistrez.';
  } else if (missing.length > 0) {
    setupText.textContent = `Réglages incomplets${NBSP}: il manque ${joinWords(missing)}.`;
  }
  // A message of an earlier upload about settings that are now complete is out of date.
  if (
    missing.length === 0 &&
    stored &&
    statusEl.classList.contains('status-error') &&
    statusEl.textContent.startsWith('Réglages incomplets')
  ) {
    setStatus(statusEl, '');
  }
  showWatchBar();
}

async function readStoredSettings() {
  try {
    stored = (await invoke('get_settings', {})) || {};
  } catch (err) {
    // Without the settings the zone keeps its default hint; the settings view shows the error.
    stored = null;
  }
  showStoredSettings();
}

// ---------------------------------------------------------------------------
// One file: inspect, preview, upload

async function handleFile(path) {
  const epoch = viewEpoch;
  setStatus(statusEl, '');
  resetPreview();

  let info;
  try {
    info = await invoke('inspect_file', { path });
  } catch (err) {
    if (epoch !== viewEpoch) {
      return;
    }
    currentFilePath = null;
    dropzoneFile.hidden = true;
    dropzoneIdno.hidden = true;
    dropzoneText.hidden = false;
    refreshUploadButton();
    setStatus(statusEl, String(err), 'error');
    return;
  }
  if (epoch !== viewEpoch) {
    return;
  }
  info = info || {};

  currentFilePath = path;
  dropzoneFile.textContent = asText(info.filename);
  dropzoneFile.hidden = false;
  const idno = asText(info.idno);
  dropzoneIdno.textContent = idno.trim() === '' ? 'Aucun numéro lu' : `Numéro lu${NBSP}: ${idno}`;
  dropzoneIdno.hidden = false;
  dropzoneText.hidden = true;
  idnoInput.value = idno;
  refreshUploadButton();

  try {
    const preview = await invoke('preview_file', { path });
    if (epoch !== viewEpoch) {
      return;
    }
    if (preview) {
      dropzone.style.backgroundImage = cssUrl(String(preview));
      dropzone.classList.add('has-image');
    } else {
      dropzone.classList.add('is-pdf');
    }
  } catch (err) {
    // No preview: the zone keeps its ordinary look, with the file name shown.
  }

  if (epoch !== viewEpoch) {
    return;
  }
  await doUpload();
}

// The main status line during an upload: a step, its progress bar, and the files waiting.
function showUploadStep(text, percent) {
  setStatus(statusEl, text);
  if (percent !== undefined) {
    statusEl.append(progressBar(percent));
  }
  showQueuedDrop();
}

function showQueuedDrop() {
  statusEl.querySelector('.status-queue')?.remove();
  if (uploading && queuedDrop) {
    const line = document.createElement('span');
    line.className = 'status-queue';
    const n = queuedDrop.paths.length;
    line.textContent = `${plural(n, 'élément déposé', 'éléments déposés')}${NBSP}: envoi après celui-ci.`;
    statusEl.append(line);
  }
}

// A line under the message of the status line: a warning, or a link that could not be opened.
function statusExtra(text, className) {
  const line = document.createElement('span');
  line.className = className;
  line.textContent = text;
  statusEl.append(line);
}

async function doUpload(resend = false) {
  const idno = idnoInput.value.trim();
  if (currentFilePath === null || idno === '' || uploading || mode !== 'single') {
    return;
  }

  uploading = true;
  refreshUploadButton();
  uploadBtn.textContent = 'Envoi en cours…';
  showUploadStep('Connexion à CollectiveAccess…');

  const path = currentFilePath;
  const args = resend ? { path, idno, resend: true } : { path, idno };
  const onEvent = (name, event) => {
    if (!uploading || !event) {
      return;
    }
    if (name === 'upload-progress') {
      const percent = percentOf(event.sent, event.total);
      showUploadStep(`Envoi du fichier… ${percentText(percent)}`, percent);
    } else if (name === 'upload-processing') {
      showUploadStep('Traitement par le serveur…', null);
    } else if (name === 'upload-waiting') {
      showUploadStep(String(event.message), null);
    }
  };

  try {
    const result = (await invoke('upload_file', args, onEvent)) || {};
    showUploadResult(result);
  } catch (err) {
    setStatus(statusEl, String(err), 'error');
  } finally {
    uploading = false;
    uploadBtn.textContent = 'Envoyer';
    refreshUploadButton();
    runQueuedDrop();
  }
}

function showUploadResult(result) {
  const report = (message) => {
    statusEl.querySelector('.status-open-error')?.remove();
    statusExtra(message, 'status-open-error');
  };
  const idno = asText(result.idno);
  setStatus(statusEl, '', 'success');
  if (result.already_sent) {
    statusEl.append(
      document.createTextNode(`Déjà envoyé${NBSP}: objet ${idno} (`),
      editorLink(result, report),
      document.createTextNode('). '),
      linkButton('Envoyer de nouveau', () => doUpload(true)),
    );
  } else {
    const objectPhrase = result.object_created ? `objet ${idno} créé` : `objet ${idno} existant`;
    statusEl.append(
      document.createTextNode(`Média envoyé${NBSP}: ${objectPhrase} (`),
      editorLink(result, report),
      document.createTextNode(').'),
    );
  }
  if (asText(result.warning) !== '') {
    statusExtra(asText(result.warning), 'status-warning-line');
  }
}

function runQueuedDrop() {
  if (!queuedDrop) {
    return;
  }
  const { paths, folders } = queuedDrop;
  queuedDrop = null;
  takeDrop(paths, folders);
}

// ---------------------------------------------------------------------------
// Several files: one list of files (a batch that a drop started, or the watched folder)

// A file's status, as its row is drawn: where it stands, in order; the last five end it.
const FILE_STEPS = {
  waiting: 0,
  sending: 1,
  processing: 2,
  uploaded: 3,
  skipped: 3,
  refused: 3,
  failed: 3,
  not_sent: 3,
};
const ENDED = 3;
const COUNTED = [
  'waiting',
  'sending',
  'processing',
  'uploaded',
  'skipped',
  'refused',
  'failed',
  'not_sent',
];

function newSession(kind) {
  const counts = {};
  for (const status of COUNTED) {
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

let session = newSession('drop');
session.ended = true;

// Ids of the calls of this page whose events come to their own handler: the listeners of all
// events leave those aside.
const ownCalls = new Set();

// Events wait here until the next frame: however many come at once, the list is drawn once.
let eventQueue = [];
let frameRequest = 0;
let frameTimer = 0;

function scheduleFrame() {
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
  if (mode === 'batch') {
    renderBatch();
  }
}

function queueEvent(target, name, payload, source) {
  eventQueue.push({ target, name, payload, source });
  scheduleFrame();
}

function applyEvents() {
  const events = eventQueue;
  eventQueue = [];
  for (const { target, name, payload, source } of events) {
    const s = target === 'watch' ? watchSession() : target;
    if (!s) {
      continue;
    }
    if (name === 'batch-file') {
      applyFile(s, payload, source);
    } else if (name === 'batch-state') {
      applyState(s, payload);
    } else if (name === 'batch-notice') {
      applyNotice(s, payload);
    }
  }
  if (session.adopted) {
    settleSession(session);
  }
}

function showMode(next) {
  mode = next;
  mainView.classList.toggle('batch-mode', next === 'batch');
  batchView.hidden = next !== 'batch';
  if (next === 'batch') {
    renderBatch();
  }
}

// Whether the list shows a batch of dropped files that still runs: later drops join it.
function batchRunning() {
  return mode === 'batch' && session.kind === 'drop' && !session.ended;
}

function replaceSession(kind) {
  viewEpoch++;
  session = newSession(kind);
  batchList.replaceChildren();
  batchList.scrollTop = 0;
  batchList.style.setProperty('--rows-height', '0px');
  return session;
}

function startBatch(paths) {
  replaceSession('drop');
  showMode('batch');
  sendToBatch(session, paths, true);
}

// The session that the watched folder's files join: the one shown while it runs, else a new one.
function watchSession() {
  if (session.ended || (session.kind === 'watch' && !watch.running)) {
    if (!watch.running) {
      return null;
    }
    replaceSession('watch');
  }
  if (mode === 'single' && !uploading) {
    showMode('batch');
  }
  return session;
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

// Ends a session once every call has answered (or, for a batch begun before this page, once no
// file is left that could still change).
function settleSession(s) {
  if (s.ended || s.kind !== 'drop' || s.calls !== 0) {
    return;
  }
  if (s.adopted) {
    const open = s.counts.waiting + s.counts.sending + s.counts.processing;
    const inFlight = s.counts.sending + s.counts.processing;
    if (!(inFlight === 0 && (open === 0 || s.stopping))) {
      return;
    }
  }
  endSession(s);
}

function endSession(s) {
  s.ended = true;
  s.pause = null;
  // What still waits was never sent: the batch was stopped.
  for (const row of s.rows) {
    if (FILE_STEPS[row.status] < ENDED) {
      row.dirty = true;
      s.layoutDirty = true;
    }
  }
  updatePauseTimer();
  if (s === session) {
    scheduleFrame();
  }
  if (s.rows.length > 0 && !document.hasFocus()) {
    const { title, body } = notification(s);
    invoke('notify_desktop', { title, body }).catch(() => {});
  }
}

function applyFile(s, file, source) {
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
  const height = rowHeight(s, row);
  if (height !== row.height) {
    s.layoutDirty = true;
  }
  if (changed && status === 'sending' && s.follow) {
    s.reveal = row;
  }
}

function addRow(s, file, key, call, source) {
  if (!s.callOrder.has(call)) {
    s.callOrder.set(call, s.callOrder.size);
  }
  const row = {
    key,
    order: [s.callOrder.get(call), Number(file.index) || 0],
    source,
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

function applyState(s, event) {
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
  updatePauseTimer();
}

function applyNotice(s, event) {
  const message = asText(event && event.message);
  if (message !== '' && !s.notices.includes(message)) {
    s.notices.push(message);
  }
}

// Whether a row shows a message under its state, which makes it taller.
function rowMessage(s, row) {
  const status = row.status;
  if (status === 'refused' || status === 'failed' || status === 'not_sent') {
    return asText(row.file.error);
  }
  return '';
}

function rowHeight(s, row) {
  return rowMessage(s, row) !== '' ? ROW_HEIGHT_MESSAGE : ROW_HEIGHT;
}

// How a row is drawn: a file still waiting when the list has ended was never sent.
function shownStatus(s, row) {
  return s.ended && FILE_STEPS[row.status] < ENDED ? 'not_sent' : row.status;
}

function isProblem(s, row) {
  const status = shownStatus(s, row);
  return status === 'refused' || status === 'failed' || status === 'not_sent';
}

// The rows shown and where each lies: all of them, or only those that did not go.
function layoutRows(s) {
  s.view = s.filter === 'problems' ? s.rows.filter((row) => isProblem(s, row)) : s.rows;
  const offsets = new Array(s.view.length + 1);
  let y = 0;
  for (let i = 0; i < s.view.length; i++) {
    const row = s.view[i];
    row.height = rowHeight(s, row);
    offsets[i] = y;
    y += row.height;
  }
  offsets[s.view.length] = y;
  s.offsets = offsets;
  s.layoutDirty = false;
  batchList.style.setProperty('--rows-height', `${y}px`);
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

// Draws the rows in view, and only those; the row holding the focus stays drawn.
function renderRows(s) {
  if (s.layoutDirty) {
    layoutRows(s);
  }
  if (s.reveal) {
    const at = s.view.indexOf(s.reveal);
    s.reveal = null;
    if (at >= 0 && s.follow) {
      const top = s.offsets[at];
      const bottom = s.offsets[at + 1];
      if (top < batchList.scrollTop) {
        batchList.scrollTop = top;
      } else if (bottom > batchList.scrollTop + batchList.clientHeight) {
        batchList.scrollTop = bottom - batchList.clientHeight;
      }
    }
  }

  // The end of the list, or a stop, changes how every row is drawn.
  const look = `${s.ended}|${s.stopping}`;
  if (s.drawnLook !== look) {
    s.drawnLook = look;
    for (const element of batchList.children) {
      if (element.__row) element.__row.dirty = true;
    }
  }

  // Indices of the rows to draw, in order.
  const wanted = [];
  if (s.view.length > 0) {
    const top = batchList.scrollTop;
    const bottom = top + (batchList.clientHeight || 0);
    const first = Math.max(0, rowAt(s, top) - ROW_OVERSCAN);
    let i = first;
    while (i < s.view.length && s.offsets[i] < bottom) {
      wanted.push(i++);
    }
    for (const end = Math.min(s.view.length, i + ROW_OVERSCAN); i < end; i++) {
      wanted.push(i);
    }
  }
  // A row holding the focus stays drawn where it is, even out of view.
  const active = document.activeElement;
  const focusedRow =
    active && batchList.contains(active) ? active.closest('.batch-row')?.__row : null;
  if (focusedRow && focusedRow.element && !wanted.some((i) => s.view[i] === focusedRow)) {
    const at = s.view.indexOf(focusedRow);
    if (at >= 0) {
      wanted.push(at);
      wanted.sort((a, b) => a - b);
    }
  }

  const keep = new Set(wanted.map((i) => s.view[i]));
  for (const element of [...batchList.children]) {
    const row = element.__row;
    if (row && row.element === element && keep.has(row)) {
      continue;
    }
    element.remove();
    if (row && row.element === element) {
      row.element = null;
    }
  }

  let next = batchList.firstElementChild;
  for (const at of wanted) {
    const row = s.view[at];
    if (!row.element) {
      row.element = createRow(row);
      row.dirty = true;
    }
    if (row.dirty) {
      drawRow(s, row);
      row.dirty = false;
    }
    row.element.style.top = `${s.offsets[at]}px`;
    row.element.style.height = `${row.height}px`;
    row.element.setAttribute('aria-posinset', String(at + 1));
    row.element.setAttribute('aria-setsize', String(s.view.length));
    if (row.element === next) {
      next = next.nextElementSibling;
    } else {
      batchList.insertBefore(row.element, next);
    }
  }
}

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

function drawRow(s, row) {
  const file = row.file;
  const parts = row.parts;
  const status = shownStatus(s, row);
  row.element.className = `batch-row status-${status.replace('_', '-')}`;
  const filename = asText(file.filename);
  parts.name.textContent = filename;
  parts.name.title = filename;
  const idno = asText(file.idno);
  parts.idno.textContent = idno;
  parts.idno.title = idno === '' ? '' : `Numéro d'inventaire${NBSP}: ${idno}`;

  // What follows the state's text (links, buttons) is rebuilt only when the state changes, so
  // that a button with the focus keeps it while its file makes progress.
  const look = `${status}|${row.cancelling}|${file.new_object === true}|${cancellable(s, row)}`;
  const rebuild = look !== parts.drawn;
  parts.drawn = look;
  if (rebuild) {
    while (parts.state.lastChild !== parts.text) {
      parts.state.lastChild.remove();
    }
    parts.bar = null;
  }

  const report = (message) => {
    s.error = message;
    scheduleFrame();
  };
  const newObject = () => {
    const tag = document.createElement('span');
    tag.className = 'row-new';
    tag.textContent = 'nouvel objet';
    return tag;
  };
  switch (status) {
    case 'waiting':
      parts.text.textContent = 'En attente';
      if (rebuild) {
        if (file.new_object === true) parts.state.append(newObject());
        if (cancellable(s, row)) {
          const cancel = linkButton(
            row.cancelling ? 'Annulation…' : 'Annuler',
            () => cancelFile(row),
            'row-btn',
          );
          cancel.disabled = row.cancelling;
          cancel.title = 'Ne pas envoyer ce fichier';
          parts.state.append(cancel);
        }
      }
      break;
    case 'sending': {
      const percent = percentOf(file.sent, file.total);
      parts.text.textContent = `Envoi… ${percentText(percent)}`;
      if (rebuild) {
        if (file.new_object === true) parts.state.append(newObject());
        parts.bar = progressBar(percent);
        parts.state.append(parts.bar);
      } else if (parts.bar) {
        setProgress(parts.bar, percent);
      }
      break;
    }
    case 'processing':
      parts.text.textContent = 'Traitement par le serveur…';
      if (rebuild) {
        if (file.new_object === true) parts.state.append(newObject());
        parts.bar = progressBar(null);
        parts.state.append(parts.bar);
      }
      break;
    case 'uploaded':
    case 'skipped':
      // The link stands in the text, which is cut as a whole when the row is narrow.
      if (rebuild) {
        const words =
          status === 'skipped'
            ? 'Déjà envoyé ('
            : file.object_created
              ? 'Envoyé\u00a0: objet créé ('
              : 'Envoyé\u00a0: objet existant (';
        parts.text.replaceChildren(words, editorLink(file, report), ')');
      }
      break;
    case 'refused':
    case 'failed':
      parts.text.textContent = status === 'refused' ? 'Refusé' : "Échec de l'envoi";
      if (rebuild) {
        parts.state.append(
          copyButton(
            () => rowMessage(s, row),
            () => parts.message,
          ),
        );
      }
      break;
    default:
      parts.text.textContent =
        row.status === 'not_sent' || !s.stopping ? 'Non envoyé' : 'Non envoyé\u00a0: envoi arrêté';
  }

  const message = rowMessage(s, row);
  if (message === '') {
    parts.message?.remove();
    parts.message = null;
  } else {
    if (!parts.message) {
      parts.message = document.createElement('p');
      parts.message.className = 'row-message message';
      row.element.append(parts.message);
    }
    parts.message.textContent = message;
    parts.message.title = message;
  }
}

// A waiting file can be left out while its batch runs; the watched folder's files cannot.
function cancellable(s, row) {
  return shownStatus(s, row) === 'waiting' && row.source !== 'watch' && !s.ended && !s.stopping;
}

// The counts of a session, as its summary names them.
function tally(s) {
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

// The title of a session, and the outcome it shows: 'running', 'success', 'error', 'stopped'.
function titleOf(s) {
  const t = tally(s);
  if (!s.ended) {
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

function summaryParts(s) {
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
function notification(s) {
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

// The list's head, pause banner, buttons and note, then its rows.
function renderBatch() {
  const s = session;
  const { text, outcome } = titleOf(s);
  batchTitle.textContent = text;
  batchTitle.className = `outcome-${outcome}`;
  batchSummary.textContent = summaryParts(s).join(' · ');

  const t = tally(s);
  const problems = t.refused + t.failed + t.notSent;
  if (problems === 0 && s.filter === 'problems') {
    s.filter = 'all';
    s.layoutDirty = true;
  }
  batchFilter.hidden = problems === 0;
  batchFilter.textContent =
    s.filter === 'problems' ? 'Voir tout' : `Voir les problèmes (${problems})`;
  batchFilter.setAttribute('aria-pressed', String(s.filter === 'problems'));

  renderPause(s);

  // While the batch waits for the server, its banner holds the stop.
  const running = s.kind === 'drop' && !s.ended;
  batchStop.hidden = !running || (s.pause !== null && !s.stopping);
  batchStop.disabled = s.stopping;
  batchStop.textContent = s.stopping ? 'Arrêt demandé…' : "Arrêter l'envoi";
  batchRetry.hidden = !(s.ended && s.kind === 'drop' && t.failed > 0);
  batchRetry.textContent = `Réessayer les échecs (${t.failed})`;
  byId('batch-actions').hidden = batchStop.hidden && batchRetry.hidden;

  if (s.error !== '') {
    setStatus(batchNote, s.error, 'error');
  } else {
    const lines = [...s.notices];
    if (s.ended) {
      lines.push("Déposez d'autres fichiers pour un nouvel envoi.");
    }
    setStatus(batchNote, lines.join('\n'));
  }

  renderRows(s);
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
      if (mode === 'batch') renderPause(session);
    }, 1000);
  } else if (!paused && pauseTimer !== 0) {
    clearInterval(pauseTimer);
    pauseTimer = 0;
  }
}

// ---------------------------------------------------------------------------
// The watched folder

const watch = { running: false, stopping: false };

function showWatchBar() {
  const folder = asText(stored && stored.watch_folder);
  watchBar.hidden = folder === '' && !watch.running;
  mainView.classList.toggle('with-watch', !watchBar.hidden);
  const name = folder.replace(/\/+$/, '').split('/').pop() || folder;
  watchFolder.textContent = folder === '' ? '' : quoted(name);
  watchFolder.title = folder;
  watchToggle.checked = watch.running;
}

function setWatchState(text, kind) {
  setStatus(watchState, text, kind);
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
      queueEvent('watch', name, payload, 'watch');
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
  if (session.kind === 'watch' && !session.ended) {
    endSession(session);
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

function showWatchState(event) {
  const folder = asText(event.folder);
  const name = folder.replace(/\/+$/, '').split('/').pop() || folder;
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

// ---------------------------------------------------------------------------
// Drops

function takeDrop(paths, folders) {
  if (batchRunning()) {
    if (session.stopping) {
      // Files that joined now would only be left out: the stopped batch takes no new file.
      session.notices.push(
        "L'envoi s'arrête\u00a0: déposez ces fichiers à nouveau une fois l'arrêt terminé.",
      );
      scheduleFrame();
      return;
    }
    sendToBatch(session, paths, false);
    return;
  }
  if (paths.length > 1 || paths.some((path) => folders.includes(path))) {
    startBatch(paths);
    return;
  }
  showMode('single');
  handleFile(paths[0]);
}

function onDrop(payload) {
  dropzone.classList.remove('dragover');
  batchList.classList.remove('dragover');
  const paths = payload && Array.isArray(payload.paths) ? payload.paths : [];
  if (paths.length === 0) {
    return;
  }
  const folders = payload && Array.isArray(payload.folders) ? payload.folders : [];
  // What was dropped is shown where it goes.
  showView(mainView);
  if (uploading) {
    queuedDrop ||= { paths: [], folders: [] };
    queuedDrop.paths.push(...paths);
    queuedDrop.folders.push(...folders);
    showQueuedDrop();
    return;
  }
  takeDrop(paths, folders);
}

// ---------------------------------------------------------------------------
// Views

function showView(view) {
  for (const v of VIEWS) {
    v.hidden = v !== view;
  }
}

async function openSettings() {
  if (!settingsView.hidden) {
    showView(mainView);
    return;
  }

  setStatus(cfgStatus, '');

  let saved = {};
  try {
    saved = (await invoke('get_settings', {})) || {};
    fillSettingsForm(saved);
  } catch (err) {
    setStatus(cfgStatus, String(err), 'error');
  }

  showView(settingsView);

  if (accessConfigured(saved)) {
    // Background refresh of the lists; on failure they keep their saved entry.
    loadTypes(saved).catch(() => {});
  }
}

// ---------------------------------------------------------------------------
// Settings form

function fillSettingsForm(saved) {
  cfgUrl.value = asText(saved.url);
  cfgLogin.value = asText(saved.login);
  cfgPassword.value = asText(saved.password);
  cfgImportPath.value = asText(saved.import_path);
  populateTypeSelect(cfgObjectType, [], saved.object_type);
  populateTypeSelect(cfgRepType, [], saved.representation_type);
  cfgImportRow.hidden = asText(saved.import_path) === '';
  cfgIntro.hidden = asText(saved.url) !== '' || asText(saved.login) !== '';

  const pattern = asText(saved.idno_pattern);
  const rule = Object.keys(RULE_PATTERNS).find((k) => RULE_PATTERNS[k] === pattern) || 'custom';
  cfgIdnoRule.value = rule;
  cfgIdnoPattern.value = rule === 'custom' ? pattern : '';
  cfgPatternRow.hidden = rule !== 'custom';
  cfgReplaceList.replaceChildren();
  const replace =
    saved.idno_replace && typeof saved.idno_replace === 'object' ? saved.idno_replace : {};
  for (const [from, to] of Object.entries(replace)) {
    addReplacement(from, asText(to));
  }
  cfgMaxSize.value = String(maxSizeOf(saved));
  cfgWatchFolder.value = asText(saved.watch_folder);
  cfgWatchSort.checked = saved.watch_sort === true;
  setStatus(cfgIdnoResult, '');
}

// One replacement of the number: a character, and what takes its place.
function addReplacement(from = '', to = '') {
  const item = document.createElement('li');
  item.className = 'replace-row';
  const fromInput = document.createElement('input');
  fromInput.type = 'text';
  fromInput.className = 'repl-from';
  fromInput.maxLength = 2;
  fromInput.value = from;
  fromInput.spellcheck = false;
  fromInput.setAttribute('aria-label', 'Caractère à remplacer');
  const arrow = document.createElement('span');
  arrow.className = 'repl-arrow';
  arrow.textContent = '→';
  arrow.setAttribute('aria-hidden', 'true');
  const toInput = document.createElement('input');
  toInput.type = 'text';
  toInput.className = 'repl-to';
  toInput.value = to;
  toInput.spellcheck = false;
  toInput.setAttribute('aria-label', 'Remplacé par');
  const remove = linkButton(
    'Retirer',
    () => {
      item.remove();
      scheduleRuleTest();
    },
    'row-btn',
  );
  remove.title = 'Retirer ce remplacement';
  item.append(fromInput, arrow, toInput, remove);
  cfgReplaceList.append(item);
  return item;
}

function readReplacements() {
  const replace = {};
  for (const item of cfgReplaceList.children) {
    const from = item.querySelector('.repl-from').value;
    if (from !== '') {
      replace[from] = item.querySelector('.repl-to').value;
    }
  }
  return replace;
}

function readIdnoPattern() {
  const rule = cfgIdnoRule.value;
  return rule in RULE_PATTERNS ? RULE_PATTERNS[rule] : cfgIdnoPattern.value;
}

// The size field as an integer of 1 to 2048, or null.
function readMaxSize() {
  const text = cfgMaxSize.value.trim();
  const n = Number(text);
  return /^\d+$/.test(text) && n >= 1 && n <= MAX_MB_LIMIT ? n : null;
}

function readSettingsForm() {
  return {
    url: cfgUrl.value.trim().replace(/\/+$/, ''),
    login: cfgLogin.value.trim(),
    password: cfgPassword.value,
    object_type: cfgObjectType.value,
    representation_type: cfgRepType.value,
    import_path: cfgImportPath.value.trim(),
    max_size_mb: readMaxSize() ?? maxSizeOf(stored),
    idno_pattern: readIdnoPattern(),
    idno_replace: readReplacements(),
    watch_folder: cfgWatchFolder.value.trim(),
    watch_sort: cfgWatchSort.checked,
  };
}

// What the page itself refuses before any save: a message, or ''.
function formProblem() {
  if (readMaxSize() === null) {
    return `Taille maximale${NBSP}: indiquez un nombre entier de 1 à ${MAX_MB_LIMIT}${NBSP}Mo.`;
  }
  for (const item of cfgReplaceList.children) {
    const from = item.querySelector('.repl-from').value;
    if (from !== '' && [...from].length !== 1) {
      return `Remplacement${NBSP}: ${quoted(from)} n'est pas un seul caractère.`;
    }
  }
  return '';
}

// The form shows what was saved: the address without its spaces and trailing slashes.
function showSavedForm(settings) {
  cfgUrl.value = settings.url;
  cfgLogin.value = settings.login;
  cfgImportPath.value = settings.import_path;
  cfgWatchFolder.value = settings.watch_folder;
  cfgMaxSize.value = String(settings.max_size_mb);
}

function accessConfigured(s) {
  return Boolean(s) && asText(s.url) !== '' && asText(s.login) !== '' && asText(s.password) !== '';
}

function populateTypeSelect(select, types, savedCode) {
  const saved = asText(savedCode);
  select.replaceChildren();

  const noTypes = !Array.isArray(types) || types.length === 0;
  // The long placeholder entry needs a smaller font to show whole in the closed list.
  select.classList.toggle('no-types', noTypes && saved === '');

  if (noTypes) {
    const option = new Option(saved !== '' ? saved : NO_TYPES_TEXT, saved);
    select.append(option);
    select.selectedIndex = 0;
    return;
  }

  const codes = [];
  for (const type of types) {
    const code = asText(type && type.code);
    const name = asText(type && type.name);
    select.append(new Option(name !== '' ? `${name} (${code})` : code, code));
    codes.push(code);
  }
  const index = codes.indexOf(saved);
  select.selectedIndex = index >= 0 ? index : 0;
}

async function loadTypes(saved) {
  const types = (await invoke('fetch_types', { settings: readSettingsForm() })) || {};
  populateTypeSelect(cfgObjectType, types.object_types, saved.object_type);
  populateTypeSelect(cfgRepType, types.representation_types, saved.representation_type);
}

async function saveSettings() {
  const problem = formProblem();
  if (problem !== '') {
    setStatus(cfgStatus, problem, 'error');
    return;
  }
  const settings = readSettingsForm();
  try {
    await invoke('save_settings', { settings });
    stored = settings;
    showSavedForm(settings);
    showStoredSettings();

    if (!accessConfigured(settings)) {
      setStatus(cfgStatus, 'Réglages enregistrés.', 'success');
      setTimeout(() => showView(mainView), 600);
      return;
    }

    setStatus(cfgStatus, 'Récupération des types…');
    await loadTypes(settings);
    // Store the codes now selected: the first listed type where the saved one is missing.
    const withTypes = readSettingsForm();
    await invoke('save_settings', { settings: withTypes });
    stored = withTypes;
    showStoredSettings();
    setStatus(cfgStatus, 'Réglages enregistrés — types chargés.', 'success');
  } catch (err) {
    setStatus(cfgStatus, String(err), 'error');
  }
}

async function testConnection() {
  setStatus(cfgStatus, 'Test de connexion…');
  // A disabled button loses the focus to the page: it gets it back when the test ends, unless
  // the user has meanwhile put it somewhere else.
  const hadFocus = document.activeElement === cfgTest;
  cfgTest.disabled = true;
  try {
    const info = (await invoke('test_connection', { settings: readSettingsForm() })) || {};
    if (info.version === 'json_v17') {
      cfgImportRow.hidden = false;
    }
    setStatus(
      cfgStatus,
      `Connexion réussie (${asText(info.username)}) — ${asText(info.version_label)}.`,
      'success',
    );
  } catch (err) {
    setStatus(cfgStatus, String(err), 'error');
  } finally {
    cfgTest.disabled = false;
    const focusLost = document.activeElement === null || document.activeElement === document.body;
    if (hadFocus && focusLost && !settingsView.hidden) {
      cfgTest.focus();
    }
  }
}

// What the rule of the form reads from the sample name, shown as the user types.
let ruleTimer = 0;
let ruleRequest = 0;

function scheduleRuleTest() {
  cfgPatternRow.hidden = cfgIdnoRule.value !== 'custom';
  clearTimeout(ruleTimer);
  ruleTimer = setTimeout(testRule, 300);
}

async function testRule() {
  const name = cfgIdnoSample.value;
  const request = ++ruleRequest;
  if (name.trim() === '') {
    setStatus(cfgIdnoResult, '');
    return;
  }
  try {
    const result = (await invoke('test_idno_rule', { settings: readSettingsForm(), name })) || {};
    if (request === ruleRequest) {
      setStatus(cfgIdnoResult, `Numéro lu${NBSP}: ${asText(result.idno)}`, 'success');
    }
  } catch (err) {
    if (request === ruleRequest) {
      setStatus(cfgIdnoResult, String(err), 'error');
    }
  }
}

async function openLog(statusLine) {
  try {
    await invoke('open_log', {});
  } catch (err) {
    setStatus(statusLine, String(err), 'error');
  }
}

// ---------------------------------------------------------------------------
// History

const historyPage = { request: 0, lastId: null, timer: 0, loading: false };

const HISTORY_STATUS = {
  uploaded: ['Envoyé', 'ok'],
  skipped: ['Déjà envoyé', 'ok'],
  failed: ['Échec', 'bad'],
  sending: ['Envoi inachevé', 'open'],
  attaching: ['Rattachement inachevé', 'open'],
};

function openHistory() {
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
    if (request !== historyPage.request) {
      return;
    }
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

function historyItem(entry) {
  const item = document.createElement('li');
  const status = asText(entry.status);
  const [word, tone] = HISTORY_STATUS[status] || [status, 'open'];
  item.className = `hist-item hist-${tone}`;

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

  const meta = document.createElement('div');
  meta.className = 'hist-meta';
  const state = document.createElement('span');
  state.className = 'hist-status';
  state.textContent = word;
  const details = [formatTime(entry.time), formatSize(entry.size)].filter((t) => t !== '');
  meta.append(state, document.createTextNode(` · ${details.join(' · ')}`));

  const actions = document.createElement('div');
  actions.className = 'hist-actions';
  const result = document.createElement('p');
  result.className = 'hist-result message';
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
    none.textContent = "Chemin du fichier inconnu\u00a0: déposez-le à nouveau pour l'envoyer.";
    actions.append(none);
  }

  item.append(line, meta, actions);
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
        answer.object_created ? 'Envoyé\u00a0: objet créé (' : 'Envoyé\u00a0: objet existant (',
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

// ---------------------------------------------------------------------------
// Start-up

idnoInput.addEventListener('input', refreshUploadButton);
idnoInput.addEventListener('keydown', (event) => {
  if (event.key === 'Enter' && !event.isComposing) {
    event.preventDefault();
    doUpload();
  }
});

listenEvent('drag-enter', () => {
  dropzone.classList.add('dragover');
  batchList.classList.add('dragover');
});

listenEvent('drag-leave', () => {
  dropzone.classList.remove('dragover');
  batchList.classList.remove('dragover');
});

listenEvent('drop', onDrop);

// Events of a batch that no call of this page started (one that ran before the page was loaded,
// and that a drop joined) belong to the batch shown, unless that batch is one of this page's.
for (const name of ['batch-file', 'batch-state', 'batch-notice']) {
  listenEvent(name, (payload) => {
    if (!payload || typeof payload !== 'object' || ownCalls.has(payload.call)) {
      return;
    }
    if (session.kind === 'drop' && !session.ended && !session.ownEvents) {
      queueEvent(session, name, payload, 'foreign');
    }
  });
}

// Files reach the page only through the shell's drop event: the web view itself
// must never open a file dragged onto it.
window.addEventListener('dragover', (event) => event.preventDefault());
window.addEventListener('drop', (event) => event.preventDefault());

// Escape leaves the settings, the help and the history for the main view.
document.addEventListener('keydown', (event) => {
  if (event.key === 'Escape' && mainView.hidden) {
    event.preventDefault();
    showView(mainView);
  }
});

uploadBtn.addEventListener('click', () => {
  doUpload();
});

batchStop.addEventListener('click', () => stopBatch());
batchPauseStop.addEventListener('click', () => stopBatch());
batchResume.addEventListener('click', () => resumeBatch());
batchRetry.addEventListener('click', () => retryFailed());
batchFilter.addEventListener('click', () => {
  session.filter = session.filter === 'problems' ? 'all' : 'problems';
  session.layoutDirty = true;
  batchList.scrollTop = 0;
  renderBatch();
});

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

watchToggle.addEventListener('change', () => {
  if (watchToggle.checked) {
    startWatch();
  } else {
    stopWatch();
  }
});

setupOpen.addEventListener('click', () => openSettings());

historyBtn.addEventListener('click', () => openHistory());
histClose.addEventListener('click', () => showView(mainView));
histMore.addEventListener('click', () => loadHistory(true));
histSearch.addEventListener('input', () => {
  clearTimeout(historyPage.timer);
  historyPage.timer = setTimeout(() => loadHistory(false), 300);
});

settingsBtn.addEventListener('click', () => {
  openSettings();
});

siteBtn.addEventListener('click', () => {
  invoke('open_url', { url: SITE_URL }).catch(() => {});
});

helpBtn.addEventListener('click', () => {
  showView(helpView.hidden ? helpView : mainView);
});

helpClose.addEventListener('click', () => {
  showView(mainView);
});

helpLog.addEventListener('click', () => openLog(helpStatus));
cfgLog.addEventListener('click', () => openLog(cfgStatus));

cfgSave.addEventListener('click', () => {
  saveSettings();
});

cfgTest.addEventListener('click', () => {
  testConnection();
});

cfgIdnoRule.addEventListener('change', scheduleRuleTest);
cfgIdnoPattern.addEventListener('input', scheduleRuleTest);
cfgIdnoSample.addEventListener('input', scheduleRuleTest);
cfgReplaceList.addEventListener('input', scheduleRuleTest);
cfgReplaceAdd.addEventListener('click', () => {
  addReplacement().querySelector('.repl-from').focus();
});

refreshUploadButton();
readStoredSettings();
