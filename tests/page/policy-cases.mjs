// The page's content-security policy as a table, shared by the tests of the page in Chromium
// (tests/page/policy.test.mjs) and of the real window (tests/e2e/policy.test.mjs): what
// ui/index.html states, and what the page itself never does, each attempt with the directive
// that refuses it and what comes of it.
//
// Each `attempt` runs in the page (page.evaluate: it must hold all it uses) and resolves with
// what came of it, as soon as that is known: what it tried happened, or the policy reported its
// refusal (a securitypolicyviolation event of its directive).

export const POLICY = {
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

// The directives of a policy's text, as { name: [values] }.
export function directivesOf(text) {
  return Object.fromEntries(
    text
      .split(';')
      .map((d) => d.trim())
      .filter(Boolean)
      .map((d) => {
        const [name, ...values] = d.split(/\s+/);
        return [name, values];
      }),
  );
}

export const REFUSED = [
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
          r.open('GET', 'js/main.js');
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
    attempt: () =>
      new Promise((resolve) => {
        window.__ran = false;
        document.addEventListener('securitypolicyviolation', (e) => {
          if (e.effectiveDirective === 'script-src-elem') resolve(window.__ran ? 'ran' : 'blocked');
        });
        const s = document.createElement('script');
        s.textContent = 'window.__ran = true;';
        // An inline script that may run runs as it is inserted.
        document.head.append(s);
        if (window.__ran) resolve('ran');
      }),
    outcome: 'blocked',
  },
  {
    what: 'an inline event handler in inserted markup',
    directive: 'script-src-attr',
    attempt: () =>
      new Promise((resolve) => {
        window.__ran = false;
        const box = document.createElement('div');
        box.innerHTML = '<img src="logo_corvane.svg" onload="window.__ran = true">';
        // The markup's handler, had it been allowed, runs before this later listener.
        box.firstChild.addEventListener('load', () => {
          box.remove();
          resolve(window.__ran ? 'ran' : 'blocked');
        });
        document.body.append(box);
      }),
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
        // Looked at once the frame has loaded, or once the policy has refused it.
        const look = () => {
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
        };
        document.addEventListener('securitypolicyviolation', (e) => {
          if (e.effectiveDirective === 'frame-src') look();
        });
        f.addEventListener('load', look);
        f.src = 'index.html';
        document.body.append(f);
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
        document.addEventListener('securitypolicyviolation', (e) => {
          if (e.effectiveDirective === 'object-src') {
            o.remove();
            resolve('blocked');
          }
        });
        document.body.append(o);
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
        img.src = `${location.protocol}//localhost${location.port ? `:${location.port}` : ''}/logo_corvane.svg`;
      }),
    outcome: 'blocked',
  },
];
