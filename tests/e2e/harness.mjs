// Test harness for the real vantra window: starts the built program on the X display that run.sh
// provides, reaches its page over the web engine's remote-debugging port with playwright-core,
// and drives the window from the X side (xdotool, xwininfo, xprop, ImageMagick's import).
import { spawn, execFile } from 'node:child_process';
import { promisify } from 'node:util';
import fs from 'node:fs/promises';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const REPO = path.resolve(here, '../..');
export const SCREENSHOT_DIR = path.join(REPO, 'docs/screenshots');

const fromRepo = (p) => path.resolve(REPO, p);
export const VANTRA_BIN = fromRepo(process.env.VANTRA_BIN || 'build/src/shell/vantra');
export const VANTRA_CLI = fromRepo(process.env.VANTRA_CLI || 'build/src/cli/vantra-cli');
export const DRAG_SOURCE = fromRepo(process.env.VANTRA_DRAG_SOURCE || 'build/tests/e2e/drag_source');
// The other helpers are built beside the drag source.
export const CLOSE_WINDOW = path.join(path.dirname(DRAG_SOURCE), 'close_window');
export const NOTIFICATION_SINK = path.join(path.dirname(DRAG_SOURCE), 'notification_sink');

export const APP_URL = 'vantra://app/index.html';
export const WINDOW_TITLE = 'CA Vantra';
// The window's size at its first launch, and its smallest.
export const WIDTH = 360;
export const HEIGHT = 472;

// The page's own texts keep a count and its word together, and French punctuation off its word,
// with no-break spaces: fr`Envoi terminé : 3 fichiers` writes them as the page does. (The
// program's messages, which the page shows as they come, have ordinary spaces.)
export const NBSP = '\u00a0';
export const fr = (strings, ...values) => String.raw({ raw: strings }, ...values)
  .replace(/ ([:;!?»])/g, `${NBSP}$1`).replace(/« /g, `«${NBSP}`)
  .replace(/(\d) (?=fichier|envoyé|déjà envoyé|refusé|échec|non envoyé|élément)/g, `$1${NBSP}`);

// Generous: the first start of the web engine on a cold, small machine is slow.
const START_TIMEOUT_MS = 60000;

const run = promisify(execFile);

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Polls `probe` until it returns a truthy value; throws with `what` after `timeoutMs`.
export async function waitFor(what, probe, { timeoutMs = 20000, intervalMs = 100 } = {}) {
  const deadline = Date.now() + timeoutMs;
  let lastError;
  for (;;) {
    try {
      const value = await probe();
      if (value) return value;
    } catch (error) {
      lastError = error;
    }
    if (Date.now() > deadline) {
      throw new Error(`timed out waiting for ${what}${lastError ? `: ${lastError.message}` : ''}`);
    }
    await sleep(intervalMs);
  }
}

