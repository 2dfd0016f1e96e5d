// What must show whole and in its place, measured in Chromium: long words in the status lines,
// the empty type lists, the 300 px column of the scrolling views beside their scrollbar, the
// settings status line clear of the bottom edge, and the focus marks of the ordinary buttons.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { pageSuite, until, VIEWPORT, EMPTY_SETTINGS } from './harness.mjs';
import { SAVED, TYPES, NO_TYPES_TEXT, PNG_URL, finish } from './fixtures.mjs';

// Words that offer no place to break a line: no space, slash or hyphen.
const LONG_NAME =
  '2024.17.3_recto_haute_definition_campagne_de_numerisation_fonds_dubreuil_boite_17.tiff';
const LONG_URL =
  'https://collections.example.org/installation/providence/index.php/service/graphql/auth';

async function openSettings(put) {
  await put.click('#settings-btn');
  await until(async () => (await put.shownView())[0] === 'settings-view', 'the settings view');
  await put.settle();
}

// Where a status line and each of its text lines lie in the window.
function lineBoxes(put, selector) {
  return put.page.locator(selector).evaluate((el) => {
    const range = document.createRange();
    range.selectNodeContents(el);
    const r = el.getBoundingClientRect();
    const style = getComputedStyle(el);
    return {
      box: { left: r.left, right: r.right, width: r.width, top: r.top, bottom: r.bottom },
      inner: {
        left: r.left + parseFloat(style.paddingLeft),
        right: r.right - parseFloat(style.paddingRight),
      },
      lines: [...range.getClientRects()].map((l) => ({ left: l.left, right: l.right })),
      overflows: el.scrollWidth > el.clientWidth,
      lineHeight: parseFloat(style.lineHeight),
      height: r.height - parseFloat(style.paddingTop) - parseFloat(style.paddingBottom),
    };
  });
}

// For each pixel column of what the element shows on screen: whether any of its pixels is dark
// (text, or the list's arrow), from a screenshot decoded by the page itself.
async function darkColumns(put, selector) {
  const box = await put.page.locator(selector).boundingBox();
  const png = await put.page.screenshot({ clip: box, animations: 'disabled' });
  return put.page.evaluate(async (base64) => {
    const img = new Image();
    img.src = `data:image/png;base64,${base64}`;
    await img.decode();
    const canvas = document.createElement('canvas');
    canvas.width = img.width;
    canvas.height = img.height;
    const g = canvas.getContext('2d');
    g.drawImage(img, 0, 0);
    const { data } = g.getImageData(0, 0, img.width, img.height);
    const columns = [];
    for (let x = 0; x < img.width; x++) {
      let dark = false;
      for (let y = 0; y < img.height && !dark; y++) {
        const i = (y * img.width + x) * 4;
        dark = 0.3 * data[i] + 0.59 * data[i + 1] + 0.11 * data[i + 2] < 140;
      }
      columns.push(dark);
    }
    return columns;
  }, png.toString('base64'));
}

describe('long words in the status lines', () => {
  const env = pageSuite({ before, after });

  // Each puts a message holding a word without spaces on a status line, the way the page does.
  const cases = [
    {
      name: 'a refused file on the main status line',
      selector: '#status',
      width: 260,
      answers: {
        inspect_file: {
          err: `Format non pris en charge (${LONG_NAME}) : seuls les fichiers JPEG, PNG et PDF sont acceptés.`,
        },
      },
      run: (put) => put.drop([`/home/anna/${LONG_NAME}`]),
      message: `Format non pris en charge (${LONG_NAME}) : seuls les fichiers JPEG, PNG et PDF sont acceptés.`,
    },
    {
      name: 'a failed upload in the band over an image preview',
      selector: '#status',
      width: 300,
      answers: {
        inspect_file: { ok: { filename: '2024.17.3-recto.jpg', idno: '2024.17.3', size: 10 } },
        preview_file: { ok: PNG_URL },
        upload_file: { err: `Dépôt refusé : ${LONG_NAME}` },
      },
      run: (put) => put.drop(['/home/anna/2024.17.3-recto.jpg']),
      message: `Dépôt refusé : ${LONG_NAME}`,
      band: true,
    },
    {
      name: 'a failed connection test on the settings status line',
      selector: '#cfg-status',
      width: 300,
      answers: {
        get_settings: { ok: SAVED },
        fetch_types: { ok: TYPES },
        test_connection: { err: `Aucun service à ${LONG_URL}` },
      },
      run: async (put) => {
        await openSettings(put);
        await put.click('#cfg-test');
      },
      message: `Aucun service à ${LONG_URL}`,
    },
  ];

  for (const c of cases) {
    it(`wraps ${c.name} within the line's width`, async () => {
      const put = await env.open({ answers: c.answers });
      await c.run(put);
      await put.waitStatus(c.message, c.selector);
      if (c.band) assert.deepEqual(await put.zoneClasses(), ['has-image']);
      const s = await lineBoxes(put, c.selector);
      assert.ok(s.box.width <= c.width, `the line is ${s.box.width} px wide`);
      assert.ok(s.box.left >= 0 && s.box.right <= VIEWPORT.width, JSON.stringify(s.box));
      assert.equal(s.overflows, false, 'nothing runs past the line');
      for (const line of s.lines) {
        assert.ok(
          line.left >= s.inner.left - 0.5 && line.right <= s.inner.right + 0.5,
          `a text line ${JSON.stringify(line)} outside ${JSON.stringify(s.inner)}`,
        );
      }
      assert.ok(s.height > 1.5 * s.lineHeight, `the message takes several lines (${s.height} px)`);
      await finish(put);
    });
  }
});

