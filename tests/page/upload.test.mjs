// Uploads: the messages of success and failure, the link to the editor, the upload
// button (busy state, sending the same file again) and the inventory number field.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { pageSuite } from './harness.mjs';
import {
  FILE,
  INFO,
  RESULT,
  EDITOR_URL,
  SUCCESS_TEXT,
  ACCEPTED,
  PNG_URL,
  NBSP,
  finish,
  mainState,
} from './fixtures.mjs';

const CONNECTING = 'Connexion à CollectiveAccess…';

// The status line as a list of its nodes: text nodes as strings, links as objects.
async function statusNodes(put) {
  return put.page
    .locator('#status')
    .evaluate((el) =>
      [...el.childNodes].map((n) =>
        n.nodeType === Node.TEXT_NODE
          ? n.data
          : { tag: n.tagName, text: n.textContent, href: n.getAttribute('href'), title: n.title },
      ),
    );
}

describe('upload results', () => {
  const env = pageSuite({ before, after });

  const cases = [
    {
      name: 'object created, representation id given',
      answer: { ok: RESULT },
      text: SUCCESS_TEXT,
      kind: 'success',
      link: 'représentation #42',
    },
    {
      name: 'object already there',
      answer: { ok: { ...RESULT, object_created: false, representation_id: 9 } },
      text: `Média envoyé${NBSP}: objet A-1 existant (représentation #9).`,
      kind: 'success',
      link: 'représentation #9',
    },
    {
      name: 'no representation id (0): the link opens the object',
      answer: {
        ok: { ...RESULT, object_created: false, representation_id: 0, version: 'json_v17' },
      },
      text: `Média envoyé${NBSP}: objet A-1 existant (ouvrir l'objet).`,
      kind: 'success',
      link: "ouvrir l'objet",
    },
    {
      name: "the result's own number is the one named",
      answer: { ok: { ...RESULT, idno: 'A-1/bis' } },
      text: `Média envoyé${NBSP}: objet A-1/bis créé (représentation #42).`,
      kind: 'success',
      link: 'représentation #42',
    },
    {
      name: 'a failure is shown unchanged as an error',
      answer: { err: "Échec de l'envoi du média : 413 Payload Too Large" },
      text: "Échec de l'envoi du média : 413 Payload Too Large",
      kind: 'error',
      link: null,
    },
    {
      name: 'a failure with surrounding spaces and a line break is shown unchanged',
      answer: { err: ' Connexion impossible : \ndns error ' },
      text: ' Connexion impossible : \ndns error ',
      kind: 'error',
      link: null,
    },
  ];

  for (const c of cases) {
    it(c.name, async () => {
      const put = await env.open({ answers: { ...ACCEPTED, upload_file: c.answer } });
      await put.drop([FILE]);
      await put.waitStatus(c.text);
      const state = await mainState(put);
      assert.equal(state.kind, c.kind);
      assert.deepEqual(state.button, { disabled: false, label: 'Envoyer' });
      const nodes = await statusNodes(put);
      if (c.link) {
        const prefix = c.text.slice(0, c.text.indexOf('(') + 1);
        assert.deepEqual(nodes, [
          prefix,
          { tag: 'A', text: c.link, href: '#', title: "Ouvrir l'objet dans CollectiveAccess" },
          ').',
        ]);
      } else {
        assert.deepEqual(nodes, [c.text]);
      }
      await finish(put);
    });
  }
});

