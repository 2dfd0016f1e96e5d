// The page's content-security policy: what it states, that the page runs whole under it (its
// own script, style sheet, pictures and the image previews as data URLs), and that it refuses
// what the page itself never does: connections, inline scripts and styles, frames, objects,
// another base address, form posts.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { pageSuite } from './harness.mjs';
import { ACCEPTED, INFO, SUCCESS_TEXT, finish, mainState } from './fixtures.mjs';
import { POLICY, REFUSED, directivesOf } from './policy-cases.mjs';

describe('content-security policy', () => {
  const env = pageSuite({ before, after });

  it('is stated in the head, before the style sheet and the script', async () => {
    const put = await env.open();
    const meta = await put.page.evaluate(() => {
      const el = document.querySelector('meta[http-equiv="Content-Security-Policy"]');
      const head = [...document.head.children];
      return {
        content: el?.content ?? null,
        before: el
          ? head.indexOf(el) < head.indexOf(document.querySelector('link[rel=stylesheet]'))
          : false,
      };
    });
    assert.ok(meta.content, 'the page states a policy');
    assert.deepEqual(directivesOf(meta.content), POLICY);
    assert.equal(meta.before, true);
    await finish(put);
  });

  it('lets the page load and work whole: styles, pictures, a drop with its preview and upload', async () => {
    const put = await env.open({ answers: ACCEPTED });
    const loaded = await put.page.evaluate(() => ({
      styled: getComputedStyle(document.getElementById('dropzone')).borderTopStyle,
      pictures: ['logo', 'dropzone-pdf-icon'].map(
        (id) => document.getElementById(id).naturalWidth > 0,
      ),
    }));
    assert.deepEqual(loaded, { styled: 'dashed', pictures: [true, true] });
    await put.drop(['/home/anna/photos/A-1 face.jpg']);
    await put.waitStatus(SUCCESS_TEXT);
    const state = await mainState(put);
    assert.deepEqual([state.file, state.zone], [INFO.filename, ['has-image']]);
    // The preview is painted: its data URL is an image the policy lets through.
    const painted = await put.page.evaluate(async () => {
      const url = getComputedStyle(document.getElementById('dropzone')).backgroundImage.slice(
        5,
        -2,
      );
      const img = new Image();
      img.src = url;
      return img.decode().then(
        () => img.naturalWidth,
        () => 0,
      );
    });
    assert.equal(painted, 1);
    await finish(put);
  });

  for (const c of REFUSED) {
    it(`refuses ${c.what}`, async () => {
      const put = await env.open();
      assert.equal(await put.page.evaluate(c.attempt), c.outcome);
      await put.page.waitForFunction(
        (d) => window.__violations.some((v) => v.directive === d),
        c.directive,
      );
      assert.deepEqual(
        [...new Set((await put.violations()).map((v) => v.directive))],
        [c.directive],
      );
      assert.deepEqual(put.pageErrors, []);
      await put.close();
    });
  }

  it('refuses a form post', async () => {
    const put = await env.open();
    const requests = [];
    put.on('request', (r) => requests.push(r.url()));
    await put.page.evaluate(() => {
      const form = document.createElement('form');
      form.method = 'post';
      form.action = 'index.html';
      document.body.append(form);
      form.submit();
    });
    await put.page.waitForFunction(() =>
      window.__violations.some((v) => v.directive === 'form-action'),
    );
    assert.deepEqual(requests, [], 'nothing was sent');
    assert.equal(
      await put.page.evaluate(() => document.getElementById('dropzone') !== null),
      true,
      'the page stayed',
    );
    await put.close();
  });
});
