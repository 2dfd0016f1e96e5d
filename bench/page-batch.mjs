// The window's page under a large batch: how long it takes to be idle again, and how much
// memory it holds, once every file of a batch has been reported (an unreachable server: each
// file is reported waiting, then failed at once, as fast as the shell delivers the events).
//
//   node bench/page-batch.mjs [--ui DIR] [--files 3000,10000]
//
// Runs headless Debian Chromium with the page tests' scripted shell (tests/page/harness.mjs;
// run `bash tests/page/run.sh` once first for its npm packages). `--ui` measures another copy
// of the page, for example an earlier version taken out of git:
//   mkdir /tmp/ui-old && git archive <commit> ui | tar -x -C /tmp/ui-old --strip-components=1
// Each event comes in a task of its own, as the web channel delivers them. Prints one line per
// size; nothing is checked against a limit.
import path from 'node:path';
import { startServer, launchBrowser, PageUnderTest, UI_DIR } from '../tests/page/harness.mjs';

function option(name, fallback) {
  const at = process.argv.indexOf(name);
  return at >= 0 && process.argv[at + 1] ? process.argv[at + 1] : fallback;
}

const uiDir = path.resolve(option('--ui', UI_DIR));
const sizes = option('--files', '3000,10000').split(',').map(Number);

const { server, origin } = await startServer(uiDir);
const browser = await launchBrowser();

async function measure(files) {
  const put = await PageUnderTest.open(browser, origin, {
    answers: { upload_batch: { defer: true } },
  });
  const cdp = await put.context.newCDPSession(put.page);
  await cdp.send('Performance.enable');
  await put.emit('drop', { paths: ['/home/anna/scans'], folders: ['/home/anna/scans'] });
  await put.waitPending('upload_batch');
  const call = await put.callId('upload_batch');

  const timing = await put.page.evaluate(
    async ({ n, call }) => {
      const event = (i, status, extra) => ({
        index: i,
        path: `/home/anna/scans/2024.${i} recto.jpg`,
        filename: `2024.${i} recto.jpg`,
        idno: `2024.${i}`,
        status,
        call,
        ...extra,
      });
      const events = [];
      for (let i = 0; i < n; i++) events.push(event(i, 'waiting'));
      for (let i = 0; i < n; i++) {
        events.push(
          event(i, 'failed', {
            error: 'Serveur injoignable : connexion refusée',
            error_kind: 'unreachable',
          }),
        );
      }
      const start = performance.now();
      // One task per event, queued all at once as the bridge queues them.
      const delivered = await new Promise((resolve) => {
        const channel = new MessageChannel();
        let next = 0;
        channel.port1.onmessage = () => {
          window.__shell.emit('batch-file', events[next++]);
          if (next === events.length) resolve(performance.now());
        };
        for (let i = 0; i < events.length; i++) channel.port2.postMessage(0);
      });
      // Idle: a frame has been painted, then the page had nothing left to do.
      await new Promise((resolve) => requestAnimationFrame(() => resolve()));
      await new Promise((resolve) => requestIdleCallback(() => resolve(), { timeout: 600_000 }));
      return { delivered: delivered - start, idle: performance.now() - start };
    },
    { n: files, call },
  );

  // The page shows the whole batch (some pages draw it later than they take the events).
  const title = await put.page.evaluate(() => document.getElementById('batch-title').textContent);
  await cdp.send('HeapProfiler.collectGarbage');
  const heap = await cdp.send('Runtime.getHeapUsage');
  const { metrics } = await cdp.send('Performance.getMetrics');
  const nodes = metrics.find((m) => m.name === 'Nodes')?.value;
  await put.close();
  return { files, ...timing, heapMiB: heap.usedSize / 1048576, nodes, title };
}

console.log(`page: ${uiDir}`);
for (const files of sizes) {
  const r = await measure(files);
  console.log(
    `${String(r.files).padStart(6)} files: events in ${(r.delivered / 1000).toFixed(2)} s, ` +
      `idle after ${(r.idle / 1000).toFixed(2)} s, JS heap ${r.heapMiB.toFixed(1)} MiB after GC, ` +
      `${r.nodes} DOM nodes; title « ${r.title} »`,
  );
}
await browser.close();
await new Promise((resolve) => server.close(resolve));
