// What the page itself may load in the real window: nothing from the local disk (the scheme of
// the page grants no local access, and the page's content-security policy allows no connection
// and no image but its own and data URLs), nothing that its policy refuses (the same table as
// the page's own tests: tests/page/policy-cases.mjs); while its own assets, its bridge and its
// views work as before.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import * as h from './harness.mjs';
import { POLICY, REFUSED, directivesOf } from '../page/policy-cases.mjs';

describe("the page's reach", { timeout: 300000 }, () => {
  let app;
  let page;
  let picture;

  before(async () => {
    const dir = await h.tempDir();
    // A picture that a page allowed to read local files could show.
    picture = await h.makeImage(path.join(dir, 'local.png'), { width: 16, height: 16 });
    app = await h.launchApp(await h.configHome());
    page = app.page;
    await h.recordViolations(page);
    await page.reload();
    await page.waitForFunction(() => document.readyState === 'complete' && typeof window.vantra === 'object');
  });

  after(async () => {
    await app?.stop();
  });

  test('loaded whole under its policy: style sheet, script, pictures, nothing refused', async () => {
    const state = await page.evaluate(() => ({
      policy: document.querySelector('meta[http-equiv="Content-Security-Policy"]')?.content ?? '',
      styled: getComputedStyle(document.getElementById('dropzone')).borderTopStyle,
      pictures: ['logo', 'dropzone-pdf-icon'].map((id) => document.getElementById(id).naturalWidth > 0),
      violations: window.__violations,
    }));
    assert.deepEqual({ ...state, policy: directivesOf(state.policy) },
      { policy: POLICY, styled: 'dashed', pictures: [true, true], violations: [] });
  });

  // The local disk, which only the real window's scheme can show out of reach. Each runs in the
  // page and resolves with what came of the attempt; `refusedBy` is the directive of the policy
  // that reports it, or null where the engine refuses a local file before the policy is asked,
  // the page's scheme having no access to local files.
  const attempts = [
    {
      what: 'an XMLHttpRequest of file:///etc/hostname',
      run: () => new Promise((resolve) => {
        const r = new XMLHttpRequest();
        r.onload = () => resolve(`read: ${r.responseText}`);
        r.onerror = () => resolve('failed');
        try { r.open('GET', 'file:///etc/hostname'); r.send(); } catch { resolve('failed'); }
      }),
      outcome: 'failed',
      refusedBy: null,
    },
    {
      what: 'a fetch of file:///etc/hostname',
      run: () => fetch('file:///etc/hostname').then((r) => r.text()).then((t) => `read: ${t}`, () => 'failed'),
      outcome: 'failed',
      refusedBy: 'connect-src',
    },
    {
      what: 'an image of file:///etc/hostname',
      run: () => new Promise((resolve) => {
        const img = new Image();
        img.onload = () => resolve('loaded');
        img.onerror = () => resolve('failed');
        img.src = 'file:///etc/hostname';
      }),
      outcome: 'failed',
      refusedBy: null,
    },
    {
      what: 'an image of a picture on disk',
      run: (file) => new Promise((resolve) => {
        const img = new Image();
        img.onload = () => resolve('loaded');
        img.onerror = () => resolve('failed');
        img.src = `file://${file}`;
      }),
      outcome: 'failed',
      refusedBy: null,
    },
    ...REFUSED.map((c) => ({ what: c.what, run: c.attempt, outcome: c.outcome, refusedBy: c.directive })),
  ];

  for (const a of attempts) {
    test(`refuses ${a.what}`, async () => {
      await page.evaluate(() => { window.__violations.length = 0; });
      assert.equal(await page.evaluate(a.run, picture), a.outcome);
      if (a.refusedBy) {
        await page.waitForFunction((d) => window.__violations.some((v) => v.directive === d), a.refusedBy);
      }
    });
  }

  test('still works whole afterwards: bridge, commands and views', async () => {
    assert.deepEqual(await h.invoke(page, 'nope'), { ok: false, error: 'Commande inconnue : « nope ».', type: 'string' });
    const inspected = await h.invoke(page, 'inspect_file', { path: picture });
    assert.deepEqual(inspected, { ok: true, value: { filename: 'local.png', idno: 'local', size: (await fs.stat(picture)).size } });
    const preview = await h.invoke(page, 'preview_file', { path: picture });
    assert.deepEqual(await h.pictureOf(preview.value), { format: 'JPEG', width: 16, height: 16 });
    const views = await page.evaluate(async () => {
      const shown = () => ['main-view', 'settings-view', 'help-view', 'history-view']
        .filter((id) => !document.getElementById(id).hidden);
      const seen = [];
      document.getElementById('help-btn').click();
      seen.push(shown());
      document.getElementById('settings-btn').click();
      await new Promise((resolve) => {
        const wait = () => (document.getElementById('settings-view').hidden ? setTimeout(wait, 20) : resolve());
        wait();
      });
      seen.push(shown());
      document.getElementById('settings-btn').click();
      seen.push(shown());
      return seen;
    });
    assert.deepEqual(views, [['help-view'], ['settings-view'], ['main-view']]);
    assert.equal(page.url(), h.APP_URL);
  });
});
