// Screenshots of the page's main states, written to screenshots/ for a look by eye.
// Each test also checks that the state it pictures is the one on screen.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { pageSuite, ensureScreenshotDir, SCREENSHOT_DIR, EMPTY_SETTINGS } from './harness.mjs';

// A PNG made by the browser itself, standing for an image preview.
async function samplePhoto(page) {
  return page.evaluate(() => {
    const c = document.createElement('canvas');
    c.width = 600;
    c.height = 450;
    const g = c.getContext('2d');
    const sky = g.createLinearGradient(0, 0, 0, 450);
    sky.addColorStop(0, '#6c8fb3');
    sky.addColorStop(0.55, '#d9c7a7');
    sky.addColorStop(1, '#7a5a3a');
    g.fillStyle = sky;
    g.fillRect(0, 0, 600, 450);
    g.fillStyle = '#4b3a2a';
    g.beginPath();
    g.ellipse(300, 300, 150, 95, 0, 0, Math.PI * 2);
    g.fill();
    g.fillStyle = '#b88a4a';
    g.beginPath();
    g.ellipse(300, 280, 110, 60, 0, 0, Math.PI * 2);
    g.fill();
    g.fillStyle = '#f3e6c8';
    g.fillRect(250, 120, 100, 120);
    return c.toDataURL('image/png');
  });
}

const shot = (put, name) =>
  put.page.screenshot({ path: path.join(SCREENSHOT_DIR, name), animations: 'disabled' });

