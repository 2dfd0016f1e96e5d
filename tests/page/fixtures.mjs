// Sample values answered by the scripted shell.
import assert from 'node:assert/strict';

export const FILE = '/home/anna/photos/A-1 face.jpg';
export const INFO = { filename: 'A-1 face.jpg', idno: 'A-1', size: 182311 };

export const OTHER_FILE = '/home/anna/photos/B-2.pdf';
export const OTHER_INFO = { filename: 'B-2.pdf', idno: 'B-2', size: 90211 };

// A 1 × 1 PNG.
export const PNG_URL =
  'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==';

export const EDITOR_URL =
  'https://ca.example.org/index.php/editor/objects/ObjectEditor/Edit/object_id/7';

export const RESULT = {
  idno: 'A-1',
  object_id: 7,
  object_created: true,
  representation_id: 42,
  editor_url: EDITOR_URL,
  version: 'graphql_v2',
};

export const NBSP = '\u00a0';

export const SUCCESS_TEXT = `Média envoyé${NBSP}: objet A-1 créé (représentation #42).`;

export { SAVED_SETTINGS as SAVED } from './harness.mjs';

export const TYPES = {
  object_types: [
    { code: 'book', name: 'Livre' },
    { code: 'artwork', name: 'Œuvre' },
    { code: 'coin', name: '' },
  ],
  representation_types: [
    { code: 'back', name: 'Vue de dos' },
    { code: 'front', name: 'Vue de face' },
  ],
};

export const NO_TYPES_TEXT = "— enregistrez l'accès pour charger les types —";

// Answers for one accepted image file that uploads at once.
export const ACCEPTED = {
  inspect_file: { ok: INFO },
  preview_file: { ok: PNG_URL },
  upload_file: { ok: RESULT },
};

// Closes the page after checking that its script threw nothing and that its content-security
// policy refused nothing it does.
export async function finish(put) {
  const errors = put.pageErrors;
  const violations = await put.violations();
  await put.close();
  assert.deepEqual(errors, [], 'no uncaught error in the page');
  assert.deepEqual(violations, [], "nothing refused by the page's policy");
}

// What the main view shows of the current file.
export async function mainState(put) {
  return put.page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    const zone = $('dropzone');
    return {
      file: $('dropzone-file').hidden ? null : $('dropzone-file').textContent,
      hint: !$('dropzone-text').hidden,
      idno: $('idno').value,
      zone: ['dragover', 'has-image', 'is-pdf'].filter((c) => zone.classList.contains(c)),
      background: zone.style.backgroundImage,
      button: { disabled: $('upload-btn').disabled, label: $('upload-btn').textContent },
      status: $('status').textContent,
      kind: $('status').classList.contains('status-error')
        ? 'error'
        : $('status').classList.contains('status-success')
          ? 'success'
          : 'neutral',
    };
  });
}
