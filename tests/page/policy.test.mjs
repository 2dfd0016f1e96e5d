// The page's content-security policy: what it states, that the page runs whole under it (its
// own script, style sheet, pictures and the image previews as data URLs), and that it refuses
// what the page itself never does: connections, inline scripts and styles, frames, objects,
// another base address, form posts.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { pageSuite } from './harness.mjs';
import { ACCEPTED, INFO, SUCCESS_TEXT, finish, mainState } from './fixtures.mjs';

const POLICY = {
  'default-src': ["'none'"],
  'script-src': ["'self'"],
  'style-src': ["'self'"],
  'img-src': ["'self'", 'data:'],
  'font-src': ["'self'"],
  'connect-src': ["'none'"],
  'media-src': ["'none'"],
  'object-src': ["'none'"],
  'frame-src': ["'none'"],
  'child-src': ["'none'"],
  'worker-src': ["'none'"],
  'manifest-src': ["'none'"],
  'base-uri': ["'none'"],
  'form-action': ["'none'"],
};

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
    const directives = Object.fromEntries(
      meta.content
        .split(';')
        .map((d) => d.trim())
        .filter(Boolean)
        .map((d) => {
          const [name, ...values] = d.split(/\s+/);
          return [name, values];
        }),
    );
    assert.deepEqual(directives, POLICY);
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

  // Each runs in the page and resolves with what came of the attempt.
  const refused = [
    {
      what: 'a fetch of the page\u2019s own style sheet',
      directive: 'connect-src',
      attempt: () =>
        fetch('styles.css').then(
          () => 'read',
          () => 'failed',
        ),
      outcome: 'failed',
    },
    {
      what: 'an XMLHttpRequest of the page\u2019s own script',
      directive: 'connect-src',
      attempt: () =>
        new Promise((resolve) => {
          const r = new XMLHttpRequest();
          r.onload = () => resolve('read');
          r.onerror = () => resolve('failed');
          try {
            r.open('GET', 'main.js');
            r.send();
          } catch {
            resolve('failed');
          }
        }),
      outcome: 'failed',
    },
    {
      what: 'an inline script',
      directive: 'script-src-elem',
      attempt: () => {
        window.__ran = false;
        const s = document.createElement('script');
        s.textContent = 'window.__ran = true;';
        document.head.append(s);
        return new Promise((r) => setTimeout(() => r(window.__ran ? 'ran' : 'blocked'), 50));
      },
      outcome: 'blocked',
    },
    {
      what: 'an inline event handler in inserted markup',
      directive: 'script-src-attr',
      attempt: () => {
        window.__ran = false;
        const box = document.createElement('div');
        box.innerHTML = '<img src="logo_corvane.svg" onload="window.__ran = true">';
        document.body.append(box);
        return new Promise((r) =>
          setTimeout(() => {
            box.remove();
            r(window.__ran ? 'ran' : 'blocked');
          }, 300),
        );
      },
      outcome: 'blocked',
    },
    {
      what: 'a style attribute in inserted markup',
      directive: 'style-src-attr',
      attempt: () => {
        const box = document.createElement('div');
        box.innerHTML = '<p style="color: rgb(1, 2, 3)">x</p>';
        document.body.append(box);
        const colour = getComputedStyle(box.firstChild).color;
        box.remove();
        return colour === 'rgb(1, 2, 3)' ? 'applied' : 'ignored';
      },
      outcome: 'ignored',
    },
    {
      what: 'an inline style sheet',
      directive: 'style-src-elem',
      attempt: () => {
        const s = document.createElement('style');
        s.textContent = 'body { color: rgb(1, 2, 3) !important; }';
        document.head.append(s);
        const colour = getComputedStyle(document.body).color;
        s.remove();
        return colour === 'rgb(1, 2, 3)' ? 'applied' : 'ignored';
      },
      outcome: 'ignored',
    },
    {
      what: 'a frame of the page\u2019s own origin',
      directive: 'frame-src',
      attempt: () =>
        new Promise((resolve) => {
          const f = document.createElement('iframe');
          f.src = 'index.html';
          document.body.append(f);
          setTimeout(() => {
            let shown;
            try {
              shown =
                f.contentDocument && f.contentDocument.getElementById('dropzone')
                  ? 'loaded'
                  : 'blocked';
            } catch {
              shown = 'blocked';
            }
            f.remove();
            resolve(shown);
          }, 500);
        }),
      outcome: 'blocked',
    },
    {
      what: 'an object',
      directive: 'object-src',
      attempt: () =>
        new Promise((resolve) => {
          const o = document.createElement('object');
          o.data = 'logo_corvane.svg';
          o.type = 'image/svg+xml';
          o.onload = () => resolve('loaded');
          document.body.append(o);
          setTimeout(() => {
            o.remove();
            resolve('blocked');
          }, 500);
        }),
      outcome: 'blocked',
    },
    {
      what: 'another base address',
      directive: 'base-uri',
      attempt: () => {
        const b = document.createElement('base');
        b.href = 'https://elsewhere.example/';
        document.head.append(b);
        const resolved = new URL('x', document.baseURI).host;
        b.remove();
        return resolved === 'elsewhere.example' ? 'changed' : 'kept';
      },
      outcome: 'kept',
    },
    {
      // The same server under another name is another origin.
      what: 'an image from another origin',
      directive: 'img-src',
      attempt: () =>
        new Promise((resolve) => {
          const img = new Image();
          img.onload = () => resolve('loaded');
          img.onerror = () => resolve('blocked');
          img.src = `${location.protocol}//localhost:${location.port}/logo_corvane.svg`;
        }),
      outcome: 'blocked',
    },
  ];

  for (const c of refused) {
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
