// CA Vantra: the window's page script.
//
// Everything the page needs from the program goes through the global object
// `window.vantra` that the desktop shell defines before any page script runs:
//   vantra.invoke(name, args) -> Promise (result, or rejection with a French message)
//   vantra.listen(event, handler) for "drag-enter", "drag-leave", "drop" ({ paths, folders }),
//     and the events of the commands while they run: "upload-progress", "upload-processing"
//     (one file) and "batch-file" (the files of a batch).
// A dropped path is an absolute path, or a file:// URL when its bytes are not UTF-8; the page
// hands it on to the commands unchanged.
// One file dropped goes through inspection, preview and upload; several files, or a folder, go
// to the program as one batch, shown as a list of files in place of the drop zone.
// Texts that come from commands are always inserted as plain text, never as markup.
'use strict';

// The maker's web site, opened by the logo button.
const SITE_URL = 'https://corvane.com';

// Entry of a type list while no types could be fetched and none is saved.
const NO_TYPES_TEXT = "— enregistrez l'accès pour charger les types —";

// ---------------------------------------------------------------------------
// Shell API and elements

const vantra = window.vantra;
const invokeCommand = vantra.invoke.bind(vantra);
const listenEvent = vantra.listen.bind(vantra);

// Calls a command; a synchronous throw of the bridge becomes a rejection too.
function invoke(name, args) {
  return new Promise((resolve) => resolve(invokeCommand(name, args)));
}

const byId = (id) => document.getElementById(id);

const mainView = byId('main-view');
const settingsView = byId('settings-view');
const helpView = byId('help-view');

const helpBtn = byId('help-btn');
const settingsBtn = byId('settings-btn');
const siteBtn = byId('site-btn');
const helpClose = byId('help-close');

const dropzone = byId('dropzone');
const dropzoneText = byId('dropzone-text');
const dropzoneFile = byId('dropzone-file');
const statusEl = byId('status');
const idnoInput = byId('idno');
const uploadBtn = byId('upload-btn');

const batchView = byId('batch-view');
const batchTitle = byId('batch-title');
const batchSummary = byId('batch-summary');
const batchList = byId('batch-list');
const batchNote = byId('batch-note');
const batchStop = byId('batch-stop');

const cfgUrl = byId('cfg-url');
const cfgLogin = byId('cfg-login');
const cfgPassword = byId('cfg-password');
const cfgObjectType = byId('cfg-object-type');
const cfgRepType = byId('cfg-rep-type');
const cfgImportRow = byId('cfg-import-row');
const cfgImportPath = byId('cfg-import-path');
const cfgTest = byId('cfg-test');
const cfgSave = byId('cfg-save');
const cfgStatus = byId('cfg-status');

// ---------------------------------------------------------------------------
// Page state

let currentFilePath = null;
let uploading = false;
// The path of the file being uploaded, as the page named it: the progress events name theirs.
let uploadingPath = null;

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

function setStatus(el, message, kind) {
  el.textContent = asText(message);
  el.classList.remove('status-error', 'status-success');
  if (kind) {
    el.classList.add('status-' + kind);
  }
  // The settings form is taller than the window: bring its status line into view.
  if (el.textContent !== '' && typeof el.scrollIntoView === 'function' && el.closest('#settings-view')) {
    el.scrollIntoView({ block: 'nearest' });
  }
}

function refreshUploadButton() {
  uploadBtn.disabled =
    uploading || currentFilePath === null || idnoInput.value.trim() === '';
}

function resetPreview() {
  dropzone.classList.remove('has-image', 'is-pdf');
  dropzone.style.backgroundImage = '';
}

// "3 fichiers", "1 fichier", "0 fichier": French counts the singular up to one.
function plural(count, one, many) {
  return `${count} ${count <= 1 ? one : many}`;
}

