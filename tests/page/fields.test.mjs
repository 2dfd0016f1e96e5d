// The settings form driven by the program's table of fields (settings_fields): filled from
// get_settings and read back for save_settings by each field's type, integers checked against
// the table's bounds, rows shown by the capabilities of the server's dialect, and a setting added
// with nothing but its row in the table and its field in the markup.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { pageSuite, until, SETTINGS_FIELDS } from './harness.mjs';
import { SAVED, NBSP, TYPES, finish } from './fixtures.mjs';

// Settings that the form has no code of its own for: only their rows in the table and, for those
// shown, their fields in the markup (addFields).
const MORE_FIELDS = [
  ...SETTINGS_FIELDS,
  {
    key: 'sftp_port',
    type: 'integer',
    label: 'Port SFTP',
    default: 22,
    min: 1,
    max: 65535,
    shown: true,
    capability: 'sftp_staging',
  },
  {
    key: 'new_objects',
    type: 'choice',
    label: 'Numéros inconnus',
    default: 'create',
    choices: ['create', 'ask', 'never'],
    shown: true,
  },
  { key: 'last_check', type: 'text', label: 'Dernière vérification', default: '', shown: false },
];

const MORE_MARKUP = `
  <div class="setting-row" hidden>
    <label for="cfg-sftp-port">Port SFTP</label>
    <input id="cfg-sftp-port" data-setting="sftp_port" type="text" inputmode="numeric">
  </div>
  <div class="setting-row">
    <label for="cfg-new-objects">Numéros inconnus</label>
    <select id="cfg-new-objects" data-setting="new_objects">
      <option value="create">Créer l'objet</option>
      <option value="ask">Demander</option>
      <option value="never">Ne rien créer</option>
    </select>
  </div>`;

// Puts the fields of MORE_FIELDS into the settings view, before its buttons.
async function addFields(put) {
  await put.page.evaluate((markup) => {
    const view = document.getElementById('settings-view');
    const template = document.createElement('template');
    template.innerHTML = markup;
    view.insertBefore(template.content, view.querySelector('.settings-actions'));
  }, MORE_MARKUP);
}

async function openSettings(put) {
  await put.click('#settings-btn');
  await until(async () => (await put.shownView())[0] === 'settings-view', 'the settings view');
  await put.settle();
}

async function save(put) {
  await put.click('#cfg-save');
  await until(async () => (await put.status('#cfg-status')).text !== '', 'the save to end');
  return put.status('#cfg-status');
}

// The added fields as shown: values, and whether the port's row is shown.
function added(put) {
  return put.page.evaluate(() => ({
    port: document.getElementById('cfg-sftp-port').value,
    portRow: !document.getElementById('cfg-sftp-port').closest('.setting-row').hidden,
    importRow: !document.getElementById('cfg-import-row').hidden,
    newObjects: document.getElementById('cfg-new-objects').value,
  }));
}

const PORT_REFUSED = `Port SFTP${NBSP}: indiquez un nombre entier de 1 à 65535.`;

describe('settings added by the table and the markup alone', () => {
  const env = pageSuite({ before, after });

  const cases = [
    {
      name: 'their saved values are shown, edited and saved; a field the form does not show is kept',
      saved: { ...SAVED, sftp_port: 2222, new_objects: 'ask', last_check: '2024-05-01' },
      shown: { port: '2222', portRow: true, importRow: true, newObjects: 'ask' },
      edit: async (put) => {
        await put.fill('#cfg-sftp-port', ' 2200 ');
        await put.page.selectOption('#cfg-new-objects', 'never');
      },
      sent: { ...SAVED, sftp_port: 2200, new_objects: 'never', last_check: '2024-05-01' },
    },
    {
      name: "values never saved take the table's defaults; a row of a capability stays hidden",
      saved: SAVED,
      shown: { port: '22', portRow: false, importRow: false, newObjects: 'create' },
      edit: async () => {},
      sent: { ...SAVED, sftp_port: 22, new_objects: 'create', last_check: '' },
    },
    {
      name: 'values out of the table are taken as never saved',
      saved: { ...SAVED, sftp_port: 70000, new_objects: 'sometimes' },
      shown: { port: '22', portRow: true, importRow: true, newObjects: 'create' },
      edit: async () => {},
      sent: { ...SAVED, sftp_port: 22, new_objects: 'create', last_check: '' },
    },
  ];

  for (const c of cases) {
    it(c.name, async () => {
      const put = await env.open({
        answers: {
          settings_fields: { ok: { fields: MORE_FIELDS } },
          get_settings: { ok: c.saved },
          fetch_types: { ok: TYPES },
        },
      });
      await addFields(put);
      await openSettings(put);
      assert.deepEqual(await added(put), c.shown);
      await c.edit(put);
      await put.setAnswer('fetch_types', { err: 'pas de types' });
      await save(put);
      assert.deepEqual((await put.calls('save_settings'))[0], {
        name: 'save_settings',
        args: { settings: c.sent },
      });
      await finish(put);
    });
  }

  for (const port of ['70000', '0', '22.5', '2,5', '']) {
    it(`an integer out of the table's bounds or not whole (${JSON.stringify(port)}) is refused with its label and bounds`, async () => {
      const put = await env.open({
        answers: {
          settings_fields: { ok: { fields: MORE_FIELDS } },
          get_settings: { ok: { ...SAVED, sftp_port: 2222 } },
        },
      });
      await addFields(put);
      await openSettings(put);
      await put.fill('#cfg-sftp-port', port);
      const status = await save(put);
      assert.deepEqual([status.text, status.kind], [PORT_REFUSED, 'error']);
      assert.deepEqual(await put.calls('save_settings'), []);
      await finish(put);
    });
  }

  it('a connection test that lists the capability shows all its rows; one that does not hides them', async () => {
    const put = await env.open({
      answers: {
        settings_fields: { ok: { fields: MORE_FIELDS } },
        get_settings: { ok: SAVED },
        fetch_types: { ok: TYPES },
      },
    });
    await addFields(put);
    await openSettings(put);
    const rows = async (capabilities, label) => {
      await put.queue('test_connection', {
        ok: { username: 'anna', version: 'x', version_label: label, capabilities },
      });
      await put.click('#cfg-test');
      await put.waitStatus(`Connexion réussie (anna) — ${label}.`, '#cfg-status');
      const { portRow, importRow } = await added(put);
      return [portRow, importRow];
    };
    assert.deepEqual(await rows(['sftp_staging'], 'A'), [true, true]);
    assert.deepEqual(await rows(['other'], 'B'), [false, false]);
    await finish(put);
  });
});

