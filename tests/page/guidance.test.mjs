// What the page tells before anything is dropped: the guidance at first launch and while the
// settings are incomplete, the drop zone's hint (formats, size, how the number is read), the
// keyboard between views, the contrast of small text, and French throughout.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { pageSuite, until, EMPTY_SETTINGS } from './harness.mjs';
import { SAVED, TYPES, NBSP, FILE, ACCEPTED, finish } from './fixtures.mjs';

function zone(put) {
  return put.page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    return {
      note: $('setup-note').hidden ? null : $('setup-text').textContent,
      formats: $('hint-formats').textContent,
      rule: getComputedStyle($('hint-rule')).display === 'none' ? null : $('hint-rule').textContent,
    };
  });
}

describe('guidance in the main view', () => {
  const env = pageSuite({ before, after });
  const FIRST =
    "Pour commencer, ouvrez les réglages (icône en haut à droite)\u00a0: indiquez l'adresse de votre " +
    'instance CollectiveAccess, votre identifiant et votre mot de passe, puis enregistrez.';

  const cases = [
    { name: 'first launch: what to do, and where', saved: EMPTY_SETTINGS, note: FIRST },
    {
      name: 'types not chosen yet: what is missing',
      saved: { ...SAVED, object_type: '', representation_type: '' },
      note: `Réglages incomplets${NBSP}: il manque le type d'objet et le type de représentation.`,
    },
    {
      name: 'no password: what is missing',
      saved: { ...SAVED, password: '' },
      note: `Réglages incomplets${NBSP}: il manque le mot de passe.`,
    },
    { name: 'settings complete: no guidance', saved: SAVED, note: null },
  ];

  for (const c of cases) {
    it(c.name, async () => {
      const put = await env.open({ answers: { get_settings: { ok: c.saved } } });
      assert.deepEqual(
        await put.startupCalls(),
        [
          { name: 'settings_fields', args: {} },
          { name: 'get_settings', args: {} },
        ],
        "the page reads the settings' fields and the settings as it starts",
      );
      assert.equal((await zone(put)).note, c.note);
      await finish(put);
    });
  }

  it('the guidance opens the settings; once they are complete it goes, and so does an earlier "Réglages incomplets"', async () => {
    const incomplete = "Réglages incomplets : le type d'objet n'est pas choisi.";
    const put = await env.open({
      answers: {
        ...ACCEPTED,
        get_settings: { ok: EMPTY_SETTINGS },
        upload_file: { err: incomplete },
        fetch_types: { ok: TYPES },
      },
    });
    await put.drop([FILE]);
    await put.waitStatus(incomplete);
    await put.page.locator('#dropzone-file').evaluate(() => {
      // The file's own look hides the guidance: show the zone as it was to reach its button.
      document.getElementById('dropzone').classList.remove('has-image');
    });
    await put.click('#setup-open');
    await until(async () => (await put.shownView())[0] === 'settings-view', 'the settings view');
    assert.equal(
      await put.page.locator('#cfg-intro').isVisible(),
      true,
      'the settings say what to fill in',
    );
    await put.fill('#cfg-url', ' https://ca.example.org/ ');
    await put.fill('#cfg-login', 'anna');
    await put.fill('#cfg-password', 's3cret');
    await put.click('#cfg-save');
    await put.waitStatus('Réglages enregistrés — types chargés.', '#cfg-status');
    assert.equal(
      await put.value('#cfg-url'),
      'https://ca.example.org',
      'the address shows as saved',
    );
    assert.equal((await zone(put)).note, null);
    assert.equal((await put.status()).text, '', 'the main view forgets the old message');
    await finish(put);
  });
});

describe("the drop zone's hint", () => {
  const env = pageSuite({ before, after });

  const cases = [
    {
      name: 'the default rule and size',
      saved: SAVED,
      formats: `JPEG, PNG, TIFF ou PDF, 5${NBSP}Mo max`,
      rule: `Numéro lu avant le premier espace${NBSP}: «${NBSP}2024.17.3 recto.jpg${NBSP}» → 2024.17.3`,
    },
    {
      name: 'the rule of spaces, underscores and hyphens, and a larger size',
      saved: { ...SAVED, idno_pattern: '^([^ _-]+)', max_size_mb: 300 },
      formats: `JPEG, PNG, TIFF ou PDF, 300${NBSP}Mo max`,
      rule: `Numéro lu avant le premier espace, _ ou -${NBSP}: «${NBSP}2024.17.3_recto.jpg${NBSP}» → 2024.17.3`,
    },
    {
      name: "a rule of the user's own",
      saved: { ...SAVED, idno_pattern: '^INV-(\\d+)' },
      formats: `JPEG, PNG, TIFF ou PDF, 5${NBSP}Mo max`,
      rule: 'Numéro lu selon la règle personnalisée des réglages',
    },
  ];

  for (const c of cases) {
    it(c.name, async () => {
      const put = await env.open({ answers: { get_settings: { ok: c.saved } } });
      assert.deepEqual(await zone(put), { note: null, formats: c.formats, rule: c.rule });
      await finish(put);
    });
  }

  it('follows a save: the new size and rule at once', async () => {
    const put = await env.open({ answers: { get_settings: { ok: { ...SAVED, password: '' } } } });
    await put.click('#settings-btn');
    await put.settle();
    await put.fill('#cfg-max-size', '12');
    await put.page.selectOption('#cfg-idno-rule', 'separators');
    await put.click('#cfg-save');
    await put.waitStatus('Réglages enregistrés.', '#cfg-status');
    const shown = await put.page.evaluate(() =>
      ['hint-formats', 'hint-rule'].map((id) => document.getElementById(id).textContent),
    );
    assert.equal(shown[0], `JPEG, PNG, TIFF ou PDF, 12${NBSP}Mo max`);
    assert.match(shown[1], /_ ou -/);
    await finish(put);
  });

  it('a dropped file shows the number read under its name', async () => {
    const put = await env.open({
      answers: { ...ACCEPTED, preview_file: { err: 'x' }, upload_file: { defer: true } },
    });
    await put.drop([FILE]);
    await put.waitPending('upload_file');
    const shown = await put.page.evaluate(() => [
      document.getElementById('dropzone-file').textContent,
      document.getElementById('dropzone-idno').textContent,
    ]);
    assert.deepEqual(shown, ['A-1 face.jpg', `Numéro lu${NBSP}: A-1`]);
    await finish(put);
  });
});

