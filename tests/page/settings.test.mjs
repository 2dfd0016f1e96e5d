// The three views and their transitions, the maker's site, and the settings view:
// opening (form filled, types loaded in the background), saving and testing.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { pageSuite, until, EMPTY_SETTINGS } from './harness.mjs';
import { SAVED, TYPES, NO_TYPES_TEXT, finish } from './fixtures.mjs';

// What test_connection answers for a server of each dialect.
const GRAPHQL_V2 = {
  username: 'anna',
  version: 'graphql_v2',
  version_label: 'GraphQL v2',
  capabilities: [],
};
const JSON_V17 = {
  username: 'anna',
  version: 'json_v17',
  version_label: 'API JSON v1.7',
  capabilities: ['sftp_staging'],
};

const VIEW_OF_BUTTON_PRESS = {
  main: [],
  help: ['#help-btn'],
  settings: ['#settings-btn'],
};

async function waitView(put, view) {
  await until(async () => {
    const shown = await put.shownView();
    return shown.length === 1 && shown[0] === `${view}-view`;
  }, `the ${view} view`);
}

async function form(put) {
  return put.page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    const list = (s) => ({
      entries: [...s.options].map((o) => [o.value, o.textContent]),
      selected: s.value,
    });
    return {
      url: $('cfg-url').value,
      login: $('cfg-login').value,
      password: $('cfg-password').value,
      import_path: $('cfg-import-path').value,
      importRow: !$('cfg-import-row').hidden,
      objectTypes: list($('cfg-object-type')),
      repTypes: list($('cfg-rep-type')),
    };
  });
}

async function fillForm(put, values) {
  const ids = {
    url: '#cfg-url',
    login: '#cfg-login',
    password: '#cfg-password',
    import_path: '#cfg-import-path',
  };
  for (const [key, text] of Object.entries(values)) await put.fill(ids[key], text);
}

async function openSettings(put) {
  await put.click('#settings-btn');
  await waitView(put, 'settings');
  await put.settle();
}

describe('views', () => {
  const env = pageSuite({ before, after });

  // [from, button, to]: the transitions of the page's views.
  const transitions = [
    ['main', '#help-btn', 'help'],
    ['help', '#help-btn', 'main'],
    ['help', '#help-close', 'main'],
    ['main', '#settings-btn', 'settings'],
    ['settings', '#settings-btn', 'main'],
    ['settings', '#help-btn', 'help'],
    ['help', '#settings-btn', 'settings'],
  ];

  for (const [from, button, to] of transitions) {
    it(`${from} --${button.slice(1)}--> ${to}`, async () => {
      const put = await env.open();
      for (const b of VIEW_OF_BUTTON_PRESS[from]) await put.click(b);
      await waitView(put, from);
      const reads = (await put.calls('get_settings')).length;
      await put.click(button);
      await waitView(put, to);
      await put.settle();
      const readsNow = (await put.calls('get_settings')).length;
      assert.equal(
        readsNow - reads,
        to === 'settings' ? 1 : 0,
        'settings read only when the settings view opens',
      );
      const display = await put.page.evaluate(() =>
        ['main-view', 'settings-view', 'help-view'].map(
          (id) => getComputedStyle(document.getElementById(id)).display,
        ),
      );
      assert.deepEqual(
        display,
        ['main', 'settings', 'help'].map((v) => (v === to ? 'flex' : 'none')),
      );
      await finish(put);
    });
  }

  it('the settings view is shown only after the settings were read', async () => {
    const put = await env.open();
    await put.queue('get_settings', { defer: true });
    await put.click('#settings-btn');
    await put.waitPending('get_settings');
    assert.deepEqual(await put.shownView(), ['main-view']);
    await put.resolve('get_settings', SAVED);
    await waitView(put, 'settings');
    await finish(put);
  });

  const siteCases = [
    { name: 'the logo button opens the maker\u2019s site', answer: { ok: null } },
    {
      name: 'a failure to open the maker\u2019s site is ignored',
      answer: { err: 'Ouverture du navigateur impossible : x' },
    },
  ];
  for (const c of siteCases) {
    it(c.name, async () => {
      const put = await env.open({ answers: { open_url: c.answer } });
      await put.click('#site-btn');
      await put.waitCalls('open_url');
      await put.settle();
      assert.deepEqual(await put.calls(), [
        { name: 'open_url', args: { url: 'https://corvane.com' } },
      ]);
      // The tooltip names the site that the button opens.
      assert.equal(
        await put.page.locator('#site-btn').getAttribute('title'),
        new URL('https://corvane.com').host,
      );
      assert.deepEqual(await put.shownView(), ['main-view']);
      assert.equal((await put.status()).text, '');
      await finish(put);
    });
  }
});