describe('the scrolling views', () => {
  const env = pageSuite({ before, after });

  const views = [
    {
      id: 'settings-view',
      button: '#settings-btn',
      children: [
        'h2',
        '#cfg-url',
        '#cfg-object-type',
        '#cfg-import-path',
        '.settings-actions',
        '#cfg-save',
        '#cfg-status',
      ],
    },
    { id: 'help-view', button: '#help-btn', children: ['h2', 'ol', '#help-close'] },
  ];

  for (const v of views) {
    it(`keep the ${v.id} column 300 px wide and centred, its thin scrollbar beside it`, async () => {
      const put = await env.open({
        answers: {
          get_settings: { ok: { ...SAVED, import_path: '/srv/import' } },
          fetch_types: { ok: TYPES },
        },
      });
      await put.click(v.button);
      await until(async () => (await put.shownView())[0] === v.id, v.id);
      await put.settle();
      const m = await put.page.evaluate(
        ([id, selectors]) => {
          const view = document.getElementById(id);
          const r = view.getBoundingClientRect();
          const rect = (el) => {
            const b = el.getBoundingClientRect();
            return { selector: el.id || el.tagName, left: b.left, width: b.width };
          };
          return {
            scrolls: view.scrollHeight > view.clientHeight,
            scrollbar: view.offsetWidth - view.clientWidth,
            right: r.right,
            children: selectors.map((s) => rect(view.querySelector(s))),
          };
        },
        [v.id, v.children],
      );
      assert.equal(m.scrolls, true, 'the view is taller than the window');
      assert.ok(m.scrollbar > 0 && m.scrollbar <= 8, `a thin scrollbar (${m.scrollbar} px)`);
      const column = { left: (VIEWPORT.width - 300) / 2, width: 300 };
      for (const child of m.children) {
        assert.deepEqual({ left: child.left, width: child.width }, column, child.selector);
      }
      assert.ok(
        m.right - m.scrollbar >= column.left + column.width,
        'the scrollbar lies right of the column',
      );
      await finish(put);
    });
  }
});

describe('the empty type lists', () => {
  const env = pageSuite({ before, after });

  it(`show "${NO_TYPES_TEXT}" whole, and the usual size again once types are listed`, async () => {
    const put = await env.open({
      answers: { get_settings: { ok: EMPTY_SETTINGS }, fetch_types: { ok: TYPES } },
    });
    await openSettings(put);
    for (const selector of ['#cfg-object-type', '#cfg-rep-type']) {
      assert.deepEqual(await put.options(selector), {
        entries: [{ value: '', text: NO_TYPES_TEXT }],
        selected: '',
      });
      const columns = await darkColumns(put, selector);
      const first = columns.indexOf(true);
      const arrowEnd = columns.lastIndexOf(true);
      let arrowStart = arrowEnd;
      while (columns[arrowStart - 1]) arrowStart -= 1;
      const textEnd = columns.lastIndexOf(true, arrowStart - 1);
      const drawn = textEnd - first + 1;
      const full = await put.page.locator(selector).evaluate((select, text) => {
        const g = document.createElement('canvas').getContext('2d');
        const s = getComputedStyle(select);
        g.font = `${s.fontStyle} ${s.fontWeight} ${s.fontSize} ${s.fontFamily}`;
        return g.measureText(text).width;
      }, NO_TYPES_TEXT);
      // The em dashes at both ends ink their whole width: a cut text draws clearly less.
      assert.ok(drawn >= full - 3, `${selector}: ${drawn} px drawn of ${full} px of text`);
      assert.ok(arrowStart - textEnd > 2, `${selector}: the text stops before the arrow`);
    }
    // Listed types take the lists' usual 13 px.
    await put.fill('#cfg-url', 'https://ca.example.org');
    await put.fill('#cfg-login', 'anna');
    await put.fill('#cfg-password', 's3cret');
    await put.click('#cfg-save');
    await put.waitStatus('Réglages enregistrés — types chargés.', '#cfg-status');
    const sizes = await put.page.evaluate(() =>
      ['cfg-object-type', 'cfg-rep-type'].map(
        (id) => getComputedStyle(document.getElementById(id)).fontSize,
      ),
    );
    assert.deepEqual(sizes, ['13px', '13px']);
    await finish(put);
  });
});

