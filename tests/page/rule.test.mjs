// The settings added to the connection: the rule that reads the inventory number (with a live
// try on a sample name), the largest file, the watched folder; how the form reads, checks and
// saves them, and the application log.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { pageSuite, until, EMPTY_SETTINGS } from './harness.mjs';
import { SAVED, NBSP, finish } from './fixtures.mjs';

async function openSettings(put) {
  await put.click('#settings-btn');
  await until(async () => (await put.shownView())[0] === 'settings-view', 'the settings view');
  await put.settle();
}

// The new part of the form as shown.
function ruleForm(put) {
  return put.page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    return {
      rule: $('cfg-idno-rule').value,
      pattern: $('cfg-pattern-row').hidden ? null : $('cfg-idno-pattern').value,
      replace: [...document.querySelectorAll('#cfg-replace-list li')].map((li) => [
        li.querySelector('.repl-from').value,
        li.querySelector('.repl-to').value,
      ]),
      size: $('cfg-max-size').value,
      folder: $('cfg-watch-folder').value,
      sort: $('cfg-watch-sort').checked,
    };
  });
}

describe('the form reads the saved settings', () => {
  const env = pageSuite({ before, after });

  const cases = [
    {
      name: 'the default rule, nothing to replace, the default size',
      saved: SAVED,
      form: { rule: 'space', pattern: null, replace: [], size: '5', folder: '', sort: false },
    },
    {
      name: 'the rule of spaces, underscores and hyphens, with replacements, a size and a watched folder',
      saved: {
        ...SAVED,
        idno_pattern: '^([^ _-]+)',
        idno_replace: { _: '.', '~': '' },
        max_size_mb: 40,
        watch_folder: '/home/anna/À envoyer',
        watch_sort: true,
      },
      form: {
        rule: 'separators',
        pattern: null,
        replace: [
          ['_', '.'],
          ['~', ''],
        ],
        size: '40',
        folder: '/home/anna/À envoyer',
        sort: true,
      },
    },
    {
      name: 'a pattern of the user\'s own: "Personnalisée", with its field',
      saved: { ...SAVED, idno_pattern: '^INV-(\\d+)' },
      form: {
        rule: 'custom',
        pattern: '^INV-(\\d+)',
        replace: [],
        size: '5',
        folder: '',
        sort: false,
      },
    },
    {
      name: 'settings of an older version, without these keys: the defaults',
      saved: { url: 'https://ca.example.org', login: 'anna' },
      form: { rule: 'space', pattern: null, replace: [], size: '5', folder: '', sort: false },
    },
  ];

  for (const c of cases) {
    it(c.name, async () => {
      const put = await env.open({ answers: { get_settings: { ok: c.saved } } });
      await openSettings(put);
      assert.deepEqual(await ruleForm(put), c.form);
      await finish(put);
    });
  }
});