describe('opening the settings', () => {
  const env = pageSuite({ before, after });

  const cases = [
    {
      name: 'full access with an import path: form filled, row shown, types loaded in the background',
      saved: { ...SAVED, import_path: '/var/www/ca/import' },
      types: { ok: TYPES },
      before: {
        url: 'https://ca.example.org',
        login: 'anna',
        password: 's3cret',
        import_path: '/var/www/ca/import',
        importRow: true,
        objectTypes: { entries: [['artwork', 'artwork']], selected: 'artwork' },
        repTypes: { entries: [['front', 'front']], selected: 'front' },
      },
      fetch: { ...SAVED, import_path: '/var/www/ca/import' },
      after: {
        objectTypes: {
          entries: [
            ['book', 'Livre (book)'],
            ['artwork', 'Œuvre (artwork)'],
            ['coin', 'coin'],
          ],
          selected: 'artwork',
        },
        repTypes: {
          entries: [
            ['back', 'Vue de dos (back)'],
            ['front', 'Vue de face (front)'],
          ],
          selected: 'front',
        },
      },
    },
    {
      name: 'full access without an import path: row hidden',
      saved: SAVED,
      types: { ok: TYPES },
      before: { importRow: false },
      fetch: SAVED,
      after: { importRow: false },
    },
    {
      name: 'the types are fetched for the form as shown, trailing slashes removed',
      saved: { ...SAVED, url: 'https://ca.example.org//', login: ' anna ' },
      types: { ok: TYPES },
      before: { url: 'https://ca.example.org//', login: ' anna ' },
      fetch: { ...SAVED, url: 'https://ca.example.org', login: 'anna' },
      after: {},
    },
    {
      name: 'saved codes no longer listed: the first listed type is selected',
      saved: { ...SAVED, object_type: 'gone', representation_type: 'lost' },
      types: { ok: TYPES },
      before: {},
      fetch: { ...SAVED, object_type: 'gone', representation_type: 'lost' },
      after: {
        objectTypes: {
          entries: TYPES.object_types.map((t) => [
            t.code,
            t.name ? `${t.name} (${t.code})` : t.code,
          ]),
          selected: 'book',
        },
      },
    },
    {
      name: 'a failure of the background type loading is ignored: the lists keep their saved entry',
      saved: SAVED,
      types: { err: 'Connexion impossible : délai dépassé' },
      before: {},
      fetch: SAVED,
      after: {
        objectTypes: { entries: [['artwork', 'artwork']], selected: 'artwork' },
        repTypes: { entries: [['front', 'front']], selected: 'front' },
      },
    },
    {
      name: 'the server lists no types: one entry with the saved code stays',
      saved: SAVED,
      types: { ok: { object_types: [], representation_types: [] } },
      before: {},
      fetch: SAVED,
      after: {
        objectTypes: { entries: [['artwork', 'artwork']], selected: 'artwork' },
        repTypes: { entries: [['front', 'front']], selected: 'front' },
      },
    },
    {
      name: 'no password: no types fetched',
      saved: { ...SAVED, password: '' },
      types: { ok: TYPES },
      before: {
        password: '',
        objectTypes: { entries: [['artwork', 'artwork']], selected: 'artwork' },
      },
      fetch: null,
      after: {},
    },
    {
      name: 'nothing saved yet: empty form, lists invite to save the access',
      saved: EMPTY_SETTINGS,
      types: { ok: TYPES },
      before: {
        url: '',
        login: '',
        password: '',
        import_path: '',
        importRow: false,
        objectTypes: { entries: [['', NO_TYPES_TEXT]], selected: '' },
        repTypes: { entries: [['', NO_TYPES_TEXT]], selected: '' },
      },
      fetch: null,
      after: {},
    },
    {
      name: 'absent values give empty fields',
      saved: { url: 'https://ca.example.org' },
      types: { ok: TYPES },
      before: {
        url: 'https://ca.example.org',
        login: '',
        password: '',
        import_path: '',
        importRow: false,
        objectTypes: { entries: [['', NO_TYPES_TEXT]], selected: '' },
      },
      fetch: null,
      after: {},
    },
  ];

  for (const c of cases) {
    it(c.name, async () => {
      const put = await env.open({
        answers: { get_settings: { ok: c.saved }, fetch_types: { defer: true } },
      });
      await openSettings(put);
      const shown = await form(put);
      assert.deepEqual(
        Object.fromEntries(Object.keys(c.before).map((k) => [k, shown[k]])),
        c.before,
        'form as read',
      );
      if (c.fetch) {
        assert.deepEqual(await put.calls('fetch_types'), [
          { name: 'fetch_types', args: { settings: c.fetch } },
        ]);
        if ('ok' in c.types) await put.resolve('fetch_types', c.types.ok);
        else await put.reject('fetch_types', c.types.err);
        await put.settle();
      } else {
        assert.deepEqual(await put.calls('fetch_types'), []);
      }
      const loaded = await form(put);
      assert.deepEqual(
        Object.fromEntries(Object.keys(c.after).map((k) => [k, loaded[k]])),
        c.after,
        'form after loading',
      );
      assert.deepEqual(await put.status('#cfg-status'), { text: '', kind: 'neutral', html: '' });
      assert.deepEqual(
        await put.callNames(),
        c.fetch ? ['get_settings', 'fetch_types'] : ['get_settings'],
      );
      await finish(put);
    });
  }

  it('a failure to read the settings is shown on the settings status line, the fields keep what they held', async () => {
    const put = await env.open({
      answers: {
        get_settings: { ok: { ...SAVED, import_path: '/imp' } },
        fetch_types: { ok: TYPES },
      },
    });
    await openSettings(put);
    await put.fill('#cfg-login', 'edited');
    const held = await form(put);
    await put.click('#settings-btn');
    await waitView(put, 'main');
    await put.setAnswer('get_settings', {
      err: 'Lecture des réglages impossible : permission refusée',
    });
    await put.click('#settings-btn');
    await waitView(put, 'settings');
    await put.settle();
    assert.deepEqual(await form(put), held);
    assert.deepEqual(await put.status('#cfg-status'), {
      text: 'Lecture des réglages impossible : permission refusée',
      kind: 'error',
      html: 'Lecture des réglages impossible : permission refusée',
    });
    assert.equal(
      (await put.calls('fetch_types')).length,
      1,
      'no types fetched after a failed read',
    );
    await finish(put);
  });

  it('each opening empties the settings status line and hides the import row when no path is saved', async () => {
    const put = await env.open({
      answers: {
        get_settings: { ok: SAVED },
        fetch_types: { ok: TYPES },
        test_connection: { ok: JSON_V17 },
      },
    });
    await openSettings(put);
    await put.click('#cfg-test');
    await put.waitStatus('Connexion réussie (anna) — API JSON v1.7.', '#cfg-status');
    assert.equal((await form(put)).importRow, true);
    await put.click('#settings-btn');
    await waitView(put, 'main');
    await openSettings(put);
    assert.equal((await form(put)).importRow, false);
    assert.deepEqual(await put.status('#cfg-status'), { text: '', kind: 'neutral', html: '' });
    await finish(put);
  });
});