describe('link to the editor', () => {
  const env = pageSuite({ before, after });
  const CANNOT = 'Ouverture du navigateur impossible : pas de navigateur';

  const cases = [
    {
      name: 'a click asks the program to open the editor address',
      openUrl: { ok: null },
      text: SUCCESS_TEXT,
    },
    {
      name: 'a click that cannot open a browser says so, under the message',
      openUrl: { err: CANNOT },
      text: SUCCESS_TEXT + CANNOT,
    },
  ];

  for (const c of cases) {
    it(c.name, async () => {
      const put = await env.open({ answers: { ...ACCEPTED, open_url: c.openUrl } });
      await put.drop([FILE]);
      await put.waitStatus(SUCCESS_TEXT);
      const before = put.page.url();
      let navigations = 0;
      put.on('framenavigated', () => navigations++);
      await put.page.locator('#status a').click();
      await put.waitCalls('open_url');
      await put.waitStatus(c.text);
      assert.deepEqual(await put.calls('open_url'), [
        { name: 'open_url', args: { url: EDITOR_URL } },
      ]);
      assert.equal(put.page.url(), before, 'the page never navigates');
      assert.equal(navigations, 0);
      assert.equal((await put.status()).kind, 'success', 'the outcome stays');
      // A second failure replaces the first line rather than adding one.
      await put.page.locator('#status a').click();
      await put.waitCalls('open_url', 2);
      await put.settle();
      assert.equal((await put.status()).text, c.text);
      await finish(put);
    });
  }

  it('the message can be selected, and the link takes the pointer', async () => {
    const put = await env.open({ answers: { ...ACCEPTED, preview_file: { ok: null } } });
    await put.drop([FILE]);
    await put.waitStatus(SUCCESS_TEXT);
    const styles = await put.page.evaluate(() => {
      const st = document.getElementById('status');
      const a = st.querySelector('a');
      return [
        getComputedStyle(st).userSelect,
        getComputedStyle(a).cursor,
        getComputedStyle(a).textDecorationLine,
      ];
    });
    assert.deepEqual(styles, ['text', 'pointer', 'underline']);
    // A triple click selects the message.
    await put.page.locator('#status').click({ clickCount: 3, position: { x: 5, y: 5 } });
    assert.ok(
      String(await put.page.evaluate(() => String(window.getSelection()))).startsWith(
        'Média envoyé',
      ),
    );
    await finish(put);
  });
});

describe('a file already on the server', () => {
  const env = pageSuite({ before, after });
  const ALREADY = { ...RESULT, object_created: false, already_sent: true };

  it('says "Déjà envoyé" with the link, and sends it again on request', async () => {
    const put = await env.open({ answers: { ...ACCEPTED, upload_file: { ok: ALREADY } } });
    await put.drop([FILE]);
    await put.waitStatus(`Déjà envoyé${NBSP}: objet A-1 (représentation #42). Envoyer de nouveau`);
    assert.equal((await put.status()).kind, 'success');
    const nodes = await statusNodes(put);
    assert.deepEqual(
      nodes.map((n) => (typeof n === 'string' ? n : n.tag)),
      [`Déjà envoyé${NBSP}: objet A-1 (`, 'A', '). ', 'BUTTON'],
    );
    await put.setAnswer('upload_file', { ok: { ...RESULT, object_created: false } });
    await put.page.locator('#status button', { hasText: 'Envoyer de nouveau' }).click();
    await put.waitStatus(`Média envoyé${NBSP}: objet A-1 existant (représentation #42).`);
    assert.deepEqual(await put.calls('upload_file'), [
      { name: 'upload_file', args: { path: FILE, idno: 'A-1' } },
      { name: 'upload_file', args: { path: FILE, idno: 'A-1', resend: true } },
    ]);
    await finish(put);
  });

  it('a warning of the program shows under the outcome', async () => {
    const warning = "La représentation a été créée, mais sa vignette n'est pas encore prête.";
    const put = await env.open({
      answers: { ...ACCEPTED, upload_file: { ok: { ...RESULT, warning } } },
    });
    await put.drop([FILE]);
    await put.waitStatus(SUCCESS_TEXT + warning);
    await finish(put);
  });
});

describe('success and failure look different', () => {
  const env = pageSuite({ before, after });

  // [preview, answer, the palette's band colour (over a preview) or text colour, mark drawn
  // before the text]
  const cases = [
    {
      name: 'a success over a preview: a green band, with a tick',
      preview: PNG_URL,
      answer: { ok: RESULT },
      colour: '--band-success',
      mark: `"✓${NBSP}" / ""`,
    },
    {
      name: 'a failure over a preview: a red band, with a cross',
      preview: PNG_URL,
      answer: { err: 'Délai dépassé' },
      colour: '--band-error',
      mark: `"✕${NBSP}" / "Échec : "`,
    },
    {
      name: 'a success without a preview: green text, with a tick',
      preview: undefined,
      answer: { ok: RESULT },
      colour: '--success',
      mark: `"✓${NBSP}" / ""`,
    },
    {
      name: 'a failure without a preview: red text, with a cross',
      preview: undefined,
      answer: { err: 'Délai dépassé' },
      colour: '--error',
      mark: `"✕${NBSP}" / "Échec : "`,
    },
  ];

  for (const c of cases) {
    it(c.name, async () => {
      const preview = c.preview ? { ok: c.preview } : { err: 'x' };
      const put = await env.open({
        answers: { ...ACCEPTED, preview_file: preview, upload_file: c.answer },
      });
      await put.drop([FILE]);
      await put.waitStatus('ok' in c.answer ? SUCCESS_TEXT : c.answer.err);
      const look = await put.page.evaluate((band) => {
        const st = document.getElementById('status');
        return {
          colour: band ? getComputedStyle(st).backgroundColor : getComputedStyle(st).color,
          mark: getComputedStyle(st, '::before').content,
        };
      }, Boolean(c.preview));
      assert.deepEqual(look, { colour: await put.colour(c.colour), mark: c.mark });
      await finish(put);
    });
  }
});

