// CA Vantra: the window's page script.
//
// Everything the page needs from the program goes through the global object
// `window.vantra` that the desktop shell defines before any page script runs:
//   vantra.invoke(name, args) -> Promise (result, or rejection with a French message)
//   vantra.listen(event, handler) for "drag-enter", "drag-leave" and "drop" ({ paths: [...] }).
// A dropped path is an absolute path, or a file:// URL when its bytes are not UTF-8; the page
// hands it on to the commands unchanged.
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

// The argument of CSS url(""): quotes, backslashes and line breaks escaped.
function cssUrl(url) {
  const escaped = url.replace(/[\\"]/g, '\\$&').replace(/[\n\r\f]/g, ' ');
  return 'url("' + escaped + '")';
}

// ---------------------------------------------------------------------------
// One file: inspect, preview, upload

async function handleFile(path) {
  setStatus(statusEl, '');
  resetPreview();

  let info;
  try {
    info = await invoke('inspect_file', { path });
  } catch (err) {
    currentFilePath = null;
    dropzoneFile.hidden = true;
    dropzoneText.hidden = false;
    refreshUploadButton();
    setStatus(statusEl, String(err), 'error');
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
    if (preview) {
      dropzone.style.backgroundImage = cssUrl(String(preview));
      dropzone.classList.add('has-image');
    } else {
      dropzone.classList.add('is-pdf');
    }
  } catch (err) {
    // No preview: the zone keeps its ordinary look, with the file name shown.
  }

  await doUpload();
}

async function doUpload() {
  const idno = idnoInput.value.trim();
  if (currentFilePath === null || idno === '' || uploading) {
    return;
  }

  uploading = true;
  refreshUploadButton();
  uploadBtn.textContent = 'Envoi en cours…';
  setStatus(statusEl, 'Connexion à CollectiveAccess…');

  try {
    const result = await invoke('upload_file', { path: currentFilePath, idno });
    const objectPhrase = result.object_created
      ? `objet ${asText(result.idno)} créé`
      : `objet ${asText(result.idno)} existant`;
    const editorUrl = asText(result.editor_url);

    setStatus(statusEl, '', 'success');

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

    statusEl.append(
      document.createTextNode(`Média envoyé : ${objectPhrase} (`),
      link,
      document.createTextNode(').'),
    );
  } catch (err) {
    setStatus(statusEl, String(err), 'error');
  } finally {
    uploading = false;
    uploadBtn.textContent = 'Uploader';
    refreshUploadButton();
  }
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
});

listenEvent('drag-leave', () => {
  dropzone.classList.remove('dragover');
});

listenEvent('drop', (payload) => {
  dropzone.classList.remove('dragover');
  if (uploading) {
    return;
  }
  const paths = payload && Array.isArray(payload.paths) ? payload.paths : [];
  if (paths.length === 0) {
    return;
  }
  if (paths.length > 1) {
    setStatus(statusEl, 'Déposez un seul fichier à la fois.', 'error');
    return;
  }
  handleFile(paths[0]);
});

// Files reach the page only through the shell's drop event: the web view itself
// must never open a file dragged onto it.
window.addEventListener('dragover', (event) => event.preventDefault());
window.addEventListener('drop', (event) => event.preventDefault());

uploadBtn.addEventListener('click', () => {
  doUpload();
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

cfgSave.addEventListener('click', () => {
  saveSettings();
});

cfgTest.addEventListener('click', () => {
  testConnection();
});

refreshUploadButton();
