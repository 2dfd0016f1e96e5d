// The window never waits: every command runs beside it, so the page goes on painting while one
// is pending; and before the page's first frame, the window already shows the page's colour,
// never black or white.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import * as h from './harness.mjs';

const BACKGROUND = [0xf5, 0xf5, 0xf7];
const FIVE_MIB = 5 * 1024 * 1024;

describe('a window that never blocks', { timeout: 300000 }, () => {
  let dir;

  before(async () => {
    dir = await h.tempDir();
  });

  test('keeps painting while preview_file of a 5 MiB JPEG is pending', async () => {
    const file = await h.makeSizedJpeg(path.join(dir, '2024.5.5 grand format.jpg'), FIVE_MIB);
    const app = await h.launchApp(await h.configHome());
    try {
      const { page } = app;
      assert.deepEqual(await h.invoke(page, 'inspect_file', { path: file }),
        { ok: true, value: { filename: '2024.5.5 grand format.jpg', idno: '2024.5.5', size: FIVE_MIB } });
      const seen = await page.evaluate(async (p) => {
        // Frames are flowing before the call.
        await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
        let frames = 0;
        let pending = true;
        const tick = () => {
          if (!pending) return;
          frames += 1;
          requestAnimationFrame(tick);
        };
        requestAnimationFrame(tick);
        const answer = await window.vantra.invoke('preview_file', { path: p });
        pending = false;
        return { frames, answer };
      }, file);
      // A thumbnail of the 1600 × 1200 picture, 600 pixels on its long side.
      assert.deepEqual(await h.pictureOf(seen.answer), { format: 'JPEG', width: 600, height: 450 });
      assert.ok(seen.frames > 0, `frames painted while the preview was pending: ${seen.frames}`);
    } finally {
      await app.stop();
    }
  });

  test("shows the page's background colour from the moment its window is mapped", async () => {
    const app = await h.launchApp(await h.configHome(), { connect: false });
    try {
      // Captures taken back to back from the first moment the window is on screen, while the
      // web engine starts. Along the bottom edge the page is its background colour (the intro
      // veil fades into it there); so is the window before the page has painted.
      const files = [];
      for (let i = 0; i < 10; i++) {
        files.push(await h.captureWindow(app.windowId, path.join(dir, `early-${i}.png`)));
      }
      const seen = [];
      for (const [i, file] of files.entries()) {
        for (const [x, y] of [[8, 469], [180, 469], [352, 469]]) {
          seen.push({ capture: i, at: [x, y], rgb: await h.pixel(file, x, y) });
        }
        await fs.rm(file);
      }
      const off = seen.filter((s) => !h.near(s.rgb, BACKGROUND));
      assert.deepEqual(off, [], 'every capture shows the page colour there');
    } finally {
      await app.stop();
    }
  });
});
