// The settings' fields, as the program lists them (`settings_fields`): one row per setting, in
// the order of the form, with its key, type, label, default, bounds, choices, whether the form
// shows it, and the capability of the server's dialect that it needs.
//
// Filling the form from a settings record and reading it back go by each field's type, through
// the form's element `[data-setting="<key>"]`; that element's row (its nearest `.setting-row`)
// is what a capability shows or hides. A field whose widget is special (the type lists, the
// number rule, the replacements) is handled by the widget that settings.js gives for its key.
import { invoke } from './bridge.js';
import { NBSP, asText } from './text.js';

// The rules offered by name for reading the inventory number (`idno_pattern`).
export const RULE_PATTERNS = { space: '', separators: '^([^ _-]+)' };

let fields = null;
let loading = null;

// The table of fields, read once (a failed reading is tried again at the next call).
export function loadSettingsFields() {
  if (fields) {
    return Promise.resolve(fields);
  }
  loading ||= invoke('settings_fields', {}).then(
    (answer) => {
      const rows = answer && Array.isArray(answer.fields) ? answer.fields : [];
      fields = rows.filter((f) => f && typeof f === 'object' && typeof f.key === 'string');
      loading = null;
      return fields;
    },
    (err) => {
      loading = null;
      throw err;
    },
  );
  return loading;
}

// The field of `key`, or null (unknown key, or the table not read yet).
export function fieldOf(key) {
  return (fields && fields.find((f) => f.key === key)) || null;
}

// ---------------------------------------------------------------------------
// Integers

function inBounds(n, field) {
  return (
    (typeof field.min !== 'number' || n >= field.min) &&
    (typeof field.max !== 'number' || n <= field.max)
  );
}

// A stored value as an integer within the field's bounds, or null.
function integerIn(value, field) {
  const n = typeof value === 'string' && value.trim() !== '' ? Number(value) : value;
  return Number.isInteger(n) && inBounds(n, field) ? n : null;
}

// What the user typed, as an integer within the field's bounds, or null: "50,5", "2.5", "1e3"
// or an empty field are no integer.
function typedInteger(el, field) {
  const text = el.value.trim();
  if (!/^-?\d+$/.test(text)) {
    return null;
  }
  const n = Number(text);
  return Number.isSafeInteger(n) && inBounds(n, field) ? n : null;
}

function unitOf(field) {
  return asText(field.unit);
}

function integerProblem(field) {
  const unit = unitOf(field) === '' ? '' : `${NBSP}${unitOf(field)}`;
  return (
    `${asText(field.label)}${NBSP}: indiquez un nombre entier ` +
    `de ${field.min} à ${field.max}${unit}.`
  );
}

// ---------------------------------------------------------------------------
// Widgets

// How a field of each type shows a value and reads it back. `kept` is the value of the record
// the form was filled from: a field that cannot be read gives it back.
const TYPE_WIDGETS = {
  text: {
    fill: (el, value) => {
      el.value = asText(value);
    },
    // An address (an input of type url) loses its trailing slashes.
    read: (el) => {
      const text = el.value.trim();
      return el.type === 'url' ? text.replace(/\/+$/, '') : text;
    },
  },
  secret: {
    fill: (el, value) => {
      el.value = asText(value);
    },
    read: (el) => el.value,
  },
  integer: {
    fill: (el, value, field) => {
      el.value = asText(integerIn(value, field) ?? field.default);
    },
    read: (el, field, kept) => typedInteger(el, field) ?? integerIn(kept, field) ?? field.default,
    problem: (el, field) => (typedInteger(el, field) === null ? integerProblem(field) : ''),
  },
  boolean: {
    fill: (el, value) => {
      el.checked = value === true;
    },
    read: (el) => el.checked,
  },
  choice: {
    fill: (el, value, field) => {
      const choices = Array.isArray(field.choices) ? field.choices.map(String) : [];
      if (el.options.length === 0) {
        for (const choice of choices) el.append(new Option(choice, choice));
      }
      el.value = choices.includes(value) ? value : asText(field.default);
    },
    read: (el) => el.value,
  },
};

// Widgets of particular fields, by key: { fill(el, value, field), read(el, field, kept),
// problem?(el, field) }.
const keyWidgets = new Map();

export function useWidget(key, widget) {
  keyWidgets.set(key, widget);
}

function widgetOf(field) {
  return keyWidgets.get(field.key) || TYPE_WIDGETS[field.type] || null;
}

// Each field with its element in `form` and its widget; `el` is null when the form shows no
// field for it.
function fieldsIn(form) {
  return (fields || []).map((field) => {
    const el = field.shown === false ? null : form.querySelector(`[data-setting="${field.key}"]`);
    const widget = widgetOf(field);
    return { field, el: el && widget ? el : null, widget };
  });
}

// ---------------------------------------------------------------------------
// The form

// Shows the record `saved` in the form; with `generic` only, the fields of a widget of their
// type (the form then shows what was saved, its special widgets left as they are).
export function fillSettingsFields(form, saved, { generic = false } = {}) {
  for (const { field, el, widget } of fieldsIn(form)) {
    if (el && !(generic && keyWidgets.has(field.key))) {
      widget.fill(el, saved[field.key], field);
    }
  }
}

// The settings record that the form holds: every field of the table, in its order; a field
// that the form does not show keeps its value of `kept` (else its default).
export function readSettingsFields(form, kept) {
  const settings = {};
  for (const { field, el, widget } of fieldsIn(form)) {
    if (el) {
      settings[field.key] = widget.read(el, field, kept[field.key]);
    } else if (field.key in kept) {
      settings[field.key] = kept[field.key];
    } else if ('default' in field) {
      settings[field.key] = field.default;
    }
  }
  return settings;
}

// The first thing that the page itself refuses in the form before any save, or ''.
export function settingsFieldsProblem(form) {
  for (const { field, el, widget } of fieldsIn(form)) {
    const problem = el && widget.problem ? widget.problem(el, field) : '';
    if (problem !== '') {
      return problem;
    }
  }
  return '';
}

// Writes the bounds of each integer field into its row's `[data-bounds]`: "(Mo, de 1 à 2048)".
export function showFieldBounds(form) {
  for (const { field, el } of fieldsIn(form)) {
    const hint = el && field.type === 'integer' ? rowOf(el).querySelector('[data-bounds]') : null;
    if (hint) {
      const unit = unitOf(field) === '' ? '' : `${unitOf(field)}, `;
      hint.textContent = `(${unit}de ${field.min} à ${field.max})`;
    }
  }
}

function rowOf(el) {
  return el.closest('.setting-row') || el;
}

// Whether a stored value says that a field was set: not empty, and not its default.
function isSet(field, value) {
  if (value === undefined || value === null || value === '' || value === field.default) {
    return false;
  }
  return typeof value !== 'object' || Object.keys(value).length > 0;
}

// Shows the rows of the fields that need a capability of the server's dialect when the last
// connection test listed that capability (`capabilities`), or when a field of that capability
// holds a value in `saved`; hides them otherwise.
export function showCapabilityRows(form, saved, capabilities) {
  const offered = new Set(capabilities);
  for (const field of fields || []) {
    if (field.capability && isSet(field, saved[field.key])) {
      offered.add(field.capability);
    }
  }
  for (const { field, el } of fieldsIn(form)) {
    if (el && field.capability) {
      rowOf(el).hidden = !offered.has(field.capability);
    }
  }
}
