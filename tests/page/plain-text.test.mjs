// Texts that come from the program are shown as plain text, never read as markup.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { pageSuite, until } from './harness.mjs';
import { FILE, INFO, RESULT, SAVED, TYPES, ACCEPTED, finish } from './fixtures.mjs';

const BOLD = '<b>x</b>';
const IMG = '<img src="nowhere.png" onerror="window.__injected = true">';

async function openSettings(put) {
  await put.click('#settings-btn');
  await until(async () => (await put.shownView())[0] === 'settings-view', 'the settings view');
  await put.settle();
}

// Each case ends with `where` holding `text` literally.
const cases = [
  {
    name: 'an inspection error',
    answers: { ...ACCEPTED, inspect_file: { err: BOLD } },
    act: (put) => put.drop([FILE]),
    where: '#status',
    text: BOLD,
  },
  {
    name: 'an upload error',
    answers: { ...ACCEPTED, upload_file: { err: `Erreur ${IMG}` } },
    act: (put) => put.drop([FILE]),
    where: '#status',
    text: `Erreur ${IMG}`,
  },
  {
    name: "a file's name",
    answers: {
      ...ACCEPTED,
      preview_file: { err: 'x' },
      inspect_file: { ok: { ...INFO, filename: IMG } },
    },
    act: (put) => put.drop([FILE]),
    where: '#dropzone-file',
    text: IMG,
  },
  {
    name: 'the number of an upload result',
    answers: { ...ACCEPTED, upload_file: { ok: { ...RESULT, idno: BOLD } } },
    act: (put) => put.drop([FILE]),
    where: '#status',
    text: `Média envoyé\u00a0: objet ${BOLD} créé (représentation #42).`,
  },
  {
    name: 'a settings read error',
    answers: { get_settings: { err: BOLD } },
    act: openSettings,
    where: '#cfg-status',
    text: BOLD,
  },
  {
    name: 'a save error',
    answers: { save_settings: { err: IMG } },
    act: async (put) => {
      await openSettings(put);
      await put.click('#cfg-save');
    },
    where: '#cfg-status',
    text: IMG,
  },
  {
    name: 'a type loading error during a save',
    answers: { get_settings: { ok: SAVED }, fetch_types: { err: BOLD } },
    act: async (put) => {
      await openSettings(put);
      await put.click('#cfg-save');
    },
    where: '#cfg-status',
    text: BOLD,
  },
  {
    name: 'a connection test error',
    answers: { test_connection: { err: BOLD } },
    act: async (put) => {
      await openSettings(put);
      await put.click('#cfg-test');
    },
    where: '#cfg-status',
    text: BOLD,
  },
  {
    name: 'the user name and label of a connection test',
    answers: {
      test_connection: { ok: { username: BOLD, version: 'graphql_v2', version_label: IMG } },
    },
    act: async (put) => {
      await openSettings(put);
      await put.click('#cfg-test');
    },
    where: '#cfg-status',
    text: `Connexion réussie (${BOLD}) — ${IMG}.`,
  },
  {
    name: 'the name of a type',
    answers: {
      get_settings: { ok: SAVED },
      fetch_types: { ok: { ...TYPES, object_types: [{ code: 'artwork', name: BOLD }] } },
    },
    act: async (put) => {
      await openSettings(put);
      await put.waitCalls('fetch_types');
    },
    where: '#cfg-object-type option',
    text: `${BOLD} (artwork)`,
  },
  {
    name: 'a saved code shown while no types are listed',
    answers: { get_settings: { ok: { ...SAVED, password: '', representation_type: IMG } } },
    act: openSettings,
    where: '#cfg-rep-type option',
    text: IMG,
  },
];

describe('texts from commands are plain text', () => {
  const env = pageSuite({ before, after });

  for (const c of cases) {
    it(c.name, async () => {
      const put = await env.open({ answers: c.answers });
      await c.act(put);
      await until(
        () =>
          put.page
            .locator(c.where)
            .first()
            .evaluate((el, t) => el.textContent === t, c.text),
        `${c.where} to read ${c.text}`,
      );
      // No element was made of the markup: no handler of it can run later either.
      const found = await put.page.evaluate(
        (sel) => ({
          elements: document.querySelectorAll(
            '#dropzone b, #dropzone img:not(#dropzone-pdf-icon), #cfg-status *, select b',
          ).length,
          injected: window.__injected === true,
          onlyText: [...document.querySelector(sel).childNodes].every(
            (n) => n.nodeType === Node.TEXT_NODE || n.tagName === 'A',
          ),
        }),
        c.where,
      );
      assert.deepEqual(found, { elements: 0, injected: false, onlyText: true });
      await finish(put);
    });
  }

  it('settings values with markup stay as typed in the fields', async () => {
    const put = await env.open({
      answers: { get_settings: { ok: { ...SAVED, login: BOLD, import_path: IMG } } },
    });
    await openSettings(put);
    assert.equal(await put.value('#cfg-login'), BOLD);
    assert.equal(await put.value('#cfg-import-path'), IMG);
    await finish(put);
  });
});