export async function freePort() {
  const server = net.createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

export async function tempDir(prefix = 'vantra-e2e-') {
  return fs.mkdtemp(path.join(os.tmpdir(), prefix));
}

// A fresh configuration home: the program keeps its settings and log under
// <home>/com.corvane.vantra/.
export async function configHome() {
  // With VANTRA_TEST_LOGS set, the home stays there, so that its log is searched for secrets.
  const kept = process.env.VANTRA_TEST_LOGS;
  const dir = kept ? await fs.mkdtemp(path.join(kept, 'e2e-config-')) : await tempDir('vantra-config-');
  return { dir, appDir: path.join(dir, 'com.corvane.vantra') };
}

export async function readLog(home) {
  return fs.readFile(path.join(home.appDir, 'app.log'), 'utf8');
}

// Runs one command of the program without its window, in the given configuration home.
export async function cli(home, command, args = {}) {
  const { stdout } = await run(VANTRA_CLI, [command, JSON.stringify(args)], {
    env: { ...process.env, XDG_CONFIG_HOME: home.dir },
    timeout: 120000,
  });
  return JSON.parse(stdout);
}

// The history of uploads as vantra-cli lists it, one entry a line, oldest first.
export async function cliHistory(home, args = {}) {
  const { stdout } = await run(VANTRA_CLI, ['history', JSON.stringify(args)], {
    env: { ...process.env, XDG_CONFIG_HOME: home.dir },
    timeout: 120000,
  });
  return stdout.split('\n').filter(Boolean).map((line) => JSON.parse(line));
}

// ---------------------------------------------------------------------------
// X side

export async function x(command, args) {
  const { stdout } = await run(command, args, { timeout: 30000 });
  return stdout;
}

export const xdotool = (...args) => x('xdotool', args.map(String));

// The visible top-level X window of a process whose title is `name`.
export async function findWindow(pid, name = WINDOW_TITLE) {
  return waitFor(`the X window "${name}" of process ${pid}`, async () => {
    let out;
    try {
      out = await xdotool('search', '--onlyvisible', '--pid', pid, '--name', `^${name}$`);
    } catch {
      return null;  // xdotool exits 1 while nothing matches
    }
    const ids = out.split(/\s+/).filter(Boolean);
    return ids.length ? ids[0] : null;
  }, { timeoutMs: START_TIMEOUT_MS, intervalMs: 200 });
}

// The visible top-level X windows of a process titled `name` (the window, and its dialogs).
export async function windowsOf(pid, name = WINDOW_TITLE) {
  try {
    const out = await xdotool('search', '--onlyvisible', '--pid', pid, '--name', `^${name}$`);
    return out.split(/\s+/).filter(Boolean);
  } catch {
    return [];  // xdotool exits 1 while nothing matches
  }
}

// Asks a window to close, as a window manager's close button does.
export const closeWindow = (id) => x(CLOSE_WINDOW, [String(id)]);

// Position and size of a window as the X server reports them.
export async function windowInfo(id) {
  const out = await x('xwininfo', ['-id', id]);
  const num = (label) => {
    const match = out.match(new RegExp(`${label}:\\s+(-?\\d+)`));
    if (!match) throw new Error(`xwininfo gave no "${label}":\n${out}`);
    return Number(match[1]);
  };
  const name = (out.match(/xwininfo: Window id: \S+ "(.*)"/) || [])[1];
  return {
    x: num('Absolute upper-left X'),
    y: num('Absolute upper-left Y'),
    width: num('Width'),
    height: num('Height'),
    mapState: (out.match(/Map State:\s+(\S+)/) || [])[1],
    name,
    raw: out,
  };
}

// Crops the window out of the X root window: what the screen actually shows, not the page's idea
// of itself.
export async function captureWindow(id, file) {
  const { x: left, y: top, width, height } = await windowInfo(id);
  await fs.mkdir(path.dirname(file), { recursive: true });
  await x('import', ['-silent', '-window', 'root', '-crop', `${width}x${height}+${left}+${top}`,
    '+repage', file]);
  return file;
}

// The colour of one pixel of an image file, as [r, g, b] (0–255).
export async function pixel(file, px, py) {
  const out = await x('convert', [file, '-format', `%[fx:int(255*p{${px},${py}}.r)],` +
    `%[fx:int(255*p{${px},${py}}.g)],%[fx:int(255*p{${px},${py}}.b)]`, 'info:']);
  return out.trim().split(',').map(Number);
}

export function near(rgb, expected, tolerance = 6) {
  return rgb.every((v, i) => Math.abs(v - expected[i]) <= tolerance);
}

// ---------------------------------------------------------------------------
// The program

// Starts vantra with its own configuration home and remote-debugging port and connects to its
// page. `options.env` adds or overrides environment variables; `options.args` are the program's
// arguments (files to open), `options.cwd` its working folder; `options.connect` false only
// starts the process and finds its window.
export async function launchApp(home, options = {}) {
  const port = await freePort();
  const env = {
    ...process.env,
    XDG_CONFIG_HOME: home.dir,
    QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`,
    ...(options.env || {}),
  };
  // Its own process group, so that stopping it also ends the web engine's helper processes.
  const child = spawn(VANTRA_BIN, options.args || [],
    { env, cwd: options.cwd, detached: true, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  child.stdout.on('data', (d) => { output += d; });
  child.stderr.on('data', (d) => { output += d; });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));

  const app = {
    child,
    pid: child.pid,
    port,
    home,
    output: () => output,
    exited,
    browser: null,
    page: null,
    windowId: null,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        try { process.kill(-child.pid, 'SIGTERM'); } catch { /* already gone */ }
        const timer = setTimeout(() => {
          try { process.kill(-child.pid, 'SIGKILL'); } catch { /* already gone */ }
        }, 10000);
        await exited;
        clearTimeout(timer);
      }
      // Helpers of the web engine that outlived the program.
      try { process.kill(-child.pid, 'SIGKILL'); } catch { /* none left */ }
      if (app.browser) await app.browser.close().catch(() => {});
    },
  };

  try {
    const early = exited.then(({ code, signal }) => {
      throw new Error(`vantra exited early (${code ?? signal}):\n${output}`);
    });
    early.catch(() => {});
    app.windowId = await Promise.race([findWindow(child.pid), early]);
    if (options.connect === false) return app;

    const endpoint = `http://127.0.0.1:${port}`;
    await Promise.race([
      waitFor('the remote-debugging port', async () => (await fetch(`${endpoint}/json/version`)).ok,
        { timeoutMs: START_TIMEOUT_MS }),
      early,
    ]);
    app.browser = await chromium.connectOverCDP(endpoint, { noDefaults: true, timeout: START_TIMEOUT_MS });
    app.page = await waitFor('the application page', () => appPage(app.browser),
      { timeoutMs: START_TIMEOUT_MS });
    await app.page.waitForFunction(
      () => document.readyState === 'complete' && typeof window.vantra === 'object',
      null, { timeout: START_TIMEOUT_MS });
    return app;
  } catch (error) {
    await app.stop();
    throw error;
  }
}

function appPage(browser) {
  for (const context of browser.contexts()) {
    for (const page of context.pages()) {
      if (page.url().startsWith('vantra://app/')) return page;
    }
  }
  return null;
}

// Playwright has a page believe that it holds the focus whatever the window system says: a test
// of the window's focus turns that off, and document.hasFocus() tells the truth again.
export async function trueFocus(page) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Emulation.setFocusEmulationEnabled', { enabled: false });
}