describe('saving the settings', () => {
  const env = pageSuite({ before, after });

  it('without full access: one save of the form, then the main view 600 ms later', async () => {
    const put = await env.open({
      clock: true,
      answers: { get_settings: { ok: { ...EMPTY_SETTINGS, import_path: '/old' } } },
    });
    await put.page.clock.pauseAt(Date.now() + 60_000);
    await openSettings(put);
    await fillForm(put, {
      url: '  https://ca.example.org/// ',
      login: '  anna ',
      password: '',
      import_path: ' /srv/import ',
    });
    await put.click('#cfg-save');
    await put.waitStatus('Réglages enregistrés.', '#cfg-status');
    assert.equal((await put.status('#cfg-status')).kind, 'success');
    assert.deepEqual(await put.calls('save_settings'), [
      {
        name: 'save_settings',
        args: {
          settings: {
            ...EMPTY_SETTINGS,
            url: 'https://ca.example.org',
            login: 'anna',
            password: '',
            object_type: '',
            representation_type: '',
            import_path: '/srv/import',
          },
        },
      },
    ]);
    assert.deepEqual(await put.calls('fetch_types'), []);
    await put.page.clock.runFor(599);
    assert.deepEqual(await put.shownView(), ['settings-view']);
    await put.page.clock.runFor(1);
    await waitView(put, 'main');
    await finish(put);
  });

  it('without full access: the main view comes back even after a switch to another view', async () => {
    const put = await env.open({
      clock: true,
      answers: { get_settings: { ok: { ...SAVED, login: '' } } },
    });
    await put.page.clock.pauseAt(Date.now() + 60_000);
    await openSettings(put);
    await put.click('#cfg-save');
    await put.waitStatus('Réglages enregistrés.', '#cfg-status');
    await put.click('#help-btn');
    await waitView(put, 'help');
    await put.page.clock.runFor(600);
    await waitView(put, 'main');
    assert.equal((await put.calls('save_settings')).length, 1);
    await finish(put);
  });

  const fullCases = [
    {
      name: 'with full access: save, load the types, save the selected codes; the view stays open',
      saved: SAVED,
      edit: { password: ' pass word ' },
      types: TYPES,
      first: { ...SAVED, password: ' pass word ' },
      second: { ...SAVED, password: ' pass word ' },
    },
    {
      name: 'a saved type no longer offered is replaced by the first listed, and that one is saved',
      saved: { ...SAVED, object_type: 'gone' },
      edit: {},
      types: TYPES,
      first: { ...SAVED, object_type: 'gone' },
      second: { ...SAVED, object_type: 'book' },
    },
    {
      name: 'empty saved codes: the first listed types are saved',
      saved: { ...SAVED, object_type: '', representation_type: '' },
      edit: {},
      types: TYPES,
      first: { ...SAVED, object_type: '', representation_type: '' },
      second: { ...SAVED, object_type: 'book', representation_type: 'back' },
    },
    {
      name: 'an address typed with spaces and trailing slashes is saved and used without them',
      saved: { ...SAVED, import_path: '/old' },
      edit: { url: ' https://other.example.org/ca// ', import_path: ' /imp ' },
      types: TYPES,
      first: { ...SAVED, url: 'https://other.example.org/ca', import_path: '/imp' },
      second: { ...SAVED, url: 'https://other.example.org/ca', import_path: '/imp' },
    },
  ];

  for (const c of fullCases) {
    it(c.name, async () => {
      const put = await env.open({
        clock: true,
        answers: { get_settings: { ok: c.saved }, fetch_types: { err: 'ignored at opening' } },
      });
      await put.page.clock.pauseAt(Date.now() + 60_000);
      await openSettings(put);
      await fillForm(put, c.edit);
      await put.setAnswer('fetch_types', { defer: true });
      const already = (await put.calls()).length;
      await put.click('#cfg-save');
      await put.waitPending('fetch_types');
      assert.deepEqual(await put.status('#cfg-status'), {
        text: 'Récupération des types…',
        kind: 'neutral',
        html: 'Récupération des types…',
      });
      // No button is disabled during a save.
      assert.deepEqual(
        await put.page.evaluate(() =>
          ['cfg-save', 'cfg-test'].map((id) => document.getElementById(id).disabled),
        ),
        [false, false],
      );
      await put.resolve('fetch_types', c.types);
      await put.waitStatus('Réglages enregistrés — types chargés.', '#cfg-status');
      assert.equal((await put.status('#cfg-status')).kind, 'success');
      assert.deepEqual((await put.calls()).slice(already), [
        { name: 'save_settings', args: { settings: c.first } },
        { name: 'fetch_types', args: { settings: c.first } },
        { name: 'save_settings', args: { settings: c.second } },
      ]);
      await put.page.clock.runFor(2000);
      assert.deepEqual(await put.shownView(), ['settings-view']);
      await finish(put);
    });
  }

  const failureCases = [
    {
      name: 'the first save fails: error shown, nothing else done',
      answers: { save_settings: { err: 'Écriture de settings.json impossible : disque plein' } },
      message: 'Écriture de settings.json impossible : disque plein',
      calls: ['save_settings'],
    },
    {
      name: 'the type loading fails: error shown, the first save stays',
      answers: { fetch_types: { err: 'Identifiants refusés par le serveur.' } },
      message: 'Identifiants refusés par le serveur.',
      calls: ['save_settings', 'fetch_types'],
    },
    {
      name: 'the second save fails: error shown',
      answers: { save_settings: { ok: null } },
      queue: ['save_settings', { ok: null }, { err: 'Trousseau indisponible' }],
      message: 'Trousseau indisponible',
      calls: ['save_settings', 'fetch_types', 'save_settings'],
    },
  ];

  for (const c of failureCases) {
    it(c.name, async () => {
      const put = await env.open({
        clock: true,
        answers: { get_settings: { ok: SAVED }, fetch_types: { ok: TYPES } },
      });
      await put.page.clock.pauseAt(Date.now() + 60_000);
      await openSettings(put);
      for (const [name, answer] of Object.entries(c.answers)) await put.setAnswer(name, answer);
      if (c.queue) await put.queue(...c.queue);
      const already = (await put.calls()).length;
      await put.click('#cfg-save');
      await put.waitStatus(c.message, '#cfg-status');
      await put.settle();
      assert.equal((await put.status('#cfg-status')).kind, 'error');
      assert.deepEqual(
        (await put.calls()).slice(already).map((x) => x.name),
        c.calls,
      );
      assert.equal((await put.status()).text, '', 'nothing on the main status line');
      await put.page.clock.runFor(2000);
      assert.deepEqual(await put.shownView(), ['settings-view']);
      await finish(put);
    });
  }
});

