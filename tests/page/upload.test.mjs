// Uploads: the messages of success and failure, the link to the editor, the upload
// button (busy state, sending the same file again) and the inventory number field.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { pageSuite } from './harness.mjs';
import { FILE, INFO, RESULT, EDITOR_URL, SUCCESS_TEXT, ACCEPTED, PNG_URL, finish, mainState } from './fixtures.mjs';

const CONNECTING = 'Connexion à CollectiveAccess…';

// The status line as a list of its nodes: text nodes as strings, links as objects.
async function statusNodes(put) {
  return put.page.locator('#status').evaluate((el) =>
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
      text: 'Média envoyé : objet A-1 existant (représentation #9).',
      kind: 'success',
      link: 'représentation #9',
    },
    {
      name: 'no representation id (0): the link opens the object',
      answer: { ok: { ...RESULT, object_created: false, representation_id: 0, version: 'json_v17' } },
      text: "Média envoyé : objet A-1 existant (ouvrir l'objet).",
      kind: 'success',
      link: "ouvrir l'objet",
    },
    {
      name: "the result's own number is the one named",
      answer: { ok: { ...RESULT, idno: 'A-1/bis' } },
      text: 'Média envoyé : objet A-1/bis créé (représentation #42).',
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
      assert.deepEqual(state.button, { disabled: false, label: 'Uploader' });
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

  const cases = [
    { name: 'a click asks the program to open the editor address', openUrl: { ok: null } },
    { name: 'a failure to open it is ignored', openUrl: { err: 'Ouverture du navigateur impossible : pas de navigateur' } },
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
      await put.settle();
      assert.deepEqual(await put.calls('open_url'), [{ name: 'open_url', args: { url: EDITOR_URL } }]);
      assert.equal(put.page.url(), before, 'the page never navigates');
      assert.equal(navigations, 0);
      assert.deepEqual(
        await put.status(),
        { text: SUCCESS_TEXT, kind: 'success', html: (await put.status()).html },
        'the message stays',
      );
      await finish(put);
    });
  }

  it('the link takes the pointer even though the status line ignores it', async () => {
    const put = await env.open({ answers: { ...ACCEPTED, preview_file: { ok: null } } });
    await put.drop([FILE]);
    await put.waitStatus(SUCCESS_TEXT);
    const styles = await put.page.evaluate(() => {
      const st = document.getElementById('status');
      const a = st.querySelector('a');
      return [getComputedStyle(st).pointerEvents, getComputedStyle(a).pointerEvents, getComputedStyle(a).cursor, getComputedStyle(a).textDecorationLine];
    });
    assert.deepEqual(styles, ['none', 'auto', 'pointer', 'underline']);
    await finish(put);
  });
});

describe('upload in progress', () => {
  const env = pageSuite({ before, after });

  const cases = [
    { name: 'ending in success', settle: (put) => put.resolve('upload_file', RESULT), text: SUCCESS_TEXT, kind: 'success' },
    { name: 'ending in failure', settle: (put) => put.reject('upload_file', 'Délai dépassé'), text: 'Délai dépassé', kind: 'error' },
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
      assert.deepEqual(after.button, { disabled: false, label: 'Uploader' });
      assert.equal(after.kind, c.kind);
      await finish(put);
    });
  }
});