// Calls a command through the page's bridge; resolves with { ok, value } or { ok: false, error }.
export function invoke(page, name, args = {}) {
  return page.evaluate(([n, a]) => window.vantra.invoke(n, a).then(
    (value) => ({ ok: true, value }),
    (error) => ({ ok: false, error, type: typeof error })), [name, args]);
}

// Waits until the page's CSS animations (intro veil, icon reveal) have run out, so that a capture
// shows the settled window.
export async function settle(page) {
  await page.waitForFunction(
    () => document.getAnimations().every((a) => a.playState !== 'running'),
    null, { timeout: 20000 });
  // Two frames, so that the last style change is on screen as well.
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
}

// ---------------------------------------------------------------------------
// The program's processes

// Every process whose parent chain reaches `root`, root first.
export async function processTree(root) {
  const parents = new Map();
  for (const entry of await fs.readdir('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = await fs.readFile(`/proc/${entry}/stat`, 'utf8');
      // The command name may hold spaces and brackets: the fields after it start past the last ")".
      parents.set(Number(entry), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
    } catch { /* gone meanwhile */ }
  }
  const tree = [root];
  for (let grew = true; grew;) {
    grew = false;
    for (const [pid, ppid] of parents) {
      if (!tree.includes(pid) && tree.includes(ppid)) {
        tree.push(pid);
        grew = true;
      }
    }
  }
  return tree;
}

// What one process of the web engine is ("main" for the program itself, else Chromium's --type:
// "renderer", "zygote", "gpu-process"…), its arguments and its environment.
export async function processInfo(pid) {
  // Chromium rewrites its helpers' command lines as one string: split on spaces as well.
  const args = (await fs.readFile(`/proc/${pid}/cmdline`, 'utf8')).split(/[\0 ]/).filter(Boolean);
  const type = args.find((a) => a.startsWith('--type='));
  const environ = Object.fromEntries((await fs.readFile(`/proc/${pid}/environ`, 'utf8')).split('\0')
    .filter(Boolean).map((line) => [line.slice(0, line.indexOf('=')), line.slice(line.indexOf('=') + 1)]));
  return { pid, type: type ? type.slice('--type='.length) : 'main', args, environ };
}

// ---------------------------------------------------------------------------
// The desktop's notification service

// Starts a stand-in for the desktop's notification service on the session bus (run.sh gives the
// tests a private one); resolves once it holds the service's name. `notifications()` is what it
// was asked to show so far, each as { app_name, app_icon, summary, body, hints, … }.
export async function startNotificationSink() {
  const child = spawn(NOTIFICATION_SINK, [], { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  let err = '';
  child.stdout.on('data', (d) => { out += d; });
  child.stderr.on('data', (d) => { err += d; });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  const sink = {
    notifications: () => out.split('\n').filter((l) => l.startsWith('{')).map((l) => JSON.parse(l)),
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        child.kill('SIGTERM');
        await exited;
      }
    },
  };
  try {
    await waitFor(`the notification service to start (${err})`, () => out.includes('NOTIFICATION_SINK_READY'));
    return sink;
  } catch (error) {
    await sink.stop();
    throw error;
  }
}

// ---------------------------------------------------------------------------
// Real drags through the X server

// Starts the drag-source helper at (x, y) offering `paths`; resolves once its window is shown.
export async function startDragSource(paths, at) {
  const child = spawn(DRAG_SOURCE, ['--at', `${at.x},${at.y}`, ...paths],
    { stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  const lines = [];
  const waiters = [];
  child.stdout.on('data', (d) => {
    output += d;
    const parts = output.split('\n');
    output = parts.pop();
    for (const line of parts) {
      lines.push(line);
      waiters.splice(0).forEach((w) => w());
    }
  });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const exited = new Promise((resolve) => child.on('exit', resolve));

  const nextLine = (prefix, timeoutMs = 30000) => waitFor(`"${prefix}" from the drag source (${stderr})`,
    () => {
      const index = lines.findIndex((l) => l.startsWith(prefix));
      return index >= 0 ? lines.splice(index, 1)[0] : null;
    }, { timeoutMs, intervalMs: 50 });

  const source = {
    child,
    nextLine,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        child.kill('SIGTERM');
        await exited;
      }
    },
  };
  try {
    const ready = await nextLine('DRAG_SOURCE_READY');
    source.windowId = ready.split(' ')[1];
    await waitFor('the drag source on screen', async () =>
      (await windowInfo(source.windowId)).mapState === 'IsViewable');
    return source;
  } catch (error) {
    await source.stop();
    throw error;
  }
}

// Moves the pointer in small steps from where it is to (x, y): a drag only follows motion.
export async function glide(from, to, steps = 12) {
  for (let i = 1; i <= steps; i++) {
    const px = Math.round(from.x + ((to.x - from.x) * i) / steps);
    const py = Math.round(from.y + ((to.y - from.y) * i) / steps);
    await xdotool('mousemove', px, py);
    await sleep(30);
  }
}

// ---------------------------------------------------------------------------
// Files to drop and inspect

// A small photograph-like JPEG or PNG (the format follows the name's extension).
export async function makeImage(file, { width = 320, height = 240 } = {}) {
  await fs.mkdir(path.dirname(file), { recursive: true });
  await x('convert', ['-size', `${width}x${height}`, 'gradient:#2f5d8a-#e3b778',
    '-fill', '#f4efe6', '-draw', `ellipse ${width / 2},${height * 0.55} ${width / 5},${height / 4} 0,360`,
    '-fill', '#7a4b2a', '-draw', `rectangle ${width * 0.3},${height * 0.8} ${width * 0.7},${height * 0.86}`,
    '-quality', '85', file]);
  return file;
}

// A JPEG of exactly `bytes` bytes: a noisy picture, padded after its end marker, where decoders
// stop reading.
export async function makeSizedJpeg(file, bytes) {
  await fs.mkdir(path.dirname(file), { recursive: true });
  await x('convert', ['-size', '1600x1200', 'xc:gray', '+noise', 'Random', '-quality', '92', file]);
  const picture = await fs.readFile(file);
  if (picture.length > bytes) throw new Error(`the picture alone takes ${picture.length} bytes`);
  await fs.writeFile(file, Buffer.concat([picture, Buffer.alloc(bytes - picture.length)]));
  return file;
}

// What a data URL of a picture holds, as ImageMagick reads it: { format, width, height }
// ("JPEG", "PNG"…), or null for anything that is no data URL of a picture.
export async function pictureOf(url) {
  const match = /^data:image\/(jpeg|png);base64,([A-Za-z0-9+/=]+)$/.exec(String(url));
  if (!match) return null;
  const file = path.join(await tempDir('vantra-picture-'), `preview.${match[1]}`);
  await fs.writeFile(file, Buffer.from(match[2], 'base64'));
  const [format, width, height] = (await x('identify', ['-format', '%m %w %h', file])).trim().split(' ');
  await fs.rm(path.dirname(file), { recursive: true, force: true });
  return { format, width: Number(width), height: Number(height) };
}

// The page's form of a local path whose bytes are not UTF-8 (ui/README.md): "file://" and the
// path with every byte but A–Z, a–z, 0–9, "-", ".", "_", "~" and "/" percent-encoded.
export function fileUrl(pathBytes) {
  let out = 'file://';
  for (const byte of Buffer.from(pathBytes)) {
    const c = String.fromCharCode(byte);
    out += /[A-Za-z0-9\-._~/]/.test(c) ? c : `%${byte.toString(16).toUpperCase().padStart(2, '0')}`;
  }
  return out;
}

// Records what the page's content-security policy refuses, from the start of every document,
// in window.__violations. Takes effect at the next load.
export async function recordViolations(page) {
  await page.addInitScript(() => {
    window.__violations = [];
    document.addEventListener('securitypolicyviolation', (e) => {
      window.__violations.push({ directive: e.effectiveDirective, blocked: e.blockedURI });
    });
  });
}

// A one-page PDF document, small and valid.
export async function makePdf(file) {
  const objects = [
    '<< /Type /Catalog /Pages 2 0 R >>',
    '<< /Type /Pages /Kids [3 0 R] /Count 1 >>',
    '<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >>',
  ];
  let body = '%PDF-1.4\n';
  const offsets = [];
  objects.forEach((o, i) => {
    offsets.push(body.length);
    body += `${i + 1} 0 obj\n${o}\nendobj\n`;
  });
  const xref = body.length;
  body += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
  for (const off of offsets) body += `${String(off).padStart(10, '0')} 00000 n \n`;
  body += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  await fs.mkdir(path.dirname(file), { recursive: true });
  await fs.writeFile(file, body);
  return file;
}

// The drag source of the last drag. It must outlive its drag: the drop's target asks it for the
// files' addresses only after the drop, so it is ended at the next drag or by endDrags().
let lastSource = null;

export async function endDrags() {
  const source = lastSource;
  lastSource = null;
  await source?.stop();
}

// One drag of `paths` from the drag source, placed to the right of the vantra window, onto the
// window. Steps: `over()` carries the files over the drop zone, `away()` back onto the source,
// `release()` lets the button go and resolves with the drop action the source saw.
export async function dragFiles(app, paths) {
  await endDrags();
  const win = await windowInfo(app.windowId);
  const source = await startDragSource(paths, { x: win.x + win.width + 80, y: win.y + 60 });
  lastSource = source;
  const sourceInfo = await windowInfo(source.windowId);
  const home = {
    x: sourceInfo.x + Math.round(sourceInfo.width / 2),
    y: sourceInfo.y + Math.round(sourceInfo.height / 2),
  };
  const target = { x: win.x + 180, y: win.y + 194 };  // the middle of the drop zone
  let at = home;
  await xdotool('mousemove', home.x, home.y);
  await sleep(150);
  await xdotool('mousedown', 1);
  await sleep(150);
  return {
    async over() {
      await glide(at, target);
      at = target;
    },
    async away() {
      await glide(at, home);
      at = home;
    },
    async release() {
      await sleep(100);
      await xdotool('mouseup', 1);
      return (await source.nextLine('DRAG_DONE')).split(' ')[1];
    },
  };
}

// Records the bridge's window events as the page receives them, in window.__events.
export async function recordEvents(page) {
  await page.evaluate(() => {
    window.__events = [];
    for (const name of ['drag-enter', 'drag-leave', 'drop']) {
      window.vantra.listen(name, (payload) => window.__events.push([name, payload]));
    }
  });
}

// The window with its settings saved for the simulated server `sim` (in a fresh configuration
// home), its page recording what its content-security policy refuses and the bridge's window
// events. `options` go to launchApp.
export async function launchOnSim(sim, options = {}) {
  const home = await configHome();
  await cli(home, 'save_settings', {
    settings: {
      url: sim.url, login: 'webservices', password: 'webservices-pw',
      object_type: 'image', representation_type: 'front', import_path: '',
    },
  });
  const app = await launchApp(home, options);
  await recordViolations(app.page);
  await app.page.reload();
  await app.page.waitForFunction(() => document.readyState === 'complete' && typeof window.vantra === 'object');
  await recordEvents(app.page);
  return app;
}

// Every row of the batch list, as it is drawn: the list holds only the rows in view, so it is
// scrolled through from top to bottom (and put back). Each row: { name, idno, status (the
// row's status class, "uploaded", "not-sent"…), text (its state, link included), buttons,
// message }.
export function batchRows(page) {
  return page.evaluate(async () => {
    const list = document.getElementById('batch-list');
    const frames = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    const rows = new Map();
    let total = 0;
    const take = () => {
      for (const li of list.children) {
        total = Number(li.getAttribute('aria-setsize'));
        rows.set(Number(li.getAttribute('aria-posinset')), {
          name: li.querySelector('.row-name').textContent,
          idno: li.querySelector('.row-idno').textContent,
          status: [...li.classList].find((c) => c.startsWith('status-')).slice('status-'.length),
          text: li.querySelector('.row-text').textContent,
          buttons: [...li.querySelectorAll('.row-state button')].map((b) => b.textContent),
          message: li.querySelector('.row-message')?.textContent ?? null,
        });
      }
    };
    const kept = list.scrollTop;
    list.scrollTop = 0;
    await frames();
    take();
    while (list.scrollTop + list.clientHeight < list.scrollHeight) {
      list.scrollTop += list.clientHeight;
      await frames();
      take();
    }
    list.scrollTop = kept;
    await frames();
    const ordered = [...rows.entries()].sort((a, b) => a[0] - b[0]);
    if (ordered.length !== total || ordered.some(([at], i) => at !== i + 1)) {
      throw new Error(`rows ${ordered.map(([at]) => at)} of ${total}`);
    }
    return ordered.map(([, row]) => row);
  });
}

// The head of the batch view: { shown, title, outcome, summary, note, stop, retry, pause }.
export function batchHead(page) {
  return page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    return {
      shown: !$('batch-view').hidden,
      title: $('batch-title').textContent,
      outcome: $('batch-title').className.replace('outcome-', ''),
      summary: $('batch-summary').textContent,
      note: $('batch-note').textContent,
      stop: !$('batch-stop').hidden,
      retry: $('batch-retry').hidden ? null : $('batch-retry').textContent,
      pause: $('batch-pause').hidden ? null : $('pause-text').textContent,
    };
  });
}