// The argument of CSS url(""): quotes, backslashes and line breaks escaped.
function cssUrl(url) {
  const escaped = url.replace(/[\\"]/g, '\\$&').replace(/[\n\r\f]/g, ' ');
  return 'url("' + escaped + '")';
}

// The link to an uploaded object, as a success message shows it: a click asks the program to
// open the editor in the browser; the page itself never navigates.
function editorLink(result) {
  const editorUrl = asText(result.editor_url);
  const link = document.createElement('a');
  link.href = '#';
  link.textContent =
    result.representation_id > 0
      ? `représentation #${asText(result.representation_id)}`
      : 'ouvrir l\'objet';
  link.title = 'Ouvrir l\'objet dans CollectiveAccess';
  link.addEventListener('click', (event) => {
    event.preventDefault();
    invoke('open_url', { url: editorUrl }).catch(() => {});
  });
  return link;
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
  return `${percent}\u202f%`;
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

// The path of a file URL as the events name it: its bytes read as UTF-8, each byte that is not
// replaced by U+FFFD.
function fileUrlPath(url) {
  const rest = url.slice('file://'.length);
  const start = rest.indexOf('/');
  if (start < 0) {
    return null;
  }
  const text = rest.slice(start);
  const bytes = [];
  for (let i = 0; i < text.length; i++) {
    const escape = text.slice(i + 1, i + 3);
    if (text[i] === '%' && /^[0-9A-Fa-f]{2}$/.test(escape)) {
      bytes.push(parseInt(escape, 16));
      i += 2;
    } else {
      bytes.push(text.charCodeAt(i) & 0xff);
    }
  }
  return new TextDecoder('utf-8').decode(new Uint8Array(bytes));
}

// Whether an event of the single upload concerns the file that the page is uploading.
function isCurrentUpload(event) {
  if (!uploading || uploadingPath === null || !event) {
    return false;
  }
  const path = asText(event.path);
  return path === uploadingPath ||
    (uploadingPath.startsWith('file://') && fileUrlPath(uploadingPath) === path);
}

// The main status line during an upload: a step and its progress bar.
function showUploadStep(text, percent) {
  setStatus(statusEl, text);
  statusEl.append(progressBar(percent));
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
  dropzoneText.hidden = true;
  idnoInput.value = asText(info.idno);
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

async function doUpload() {
  const idno = idnoInput.value.trim();
  if (currentFilePath === null || idno === '' || uploading || mode !== 'single') {
    return;
  }

  uploading = true;
  uploadingPath = currentFilePath;
  refreshUploadButton();
  uploadBtn.textContent = 'Envoi en cours…';
  setStatus(statusEl, 'Connexion à CollectiveAccess…');

  try {
    const result = await invoke('upload_file', { path: currentFilePath, idno });
    const objectPhrase = result.object_created
      ? `objet ${asText(result.idno)} créé`
      : `objet ${asText(result.idno)} existant`;

    setStatus(statusEl, '', 'success');
    statusEl.append(
      document.createTextNode(`Média envoyé : ${objectPhrase} (`),
      editorLink(result),
      document.createTextNode(').'),
    );
  } catch (err) {
    setStatus(statusEl, String(err), 'error');
  } finally {
    uploading = false;
    uploadingPath = null;
    uploadBtn.textContent = 'Uploader';
    refreshUploadButton();
  }
}

// ---------------------------------------------------------------------------
// Several files: one batch

// Where a file of a batch stands, in the order it goes through; each of the last four ends it.
const FILE_STEPS = ['waiting', 'sending', 'processing', 'ended'];
const ENDINGS = ['uploaded', 'skipped', 'refused', 'failed'];

function stepOf(status) {
  return ENDINGS.includes(status) ? 3 : FILE_STEPS.indexOf(status);
}

function newBatch() {
  return {
    rows: [],            // the files, in the order they joined
    byKey: new Map(),    // a file's key (its batch and its index) → its row
    calls: 0,            // upload_batch calls not answered yet
    adopted: false,      // the first call joined a batch that no call of this page will end
    stopping: false,
    ended: false,
    error: '',           // a refused call or stop
    notice: '',
    follow: true,        // the list keeps the files being sent in view, until the user scrolls it
  };
}

let batch = newBatch();

function showMode(next) {
  mode = next;
  mainView.classList.toggle('batch-mode', next === 'batch');
  batchView.hidden = next !== 'batch';
}

function batchRunning() {
  return mode === 'batch' && !batch.ended;
}

function startBatch(paths) {
  viewEpoch++;
  batch = newBatch();
  batchList.replaceChildren();
  batchList.scrollTop = 0;
  showMode('batch');
  sendToBatch(paths, true);
}

// One upload_batch call: the first one starts the batch and answers when it has ended; the
// others, made while it runs, add their files to it and answer at once.
async function sendToBatch(paths, first) {
  const current = batch;
  current.calls++;
  renderBatch();
  try {
    const answer = await invoke('upload_batch', { paths });
    // A batch that ran before this page was loaded: only its files tell when it ends.
    if (first && answer && answer.joined === true) {
      current.adopted = true;
    }
  } catch (err) {
    current.error = String(err);
  }
  current.calls--;
  if (current === batch) {
    settleBatch();
  }
}

async function stopBatch() {
  if (!batchRunning() || batch.stopping) {
    return;
  }
  const current = batch;
  current.stopping = true;
  renderBatch();
  try {
    await invoke('stop_batch', {});
  } catch (err) {
    current.stopping = false;
    current.error = String(err);
  }
  if (current === batch) {
    settleBatch();
  }
}

// Ends the batch once every call has answered (or, for a batch begun before this page, once no
// file is left that could still change).
function settleBatch() {
  if (!batch.ended && batch.calls === 0) {
    const open = batch.rows.filter((row) => stepOf(row.status) < 3);
    const inFlight = open.some((row) => row.status !== 'waiting');
    if (!batch.adopted || (!inFlight && (open.length === 0 || batch.stopping))) {
      batch.ended = true;
      // What still waits was never sent: the batch was stopped.
      for (const row of open) {
        drawRow(row);
      }
    }
  }
  renderBatch();
}

function onBatchFile(file) {
  if (!batchRunning() || !file || typeof file !== 'object') {
    return;
  }
  const status = asText(file.status);
  const step = stepOf(status);
  if (step < 0) {
    return;
  }
  const key = `${asText(file.call)}:${asText(file.index)}`;
  let row = batch.byKey.get(key);
  const joined = !row;
  if (joined) {
    row = addRow(file, key);
  } else if (step < stepOf(row.status) || stepOf(row.status) === 3) {
    // The report that a file joined can come after the one that it started: a file never goes
    // back a step, and an ended file stays as it ended.
    return;
  }
  const changed = status !== row.status;
  row.status = status;
  row.file = file;
  drawRow(row);
  if (changed && status === 'sending' && batch.follow) {
    reveal(row.element);
  }
  // The bytes of a file being sent change no count: the summary is drawn again when a file
  // joins or takes a step.
  if (batch.adopted) {
    settleBatch();
  } else if (joined || changed) {
    renderBatch();
  }
}

// A row for a file: its name, its inventory number, and what becomes of it. Rows stay in the
// order of the files in their batch.
function addRow(file, key) {
  const element = document.createElement('li');
  const line = document.createElement('div');
  line.className = 'row-line';
  const name = document.createElement('span');
  name.className = 'row-name';
  const idno = document.createElement('span');
  idno.className = 'row-idno';
  line.append(name, idno);
  const state = document.createElement('div');
  state.className = 'row-state';
  element.append(line, state);

  const row = {
    key,
    order: [Number(file.call) || 0, Number(file.index) || 0],
    status: 'waiting',
    file,
    element,
    name,
    idno,
    state,
    bar: null,
    message: null,
  };
  const after = (a, b) => a.order[0] > b.order[0] || (a.order[0] === b.order[0] && a.order[1] > b.order[1]);
  let at = batch.rows.length;
  while (at > 0 && after(batch.rows[at - 1], row)) {
    at--;
  }
  batch.rows.splice(at, 0, row);
  batchList.insertBefore(element, at + 1 < batch.rows.length ? batch.rows[at + 1].element : null);
  batch.byKey.set(key, row);
  return row;
}

function drawRow(row) {
  const file = row.file;
  // A file still waiting when the batch has ended was never sent.
  const status = batch.ended && stepOf(row.status) < 3 ? 'not-sent' : row.status;
  row.element.className = `batch-row status-${status}`;
  const filename = asText(file.filename);
  row.name.textContent = filename;
  row.name.title = filename;
  row.idno.textContent = asText(file.idno);

  let percent;  // undefined: no bar
  row.state.replaceChildren();
  switch (status) {
    case 'waiting':
      row.state.textContent = 'En attente';
      break;
    case 'sending':
      percent = percentOf(file.sent, file.total);
      row.state.textContent = `Envoi… ${percentText(percent)}`;
      break;
    case 'processing':
      percent = null;
      row.state.textContent = 'Traitement par le serveur…';
      break;
    case 'uploaded':
      row.state.append(
        document.createTextNode(file.object_created ? 'Envoyé : objet créé (' : 'Envoyé : objet existant ('),
        editorLink(file),
        document.createTextNode(')'),
      );
      break;
    case 'skipped':
      row.state.append(
        document.createTextNode('Déjà envoyé ('),
        editorLink(file),
        document.createTextNode(')'),
      );
      break;
    case 'refused':
      row.state.textContent = 'Refusé';
      break;
    case 'failed':
      row.state.textContent = 'Échec de l\'envoi';
      break;
    default:
      row.state.textContent = batch.stopping ? 'Non envoyé : envoi arrêté' : 'Non envoyé';
  }

  if (percent === undefined) {
    row.bar?.remove();
    row.bar = null;
  } else if (row.bar) {
    setProgress(row.bar, percent);
  } else {
    row.bar = progressBar(percent);
    row.element.append(row.bar);
  }

  const error = status === 'refused' || status === 'failed' ? asText(file.error) : '';
  if (error === '') {
    row.message?.remove();
    row.message = null;
  } else {
    row.message ||= row.element.appendChild(document.createElement('p'));
    row.message.className = 'row-message';
    row.message.textContent = error;
  }
}

// Scrolls the list just enough to show a row.
function reveal(element) {
  const list = batchList.getBoundingClientRect();
  const box = element.getBoundingClientRect();
  if (box.top < list.top) {
    batchList.scrollTop -= list.top - box.top;
  } else if (box.bottom > list.bottom) {
    batchList.scrollTop += box.bottom - list.bottom;
  }
}

// The batch's title, summary, note and stop button, from its rows.
function renderBatch() {
  const counts = { uploaded: 0, skipped: 0, refused: 0, failed: 0 };
  for (const row of batch.rows) {
    if (row.status in counts) {
      counts[row.status]++;
    }
  }
  const total = batch.rows.length;
  const done = counts.uploaded + counts.skipped + counts.refused + counts.failed;
  const notSent = total - done;

  let title;
  if (!batch.ended) {
    if (total === 0) {
      title = 'Préparation de l\'envoi…';
    } else {
      title = `${batch.stopping ? 'Arrêt en cours' : 'Envoi en cours'} : ${done} sur ${total}`;
    }
  } else if (total === 0) {
    title = 'Aucun fichier envoyé.';
  } else if (notSent > 0) {
    title = `Envoi arrêté : ${done} sur ${total}`;
  } else {
    title = `Envoi terminé : ${plural(total, 'fichier', 'fichiers')}`;
  }
  batchTitle.textContent = title;

  const parts = [
    plural(counts.uploaded, 'envoyé', 'envoyés'),
    plural(counts.skipped, 'déjà envoyé', 'déjà envoyés'),
    plural(counts.refused, 'refusé', 'refusés'),
    plural(counts.failed, 'échec', 'échecs'),
  ];
  if (batch.ended && notSent > 0) {
    parts.push(plural(notSent, 'non envoyé', 'non envoyés'));
  }
  batchSummary.textContent = parts.join(' · ');

  if (batch.error !== '') {
    setStatus(batchNote, batch.error, 'error');
  } else if (batch.ended) {
    setStatus(batchNote, 'Déposez d\'autres fichiers pour un nouvel envoi.');
  } else {
    setStatus(batchNote, batch.notice);
  }

  batchStop.hidden = batch.ended;
  batchStop.disabled = batch.stopping;
  batchStop.textContent = batch.stopping ? 'Arrêt demandé…' : 'Arrêter l\'envoi';
}

// ---------------------------------------------------------------------------
// Views

function showView(view) {
  for (const v of [mainView, settingsView, helpView]) {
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
    cfgUrl.value = asText(saved.url);
    cfgLogin.value = asText(saved.login);
    cfgPassword.value = asText(saved.password);
    cfgImportPath.value = asText(saved.import_path);
    populateTypeSelect(cfgObjectType, [], saved.object_type);
    populateTypeSelect(cfgRepType, [], saved.representation_type);
    cfgImportRow.hidden = asText(saved.import_path) === '';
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

function readSettingsForm() {
  return {
    url: cfgUrl.value.trim().replace(/\/+$/, ''),
    login: cfgLogin.value.trim(),
    password: cfgPassword.value,
    object_type: cfgObjectType.value,
    representation_type: cfgRepType.value,
    import_path: cfgImportPath.value.trim(),
  };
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
  const settings = readSettingsForm();
  try {
    await invoke('save_settings', { settings });

    if (!accessConfigured(settings)) {
      setStatus(cfgStatus, 'Réglages enregistrés.', 'success');
      setTimeout(() => showView(mainView), 600);
      return;
    }

    setStatus(cfgStatus, 'Récupération des types…');
    await loadTypes(settings);
    // Store the codes now selected: the first listed type where the saved one is missing.
    await invoke('save_settings', { settings: readSettingsForm() });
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

// ---------------------------------------------------------------------------
// Start-up

idnoInput.addEventListener('input', refreshUploadButton);

listenEvent('drag-enter', () => {
  dropzone.classList.add('dragover');
  batchList.classList.add('dragover');
});

listenEvent('drag-leave', () => {
  dropzone.classList.remove('dragover');
  batchList.classList.remove('dragover');
});

listenEvent('drop', (payload) => {
  dropzone.classList.remove('dragover');
  batchList.classList.remove('dragover');
  if (uploading) {
    return;
  }
  const paths = payload && Array.isArray(payload.paths) ? payload.paths : [];
  if (paths.length === 0) {
    return;
  }
  const folders = payload && Array.isArray(payload.folders) ? payload.folders : [];
  if (batchRunning()) {
    if (batch.stopping) {
      // Files that joined now would only be left out: the stopped batch takes no new file.
      batch.notice = 'L\'envoi s\'arrête : déposez ces fichiers à nouveau une fois l\'arrêt terminé.';
      renderBatch();
      return;
    }
    sendToBatch(paths, false);
    return;
  }
  if (paths.length > 1 || paths.some((path) => folders.includes(path))) {
    startBatch(paths);
    return;
  }
  showMode('single');
  handleFile(paths[0]);
});

listenEvent('upload-progress', (event) => {
  if (isCurrentUpload(event)) {
    const percent = percentOf(event.sent, event.total);
    showUploadStep(`Envoi du fichier… ${percentText(percent)}`, percent);
  }
});

listenEvent('upload-processing', (event) => {
  if (isCurrentUpload(event)) {
    showUploadStep('Fichier reçu, traitement par le serveur…', null);
  }
});

listenEvent('batch-file', onBatchFile);

// Files reach the page only through the shell's drop event: the web view itself
// must never open a file dragged onto it.
window.addEventListener('dragover', (event) => event.preventDefault());
window.addEventListener('drop', (event) => event.preventDefault());

uploadBtn.addEventListener('click', () => {
  doUpload();
});

batchStop.addEventListener('click', () => {
  stopBatch();
});

// The user scrolls the list: it stops following the files being sent.
for (const name of ['wheel', 'pointerdown', 'keydown', 'touchstart']) {
  batchList.addEventListener(name, () => {
    batch.follow = false;
  }, { passive: true });
}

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

cfgSave.addEventListener('click', () => {
  saveSettings();
});

cfgTest.addEventListener('click', () => {
  testConnection();
});

refreshUploadButton();
