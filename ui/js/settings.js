// The settings view: the form filled from get_settings and read back for save_settings,
// test_connection, fetch_types and test_idno_rule, through the table of settings-fields.js.
// The widgets of their own are here: the lists of types (loaded from the server), the rule of
// the number (a choice of named rules or a pattern) and the list of replacements.
import { invoke } from './bridge.js';
import { NBSP, asText, quoted } from './text.js';
import { byId, setStatus, linkButton, openLog } from './controls.js';
import { mainView, settingsView, showView } from './views.js';
import { setStoredSettings } from './stored.js';
import {
  RULE_PATTERNS,
  loadSettingsFields,
  useWidget,
  fillSettingsFields,
  readSettingsFields,
  settingsFieldsProblem,
  showFieldBounds,
  showCapabilityRows,
} from './settings-fields.js';

// Entry of a type list while no types could be fetched and none is saved.
const NO_TYPES_TEXT = "— enregistrez l'accès pour charger les types —";

const cfgIntro = byId('cfg-intro');
const cfgObjectType = byId('cfg-object-type');
const cfgRepType = byId('cfg-rep-type');
const cfgIdnoRule = byId('cfg-idno-rule');
const cfgPatternRow = byId('cfg-pattern-row');
const cfgIdnoPattern = byId('cfg-idno-pattern');
const cfgReplaceList = byId('cfg-replace-list');
const cfgReplaceAdd = byId('cfg-replace-add');
const cfgIdnoSample = byId('cfg-idno-sample');
const cfgIdnoResult = byId('cfg-idno-result');
const cfgTest = byId('cfg-test');
const cfgSave = byId('cfg-save');
const cfgStatus = byId('cfg-status');
const cfgLog = byId('cfg-log');

// The settings that the form was filled from, or that it saved last.
let formSaved = {};
// What the last connection test of this opening of the form said the server's dialect does.
let capabilities = [];

// ---------------------------------------------------------------------------
// Opening

export async function openSettings() {
  if (!settingsView.hidden) {
    showView(mainView);
    return;
  }

  setStatus(cfgStatus, '');

  let saved = {};
  try {
    await loadSettingsFields();
    prepareSettingsForm();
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

// What the form takes from the table of fields alone, once it is read: the bounds of its numbers.
export function prepareSettingsForm() {
  showFieldBounds(settingsView);
}

function fillSettingsForm(saved) {
  formSaved = saved;
  capabilities = [];
  fillSettingsFields(settingsView, saved);
  showCapabilityRows(settingsView, saved, capabilities);
  cfgIntro.hidden = asText(saved.url) !== '' || asText(saved.login) !== '';
  setStatus(cfgIdnoResult, '');
}

function readSettingsForm() {
  return readSettingsFields(settingsView, formSaved);
}

function accessConfigured(s) {
  return Boolean(s) && asText(s.url) !== '' && asText(s.login) !== '' && asText(s.password) !== '';
}

// ---------------------------------------------------------------------------
// The lists of types

const typeSelect = {
  fill: (select, value) => populateTypeSelect(select, [], value),
  read: (select) => select.value,
};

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

// ---------------------------------------------------------------------------
// The rule of the number, and its replacements

const ruleWidget = {
  fill: (_el, value) => {
    const pattern = asText(value);
    const rule = Object.keys(RULE_PATTERNS).find((k) => RULE_PATTERNS[k] === pattern) || 'custom';
    cfgIdnoRule.value = rule;
    cfgIdnoPattern.value = rule === 'custom' ? pattern : '';
    cfgPatternRow.hidden = rule !== 'custom';
  },
  read: () => {
    const rule = cfgIdnoRule.value;
    return rule in RULE_PATTERNS ? RULE_PATTERNS[rule] : cfgIdnoPattern.value;
  },
};

const replacementsWidget = {
  fill: (_el, value) => {
    cfgReplaceList.replaceChildren();
    const replace = value && typeof value === 'object' ? value : {};
    for (const [from, to] of Object.entries(replace)) {
      addReplacement(from, asText(to));
    }
  },
  read: () => {
    const replace = {};
    for (const item of cfgReplaceList.children) {
      const from = item.querySelector('.repl-from').value;
      if (from !== '') {
        replace[from] = item.querySelector('.repl-to').value;
      }
    }
    return replace;
  },
  problem: () => {
    for (const item of cfgReplaceList.children) {
      const from = item.querySelector('.repl-from').value;
      if (from !== '' && [...from].length !== 1) {
        return `Remplacement${NBSP}: ${quoted(from)} n'est pas un seul caractère.`;
      }
    }
    return '';
  },
};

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

// ---------------------------------------------------------------------------
// Saving and testing

async function saveSettings() {
  try {
    await loadSettingsFields();
  } catch (err) {
    setStatus(cfgStatus, String(err), 'error');
    return;
  }
  const problem = settingsFieldsProblem(settingsView);
  if (problem !== '') {
    setStatus(cfgStatus, problem, 'error');
    return;
  }
  const settings = readSettingsForm();
  try {
    await invoke('save_settings', { settings });
    tookSave(settings);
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
    tookSave(withTypes);
    setStatus(cfgStatus, 'Réglages enregistrés — types chargés.', 'success');
  } catch (err) {
    setStatus(cfgStatus, String(err), 'error');
  }
}

// The form shows what was saved (the address without its spaces and trailing slashes), and the
// main view follows it.
function tookSave(settings) {
  formSaved = settings;
  fillSettingsFields(settingsView, settings, { generic: true });
  showCapabilityRows(settingsView, settings, capabilities);
  setStoredSettings(settings);
}

async function testConnection() {
  setStatus(cfgStatus, 'Test de connexion…');
  // A disabled button loses the focus to the page: it gets it back when the test ends, unless
  // the user has meanwhile put it somewhere else.
  const hadFocus = document.activeElement === cfgTest;
  cfgTest.disabled = true;
  try {
    await loadSettingsFields();
    const info = (await invoke('test_connection', { settings: readSettingsForm() })) || {};
    capabilities = Array.isArray(info.capabilities) ? info.capabilities.map(String) : [];
    showCapabilityRows(settingsView, formSaved, capabilities);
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

export function setUpSettings() {
  useWidget('object_type', typeSelect);
  useWidget('representation_type', typeSelect);
  useWidget('idno_pattern', ruleWidget);
  useWidget('idno_replace', replacementsWidget);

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
}