describe('saving the rule, the size and the watched folder', () => {
  const env = pageSuite({ before, after });
  const BASE = { ...EMPTY_SETTINGS, url: 'https://ca.example.org', login: 'anna' };

  const cases = [
    {
      name: 'the rule of spaces, underscores and hyphens, with "_" replaced by "."',
      edit: async (put) => {
        await put.page.selectOption('#cfg-idno-rule', 'separators');
        await put.click('#cfg-replace-add');
        await put.page.locator('.repl-from').fill('_');
        await put.page.locator('.repl-to').fill('.');
      },
      saved: { ...BASE, idno_pattern: '^([^ _-]+)', idno_replace: { _: '.' } },
    },
    {
      name: "a pattern of the user's own, as typed",
      edit: async (put) => {
        await put.page.selectOption('#cfg-idno-rule', 'custom');
        await put.fill('#cfg-idno-pattern', '^([A-Z]+ [0-9]+)');
      },
      saved: { ...BASE, idno_pattern: '^([A-Z]+ [0-9]+)' },
    },
    {
      name: 'back to the default rule: an empty pattern',
      start: { idno_pattern: '^INV-(\\d+)' },
      edit: (put) => put.page.selectOption('#cfg-idno-rule', 'space'),
      saved: { ...BASE, idno_pattern: '' },
    },
    {
      name: 'a replacement taken away, an empty one left aside',
      start: { idno_replace: { _: '.', '-': '/' } },
      edit: async (put) => {
        await put.page.locator('#cfg-replace-list li').first().locator('button').click();
        await put.click('#cfg-replace-add');
      },
      saved: { ...BASE, idno_replace: { '-': '/' } },
    },
    {
      name: 'a size, a watched folder trimmed and the sorting',
      edit: async (put) => {
        await put.fill('#cfg-max-size', '250');
        await put.fill('#cfg-watch-folder', '  /home/anna/scans  ');
        await put.page.locator('#cfg-watch-sort').check();
      },
      saved: { ...BASE, max_size_mb: 250, watch_folder: '/home/anna/scans', watch_sort: true },
      shown: { folder: '/home/anna/scans' },
    },
  ];

  for (const c of cases) {
    it(c.name, async () => {
      const put = await env.open({
        answers: { get_settings: { ok: { ...BASE, ...(c.start || {}) } } },
      });
      await openSettings(put);
      await c.edit(put);
      await put.click('#cfg-save');
      await put.waitStatus('Réglages enregistrés.', '#cfg-status');
      assert.deepEqual(await put.calls('save_settings'), [
        { name: 'save_settings', args: { settings: c.saved } },
      ]);
      if (c.shown)
        assert.equal((await ruleForm(put)).folder, c.shown.folder, 'the form shows what was saved');
      await finish(put);
    });
  }

  const refused = [
    { name: 'a size of 0', size: '0' },
    { name: 'a size over 2048', size: '4096' },
    { name: 'a size with decimals', size: '2.5' },
    { name: 'no size', size: '' },
  ];
  for (const c of refused) {
    it(`${c.name}: said at once, nothing saved`, async () => {
      const put = await env.open({ answers: { get_settings: { ok: BASE } } });
      await openSettings(put);
      await put.fill('#cfg-max-size', c.size);
      await put.click('#cfg-save');
      await put.waitStatus(
        `Taille maximale${NBSP}: indiquez un nombre entier de 1 à 2048${NBSP}Mo.`,
        '#cfg-status',
      );
      assert.equal((await put.status('#cfg-status')).kind, 'error');
      assert.deepEqual(await put.calls('save_settings'), []);
      await finish(put);
    });
  }

  it('a replacement of more than one character is refused before saving', async () => {
    const put = await env.open({ answers: { get_settings: { ok: BASE } } });
    await openSettings(put);
    await put.click('#cfg-replace-add');
    await put.page.locator('.repl-from').fill('ab');
    await put.click('#cfg-save');
    await put.waitStatus(
      `Remplacement${NBSP}: «${NBSP}ab${NBSP}» n'est pas un seul caractère.`,
      '#cfg-status',
    );
    assert.deepEqual(await put.calls('save_settings'), []);
    await finish(put);
  });

  it("the program's refusal of a rule is shown", async () => {
    const message =
      "Règle du numéro d'inventaire : l'expression n'a pas de groupe entre parenthèses.";
    const put = await env.open({
      answers: { get_settings: { ok: BASE }, save_settings: { err: message } },
    });
    await openSettings(put);
    await put.page.selectOption('#cfg-idno-rule', 'custom');
    await put.fill('#cfg-idno-pattern', '^INV-\\d+');
    await put.click('#cfg-save');
    await put.waitStatus(message, '#cfg-status');
    assert.equal((await put.status('#cfg-status')).kind, 'error');
    await finish(put);
  });
});

