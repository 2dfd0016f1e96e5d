// The window stays on its own page: every navigation away from vantra://app/ is refused, no
// frame loads inside it (its content-security policy allows none), and no document but the
// window's own page (its top frame) ever holds the bridge.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import * as h from './harness.mjs';

describe('navigation away from the page', { timeout: 300000 }, () => {
  let app;
  let page;
  let server;
  let outside;
  const hits = [];

  before(async () => {
    // An outside web server that records every request it gets.
    server = http.createServer((req, res) => {
      hits.push(req.url);
      res.writeHead(200, { 'Content-Type': 'text/html' }).end('<p>outside</p>');
    });
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    outside = `http://127.0.0.1:${server.address().port}`;
    app = await h.launchApp(await h.configHome());
    page = app.page;
    page.on('console', (m) => consoleLines.push(m.text()));
    await watchFrames();
  });

  after(async () => {
    await app?.stop();
    server?.closeAllConnections();
    server?.close();
  });

  // Loading in every frame as the web engine reports it over the debugging protocol. A navigation
  // that the program refuses is requested and starts loading, then stops without the frame ever
  // showing the new address.
  const frames = new Map();
  const consoleLines = [];
  let mainFrameId;
  const frame = (id) => {
    if (!frames.has(id)) frames.set(id, { requested: [], started: 0, stopped: 0, shown: [], attached: false });
    return frames.get(id);
  };
  async function watchFrames() {
    const cdp = await page.context().newCDPSession(page);
    cdp.on('Page.frameAttached', (e) => { frame(e.frameId).attached = true; });
    cdp.on('Page.frameRequestedNavigation', (e) => { frame(e.frameId).requested.push(e.url); });
    cdp.on('Page.frameStartedLoading', (e) => { frame(e.frameId).started += 1; });
    cdp.on('Page.frameStoppedLoading', (e) => { frame(e.frameId).stopped += 1; });
    cdp.on('Page.frameNavigated', (e) => { frame(e.frame.id).shown.push(e.frame.url); });
    await cdp.send('Page.enable');
    mainFrameId = (await cdp.send('Page.getFrameTree')).frameTree.frame.id;
  }

  // Runs `attempt` in the page and waits until the top frame has requested `url` and stopped
  // loading again, or until the engine has refused it before any request (a local file, which
  // a page of a scheme without local access may not even ask for); resolves with the addresses
  // the frame showed meanwhile.
  async function navigationOutcome(attempt, url) {
    const main = frame(mainFrameId);
    const before = { stopped: main.stopped, shown: main.shown.length, console: consoleLines.length };
    await page.evaluate(attempt, outside);
    await h.waitFor(`the navigation to ${url} to end`, () =>
      (main.requested.some((r) => r.startsWith(url)) && main.stopped > before.stopped)
      || consoleLines.slice(before.console).some((l) => l.includes(`Not allowed to load local resource: ${url}`)));
    return main.shown.slice(before.shown);
  }

  const attempts = [
    ['an address set on location', (o) => { location.href = `${o}/location`; }, '/location'],
    ['a link that is followed', (o) => {
      const a = document.createElement('a');
      a.href = `${o}/link`;
      document.body.append(a);
      a.click();
    }, '/link'],
    ['a form that is sent', (o) => {
      const form = document.createElement('form');
      form.action = `${o}/form`;
      form.method = 'get';
      document.body.append(form);
      form.submit();
    }, '/form'],
    ['another host of the same scheme', () => { location.href = 'vantra://elsewhere/index.html'; },
      'vantra://elsewhere/index.html'],
    ['a local file', () => { location.assign('file:///etc/hostname'); }, 'file:///etc/hostname'],
  ];

  for (const [what, attempt, target] of attempts) {
    test(`is refused: ${what}`, async () => {
      const marker = `doc-${Math.random()}`;
      await page.evaluate((m) => { window.__marker = m; }, marker);
      const url = target.startsWith('/') ? outside + target : target;
      assert.deepEqual(await navigationOutcome(attempt, url), [], 'the top frame showed another address');
      assert.deepEqual(hits, [], 'the outside server was asked');
      assert.equal(page.url(), h.APP_URL);
      const still = await page.evaluate(() => [location.href, window.__marker, typeof window.vantra]);
      assert.deepEqual(still, [h.APP_URL, marker, 'object'], 'the same document, still with its bridge');
      assert.deepEqual(await h.invoke(page, 'nope'),
        { ok: false, error: 'Commande inconnue : « nope ».', type: 'string' });
    });
  }

  test('no frame inside the page loads anything, nor gets the bridge', async () => {
    const known = new Set(frames.keys());
    await page.evaluate((o) => {
      const add = (id, set) => {
        const element = document.createElement('iframe');
        element.id = id;
        set(element);
        document.body.append(element);
      };
      add('f-outside', (f) => { f.src = `${o}/frame`; });
      add('f-data', (f) => { f.src = 'data:text/html,<p>data</p>'; });
      add('f-self', (f) => { f.src = 'vantra://app/index.html?framed'; });
      add('f-other-host', (f) => { f.src = 'vantra://elsewhere/index.html'; });
      add('f-blank', (f) => { f.src = 'about:blank'; });
      add('f-srcdoc', (f) => { f.srcdoc = '<p>srcdoc</p>'; });
      add('f-sandboxed', (f) => { f.sandbox = 'allow-scripts'; f.srcdoc = '<p>sandboxed</p>'; });
    }, outside);
    const added = () => [...frames.entries()].filter(([id, f]) => !known.has(id) && f.attached);
    const settled = () => added().length === 7 && added().every(([, f]) => f.started > 0 && f.stopped >= f.started);
    await h.waitFor('the seven frames to finish loading', settled);
    // A frame's own navigation goes through the same rule.
    await page.evaluate((o) => {
      document.getElementById('f-blank').contentWindow.location.href = `${o}/nested`;
    }, outside);
    await h.waitFor("the frame's navigation to end", () => added().some(([, f]) =>
      f.requested.some((r) => r.endsWith('/nested')) && f.stopped >= f.started));
    assert.deepEqual(hits, [], 'the outside server was asked');
    for (const [, f] of added()) {
      assert.ok(!f.shown.some((u) => /^(http|data|vantra:\/\/elsewhere)/.test(u)), `a frame showed ${f.shown}`);
    }
    assert.ok(!added().some(([, f]) => f.shown.some((u) => u.startsWith('vantra:'))),
      'not even the page itself is shown in a frame');

    const inside = [];
    for (const child of page.frames()) {
      if (child === page.mainFrame()) continue;
      inside.push(await child.evaluate(() => ({
        href: location.href,
        vantra: typeof window.vantra,
        transport: Boolean(window.qt && window.qt.webChannelTransport),
      })));
    }
    assert.equal(inside.length, 7, JSON.stringify(inside));
    for (const child of inside) {
      assert.equal(child.vantra, 'undefined', `window.vantra in ${child.href}`);
      assert.equal(child.transport, false, `the channel's transport in ${child.href}`);
    }
    assert.ok(!inside.some((f) => f.href.startsWith('vantra:')), JSON.stringify(inside));
    assert.equal(page.url(), h.APP_URL);
    assert.equal(await page.evaluate(() => typeof window.vantra), 'object');
  });
});