describe('the keyboard between views', () => {
  const env = pageSuite({ before, after });

  const views = [
    ['settings', '#settings-btn'],
    ['help', '#help-btn'],
    ['history', '#history-btn'],
  ];
  for (const [view, button] of views) {
    it(`Escape closes the ${view} view`, async () => {
      const put = await env.open({ answers: { history: { ok: { entries: [], more: false } } } });
      await put.click(button);
      await until(async () => (await put.shownView())[0] === `${view}-view`, view);
      await put.page.keyboard.press('Escape');
      assert.deepEqual(await put.shownView(), ['main-view']);
      await finish(put);
    });
  }
});

// WCAG's contrast of two colours, from their relative luminances.
function contrastIn(page, selector) {
  return page
    .locator(selector)
    .first()
    .evaluate((el) => {
      const parse = (c) => (c.match(/[\d.]+/g) || []).map(Number);
      const lum = ([r, g, b]) => {
        const f = (v) => {
          const s = v / 255;
          return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
        };
        return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
      };
      // The colour behind the element: the first ancestor with a background, its opacity
      // ignored only where it is whole.
      let bg = [245, 245, 247];
      for (let n = el; n; n = n.parentElement) {
        const c = parse(getComputedStyle(n).backgroundColor);
        if (c.length === 4 && c[3] === 0) continue;
        bg = c.slice(0, 3);
        break;
      }
      let opacity = 1;
      for (let n = el; n; n = n.parentElement) opacity *= Number(getComputedStyle(n).opacity);
      const fg = parse(getComputedStyle(el).color)
        .slice(0, 3)
        .map((v, i) => v * opacity + bg[i] * (1 - opacity));
      const [a, b] = [lum(fg), lum(bg)].sort((x, y) => y - x);
      return { ratio: (a + 0.05) / (b + 0.05), size: getComputedStyle(el).fontSize };
    });
}

describe('small grey text is readable', () => {
  const env = pageSuite({ before, after });

  it('reaches 4.5:1 everywhere it is used', async () => {
    const put = await env.open({
      answers: {
        history: {
          ok: {
            entries: [
              {
                id: 1,
                time: '2024-12-17T15:24:03',
                idno: 'A-1',
                filename: 'A-1.jpg',
                path: '/a/A-1.jpg',
                size: 10,
                status: 'uploaded',
                object_id: 3,
                editor_url: 'https://x/3',
              },
            ],
            more: false,
          },
        },
      },
    });
    const checks = [];
    checks.push(['#dropzone-text #hint-formats', await contrastIn(put.page, '#hint-formats')]);
    await put.click('#settings-btn');
    await put.settle();
    for (const s of ['#settings-view label', '#settings-view .hint', '#cfg-import-row .hint']) {
      await put.page.evaluate(() => {
        document.getElementById('cfg-import-row').hidden = false;
      });
      checks.push([s, await contrastIn(put.page, s)]);
    }
    await put.click('#history-btn');
    await put.page.waitForSelector('.hist-meta');
    checks.push(['.hist-meta', await contrastIn(put.page, '.hist-meta')]);
    checks.push(['.hist-item .row-name', await contrastIn(put.page, '.hist-item .row-name')]);
    for (const [selector, m] of checks) {
      assert.ok(m.ratio >= 4.5, `${selector}: ${m.ratio.toFixed(2)}:1 at ${m.size}`);
    }
    await finish(put);
  });
});

describe('French throughout', () => {
  const env = pageSuite({ before, after });

  it("no English word in the page's texts, titles, labels or placeholders", async () => {
    const put = await env.open();
    const texts = await put.page.evaluate(() => {
      const out = [];
      const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
      for (let n = walker.nextNode(); n; n = walker.nextNode()) {
        if (!n.parentElement.closest('code, script')) out.push(n.data);
      }
      for (const el of document.querySelectorAll('[title], [aria-label], [placeholder], [alt]')) {
        out.push(
          el.title,
          el.getAttribute('aria-label') || '',
          el.getAttribute('placeholder') || '',
          el.getAttribute('alt') || '',
        );
      }
      return out.join(' ');
    });
    const english = texts.match(
      /\b(upload\w*|login|settings?|history|help|files?|folders?|send|cancel|retry|copy|error|failed|back-office|loading)\b/gi,
    );
    assert.equal(english, null);
    await finish(put);
  });
});