describe('the settings status line', () => {
  const env = pageSuite({ before, after });

  const cases = [
    {
      name: 'a save that loads the types',
      run: (put) => put.click('#cfg-save'),
      message: 'Réglages enregistrés — types chargés.',
    },
    {
      name: 'a connection test that fails with a long message',
      run: (put) => put.click('#cfg-test'),
      message: `Connexion impossible au serveur ${LONG_URL} : délai dépassé après plusieurs tentatives de connexion.`,
    },
  ];

  for (const c of cases) {
    it(`stays clear of the window's bottom edge after ${c.name}`, async () => {
      const put = await env.open({
        answers: {
          get_settings: { ok: { ...SAVED, import_path: '/srv/import' } },
          fetch_types: { ok: TYPES },
          test_connection: { err: cases[1].message },
        },
      });
      await openSettings(put);
      await c.run(put);
      await put.waitStatus(c.message, '#cfg-status');
      const m = await put.page.evaluate(() => {
        const view = document.getElementById('settings-view');
        const r = document.getElementById('cfg-status').getBoundingClientRect();
        return { top: r.top, bottom: r.bottom, scrolled: view.scrollTop, height: innerHeight };
      });
      assert.ok(m.scrolled > 0, 'the view scrolled to show the line');
      assert.ok(m.top >= 44, `below the header (${m.top})`);
      assert.ok(m.height - m.bottom >= 12, `${m.height - m.bottom} px above the bottom edge`);
      await finish(put);
    });
  }
});

describe('focus marks of the ordinary buttons', () => {
  const env = pageSuite({ before, after });

  // [button, the view it is in, the element whose Tab reaches it, the palette's colour of its
  // border when focused by keyboard]
  const buttons = [
    ['#cfg-test', '#settings-btn', '#cfg-watch-sort', '--accent'],
    ['#cfg-save', '#settings-btn', '#cfg-test', null],
    ['#help-close', '#help-btn', '#help-log', '--accent'],
  ];

  const look = (put, selector) =>
    put.page.locator(selector).evaluate((b) => {
      const s = getComputedStyle(b);
      return {
        focused: document.activeElement === b,
        outline: s.outlineStyle,
        shadow: s.boxShadow,
        border: s.borderTopStyle === 'none' ? null : s.borderTopColor,
      };
    });

  for (const [selector, view, before, keyboardBorder] of buttons) {
    it(`${selector}: the accent ring on keyboard focus, no mark on mouse focus`, async () => {
      const put = await env.open({
        answers: { get_settings: { ok: SAVED }, fetch_types: { ok: TYPES } },
      });
      await put.click(view);
      await put.settle();
      await put.page.focus(before);
      await put.page.keyboard.press('Tab');
      assert.deepEqual(await look(put, selector), {
        focused: true,
        outline: 'none',
        shadow: await put.computed('box-shadow', '0 0 0 3px var(--focus-ring)'),
        border: keyboardBorder && (await put.colour(keyboardBorder)),
      });

      await put.page.evaluate(() => document.activeElement.blur());
      // A press without release: the button takes the focus, and no click follows.
      const box = await put.page.locator(selector).boundingBox();
      await put.page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      await put.page.mouse.down();
      const mouse = await look(put, selector);
      await put.page.mouse.move(5, 5);
      await put.page.mouse.up();
      assert.deepEqual(mouse, {
        focused: true,
        outline: 'none',
        shadow: 'none',
        border: keyboardBorder ? await put.colour('--border') : null,
      });
      await finish(put);
    });
  }
});
