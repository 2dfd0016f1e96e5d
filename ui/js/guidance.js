// What the main view tells before anything is dropped, from the stored settings: the drop
// zone's hint (formats, largest size, how the number is read) and, while an upload could not
// work, what is missing.
import { NBSP, asText, quoted, joinWords } from './text.js';
import { byId, setStatus } from './controls.js';
import { followStoredSettings } from './stored.js';
import { RULE_PATTERNS, fieldOf } from './settings-fields.js';

const dropzone = byId('dropzone');
const setupNote = byId('setup-note');
const setupText = byId('setup-text');
const hintFormats = byId('hint-formats');
const hintRule = byId('hint-rule');
const statusEl = byId('status');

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

// The largest file in megabytes: the stored size when it is one the form allows, else the
// form's default; null while neither is known.
function maxSizeOf(s) {
  const field = fieldOf('max_size_mb');
  const n = Number(s && s.max_size_mb);
  if (Number.isInteger(n) && n >= (field ? field.min : 1) && (!field || n <= field.max)) {
    return n;
  }
  return field && Number.isInteger(field.default) ? field.default : null;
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

function showGuidance(stored) {
  const s = stored || {};
  const size = maxSizeOf(s);
  if (size !== null) {
    hintFormats.textContent = `JPEG, PNG, TIFF ou PDF, ${size}${NBSP}Mo max`;
  }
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
      `Pour commencer, ouvrez les réglages (icône en haut à droite)${NBSP}: indiquez l'adresse de votre ` +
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
}

export function setUpGuidance() {
  followStoredSettings(showGuidance);
}