describe('upload in progress', () => {
  const env = pageSuite({ before, after });

  const cases = [
    {
      name: 'ending in success',
      settle: (put) => put.resolve('upload_file', RESULT),
      text: SUCCESS_TEXT,
      kind: 'success',
    },
    {
      name: 'ending in failure',
      settle: (put) => put.reject('upload_file', 'Délai dépassé'),
      text: 'Délai dépassé',
      kind: 'error',
    },
  ];

  for (const c of cases) {
    it(`busy button and neutral message, then ready again, ${c.name}`, async () => {
      const put = await env.open({ answers: { ...ACCEPTED, upload_file: { defer: true } } });
      await put.drop([FILE]);
      await put.waitStatus(CONNECTING);
      const busy = await mainState(put);
      assert.deepEqual(busy.button, { disabled: true, label: 'Envoi en cours…' });
      assert.equal(busy.kind, 'neutral');
      // Editing the field during the upload keeps the button disabled; a click does nothing.
      await put.fill('#idno', 'A-1 modifié');
      assert.deepEqual(await put.uploadButton(), { disabled: true, label: 'Envoi en cours…' });
      await put.page.locator('#upload-btn').dispatchEvent('click');
      await put.settle();
      assert.equal((await put.calls('upload_file')).length, 1);
      await c.settle(put);
      await put.waitStatus(c.text);
      const after = await mainState(put);
      assert.deepEqual(after.button, { disabled: false, label: 'Envoyer' });
      assert.equal(after.kind, c.kind);
      await finish(put);
    });
  }
});

describe('upload button sends the current file again', () => {
  const env = pageSuite({ before, after });

  const cases = [
    {
      name: 'after a success, with the number unchanged',
      first: { ok: RESULT },
      field: null,
      idno: 'A-1',
    },
    {
      name: 'after a success, with a new number',
      first: { ok: RESULT },
      field: 'A-1b',
      idno: 'A-1b',
    },
    {
      name: 'after a failure, with the number unchanged',
      first: { err: 'Erreur réseau' },
      field: null,
      idno: 'A-1',
    },
    {
      name: 'after a failure, with the number typed with spaces around it',
      first: { err: 'Erreur réseau' },
      field: '  A-7  ',
      idno: 'A-7',
    },
  ];

  for (const c of cases) {
    it(c.name, async () => {
      const put = await env.open({ answers: { ...ACCEPTED, upload_file: c.first } });
      await put.drop([FILE]);
      await put.waitCalls('upload_file');
      await put.page.waitForFunction(
        () => document.getElementById('upload-btn').textContent === 'Envoyer',
      );
      if (c.field !== null) await put.fill('#idno', c.field);
      await put.setAnswer('upload_file', { ok: { ...RESULT, idno: c.idno } });
      await put.click('#upload-btn');
      await put.waitStatus(`Média envoyé${NBSP}: objet ${c.idno} créé (représentation #42).`);
      assert.deepEqual(await put.calls('upload_file'), [
        { name: 'upload_file', args: { path: FILE, idno: 'A-1' } },
        { name: 'upload_file', args: { path: FILE, idno: c.idno } },
      ]);
      // Only the upload: the file is not inspected or previewed again.
      assert.deepEqual(await put.callNames(), [
        'inspect_file',
        'preview_file',
        'upload_file',
        'upload_file',
      ]);
      await finish(put);
    });
  }
});

