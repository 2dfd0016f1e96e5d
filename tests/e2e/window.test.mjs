// The window as the X server sees it: title, icon, size (360 × 472 at first, larger if the user
// wishes, and so again at the next launch), focus, what it shows in each view (screenshots),
// clicks that reach the page, and moving it by its header.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import * as h from './harness.mjs';
import { startSim } from '../sim/harness.js';

// _MOTIF_WM_HINTS bits: which functions and decorations the window offers.
const MWM_HINTS_FUNCTIONS = 0x1;
const MWM_FUNC = { all: 0x1, resize: 0x2, maximize: 0x10 };

const BACKGROUND = [0xf5, 0xf5, 0xf7];
const PANEL = [0xff, 0xff, 0xff];
// The accent at 45 % opacity over the background: the disabled upload button.
const DISABLED_ACCENT = [0x00, 0x71, 0xe3].map((c, i) => Math.round(0.45 * c + 0.55 * BACKGROUND[i]));

describe('the window on the X server', { timeout: 400000 }, () => {
  let sim;
  let home;
  let env;
  let app;
  let page;
  let opened;  // where the stand-in for the desktop's browser opener writes what it was given

  before(async () => {
    // A fixed port when it is free, so that the settings screenshot shows the same address each run.
    sim = await startSim(['--dialect', 'graphql', '--port', '47311'])
      .catch(() => startSim(['--dialect', 'graphql']));
    home = await h.configHome();
    await h.cli(home, 'save_settings', {
      settings: {
        url: sim.url, login: 'webservices', password: 'webservices-pw',
        object_type: 'image', representation_type: 'front', import_path: '',
      },
    });
    // The desktop's browser opener, slow to answer as it can be: open_url waits for it (on one
    // of the bridge's workers).
    const bin = path.join(await h.tempDir(), 'bin');
    opened = path.join(bin, '..', 'opened.txt');
    await fs.mkdir(bin);
    await fs.writeFile(path.join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\nsleep 1.5\n`,
      { mode: 0o755 });
    env = { PATH: `${bin}:${process.env.PATH}` };
    app = await h.launchApp(home, { env });
    page = app.page;
  });

  after(async () => {
    await app?.stop();
    await sim?.stop();
  });

  const xprop = async () => h.x('xprop', ['-id', app.windowId]);
  const shownView = () => page.evaluate(
    () => ['main-view', 'settings-view', 'help-view'].filter((id) => !document.getElementById(id).hidden));

  // Where the page last saw the pointer, on the screen.
  let pointerSeenAt = null;

  // Moves the pointer to `point` (on the screen) by `move()`, then waits until the page has seen
  // it there: the window has then handled every input that came before this motion. A pointer
  // already there is not moved again, and nothing is awaited. The engine shows the page no motion
  // back to where it last saw the pointer (after the pointer left the window): the pointer then
  // comes in beside it first.
  async function pointerTo(point, move = () => h.xdotool('mousemove', point.x, point.y)) {
    const now = await h.xdotool('getmouselocation', '--shell');
    if (now.includes(`X=${point.x}\n`) && now.includes(`Y=${point.y}\n`)) return;
    if (pointerSeenAt?.x === point.x && pointerSeenAt?.y === point.y) {
      await pointerTo({ x: point.x + 1, y: point.y });
    }
    await page.evaluate(([x, y]) => {
      window.__pointerSeen = false;
      const seen = (e) => {
        if (e.screenX !== x || e.screenY !== y) return;
        window.__pointerSeen = true;
        removeEventListener('mousemove', seen, true);
      };
      addEventListener('mousemove', seen, true);
    }, [point.x, point.y]);
    await move();
    await h.waitFor(`the page to see the pointer at ${point.x},${point.y}`,
      () => page.evaluate(() => window.__pointerSeen));
    pointerSeenAt = point;
  }

  // Waits until the page has seen the event `type` of the primary button, then until a call made
  // after it through the bridge has its answer: whatever the page asked of the window on that
  // event (to move it) has then been handled.
  async function buttonEvent(type, press) {
    await page.evaluate((t) => {
      window.__buttonSeen = false;
      addEventListener(t, () => { window.__buttonSeen = true; }, { capture: true, once: true });
    }, type);
    await press();
    await h.waitFor(`the page to see a ${type}`, () => page.evaluate(() => window.__buttonSeen));
    assert.equal((await h.invoke(page, 'get_settings')).ok, true);
  }

  // A real click of the pointer on the element `selector` of the page.
  async function click(selector) {
    const win = await h.windowInfo(app.windowId);
    const box = await page.evaluate((s) => {
      const element = document.querySelector(s);
      element.scrollIntoView({ block: 'nearest' });
      const r = element.getBoundingClientRect();
      return { x: r.x + r.width / 2, y: r.y + r.height / 2 };
    }, selector);
    await pointerTo({ x: Math.round(win.x + box.x), y: Math.round(win.y + box.y) });
    await h.xdotool('click', 1);
  }

  // Captures the window with the pointer off it, so that no button shows its hover tint.
  async function capture(name) {
    await h.xdotool('mousemove', 1270, 790);
    await h.settle(page);
    return h.captureWindow(app.windowId, path.join(h.SCREENSHOT_DIR, name));
  }

  test('is titled "CA Vantra", shown at 360 × 472, and has the input focus', async () => {
    const win = await h.windowInfo(app.windowId);
    assert.equal(win.name, 'CA Vantra');
    assert.equal(win.mapState, 'IsViewable');
    assert.deepEqual([win.width, win.height], [h.WIDTH, h.HEIGHT]);
    const props = await xprop();
    assert.match(props, /^_NET_WM_NAME\(UTF8_STRING\) = "CA Vantra"$/m);
    assert.equal((await h.xdotool('getwindowfocus')).trim(), app.windowId);
    await h.trueFocus(page);
    assert.equal(await page.evaluate(() => document.hasFocus()), true);
  });

  test('may be enlarged and maximised, never made smaller than 360 × 472, and shows its own icon', async () => {
    const props = await xprop();
    const m = props.match(/program specified minimum size: (\d+) by (\d+)/);
    assert.ok(m, `WM_NORMAL_HINTS give a minimum size:\n${props}`);
    assert.deepEqual([Number(m[1]), Number(m[2])], [h.WIDTH, h.HEIGHT]);
    assert.doesNotMatch(props, /program specified maximum size/);
    // Where the window states its functions, resizing and maximising are among them (with the
    // "all" bit, those listed are the ones taken away).
    const motif = props.match(/^_MOTIF_WM_HINTS\(_MOTIF_WM_HINTS\) = (.*)$/m);
    if (motif) {
      const [flags, functions] = motif[1].split(',').map((v) => Number.parseInt(v.trim(), 16));
      const offers = (f) => {
        if (!(flags & MWM_HINTS_FUNCTIONS)) return true;
        return functions & MWM_FUNC.all ? !(functions & f) : Boolean(functions & f);
      };
      assert.ok(offers(MWM_FUNC.resize) && offers(MWM_FUNC.maximize), motif[1]);
    }
    assert.match(props, /WM_PROTOCOLS\(ATOM\): protocols .*WM_DELETE_WINDOW/);
    // The icon of its own (that of the desktop entry), and the class the desktop entry names.
    const icon = await h.x('xprop', ['-len', '100000000', '-id', app.windowId, '_NET_WM_ICON']);
    assert.match(icon, /^_NET_WM_ICON\(CARDINAL\) = \s*Icon \(256 x 256\):/, icon);
    const entry = await fs.readFile(path.join(h.REPO, 'packaging/com.corvane.vantra.desktop'), 'utf8');
    const wmClass = props.match(/^WM_CLASS\(STRING\) = "([^"]*)", "([^"]*)"$/m);
    assert.ok(wmClass, props);
    const startupClass = entry.match(/^StartupWMClass=(.*)$/m)?.[1];
    assert.ok([wmClass[1], wmClass[2]].includes(startupClass), `${startupClass} names ${wmClass[0]}`);
  });

  test('shows the main view, styled, as the page describes it', async () => {
    const file = await capture('window-main.png');
    const checks = [
      ['the window background, left of the header icons', [20, 20], BACKGROUND],
      ['the window background, beside the drop zone', [10, 200], BACKGROUND],
      ['the inside of the drop zone', [60, 80], PANEL],
      ['the inventory number field', [300, 376], PANEL],
      ['the disabled upload button', [60, 428], DISABLED_ACCENT],
    ];
    for (const [what, [px, py], colour] of checks) {
      const got = await h.pixel(file, px, py);
      assert.ok(h.near(got, colour), `${what} at ${px},${py}: ${got} instead of ${colour}`);
    }
  });

  test('opens the help view on a click of its button', async () => {
    await click('#help-btn');
    await h.waitFor('the help view', async () => (await shownView())[0] === 'help-view');
    await capture('window-help.png');
    await click('#help-close');
    await h.waitFor('the main view', async () => (await shownView())[0] === 'main-view');
  });

  test('opens the settings view with the saved settings and the server types', async () => {
    await click('#settings-btn');
    await h.waitFor('the settings view', async () => (await shownView())[0] === 'settings-view');
    // The lists are refreshed from the server in the background.
    await page.waitForFunction(() => document.getElementById('cfg-object-type').options.length > 1,
      null, { timeout: 60000 });
    const form = await page.evaluate(() => {
      const $ = (id) => document.getElementById(id);
      return {
        url: $('cfg-url').value,
        login: $('cfg-login').value,
        password: $('cfg-password').value,
        objectType: $('cfg-object-type').value,
        objectTypes: $('cfg-object-type').options.length,
        repType: $('cfg-rep-type').value,
        importRow: $('cfg-import-row').hidden,
        status: $('cfg-status').textContent,
      };
    });
    assert.deepEqual(form, {
      url: sim.url, login: 'webservices', password: 'webservices-pw', objectType: 'image',
      objectTypes: 6, repType: 'front', importRow: true, status: '',
    });
    await capture('window-settings.png');
    await click('#settings-btn');
    await h.waitFor('the main view', async () => (await shownView())[0] === 'main-view');
  });

  test('a connection test started from the keyboard keeps the focus on its button, its result in view', async () => {
    await click('#settings-btn');
    await h.waitFor('the settings view', async () => (await shownView())[0] === 'settings-view');
    await page.waitForFunction(() => document.getElementById('cfg-object-type').options.length > 1,
      null, { timeout: 60000 });
    // Real keys through the X server: from the last field, Tab reaches the test button.
    await page.focus('#cfg-watch-sort');
    await h.xdotool('key', 'Tab');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'cfg-test');
    await h.xdotool('key', 'Return');
    await page.waitForFunction(() => document.getElementById('cfg-status').textContent.startsWith('Connexion réussie'),
      null, { timeout: 60000 });
    await page.waitForFunction(() => !document.getElementById('cfg-test').disabled);
    const state = await page.evaluate(() => {
      const status = document.getElementById('cfg-status');
      const button = document.getElementById('cfg-test');
      return {
        status: status.textContent,
        focused: document.activeElement.id,
        mark: button.matches(':focus-visible') ? getComputedStyle(button).boxShadow : null,
        gapBelow: innerHeight - status.getBoundingClientRect().bottom,
      };
    });
    assert.deepEqual({ ...state, gapBelow: state.gapBelow >= 12 }, {
      status: 'Connexion réussie (Web Services) — GraphQL v2.',
      focused: 'cfg-test',
      mark: 'rgba(0, 113, 227, 0.18) 0px 0px 0px 3px',
      gapBelow: true,
    }, `the status line ends ${state.gapBelow} px above the bottom edge`);
    await capture('window-settings-tested.png');
    await click('#settings-btn');
    await h.waitFor('the main view', async () => (await shownView())[0] === 'main-view');
  });

  test("a click on the logo opens the maker's site, the one its tooltip names", async () => {
    await fs.rm(opened, { force: true });
    await click('#site-btn');
    const url = await h.waitFor('the browser to be asked', async () =>
      (await fs.readFile(opened, 'utf8').catch(() => '')).trim());
    assert.equal(url, 'https://corvane.com');
    assert.equal(await page.evaluate(() => document.getElementById('site-btn').title), new URL(url).host);
    assert.equal(page.url(), h.APP_URL);
  });

  describe('moving by the header', () => {
    // Presses at `from` (window coordinates), moves the pointer by `by` in small steps, releases.
    // The window has taken the press (and what the page asked of it then) before the pointer
    // moves on.
    async function pressAndDrag(from, by) {
      const win = await h.windowInfo(app.windowId);
      const start = { x: win.x + from.x, y: win.y + from.y };
      await pointerTo(start);
      await buttonEvent('mousedown', () => h.xdotool('mousedown', 1));
      await h.glide(start, { x: start.x + by.x, y: start.y + by.y }, 15);
      await h.xdotool('mouseup', 1);
      return { x: start.x + by.x, y: start.y + by.y };
    }

    // Moves the pointer without any button, as a user would after letting go; resolves once the
    // page has seen it at its end, which the window would not let through while it moved itself.
    async function hover(from, by) {
      const to = { x: from.x + by.x, y: from.y + by.y };
      await pointerTo(to, () => h.glide(from, to, 8));
    }

    test('a press and drag on its empty part moves the window with the pointer', async () => {
      const before = await h.windowInfo(app.windowId);
      const at = await pressAndDrag({ x: 60, y: 22 }, { x: 140, y: 90 });
      const after = await h.waitFor('the window where the pointer took it', async () => {
        const win = await h.windowInfo(app.windowId);
        return win.x - before.x === 140 && win.y - before.y === 90 ? win : null;
      });
      assert.deepEqual([after.x - before.x, after.y - before.y], [140, 90]);
      assert.deepEqual([after.width, after.height], [h.WIDTH, h.HEIGHT]);
      // Once the button is up, the window stays where it was left.
      await hover(at, { x: 40, y: 60 });
      const later = await h.windowInfo(app.windowId);
      assert.deepEqual([later.x, later.y], [after.x, after.y]);
    });

    test('a press and drag on an icon button does not move the window', async () => {
      const before = await h.windowInfo(app.windowId);
      const button = await page.evaluate(() => {
        const r = document.getElementById('settings-btn').getBoundingClientRect();
        return { x: Math.round(r.x + r.width / 2), y: Math.round(r.y + r.height / 2) };
      });
      const at = await pressAndDrag(button, { x: -120, y: 80 });
      // The release and the motion before it are handled once the page sees a later motion.
      await hover(at, { x: 10, y: 10 });
      const after = await h.windowInfo(app.windowId);
      assert.deepEqual([after.x, after.y], [before.x, before.y]);
      assert.deepEqual(await shownView(), ['main-view'], 'released elsewhere, the press is no click');
    });

    test('a click on the header while a command runs leaves the window where it is', async () => {
      // The press reaches the page, whose request to move may arrive after the button is up.
      await fs.rm(opened, { force: true });
      await page.evaluate(() => {
        window.__opened = null;
        window.vantra.invoke('open_url', { url: 'https://corvane.example/' })
          .then(() => { window.__opened = 'ok'; }, (e) => { window.__opened = String(e); });
      });
      // The opener has been started: the command runs (it waits for the opener to end).
      await h.waitFor('the browser to be asked', async () =>
        (await fs.readFile(opened, 'utf8').catch(() => '')).includes('https://corvane.example/'));
      const before = await h.windowInfo(app.windowId);
      const start = { x: before.x + 60, y: before.y + 22 };
      await pointerTo(start);
      // The window eats the release when the page's request to move came first: wait on the press.
      await buttonEvent('mousedown', () => h.xdotool('click', 1));
      assert.equal(await h.waitFor('the opener to answer', () => page.evaluate(() => window.__opened)), 'ok');
      await hover(start, { x: 50, y: 120 });
      const after = await h.windowInfo(app.windowId);
      assert.deepEqual([after.x, after.y], [before.x, before.y],
        'the window followed the pointer after the button was released');
    });
  });

  test('enlarged, the page takes the room; moved and enlarged, it opens so at the next launch', async () => {
    await h.xdotool('windowsize', app.windowId, 720, 640);
    await h.xdotool('windowmove', app.windowId, 50, 60);
    await h.waitFor('the window at its new size and place', async () => {
      const win = await h.windowInfo(app.windowId);
      return win.width === 720 && win.height === 640 && win.x === 50 && win.y === 60;
    });
    const room = () => page.evaluate(() => {
      const width = (id) => Math.round(document.getElementById(id).getBoundingClientRect().width);
      return { viewport: [innerWidth, innerHeight], dropzone: width('dropzone'), idno: width('idno') };
    });
    await page.waitForFunction(() => innerWidth === 720 && innerHeight === 640);
    const large = await room();
    // The page keeps its margins: the drop zone and the number field grow with the window.
    assert.deepEqual(large, { viewport: [720, 640], dropzone: 720 - 60, idno: 720 - 60 });

    const file = path.join(home.appDir, 'window.json');
    const saved = await h.waitFor('the size and place to be kept', async () => {
      const kept = JSON.parse(await fs.readFile(file, 'utf8').catch(() => 'null'));
      return kept && kept.width === 720 && kept.x === 50 ? kept : null;
    });
    assert.deepEqual(saved, { width: 720, height: 640, x: 50, y: 60, maximized: false });

    await app.stop();
    app = await h.launchApp(home, { env });
    page = app.page;
    const win = await h.windowInfo(app.windowId);
    assert.deepEqual([win.x, win.y, win.width, win.height], [50, 60, 720, 640]);
    assert.deepEqual(await room(), large);
  });
});

describe('the window at its first launch', { timeout: 120000 }, () => {
  let app;

  after(async () => {
    await app?.stop();
  });

  test('opens at 360 × 472 and leads to the settings, nothing being set', async () => {
    app = await h.launchApp(await h.configHome());
    const { page } = app;
    const win = await h.windowInfo(app.windowId);
    assert.deepEqual([win.width, win.height], [h.WIDTH, h.HEIGHT]);
    await page.waitForFunction(() => !document.getElementById('setup-note').hidden);
    const guidance = await page.evaluate(() => ({
      text: document.getElementById('setup-text').textContent,
      button: document.getElementById('setup-open').textContent,
      zone: document.getElementById('dropzone').classList.contains('needs-setup'),
    }));
    assert.deepEqual(guidance, {
      text: h.fr`Pour commencer, ouvrez les réglages (icône en haut à droite) : indiquez l'adresse de votre ` +
        'instance CollectiveAccess, votre identifiant et votre mot de passe, puis enregistrez.',
      button: 'Ouvrir les réglages',
      zone: true,
    });
    await h.xdotool('mousemove', 1270, 790);
    await h.settle(page);
    await h.captureWindow(app.windowId, path.join(h.SCREENSHOT_DIR, 'window-first-launch.png'));

    // A real click on the guidance's button opens the settings, with their introduction.
    const box = await page.evaluate(() => {
      const r = document.getElementById('setup-open').getBoundingClientRect();
      return { x: r.x + r.width / 2, y: r.y + r.height / 2 };
    });
    await h.xdotool('mousemove', Math.round(win.x + box.x), Math.round(win.y + box.y), 'click', 1);
    await page.waitForFunction(() => !document.getElementById('settings-view').hidden
      && !document.getElementById('cfg-intro').hidden);
  });
});