describe('the size of files, from the table', () => {
  const env = pageSuite({ before, after });
  const SIZE = MORE_FIELDS.find((f) => f.key === 'max_size_mb');
  const fields = SETTINGS_FIELDS.map((f) =>
    f.key === 'max_size_mb' ? { ...SIZE, label: 'Poids maximal', default: 7, min: 2, max: 100 } : f,
  );

  it("takes its default, bounds and label from the table: the hint, the form's note, the refusal", async () => {
    const { max_size_mb: _, ...withoutSize } = SAVED;
    const put = await env.open({
      answers: { settings_fields: { ok: { fields } }, get_settings: { ok: withoutSize } },
    });
    assert.equal(await put.text('#hint-formats'), `JPEG, PNG, TIFF ou PDF, 7${NBSP}Mo max`);
    await openSettings(put);
    assert.equal(await put.value('#cfg-max-size'), '7');
    // The markup names the field; the table gives its bounds, and its label for the messages.
    assert.equal(await put.text('label[for="cfg-max-size"]'), 'Taille maximale (Mo, de 2 à 100)');
    for (const size of ['1', '101']) {
      await put.fill('#cfg-max-size', size);
      assert.equal(
        (await save(put)).text,
        `Poids maximal${NBSP}: indiquez un nombre entier de 2 à 100${NBSP}Mo.`,
      );
      await put.page.evaluate(() => {
        document.getElementById('cfg-status').textContent = '';
      });
    }
    assert.deepEqual(await put.calls('save_settings'), []);
    await put.fill('#cfg-max-size', '100');
    await put.setAnswer('fetch_types', { err: 'pas de types' });
    await save(put);
    assert.equal((await put.calls('save_settings'))[0].args.settings.max_size_mb, 100);
    await finish(put);
  });

  it('a size typed with a decimal comma is refused, not read as another number', async () => {
    const put = await env.open();
    await openSettings(put);
    await put.fill('#cfg-max-size', '');
    await put.page.locator('#cfg-max-size').pressSequentially('50,5');
    assert.equal(
      (await save(put)).text,
      `Taille maximale${NBSP}: indiquez un nombre entier de 1 à 2048${NBSP}Mo.`,
    );
    assert.deepEqual(await put.calls('save_settings'), []);
    await finish(put);
  });
});

describe('reading the table', () => {
  const env = pageSuite({ before, after });

  it('once, as the page starts: the settings opened twice ask for the settings only', async () => {
    const put = await env.open();
    assert.deepEqual(
      (await put.startupCalls()).map((c) => c.name),
      ['settings_fields', 'get_settings'],
    );
    await openSettings(put);
    await put.click('#settings-btn');
    await openSettings(put);
    assert.deepEqual(await put.calls('settings_fields'), []);
    assert.equal((await put.calls('get_settings')).length, 2);
    await finish(put);
  });

  it('a table that could not be read is said in the settings, and asked again at the next opening', async () => {
    const refused = 'Commande inconnue : « settings_fields ».';
    const put = await env.open({ answers: { settings_fields: { err: refused } } });
    await openSettings(put);
    assert.deepEqual(await put.status('#cfg-status'), {
      text: refused,
      kind: 'error',
      html: refused,
    });
    await put.click('#settings-btn');
    await put.setAnswer('settings_fields', { ok: { fields: SETTINGS_FIELDS } });
    await openSettings(put);
    assert.deepEqual(await put.status('#cfg-status'), { text: '', kind: 'neutral', html: '' });
    assert.equal(await put.value('#cfg-url'), SAVED.url);
    assert.deepEqual(
      (await put.calls()).map((c) => c.name),
      ['settings_fields', 'settings_fields', 'get_settings', 'fetch_types'],
    );
    await finish(put);
  });
});