// Waits until the batch shown has ended (its stop gone, its title no longer running).
export function waitBatchEnd(page, timeout = 300000) {
  return page.waitForFunction(() => !document.getElementById('batch-view').hidden
    && document.getElementById('batch-stop').hidden
    && !document.getElementById('batch-title').classList.contains('outcome-running'),
  null, { timeout });
}

export async function takeEvents(page) {
  return page.evaluate(() => window.__events.splice(0));
}

// What the main view shows, for comparisons; the preview as the picture it holds
// ({ format, width, height }, see pictureOf).
export async function mainViewState(page) {
  const state = await page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    const status = $('status');
    const link = status.querySelector('a');
    return {
      dropzoneClasses: [...$('dropzone').classList].sort(),
      preview: $('dropzone').style.backgroundImage,
      text: $('dropzone-text').hidden ? null : [...$('dropzone-text').children].map((e) => e.textContent),
      file: $('dropzone-file').hidden ? null : $('dropzone-file').textContent,
      status: status.textContent,
      statusKind: ['status-error', 'status-success', 'status-warning'].find((c) => status.classList.contains(c)) || 'neutral',
      link: link ? { text: link.textContent, title: link.title, href: link.getAttribute('href') } : null,
      idno: $('idno').value,
      upload: { label: $('upload-btn').textContent, disabled: $('upload-btn').disabled },
    };
  });
  const url = /^url\("(.*)"\)$/.exec(state.preview);
  return { ...state, preview: url ? await pictureOf(url[1]) : state.preview || null };
}