describe('trying the rule on a sample name', () => {
  const env = pageSuite({ before, after });

  it("shows what the form's rule reads, as the user types, once typing pauses", async () => {
    const put = await env.open({
      clock: true,
      answers: { get_settings: { ok: SAVED }, test_idno_rule: { ok: { idno: '2024.17.3' } } },
    });
    await put.page.clock.pauseAt(Date.now() + 60_000);
    await openSettings(put);
    await put.page.selectOption('#cfg-idno-rule', 'separators');
    await put.page.locator('#cfg-idno-sample').pressSequentially('2024_17');
    await put.page.clock.runFor(200);
    assert.deepEqual(await put.calls('test_idno_rule'), [], 'nothing asked while the user types');
    await put.page.clock.runFor(150);
    await put.settle();
    assert.deepEqual(await put.calls('test_idno_rule'), [
      {
        name: 'test_idno_rule',
        args: { settings: { ...SAVED, idno_pattern: '^([^ _-]+)' }, name: '2024_17' },
      },
    ]);
    await put.waitStatus(`Numéro lu${NBSP}: 2024.17.3`, '#cfg-idno-result');
    assert.equal((await put.status('#cfg-idno-result')).kind, 'success');
    // A change of replacement tries again.
    await put.click('#cfg-replace-add');
    await put.page.locator('.repl-from').fill('_');
    await put.page.locator('.repl-to').fill('.');
    await put.page.clock.runFor(400);
    await put.settle();
    const last = (await put.calls('test_idno_rule')).at(-1);
    assert.deepEqual(last.args.settings.idno_replace, { _: '.' });
    await finish(put);
  });

  it('shows why the rule reads nothing, and only the answer to the last try', async () => {
    const put = await env.open({
      clock: true,
      answers: { get_settings: { ok: SAVED }, test_idno_rule: { defer: true } },
    });
    await put.page.clock.pauseAt(Date.now() + 60_000);
    await openSettings(put);
    await put.fill('#cfg-idno-sample', 'recto.jpg');
    await put.page.clock.runFor(400);
    await put.waitPending('test_idno_rule');
    await put.fill('#cfg-idno-sample', ' recto.jpg');
    await put.page.clock.runFor(400);
    await put.waitCalls('test_idno_rule', 2);
    const why = '« recto.jpg » ne donne aucun numéro avec la règle « avant le premier espace ».';
    // The later try answers first; the earlier answer, coming after it, is left aside.
    await put.page.evaluate((w) => {
      const later = window.__shell.pending.findLast((p) => p.name === 'test_idno_rule');
      window.__shell.pending.splice(window.__shell.pending.indexOf(later), 1);
      later.reject(w);
    }, why);
    await put.waitStatus(why, '#cfg-idno-result');
    await put.resolve('test_idno_rule', { idno: 'stale' });
    await put.settle();
    assert.deepEqual(await put.status('#cfg-idno-result'), { text: why, kind: 'error', html: why });
    await finish(put);
  });

  it('an empty sample asks nothing and shows nothing', async () => {
    const put = await env.open({
      clock: true,
      answers: { get_settings: { ok: SAVED }, test_idno_rule: { ok: { idno: 'x' } } },
    });
    await put.page.clock.pauseAt(Date.now() + 60_000);
    await openSettings(put);
    await put.page.selectOption('#cfg-idno-rule', 'custom');
    await put.fill('#cfg-idno-pattern', '^(x)');
    await put.page.clock.runFor(1000);
    await put.settle();
    assert.deepEqual(await put.calls('test_idno_rule'), []);
    assert.equal((await put.status('#cfg-idno-result')).text, '');
    await finish(put);
  });
});

describe('the application log', () => {
  const env = pageSuite({ before, after });

  const cases = [
    { name: 'from the settings', open: '#settings-btn', button: '#cfg-log', line: '#cfg-status' },
    { name: 'from the help', open: '#help-btn', button: '#help-log', line: '#help-status' },
  ];
  for (const c of cases) {
    it(`opens ${c.name}; a desktop that cannot open it says so`, async () => {
      const put = await env.open({ answers: { open_log: { ok: null } } });
      await put.click(c.open);
      await put.settle();
      await put.click(c.button);
      await put.waitCalls('open_log');
      assert.deepEqual(await put.calls('open_log'), [{ name: 'open_log', args: {} }]);
      const message = "Ouverture du journal impossible : aucun éditeur de texte n'est configuré";
      await put.setAnswer('open_log', { err: message });
      await put.click(c.button);
      await put.waitStatus(message, c.line);
      assert.equal((await put.status(c.line)).kind, 'error');
      await finish(put);
    });
  }
});