describe('inventory number field and upload button', () => {
  const env = pageSuite({ before, after });

  const cases = [
    { text: '', withFile: true, disabled: true },
    { text: ' ', withFile: true, disabled: true },
    { text: '   \t ', withFile: true, disabled: true },
    { text: 'x', withFile: true, disabled: false },
    { text: '  7 ', withFile: true, disabled: false },
    { text: 'A-1', withFile: false, disabled: true },
    { text: '', withFile: false, disabled: true },
  ];

  for (const c of cases) {
    const what = `${JSON.stringify(c.text)} ${c.withFile ? 'with' : 'without'} a current file`;
    it(`${what}: button ${c.disabled ? 'disabled' : 'enabled'}`, async () => {
      const put = await env.open({ answers: ACCEPTED });
      if (c.withFile) {
        await put.drop([FILE]);
        await put.waitStatus(SUCCESS_TEXT);
      }
      await put.fill('#idno', c.text);
      assert.deepEqual(await put.uploadButton(), { disabled: c.disabled, label: 'Envoyer' });
      await finish(put);
    });
  }

  it('emptied then filled again: disabled, then enabled; a click on the disabled button sends nothing', async () => {
    const put = await env.open({ answers: ACCEPTED });
    await put.drop([FILE]);
    await put.waitStatus(SUCCESS_TEXT);
    await put.page.locator('#idno').press('End');
    for (let i = 0; i < 3; i++) await put.page.locator('#idno').press('Backspace');
    assert.equal((await put.uploadButton()).disabled, true);
    await put.page.locator('#upload-btn').dispatchEvent('click');
    await put.settle();
    assert.equal((await put.calls('upload_file')).length, 1);
    await put.page.locator('#idno').type(' ');
    assert.equal((await put.uploadButton()).disabled, true);
    await put.page.locator('#idno').type('Z');
    assert.equal((await put.uploadButton()).disabled, false);
    await finish(put);
  });

  const enterCases = [
    {
      name: 'Enter in the field sends the current file with the number typed',
      withFile: true,
      sent: [{ path: FILE, idno: 'A-1 bis' }],
    },
    { name: 'Enter without a current file sends nothing', withFile: false, sent: [] },
  ];
  for (const c of enterCases) {
    it(c.name, async () => {
      const put = await env.open({ answers: ACCEPTED });
      if (c.withFile) {
        await put.drop([FILE]);
        await put.waitStatus(SUCCESS_TEXT);
      }
      const already = (await put.calls('upload_file')).length;
      await put.fill('#idno', 'A-1 bis');
      await put.page.locator('#idno').press('Enter');
      if (c.sent.length) await put.waitCalls('upload_file', already + 1);
      await put.settle();
      assert.deepEqual(
        (await put.calls('upload_file')).slice(already).map((x) => x.args),
        c.sent,
      );
      await finish(put);
    });
  }

  it('the field takes the number of each accepted file', async () => {
    const put = await env.open({
      answers: { ...ACCEPTED, inspect_file: { ok: { ...INFO, idno: '2024.12.3' } } },
    });
    await put.fill('#idno', 'typed');
    await put.drop([FILE]);
    await put.waitCalls('upload_file');
    assert.equal(await put.value('#idno'), '2024.12.3');
    assert.deepEqual((await put.calls('upload_file'))[0].args, { path: FILE, idno: '2024.12.3' });
    await finish(put);
  });
});

