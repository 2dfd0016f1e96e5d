// Measures the window's start and its idle memory in the engine configurations that could make it
// lighter: the software Qt Quick backend (QT_QUICK_BACKEND=software), Chromium's --no-zygote
// (appended to QTWEBENGINE_CHROMIUM_FLAGS), each alone and together, beside Qt's own default and
// the program as shipped (which chooses for itself: prefer_light_engine in src/shell). Not a test:
// nothing is compared with a limit; it prints one line per launch and a table of medians.
//
//   tests/with-secret-service.sh xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" \
//     node bench/window-engine.mjs [runs]
//
// (after bench/run.sh or tests/e2e/run.sh has installed playwright-core under tests/e2e).
//
// VANTRA_BIN names the program (default build/src/shell/vantra). The launches of the
// configurations alternate, run after run, so that a change in the machine's load falls on all of
// them alike. Each launch has a fresh configuration home.
//
// Start: from just before the process is spawned to the page's loadEventEnd (the page's own
// clock: performance.timeOrigin + loadEventEnd). Memory: once the page has loaded and the remote
// debugger has let go, after IDLE_MS, the sum of Rss and Pss over /proc/<pid>/smaps_rollup of the
// program and every process descended from it.
import { spawn } from 'node:child_process';
import fs from 'node:fs/promises';
import * as h from '../tests/e2e/harness.mjs';

const { chromium } = await import(
  new URL('../tests/e2e/node_modules/playwright-core/index.mjs', import.meta.url)
);

const RUNS = Number(process.argv[2] || 6);
const IDLE_MS = 5000;

// VANTRA_DEFAULT_ENGINE=1 keeps the program from choosing its engine set-up itself, so that each
// configuration is the one named; "as shipped" lets it choose.
const CONFIGS = [
  { name: 'Qt default', env: { VANTRA_DEFAULT_ENGINE: '1' }, flags: [] },
  {
    name: 'QT_QUICK_BACKEND=software',
    env: { VANTRA_DEFAULT_ENGINE: '1', QT_QUICK_BACKEND: 'software' },
    flags: [],
  },
  { name: '--no-zygote', env: { VANTRA_DEFAULT_ENGINE: '1' }, flags: ['--no-zygote'] },
  {
    name: 'both',
    env: { VANTRA_DEFAULT_ENGINE: '1', QT_QUICK_BACKEND: 'software' },
    flags: ['--no-zygote'],
  },
  { name: 'as shipped', env: {}, flags: [] },
];

async function memoryOf(root) {
  let rss = 0;
  let pss = 0;
  const kinds = [];
  for (const pid of await h.processTree(root)) {
    try {
      const rollup = await fs.readFile(`/proc/${pid}/smaps_rollup`, 'utf8');
      rss += Number(rollup.match(/^Rss:\s+(\d+) kB/m)[1]);
      pss += Number(rollup.match(/^Pss:\s+(\d+) kB/m)[1]);
      kinds.push((await h.processInfo(pid)).type);
    } catch {
      /* gone meanwhile */
    }
  }
  return { rss_mib: rss / 1024, pss_mib: pss / 1024, processes: kinds.sort().join(' ') };
}

async function launch(config) {
  const home = await h.configHome();
  const port = await h.freePort();
  const env = {
    ...process.env,
    XDG_CONFIG_HOME: home.dir,
    QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`,
    ...config.env,
  };
  if (config.flags.length) {
    env.QTWEBENGINE_CHROMIUM_FLAGS = [process.env.QTWEBENGINE_CHROMIUM_FLAGS, ...config.flags]
      .filter(Boolean)
      .join(' ');
  }
  const spawnedAt = Date.now();
  const child = spawn(h.VANTRA_BIN, [], {
    env,
    detached: true,
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (d) => {
    stderr += d;
  });
  let browser;
  try {
    const endpoint = `http://127.0.0.1:${port}`;
    await h.waitFor(
      'the remote-debugging port',
      async () => (await fetch(`${endpoint}/json/version`)).ok,
      { timeoutMs: 60000, intervalMs: 20 },
    );
    browser = await chromium.connectOverCDP(endpoint, { noDefaults: true, timeout: 60000 });
    const page = await h.waitFor(
      'the page',
      () =>
        browser
          .contexts()
          .flatMap((c) => c.pages())
          .find((p) => p.url().startsWith('vantra://app/')),
      { timeoutMs: 60000, intervalMs: 20 },
    );
    await page.waitForFunction(
      () => performance.getEntriesByType('navigation')[0]?.loadEventEnd > 0,
      null,
      { timeout: 60000, polling: 10 },
    );
    const loadedAt = await page.evaluate(
      () => performance.timeOrigin + performance.getEntriesByType('navigation')[0].loadEventEnd,
    );
    await browser.close();
    browser = null;
    await h.sleep(IDLE_MS);
    return { start_ms: Math.round(loadedAt - spawnedAt), ...(await memoryOf(child.pid)) };
  } catch (error) {
    throw new Error(`${config.name}: ${error.message}\n${stderr}`);
  } finally {
    await browser?.close().catch(() => {});
    try {
      process.kill(-child.pid, 'SIGKILL');
    } catch {
      /* gone */
    }
    await h.sleep(500);
  }
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};

const results = new Map(CONFIGS.map((c) => [c.name, []]));
// One launch of each before the runs that count, so that the first one does not pay alone for
// reading the program and its libraries from the disk.
for (const config of CONFIGS) await launch(config);
for (let run = 1; run <= RUNS; run++) {
  for (const config of CONFIGS) {
    const m = await launch(config);
    results.get(config.name).push(m);
    console.log(
      `run ${run} ${config.name}: start ${m.start_ms} ms, RSS ${m.rss_mib.toFixed(0)} MiB, ` +
        `PSS ${m.pss_mib.toFixed(0)} MiB, processes: ${m.processes}`,
    );
  }
}

console.log(
  `\n| configuration | start (ms), median [min–max] | RSS (MiB), median [min–max] | PSS (MiB), median [min–max] | processes |`,
);
console.log('|---|---|---|---|---|');
for (const [name, list] of results) {
  const cell = (key, digits = 0) => {
    const values = list.map((m) => m[key]);
    return `${median(values).toFixed(digits)} [${Math.min(...values).toFixed(digits)}–${Math.max(...values).toFixed(digits)}]`;
  };
  console.log(
    `| ${name} | ${cell('start_ms')} | ${cell('rss_mib')} | ${cell('pss_mib')} | ${list[0].processes} |`,
  );
}
console.log(
  `\n${RUNS} runs each, ${IDLE_MS / 1000} s idle before the memory is read; load average now ${(await fs.readFile('/proc/loadavg', 'utf8')).trim()}`,
);