describe('upload button sends the current file again', () => {
  const env = pageSuite({ before, after });

  const cases = [
    { name: 'after a success, with the number unchanged', first: { ok: RESULT }, field: null, idno: 'A-1' },
    { name: 'after a success, with a new number', first: { ok: RESULT }, field: 'A-1b', idno: 'A-1b' },
    { name: 'after a failure, with the number unchanged', first: { err: 'Erreur réseau' }, field: null, idno: 'A-1' },
    { name: 'after a failure, with the number typed with spaces around it', first: { err: 'Erreur réseau' }, field: '  A-7  ', idno: 'A-7' },
  ];

  for (const c of cases) {
    it(c.name, async () => {
      const put = await env.open({ answers: { ...ACCEPTED, upload_file: c.first } });
      await put.drop([FILE]);
      await put.waitCalls('upload_file');
      await put.page.waitForFunction(() => document.getElementById('upload-btn').textContent === 'Uploader');
      if (c.field !== null) await put.fill('#idno', c.field);
      await put.setAnswer('upload_file', { ok: { ...RESULT, idno: c.idno } });
      await put.click('#upload-btn');
      await put.waitStatus(`Média envoyé : objet ${c.idno} créé (représentation #42).`);
      assert.deepEqual(await put.calls('upload_file'), [
        { name: 'upload_file', args: { path: FILE, idno: 'A-1' } },
        { name: 'upload_file', args: { path: FILE, idno: c.idno } },
      ]);
      // Only the upload: the file is not inspected or previewed again.
      assert.deepEqual(await put.callNames(), ['inspect_file', 'preview_file', 'upload_file', 'upload_file']);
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
      assert.deepEqual(await put.uploadButton(), { disabled: c.disabled, label: 'Uploader' });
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

  it('the field takes the number of each accepted file', async () => {
    const put = await env.open({ answers: { ...ACCEPTED, inspect_file: { ok: { ...INFO, idno: '2024.12.3' } } } });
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
  const PROCESSING = 'Fichier reçu, traitement par le serveur…';

  // The main status line: its text, and its progress bar (a percent, 'sweep' or none).
  const step = (put) => put.page.evaluate(() => {
    const status = document.getElementById('status');
    const bar = status.querySelector('.progress');
    return {
      text: status.textContent,
      bar: bar ? (bar.classList.contains('indeterminate') ? 'sweep' : Number(bar.getAttribute('aria-valuenow'))) : null,
      width: bar && !bar.classList.contains('indeterminate') ? bar.firstChild.style.width : null,
    };
  });

  async function uploading(put, path = FILE) {
    await put.drop([path]);
    await put.waitPending('upload_file');
  }

  it('shows the share sent with a bar, then the server at work, then the result', async () => {
    const put = await env.open({ answers: { ...ACCEPTED, upload_file: { defer: true } } });
    await uploading(put);
    assert.deepEqual(await step(put), { text: CONNECTING, bar: null, width: null });
    const seen = [];
    for (const sent of [0, 1, 333, 999, 1000]) {
      await put.emit('upload-progress', { path: FILE, sent, total: 1000, call: 3 });
      seen.push(await step(put));
    }
    assert.deepEqual(seen, [0, 0, 33, 99, 100].map((p) => ({ text: `Envoi du fichier… ${p}${NNBSP}%`, bar: p, width: `${p}%` })));
    await put.emit('upload-processing', { path: FILE, call: 3 });
    assert.deepEqual(await step(put), { text: PROCESSING, bar: 'sweep', width: null });
    assert.equal((await mainState(put)).button.label, 'Envoi en cours…');
    await put.resolve('upload_file', RESULT);
    await put.waitStatus(SUCCESS_TEXT);
    assert.deepEqual(await step(put), { text: SUCCESS_TEXT, bar: null, width: null });
    await finish(put);
  });

  const ignored = [
    { name: 'events of another file', emit: [['upload-progress', { path: '/tmp/other.jpg', sent: 5, total: 10 }], ['upload-processing', { path: '/tmp/other.jpg' }]] },
    { name: 'events without a path', emit: [['upload-progress', { sent: 5, total: 10 }], ['upload-processing', {}]] },
  ];
  for (const c of ignored) {
    it(`leaves aside ${c.name}`, async () => {
      const put = await env.open({ answers: { ...ACCEPTED, upload_file: { defer: true } } });
      await uploading(put);
      for (const [event, payload] of c.emit) await put.emit(event, payload);
      assert.deepEqual(await step(put), { text: CONNECTING, bar: null, width: null });
      await finish(put);
    });
  }

  it('leaves aside events when no upload of the page runs, before and after one', async () => {
    const put = await env.open({ answers: { ...ACCEPTED, upload_file: { err: 'Délai dépassé' } } });
    await put.emit('upload-progress', { path: FILE, sent: 5, total: 10 });
    assert.deepEqual(await step(put), { text: '', bar: null, width: null });
    await put.drop([FILE]);
    await put.waitStatus('Délai dépassé');
    await put.emit('upload-progress', { path: FILE, sent: 5, total: 10 });
    await put.emit('upload-processing', { path: FILE });
    assert.deepEqual(await step(put), { text: 'Délai dépassé', bar: null, width: null });
    await finish(put);
  });

  const named = [
    { name: 'a plain path', page: '/tmp/Réserve été/2019.1 recto.jpg', event: '/tmp/Réserve été/2019.1 recto.jpg' },
    { name: 'a file URL, named by the events with U+FFFD', page: 'file:///tmp/caf%E9%20recto/I-7%20%FF%FE.jpg', event: '/tmp/caf\uFFFD recto/I-7 \uFFFD\uFFFD.jpg' },
    { name: 'a file URL of localhost', page: 'file://localhost/tmp/%FF.jpg', event: '/tmp/\uFFFD.jpg' },
    { name: 'a file URL holding UTF-8 escapes too', page: 'file:///tmp/%C3%A9t%C3%A9%FF.png', event: '/tmp/été\uFFFD.png' },
  ];
  for (const c of named) {
    it(`follows the upload of ${c.name}`, async () => {
      const put = await env.open({ answers: { ...ACCEPTED, upload_file: { defer: true } } });
      await uploading(put, c.page);
      await put.emit('upload-progress', { path: c.event, sent: 1, total: 2 });
      assert.deepEqual(await step(put), { text: `Envoi du fichier… 50${NNBSP}%`, bar: 50, width: '50%' });
      await finish(put);
    });
  }

  const looks = [
    { name: 'over a preview, the bar is white on the band', preview: { ok: PNG_URL }, fill: 'rgb(255, 255, 255)', band: true },
    { name: 'without a preview, the bar takes the accent', preview: { err: 'x' }, fill: 'rgb(0, 113, 227)', band: false },
  ];
  for (const c of looks) {
    it(c.name, async () => {
      const put = await env.open({ answers: { ...ACCEPTED, preview_file: c.preview, upload_file: { defer: true } } });
      await uploading(put);
      await put.emit('upload-progress', { path: FILE, sent: 1, total: 4 });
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
      await put.page.waitForFunction(() => document.querySelector('#status .progress-fill').getAnimations().length === 0);
      const settled = await put.page.evaluate(() => {
        const bar = document.querySelector('#status .progress');
        return bar.firstChild.getBoundingClientRect().width / bar.getBoundingClientRect().width;
      });
      assert.deepEqual([look.band, look.fill, look.height], [c.band, c.fill, 4]);
      assert.ok(Math.abs(settled - 0.25) < 0.01, `a quarter of the bar is filled (${settled})`);
      await finish(put);
    });
  }
});
