// Start-up of the real program: the log's start line once per run, a window that opens even when
// the configuration directory cannot be made, and a French message when no window can be shown.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs/promises';
import { existsSync } from 'node:fs';
import path from 'node:path';
import * as h from './harness.mjs';

const START_LINE = /^\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\] --- démarrage de l'application ---$/;
const LAUNCH_FAILED = "Le lancement de l'application a échoué";

const startLines = (log) => log.split('\n').filter((line) => START_LINE.test(line));

describe('start-up', { timeout: 300000 }, () => {
  test("writes the log's start line once per run, not once per page load", async () => {
    const home = await h.configHome();
    for (const run of [1, 2]) {
      const app = await h.launchApp(home);
      try {
        assert.deepEqual(await h.invoke(app.page, 'nope'),
          { ok: false, error: 'Commande inconnue : « nope ».', type: 'string' });
        await app.page.reload();
        await app.page.waitForFunction(() => document.readyState === 'complete' && typeof window.vantra === 'object');
        assert.equal((await h.invoke(app.page, 'get_settings')).ok, true);
      } finally {
        await app.stop();
      }
      const log = await h.readLog(home);
      assert.equal(startLines(log).length, run, `after run ${run}:\n${log}`);
      assert.match(log.split('\n')[0], START_LINE, 'the first line of the log is a start line');
    }
    const [first, second] = startLines(await h.readLog(home)).map((line) => line.slice(1, 24));
    assert.ok(first <= second, `in the order of the runs: ${first}, ${second}`);
  });

  test('with a configuration directory that cannot be made, the window opens and every command answers',
    async () => {
      const base = await h.tempDir();
      const blocker = path.join(base, 'not-a-directory');
      await fs.writeFile(blocker, 'a file where a directory is needed\n');
      const home = { dir: path.join(blocker, 'config'), appDir: path.join(blocker, 'config', 'com.corvane.vantra') };
      const app = await h.launchApp(home);
      try {
        const win = await h.windowInfo(app.windowId);
        assert.deepEqual([win.name, win.width, win.height], ['CA Vantra', h.WIDTH, h.HEIGHT]);
        assert.equal(app.page.url(), h.APP_URL);

        // The folder named, then the system's words.
        const cannotMake = `Impossible de créer ${home.appDir} (Not a directory).`;
        assert.deepEqual(await h.invoke(app.page, 'get_settings'),
          { ok: false, error: cannotMake, type: 'string' });
        assert.deepEqual(await h.invoke(app.page, 'save_settings', { settings: { url: 'https://x.example' } }),
          { ok: false, error: cannotMake, type: 'string' });

        // A file is read by the stored rule of the number, which is in that folder; its preview
        // needs nothing stored.
        const file = await h.makeImage(path.join(base, '2021.4.1.png'), { width: 8, height: 8 });
        assert.deepEqual(await h.invoke(app.page, 'inspect_file', { path: file }),
          { ok: false, error: cannotMake, type: 'string' });
        const preview = await h.invoke(app.page, 'preview_file', { path: file });
        assert.deepEqual(await h.pictureOf(preview.value), { format: 'JPEG', width: 8, height: 8 });
        assert.deepEqual(await h.invoke(app.page, 'nope'),
          { ok: false, error: 'Commande inconnue : « nope ».', type: 'string' });
        assert.deepEqual(await h.invoke(app.page, 'upload_file', { path: file, idno: '2021.4.1' }),
          { ok: false, error: cannotMake, type: 'string' });
      } finally {
        await app.stop();
      }
      assert.equal(app.exited && (await app.exited).signal, 'SIGTERM', 'it ran until it was stopped');
    });

  // Whether this machine has a device to draw with on a GPU (as the program looks for one).
  async function gpuHere() {
    const dri = await fs.readdir('/dev/dri').catch(() => []);
    return dri.some((name) => name.startsWith('card') || name.startsWith('renderD')) || existsSync('/dev/nvidiactl');
  }

  // The program's processes once its page is up: [{ type, args, environ }].
  async function engineOf(env) {
    const app = await h.launchApp(await h.configHome(), { env });
    try {
      return await Promise.all((await h.processTree(app.pid)).map(h.processInfo));
    } finally {
      await app.stop();
    }
  }

  // The renderer draws without GPU compositing when Qt Quick's software backend draws the view;
  // the renderer's own command line is what Chromium passes it (its environment is not readable).
  const softwareDrawn = (renderer) => renderer.args.includes('--disable-gpu-compositing');

  test('runs the engine light: no zygote with the sandbox off, the software backend without a GPU', async () => {
    assert.equal(process.getuid(), 0, 'the window tests run as root, where the engine has no sandbox');
    const processes = await engineOf({});
    const types = processes.map((p) => p.type);
    assert.deepEqual(types.filter((t) => t === 'zygote'), [], types.join(' '));
    const renderer = processes.find((p) => p.type === 'renderer');
    assert.ok(renderer, types.join(' '));
    assert.ok(renderer.args.includes('--no-zygote'), renderer.args.join(' '));
    assert.equal(softwareDrawn(renderer), !(await gpuHere()), renderer.args.join(' '));
  });

  test('keeps the engine set-up that the environment gives, and leaves it all to Qt on request', async () => {
    // V8's own default stack size: a flag that changes nothing and reaches the renderer.
    const given = await engineOf({ QT_QUICK_BACKEND: 'rhi', QTWEBENGINE_CHROMIUM_FLAGS: '--js-flags=--stack-size=984' });
    const renderer = given.find((p) => p.type === 'renderer');
    assert.equal(softwareDrawn(renderer), false, renderer.args.join(' '));
    for (const flag of ['--js-flags=--stack-size=984', '--no-zygote']) {
      assert.ok(renderer.args.includes(flag), `${flag}: ${renderer.args.join(' ')}`);
    }

    const plain = await engineOf({ VANTRA_DEFAULT_ENGINE: '1' });
    const types = plain.map((p) => p.type);
    assert.ok(types.includes('zygote'), types.join(' '));
    const plainRenderer = plain.find((p) => p.type === 'renderer');
    assert.equal(softwareDrawn(plainRenderer), false, plainRenderer.args.join(' '));
    assert.ok(!plainRenderer.args.includes('--no-zygote'));
  });

  // Runs the program where it cannot show its window; resolves with how it ended.
  function runWithout(env) {
    return new Promise((resolve) => {
      const clean = { ...process.env, XDG_CONFIG_HOME: '/nonexistent-config' };
      for (const name of ['DISPLAY', 'WAYLAND_DISPLAY', 'QT_QPA_PLATFORM']) delete clean[name];
      execFile(h.VANTRA_BIN, [], { env: { ...clean, ...env }, timeout: 60000 }, (error, stdout, stderr) => {
        resolve({ code: error ? error.code : 0, signal: error ? error.signal : null, stderr });
      });
    });
  }

  const cannotShow = [
    ['without any display', {}],
    ['with an X display that nobody serves', { DISPLAY: `:${unusedDisplay()}` }],
  ];
  for (const [what, env] of cannotShow) {
    test(`${what}, it stops at once with a French message and a failure status`, async () => {
      const result = await runWithout(env);
      assert.equal(result.signal, null, `ended by ${result.signal}:\n${result.stderr}`);
      assert.notEqual(result.code, 0);
      assert.match(result.stderr, new RegExp(`^${LAUNCH_FAILED} : `, 'm'), result.stderr);
    });
  }
});

// A display number with no X server socket.
function unusedDisplay() {
  for (let n = 700; ; n++) {
    if (!existsSync(`/tmp/.X11-unix/X${n}`) && !existsSync(`/tmp/.X${n}-lock`)) return n;
  }
}