describe('testing the connection', () => {
  const env = pageSuite({ before, after });

  const cases = [
    {
      name: 'GraphQL v2: success message, the import row stays hidden',
      saved: SAVED,
      answer: { ok: GRAPHQL_V2 },
      message: 'Connexion réussie (anna) — GraphQL v2.',
      kind: 'success',
      row: false,
    },
    {
      name: 'JSON v1.7, which stages files by SFTP: success message, the import row is shown',
      saved: SAVED,
      answer: { ok: { ...JSON_V17, username: 'Anna Dupont' } },
      message: 'Connexion réussie (Anna Dupont) — API JSON v1.7.',
      kind: 'success',
      row: true,
    },
    {
      name: 'the row follows the capabilities listed, not the name of the dialect: none listed',
      saved: SAVED,
      answer: { ok: { ...JSON_V17, capabilities: [] } },
      message: 'Connexion réussie (anna) — API JSON v1.7.',
      kind: 'success',
      row: false,
    },
    {
      name: 'the row follows the capabilities listed, not the name of the dialect: SFTP staging listed',
      saved: SAVED,
      answer: { ok: { ...GRAPHQL_V2, capabilities: ['tus_upload', 'sftp_staging'] } },
      message: 'Connexion réussie (anna) — GraphQL v2.',
      kind: 'success',
      row: true,
    },
    {
      name: 'an answer without capabilities: the row stays hidden',
      saved: SAVED,
      answer: { ok: { username: 'anna', version: 'json_v17', version_label: 'API JSON v1.7' } },
      message: 'Connexion réussie (anna) — API JSON v1.7.',
      kind: 'success',
      row: false,
    },
    {
      name: 'GraphQL v2 with an import path saved: the row is not hidden by the test',
      saved: { ...SAVED, import_path: '/imp' },
      answer: { ok: GRAPHQL_V2 },
      message: 'Connexion réussie (anna) — GraphQL v2.',
      kind: 'success',
      row: true,
    },
    {
      name: 'failure: the error unchanged, the row untouched',
      saved: SAVED,
      answer: { err: "Aucun service CollectiveAccess reconnu à l'adresse https://ca.example.org" },
      message: "Aucun service CollectiveAccess reconnu à l'adresse https://ca.example.org",
      kind: 'error',
      row: false,
    },
  ];

  for (const c of cases) {
    it(c.name, async () => {
      const put = await env.open({
        answers: { get_settings: { ok: c.saved }, fetch_types: { ok: TYPES } },
      });
      await openSettings(put);
      await fillForm(put, { url: 'https://ca.example.org/ ', login: 'anna ' });
      await put.setAnswer('test_connection', { defer: true });
      const already = (await put.calls()).length;
      await put.click('#cfg-test');
      await put.waitPending('test_connection');
      assert.deepEqual(await put.status('#cfg-status'), {
        text: 'Test de connexion…',
        kind: 'neutral',
        html: 'Test de connexion…',
      });
      assert.equal(await put.page.locator('#cfg-test').isDisabled(), true);
      if ('ok' in c.answer) await put.resolve('test_connection', c.answer.ok);
      else await put.reject('test_connection', c.answer.err);
      await put.waitStatus(c.message, '#cfg-status');
      await put.settle();
      assert.equal((await put.status('#cfg-status')).kind, c.kind);
      assert.equal(await put.page.locator('#cfg-test').isDisabled(), false);
      assert.equal(await put.page.locator('#cfg-import-row').isVisible(), c.row);
      assert.deepEqual(
        (await put.calls()).slice(already),
        [
          {
            name: 'test_connection',
            args: { settings: { ...c.saved, url: 'https://ca.example.org', login: 'anna' } },
          },
        ],
        'nothing saved by a test',
      );
      await finish(put);
    });
  }

  it('the last test counts: a server with SFTP staging shows the row, another one hides it again', async () => {
    const put = await env.open({
      answers: { get_settings: { ok: SAVED }, fetch_types: { ok: TYPES } },
    });
    await openSettings(put);
    const rowAfter = async (answer, message) => {
      await put.queue('test_connection', { ok: answer });
      await put.click('#cfg-test');
      await put.waitStatus(message, '#cfg-status');
      return put.page.locator('#cfg-import-row').isVisible();
    };
    assert.equal(await rowAfter(JSON_V17, 'Connexion réussie (anna) — API JSON v1.7.'), true);
    assert.equal(await rowAfter(GRAPHQL_V2, 'Connexion réussie (anna) — GraphQL v2.'), false);
    await finish(put);
  });

  // How the test button was pressed, and where the user put the focus while it ran.
  const focusCases = [
    {
      name: 'pressed with the keyboard: the button has the focus again, with its mark',
      press: 'keyboard',
      answer: 'ok',
      moveTo: null,
      focused: 'cfg-test',
      visible: true,
    },
    {
      name: 'pressed with the keyboard, the test failing: the same',
      press: 'keyboard',
      answer: 'err',
      moveTo: null,
      focused: 'cfg-test',
      visible: true,
    },
    {
      name: 'clicked: the button has the focus again, without a mark',
      press: 'mouse',
      answer: 'ok',
      moveTo: null,
      focused: 'cfg-test',
      visible: false,
    },
    {
      name: 'the user went on to a field meanwhile: the focus stays there',
      press: 'keyboard',
      answer: 'ok',
      moveTo: '#cfg-login',
      focused: 'cfg-login',
      visible: true,
    },
  ];

  for (const c of focusCases) {
    it(`keyboard focus after a test: ${c.name}`, async () => {
      const put = await env.open({
        answers: { get_settings: { ok: SAVED }, fetch_types: { ok: TYPES } },
      });
      await openSettings(put);
      await put.setAnswer('test_connection', { defer: true });
      if (c.press === 'keyboard') {
        await put.page.focus('#cfg-watch-sort');
        await put.page.keyboard.press('Tab');
        assert.equal(await put.page.evaluate(() => document.activeElement.id), 'cfg-test');
        await put.page.keyboard.press('Enter');
      } else {
        await put.click('#cfg-test');
      }
      await put.waitPending('test_connection');
      if (c.moveTo) await put.page.focus(c.moveTo);
      if (c.answer === 'ok') await put.resolve('test_connection', GRAPHQL_V2);
      else await put.reject('test_connection', 'Identifiants refusés par le serveur.');
      await until(
        async () => !(await put.page.locator('#cfg-test').isDisabled()),
        'the test to end',
      );
      await put.settle();
      const focus = await put.page.evaluate(() => ({
        id: document.activeElement.id,
        visible: document.activeElement.matches(':focus-visible'),
      }));
      assert.deepEqual(focus, { id: c.focused, visible: c.visible });
      await finish(put);
    });
  }
});
