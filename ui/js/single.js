// One file dropped: inspected, previewed, then uploaded to the object of its number, with its
// progress on the status line. Drops that come during the upload wait for its end.
import { invoke } from './bridge.js';
import { NBSP, asText, plural, cssUrl, percentOf, percentText } from './text.js';
import { byId, setStatus, linkButton, editorLink, progressBar } from './controls.js';
import { screen } from './views.js';

const dropzone = byId('dropzone');
const dropzoneText = byId('dropzone-text');
const dropzoneFile = byId('dropzone-file');
const dropzoneIdno = byId('dropzone-idno');
const statusEl = byId('status');
const idnoInput = byId('idno');
const uploadBtn = byId('upload-btn');

let currentFilePath = null;
let uploading = false;
// Paths dropped while a single file was being uploaded: they go once it has ended.
let queuedDrop = null;
// Takes the drops that waited: set by the drop handling (drops.js).
let takeQueuedDrop = () => {};

export function isUploading() {
  return uploading;
}

// Keeps `paths` (and which of them are folders) until the upload under way has ended; then
// `whenUploadEnds`'s function receives them.
export function queueDrop(paths, folders) {
  queuedDrop ||= { paths: [], folders: [] };
  queuedDrop.paths.push(...paths);
  queuedDrop.folders.push(...folders);
  showQueuedDrop();
}

export function whenUploadEnds(take) {
  takeQueuedDrop = take;
}

function refreshUploadButton() {
  uploadBtn.disabled = uploading || currentFilePath === null || idnoInput.value.trim() === '';
}

function resetPreview() {
  dropzone.classList.remove('has-image', 'is-pdf');
  dropzone.style.backgroundImage = '';
}

// The file `path`: inspected (name, number), previewed, then sent.
export async function handleFile(path) {
  const epoch = screen.epoch;
  setStatus(statusEl, '');
  resetPreview();

  let info;
  try {
    info = await invoke('inspect_file', { path });
  } catch (err) {
    if (epoch === screen.epoch) {
      showRefusedFile(String(err));
    }
    return;
  }
  if (epoch !== screen.epoch) {
    return;
  }
  showFile(path, info || {});
  await showPreview(path);
  if (epoch !== screen.epoch) {
    return;
  }
  await doUpload();
}

function showRefusedFile(message) {
  currentFilePath = null;
  dropzoneFile.hidden = true;
  dropzoneIdno.hidden = true;
  dropzoneText.hidden = false;
  refreshUploadButton();
  setStatus(statusEl, message, 'error');
}

// The file's name and the number read, which the field offers for correction.
function showFile(path, info) {
  currentFilePath = path;
  dropzoneFile.textContent = asText(info.filename);
  dropzoneFile.hidden = false;
  const idno = asText(info.idno);
  dropzoneIdno.textContent = idno.trim() === '' ? 'Aucun numéro lu' : `Numéro lu${NBSP}: ${idno}`;
  dropzoneIdno.hidden = false;
  dropzoneText.hidden = true;
  idnoInput.value = idno;
  refreshUploadButton();
}

// A thumbnail in the drop zone, or the PDF pictogram when there is no picture to show.
async function showPreview(path) {
  const epoch = screen.epoch;
  try {
    const preview = await invoke('preview_file', { path });
    if (epoch !== screen.epoch) {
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

// Sends the file shown to the number of the field (`resend`: even when the object holds it).
async function doUpload(resend = false) {
  const idno = idnoInput.value.trim();
  if (currentFilePath === null || idno === '' || uploading || screen.mode !== 'single') {
    return;
  }

  uploading = true;
  refreshUploadButton();
  uploadBtn.textContent = 'Envoi en cours…';
  showUploadStep('Connexion à CollectiveAccess…');

  const path = currentFilePath;
  const args = resend ? { path, idno, resend: true } : { path, idno };
  try {
    const result = (await invoke('upload_file', args, showUploadEvent)) || {};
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

// The events of upload_file: progress, the server's work, a wait for an earlier try.
function showUploadEvent(name, event) {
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
  takeQueuedDrop(paths, folders);
}

export function setUpSingle() {
  idnoInput.addEventListener('input', refreshUploadButton);
  idnoInput.addEventListener('keydown', (event) => {
    if (event.key === 'Enter' && !event.isComposing) {
      event.preventDefault();
      doUpload();
    }
  });
  uploadBtn.addEventListener('click', () => {
    doUpload();
  });
  refreshUploadButton();
}
