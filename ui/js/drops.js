// Files and folders dropped on the window (the shell's "drop" event, and its drag highlight):
// one file goes through single.js; several paths, or a folder, start a batch (batch.js); a drop
// while a batch runs joins it; a drop during a single upload waits for its end.
import { listen } from './bridge.js';
import { byId } from './controls.js';
import { mainView, showView } from './views.js';
import { handleFile, isUploading, queueDrop, whenUploadEnds } from './single.js';
import { batchList, batchRunning, joinBatch, startBatch, showMode } from './batch.js';

const dropzone = byId('dropzone');

function takeDrop(paths, folders) {
  if (batchRunning()) {
    joinBatch(paths);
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
  if (isUploading()) {
    queueDrop(paths, folders);
    return;
  }
  takeDrop(paths, folders);
}

export function setUpDrops() {
  whenUploadEnds(takeDrop);
  listen('drag-enter', () => {
    dropzone.classList.add('dragover');
    batchList.classList.add('dragover');
  });
  listen('drag-leave', () => {
    dropzone.classList.remove('dragover');
    batchList.classList.remove('dragover');
  });
  listen('drop', onDrop);
  // Files reach the page only through the shell's drop event: the web view itself must never
  // open a file dragged onto it.
  window.addEventListener('dragover', (event) => event.preventDefault());
  window.addEventListener('drop', (event) => event.preventDefault());
}