describe('screenshots', () => {
  const env = pageSuite({ before, after });
  before(ensureScreenshotDir);

  it('main view, idle', async () => {
    const put = await env.open();
    assert.deepEqual(await put.shownView(), ['main-view']);
    await shot(put, 'main-idle.png');
    await put.close();
  });

  it('main view while files are dragged over the window', async () => {
    const put = await env.open();
    await put.emit('drag-enter');
    assert.deepEqual(await put.zoneClasses(), ['dragover']);
    // The zone's colours at the end of their transitions.
    await put.page.evaluate(() =>
      Promise.all(
        document
          .getAnimations()
          .filter((a) => a instanceof CSSTransition)
          .map((a) => a.finished),
      ),
    );
    await shot(put, 'main-dragover.png');
    await put.close();
  });

  it('main view with an image preview and a success band', async () => {
    const put = await env.open({
      answers: {
        inspect_file: { ok: { filename: '2024.12.3-face.jpg', idno: '2024.12.3', size: 182311 } },
        upload_file: {
          ok: {
            idno: '2024.12.3',
            object_id: 812,
            object_created: true,
            representation_id: 1534,
            editor_url:
              'https://collections.example.org/index.php/editor/objects/ObjectEditor/Edit/object_id/812',
            version: 'graphql_v2',
          },
        },
      },
    });
    await put.setAnswer('preview_file', { ok: await samplePhoto(put.page) });
    await put.drop(['/home/anna/photos/2024.12.3-face.jpg']);
    await put.waitStatus('Média envoyé\u00a0: objet 2024.12.3 créé (représentation #1534).');
    assert.deepEqual(await put.zoneClasses(), ['has-image']);
    await shot(put, 'main-image-success.png');
    await put.close();
  });

  it('main view with a PDF and an error band', async () => {
    const message = "Échec de l'envoi : 403 Forbidden";
    const put = await env.open({
      answers: {
        inspect_file: { ok: { filename: 'INV-0042 notice.pdf', idno: 'INV-0042', size: 900211 } },
        preview_file: { ok: null },
        upload_file: { err: message },
      },
    });
    await put.drop(['/home/anna/INV-0042 notice.pdf']);
    await put.waitStatus(message);
    assert.deepEqual(await put.zoneClasses(), ['is-pdf']);
    await shot(put, 'main-pdf-error.png');
    await put.close();
  });

  // A file inspected, without a preview, whose upload stays pending until the test answers it.
  const uploadingWithoutPreview = () => ({
    inspect_file: { ok: { filename: 'INV-0042.png', idno: 'INV-0042', size: 1211 } },
    preview_file: { err: 'lecture impossible' },
    upload_file: { defer: true },
  });

  it('main view with a file shown and a message under its name (no preview)', async () => {
    const put = await env.open({ answers: uploadingWithoutPreview() });
    await put.drop(['/tmp/INV-0042.png']);
    await put.waitStatus('Connexion à CollectiveAccess…');
    await shot(put, 'main-file-uploading.png');
    await put.close();
  });

  it('main view with a file being sent, then processed by the server (no preview)', async () => {
    const put = await env.open({ answers: uploadingWithoutPreview() });
    await put.drop(['/tmp/INV-0042.png']);
    await put.waitPending('upload_file');
    const call = await put.callId('upload_file');
    await put.emit('upload-progress', { path: '/tmp/INV-0042.png', sent: 640, total: 1211, call });
    await put.waitStatus('Envoi du fichier… 52\u202f%');
    await shot(put, 'main-file-sending.png');
    await put.emit('upload-processing', { path: '/tmp/INV-0042.png', call });
    await put.waitStatus('Traitement par le serveur…');
    await shot(put, 'main-file-processing.png');
    await put.close();
  });

  // A batch of six scans: two done (one of them sent before), one refused, one processed by the
  // server, one being sent, one waiting.
  async function batchUnderWay() {
    const put = await env.open({
      answers: { upload_batch: { defer: true }, stop_batch: { ok: { stopped: true } } },
    });
    await put.emit('drop', { paths: ['/home/anna/scans'], folders: ['/home/anna/scans'] });
    await put.waitPending('upload_batch');
    const call = await put.callId('upload_batch');
    const names = [
      '2024.17.1 recto.jpg',
      '2024.17.1 verso.jpg',
      '2024.17.2.tiff',
      '2024.17.3 recto.jpg',
      '2024.17.4 recto.jpg',
      '2024.17.5 recto.pdf',
    ];
    const file = (index, status, extra = {}) => ({
      index,
      call,
      path: `/home/anna/scans/${names[index]}`,
      filename: names[index],
      idno: names[index].split(/[ .](?=[a-z])/)[0].replace(/\.(tiff|pdf|jpg)$/, ''),
      status,
      ...extra,
    });
    const link = (id) => ({
      object_id: id,
      object_created: id === 31,
      representation_id: 1200 + id,
      editor_url: `https://collections.example.org/index.php/editor/objects/ObjectEditor/Edit/object_id/${id}`,
    });
    for (const [i, name] of names.entries()) {
      await put.emit(
        'batch-file',
        name.endsWith('.tiff')
          ? file(i, 'refused', {
              idno: '',
              error: `Contenu illisible (${name}) : ce n'est pas une image TIFF.`,
            })
          : file(i, 'waiting', i === 5 ? { new_object: true } : {}),
      );
    }
    await put.emit('batch-file', file(0, 'uploaded', link(31)));
    await put.emit('batch-file', file(1, 'skipped', link(31)));
    await put.emit('batch-file', file(3, 'processing'));
    await put.emit('batch-file', file(4, 'sending', { sent: 1740000, total: 2900000 }));
    await put.frame();
    return { put, file, link, call };
  }

  it('main view with a batch under way', async () => {
    const { put } = await batchUnderWay();
    assert.equal(await put.text('#batch-title'), 'Envoi en cours\u00a0: 3 sur 6');
    await put.page.locator('#batch-list').evaluate((l) => {
      l.scrollTop = 0;
    });
    await put.frame();
    await shot(put, 'main-batch-running.png');
    await put.close();
  });

  it('main view with an ended batch', async () => {
    const { put, file, link } = await batchUnderWay();
    await put.emit('batch-file', file(3, 'uploaded', link(33)));
    await put.emit(
      'batch-file',
      file(4, 'failed', { error: "Échec de l'envoi du média : 413 Payload Too Large" }),
    );
    await put.emit('batch-file', file(5, 'uploaded', link(35)));
    await put.resolve('upload_batch', {
      summary: { uploaded: 3, skipped: 1, refused: 1, failed: 1 },
    });
    await put.waitStatus("Déposez d'autres fichiers pour un nouvel envoi.", '#batch-note');
    await put.page.locator('#batch-list').evaluate((l) => {
      l.scrollTop = 0;
    });
    await put.frame();
    await shot(put, 'main-batch-ended.png');
    await put.close();
  });

  // Ten files against an unreachable server: four sent, six failed.
  async function batchWithFailures(answers = {}) {
    const put = await env.open({
      answers: { upload_batch: { defer: true }, stop_batch: { ok: { stopped: true } }, ...answers },
    });
    await put.emit('drop', { paths: ['/home/anna/scans'], folders: ['/home/anna/scans'] });
    await put.waitPending('upload_batch');
    const call = await put.callId('upload_batch');
    const events = [];
    for (let i = 0; i < 10; i++) {
      const name = `2024.18.${i + 1} ${i % 2 ? 'verso' : 'recto'}.jpg`;
      const base = {
        index: i,
        call,
        path: `/home/anna/scans/${name}`,
        filename: name,
        idno: `2024.18.${i + 1}`,
      };
      events.push(['batch-file', { ...base, status: 'waiting' }]);
      events.push([
        'batch-file',
        i < 4
          ? {
              ...base,
              status: 'uploaded',
              object_id: 40 + i,
              object_created: i === 0,
              representation_id: 1300 + i,
              editor_url: `https://collections.example.org/index.php/editor/objects/ObjectEditor/Edit/object_id/${40 + i}`,
            }
          : {
              ...base,
              status: 'failed',
              error_kind: 'unreachable',
              error: 'Connexion impossible à collections.example.org : délai dépassé (20 s).',
            },
      ]);
    }
    await put.emitAll(events);
    await put.frame();
    return { put, call };
  }

  it('main view with a batch ended with failures', async () => {
    const { put } = await batchWithFailures();
    await put.resolve('upload_batch', {
      summary: { uploaded: 4, skipped: 0, refused: 0, failed: 6, not_sent: 0 },
    });
    await put.waitStatus("Déposez d'autres fichiers pour un nouvel envoi.", '#batch-note');
    assert.equal(
      await put.text('#batch-title'),
      'Envoi terminé\u00a0: 6\u00a0échecs sur 10\u00a0fichiers',
    );
    await put.frame();
    await shot(put, 'main-batch-failures.png');
    await put.click('#batch-filter');
    await put.frame();
    await shot(put, 'main-batch-failures-only.png');
    await put.close();
  });

  it('main view with a batch paused on an outage', async () => {
    const { put, call } = await batchWithFailures();
    await put.emitAll([
      [
        'batch-state',
        {
          state: 'paused',
          retry_in: 30,
          error: 'Connexion impossible à collections.example.org : délai dépassé (20 s).',
          call,
        },
      ],
    ]);
    await put.frame();
    assert.equal(await put.page.locator('#batch-pause').isVisible(), true);
    await shot(put, 'main-batch-paused.png');
    await put.close();
  });

  it('main view at first launch', async () => {
    const put = await env.open({ answers: { get_settings: { ok: EMPTY_SETTINGS } } });
    assert.equal(await put.page.locator('#setup-note').isVisible(), true);
    await shot(put, 'main-first-launch.png');
    await put.close();
  });

  it('main view with the watched folder running', async () => {
    const put = await env.open({
      answers: {
        get_settings: {
          ok: {
            ...EMPTY_SETTINGS,
            url: 'https://collections.example.org',
            login: 'webservices',
            password: 'x',
            object_type: 'artwork',
            representation_type: 'front',
            watch_folder: '/home/anna/À envoyer',
          },
        },
        watch_start: { defer: true },
      },
    });
    await put.page.locator('#watch-toggle').check();
    await put.waitPending('watch_start');
    const call = await put.callId('watch_start');
    await put.emit('watch-state', { state: 'watching', folder: '/home/anna/À envoyer', call });
    await put.emitAll(
      [0, 1, 2].map((i) => [
        'batch-file',
        {
          index: i,
          call,
          path: `/home/anna/À envoyer/2025.3.${i + 1}.tif`,
          filename: `2025.3.${i + 1}.tif`,
          idno: `2025.3.${i + 1}`,
          status: ['uploaded', 'sending', 'waiting'][i],
          sent: 1200000,
          total: 4800000,
          new_object: i === 2,
          object_id: 90,
          object_created: true,
          representation_id: 2001,
          editor_url: 'https://collections.example.org/x',
        },
      ]),
    );
    await put.frame();
    await shot(put, 'main-watch.png');
    await put.close();
  });

  it('history view', async () => {
    const entry = (id, extra) => ({
      id,
      time: `2024-12-17T1${id % 10}:24:03`,
      server: 'https://collections.example.org',
      idno: `2024.17.${id}`,
      filename: `2024.17.${id} recto.jpg`,
      path: `/home/anna/scans/2024.17.${id} recto.jpg`,
      size: 9751757 - id * 120000,
      status: 'uploaded',
      object_id: 800 + id,
      object_created: false,
      representation_id: 1500 + id,
      editor_url: 'https://collections.example.org/x',
      ...extra,
    });
    const put = await env.open({
      answers: {
        history: {
          ok: {
            entries: [
              entry(9),
              entry(8, {
                status: 'failed',
                error: "Échec de l'envoi du média : 413 Payload Too Large",
                object_id: 0,
                editor_url: '',
              }),
              entry(7, { status: 'skipped', path: '' }),
              entry(6),
              entry(5),
              entry(4),
            ],
            more: true,
          },
        },
      },
    });
    await put.click('#history-btn');
    await put.page.waitForSelector('#hist-list > li');
    await shot(put, 'history.png');
    await put.page.locator('#history-view').evaluate((v) => v.scrollTo(0, v.scrollHeight));
    await shot(put, 'history-scrolled.png');
    await put.close();
  });

  it('settings view: the number rule tried on a sample name', async () => {
    const put = await env.open({ answers: { test_idno_rule: { ok: { idno: '2024.17.3' } } } });
    await put.click('#settings-btn');
    await put.settle();
    await put.page.selectOption('#cfg-idno-rule', 'separators');
    await put.click('#cfg-replace-add');
    await put.page.locator('.repl-from').fill('_');
    await put.page.locator('.repl-to').fill('.');
    await put.fill('#cfg-idno-sample', '2024_17_3-recto.jpg');
    await put.waitStatus('Numéro lu\u00a0: 2024.17.3', '#cfg-idno-result');
    await put.page
      .locator('#cfg-idno-rule')
      .evaluate((el) => el.scrollIntoView({ block: 'start' }));
    await shot(put, 'settings-rule.png');
    await put.close();
  });

  it('a larger window with a batch', async () => {
    const { put } = await batchWithFailures();
    await put.page.setViewportSize({ width: 720, height: 640 });
    await put.frame();
    await put.frame();
    await shot(put, 'main-batch-large.png');
    await put.page.setViewportSize({ width: 360, height: 472 });
    await put.close();
  });

  it('settings view', async () => {
    const put = await env.open({
      answers: {
        get_settings: {
          ok: {
            url: 'https://collections.example.org',
            login: 'webservices',
            password: 'secret',
            object_type: 'artwork',
            representation_type: 'front',
            import_path: '/var/www/ca/import',
          },
        },
        fetch_types: {
          ok: {
            object_types: [
              { code: 'artwork', name: 'Œuvre' },
              { code: 'book', name: 'Livre' },
            ],
            representation_types: [{ code: 'front', name: 'Vue de face' }],
          },
        },
        test_connection: {
          ok: {
            username: 'webservices',
            version: 'json_v17',
            version_label: 'API JSON v1.7',
            capabilities: ['sftp_staging'],
          },
        },
      },
    });
    await put.click('#settings-btn');
    await put.waitCalls('fetch_types');
    await put.click('#cfg-test');
    await put.waitStatus('Connexion réussie (webservices) — API JSON v1.7.', '#cfg-status');
    await shot(put, 'settings.png');
    await put.page.locator('#settings-view').evaluate((v) => v.scrollTo(0, v.scrollHeight));
    await shot(put, 'settings-scrolled.png');
    await put.close();
  });

  it('help view', async () => {
    const put = await env.open();
    await put.click('#help-btn');
    assert.deepEqual(await put.shownView(), ['help-view']);
    await shot(put, 'help.png');
    await put.page.locator('#help-view').evaluate((v) => v.scrollTo(0, v.scrollHeight));
    await shot(put, 'help-scrolled.png');
    await put.close();
  });

  it('intro veil halfway through', async () => {
    const put = await env.open({ clock: true });
    await put.page.evaluate(() =>
      document.getAnimations().forEach((a) => {
        a.pause();
        a.currentTime = 500;
      }),
    );
    await put.page.screenshot({ path: path.join(SCREENSHOT_DIR, 'intro.png') });
    await put.close();
  });
});