describe('progress of a single upload', () => {
  const env = pageSuite({ before, after });
  const NNBSP = '\u202f';
  const PROCESSING = 'Traitement par le serveur…';

  // The main status line: its text, and its progress bar (a percent, 'sweep' or none).
  const step = (put) =>
    put.page.evaluate(() => {
      const status = document.getElementById('status');
      const bar = status.querySelector('.progress');
      return {
        text: status.textContent,
        bar: bar
          ? bar.classList.contains('indeterminate')
            ? 'sweep'
            : Number(bar.getAttribute('aria-valuenow'))
          : null,
        width: bar && !bar.classList.contains('indeterminate') ? bar.firstChild.style.width : null,
      };
    });

  // Drops a file whose upload stays pending; its events go to that call.
  async function uploading(put, path = FILE) {
    await put.drop([path]);
    await put.waitPending('upload_file');
    put.uploadCall = await put.callId('upload_file');
  }

  it('shows the share sent with a bar, then the server at work, then the result', async () => {
    const put = await env.open({ answers: { ...ACCEPTED, upload_file: { defer: true } } });
    await uploading(put);
    assert.deepEqual(await step(put), { text: CONNECTING, bar: null, width: null });
    const seen = [];
    for (const sent of [0, 1, 333, 999, 1000]) {
      await put.emit('upload-progress', { path: FILE, sent, total: 1000, call: put.uploadCall });
      seen.push(await step(put));
    }
    assert.deepEqual(
      seen,
      [0, 0, 33, 99, 100].map((p) => ({
        text: `Envoi du fichier… ${p}${NNBSP}%`,
        bar: p,
        width: `${p}%`,
      })),
    );
    await put.emit('upload-processing', { path: FILE, call: put.uploadCall });
    assert.deepEqual(await step(put), { text: PROCESSING, bar: 'sweep', width: null });
    assert.equal((await mainState(put)).button.label, 'Envoi en cours…');
    // A wait for the records of an interrupted upload is shown as the program words it.
    const waiting =
      '« INV-0042.png » : un envoi interrompu de ce fichier est peut-être encore traité';
    await put.emit('upload-waiting', { path: FILE, message: waiting, call: put.uploadCall });
    assert.deepEqual(await step(put), { text: waiting, bar: 'sweep', width: null });
    await put.resolve('upload_file', RESULT);
    await put.waitStatus(SUCCESS_TEXT);
    assert.deepEqual(await step(put), { text: SUCCESS_TEXT, bar: null, width: null });
    await finish(put);
  });

  // Each event names a call: the upload follows those of its own call only, whatever path
  // they name.
  const ignored = [
    { name: 'events of another call', call: (id) => id + 1 },
    { name: 'events that name no call', call: () => undefined },
  ];
  for (const c of ignored) {
    it(`leaves aside ${c.name}`, async () => {
      const put = await env.open({ answers: { ...ACCEPTED, upload_file: { defer: true } } });
      await uploading(put);
      const call = c.call(put.uploadCall);
      await put.emitAll([
        ['upload-progress', { path: FILE, sent: 5, total: 10, call }],
        ['upload-processing', { path: FILE, call }],
      ]);
      assert.deepEqual(await step(put), { text: CONNECTING, bar: null, width: null });
      await finish(put);
    });
  }

  it('leaves aside the events of a call that has answered', async () => {
    const put = await env.open({ answers: { ...ACCEPTED, upload_file: { err: 'Délai dépassé' } } });
    await put.drop([FILE]);
    await put.waitStatus('Délai dépassé');
    const call = await put.callId('upload_file');
    await put.emitAll([
      ['upload-progress', { path: FILE, sent: 5, total: 10, call }],
      ['upload-processing', { path: FILE, call }],
    ]);
    assert.deepEqual(await step(put), { text: 'Délai dépassé', bar: null, width: null });
    await finish(put);
  });

  it('follows its own call when the events name the file otherwise (a file URL, shown with U+FFFD)', async () => {
    const put = await env.open({ answers: { ...ACCEPTED, upload_file: { defer: true } } });
    await uploading(put, 'file:///tmp/caf%E9%20recto/I-7%20%FF%FE.jpg');
    await put.emit('upload-progress', {
      path: '/tmp/caf\uFFFD recto/I-7 \uFFFD\uFFFD.jpg',
      sent: 1,
      total: 2,
      call: put.uploadCall,
    });
    assert.deepEqual(await step(put), {
      text: `Envoi du fichier… 50${NNBSP}%`,
      bar: 50,
      width: '50%',
    });
    await finish(put);
  });

  const looks = [
    {
      name: 'over a preview, the bar is white on the band',
      preview: { ok: PNG_URL },
      fill: '--on-accent',
      band: true,
    },
    {
      name: 'without a preview, the bar takes the accent',
      preview: { err: 'x' },
      fill: '--accent',
      band: false,
    },
  ];
  for (const c of looks) {
    it(c.name, async () => {
      const put = await env.open({
        answers: { ...ACCEPTED, preview_file: c.preview, upload_file: { defer: true } },
      });
      await uploading(put);
      await put.emit('upload-progress', { path: FILE, sent: 1, total: 4, call: put.uploadCall });
      const look = await put.page.evaluate(() => {
        const bar = document.querySelector('#status .progress');
        const fill = bar.firstChild;
        return {
          band: getComputedStyle(document.getElementById('status')).position === 'absolute',
          fill: getComputedStyle(fill).backgroundColor,
          height: bar.getBoundingClientRect().height,
        };
      });
      // The fill slides to its width.
      await put.page.waitForFunction(
        () => document.querySelector('#status .progress-fill').getAnimations().length === 0,
      );
      const settled = await put.page.evaluate(() => {
        const bar = document.querySelector('#status .progress');
        return bar.firstChild.getBoundingClientRect().width / bar.getBoundingClientRect().width;
      });
      assert.deepEqual([look.band, look.fill, look.height], [c.band, await put.colour(c.fill), 4]);
      assert.ok(Math.abs(settled - 0.25) < 0.01, `a quarter of the bar is filled (${settled})`);
      await finish(put);
    });
  }
});
