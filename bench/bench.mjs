// The benchmark driver, started by bench/run.sh inside a private D-Bus session with an unlocked
// keyring (tests/with-secret-service.sh) and a private X server (xvfb-run). Writes every raw
// measurement to $BENCH_WORK/results.json; report.mjs turns it into the table.
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { run, runChecked, startSim, median, sleep, memorySampler, treeMemory } from './lib.mjs';
import { makeJpeg } from './apart.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, '..');
const build = path.resolve(repo, process.env.BENCH_BUILD || 'build-bench');
const work = process.env.BENCH_WORK || fs.mkdtempSync(path.join(os.tmpdir(), 'vantra-bench-'));
const RUNS = Number(process.env.BENCH_RUNS || 7);
const LAUNCHES = Number(process.env.BENCH_LAUNCHES || 5);
const PREVIEW_RUNS = Number(process.env.BENCH_PREVIEW_RUNS || 50);
const INSPECT_RUNS = Number(process.env.BENCH_INSPECT_RUNS || 2000);
const CLI_CALLS = Number(process.env.BENCH_CLI_CALLS || 15);
const BATCH_JOBS_FILES = Number(process.env.BENCH_BATCH_JOBS_FILES || 100);
const BATCH_OVERHEAD_FILES = 20;
// BENCH_ONLY=graphql,json… runs only those parts (intake, graphql, json, batch, window).
const ONLY = new Set((process.env.BENCH_ONLY || 'intake,graphql,json,batch,window').split(','));
const BATCH_FILE_BYTES = 16 * 1024;
const PROCESSING_DELAY_MS = 500;

const CLI = path.join(build, 'src/cli/vantra-cli');
const DISPATCH = path.join(build, 'bench/vantra-bench-dispatch');
const CURLCOUNT = path.join(build, 'bench/libvantra-bench-curlcount.so');
const WINDOW = path.join(build, 'src/shell/vantra');
const MINIMAL_WINDOW = path.join(build, 'bench/vantra-bench-minimal-window');
const REFERENCE = path.join(build, 'bench/vantra-bench-reference');
const PEAK = path.join(build, 'bench/vantra-bench-peak');

const MiB = 1024 * 1024;
const SIZES = [
  { label: '1 MiB', bytes: MiB, tag: '1M' },
  { label: '5 MiB', bytes: 5 * MiB, tag: '5M' },
];
const GRAPHQL_PASSWORD = 'bench-webservices-pw';
const SFTP_USER = 'benchsftp';
const SFTP_PASSWORD = 'bench-sftp-pw';

const results = {
  runs: RUNS,
  launches: LAUNCHES,
  upload: [],
  batch: null,
  window: null,
  intake: [],
  load_start: os.loadavg(),
};
const log = (...args) => console.error('[bench]', ...args);

// ---------------------------------------------------------------------------
// Uploads

function cliEnv(configHome, extra = {}) {
  return { ...process.env, XDG_CONFIG_HOME: configHome, ...extra };
}

async function cli(configHome, command, args, extraEnv) {
  return run(CLI, [command, JSON.stringify(args)], { env: cliEnv(configHome, extraEnv) });
}

// A program run under vantra-bench-peak: its result, with `peak_kib` (the kernel's high-water
// mark of its resident set) read from the wrapper's last line of standard error.
async function withPeak(command, args, options) {
  const result = await run(PEAK, [command, ...args], options);
  const lines = result.stderr.trimEnd().split('\n');
  const report = JSON.parse(lines.pop());
  return { ...result, stderr: lines.join('\n'), peak_kib: report.peak_kib };
}

async function saveSettings(configHome, settings) {
  fs.mkdirSync(configHome, { recursive: true });
  const saved = await cli(configHome, 'save_settings', {
    settings: { object_type: 'image', representation_type: 'front', import_path: '', ...settings },
  });
  if (saved.code !== 0) throw new Error(`save_settings: ${saved.stderr}`);
}

async function checkStored(sim, bytes, what) {
  const store = await sim.control('GET', '/__sim/store');
  if (store.objects.length !== 1 || store.representations.length !== 1) {
    throw new Error(
      `${what}: the store holds ${store.objects.length} objects and ${store.representations.length} representations`,
    );
  }
  const rep = store.representations[0];
  if (rep.size !== undefined && rep.size !== bytes)
    throw new Error(`${what}: representation of ${rep.size} bytes, not ${bytes}`);
  if (rep.object_id !== store.objects[0].id) throw new Error(`${what}: representation not linked`);
}

function sshAccepted(sshdDir) {
  if (!sshdDir) return 0;
  return (
    fs.readFileSync(path.join(sshdDir, 'sshd.log'), 'utf8').match(/Accepted password for/g) || []
  ).length;
}

// The requests of the server's log, one text per request (method, path, query, headers in their
// order, body), with `map` applied to every value.
function requestTexts(log, map = (text) => text) {
  return log.map((r) =>
    JSON.stringify({
      method: r.method,
      path: map(r.path),
      query: map(r.query),
      headers: r.raw_headers.map(([name, value]) => [name, map(value)]),
      body: map(Buffer.from(r.body_base64, 'base64').toString('latin1')),
    }),
  );
}

// Null when the reference sent exactly the recorded requests, once the values that the answers
// renewed (token, cookie, keys, addresses, ids) are put in; otherwise the first difference.
function firstDifference(recorded, sent, replaced) {
  const apply = (text) => {
    let out = text;
    for (const [from, to] of Object.entries(replaced)) out = out.split(from).join(to);
    return out;
  };
  const expected = requestTexts(recorded, apply);
  const got = requestTexts(sent);
  for (let i = 0; i < Math.max(expected.length, got.length); i += 1) {
    if (expected[i] !== got[i]) {
      return `request ${i + 1}: expected ${(expected[i] || '(none)').slice(0, 400)}\n  sent ${(got[i] || '(none)').slice(0, 400)}`;
    }
  }
  return null;
}

async function benchDialect(dialect, ssh) {
  const simArgs = ['--dialect', dialect, '--media-dir', path.join(work, `media-${dialect}`)];
  let login = 'webservices';
  let password = GRAPHQL_PASSWORD;
  if (ssh) {
    login = SFTP_USER;
    password = SFTP_PASSWORD;
    simArgs.push('--host', ssh.address, '--sftp-home', ssh.home);
  }
  simArgs.push('--user', login, '--password', password);
  const sim = await startSim(repo, simArgs, path.join(work, `connections-${dialect}.log`));
  log(`${dialect}: simulated server at ${sim.url}`);
  const configHome = path.join(work, `config-${dialect}`);
  await saveSettings(configHome, { url: sim.url, login, password });
  const stagingEmpty = () => {
    if (ssh && fs.readdirSync(ssh.home).length)
      throw new Error('a staged file was left in the SFTP home');
  };

  for (const size of SIZES) {
    const file = path.join(work, `BENCH-${size.tag} recto.jpg`);
    if (!fs.existsSync(file)) await makeJpeg(file, size.bytes);
    const idno = `B-${dialect}-${size.tag}`;
    const entry = {
      dialect,
      size: size.label,
      bytes: size.bytes,
      vantra_ms: [],
      reference_ms: [],
      reference_two_sessions_ms: [],
      load: [],
      cli_ms: [],
      cli_peak_kib: [],
      connections: [],
      requests: [],
      ssh_sessions: [],
      reference_connections: [],
      reference_ssh_sessions: [],
      reference_two_sessions_ssh: [],
    };

    // One counted upload first: the curl handles it creates, and its request log as the
    // sequence that the reference sends.
    await sim.control('POST', '/__sim/reset');
    const countFile = path.join(work, `curl-count-${dialect}-${size.tag}`);
    fs.rmSync(countFile, { force: true });
    const first = await cli(
      configHome,
      'upload_file',
      { path: file, idno },
      { LD_PRELOAD: CURLCOUNT, BENCH_CURL_COUNT_FILE: countFile },
    );
    if (first.code !== 0) throw new Error(`${dialect} upload: ${first.stderr}`);
    await checkStored(sim, size.bytes, `${dialect} vantra-cli`);
    stagingEmpty();
    const counted = fs.readFileSync(countFile, 'utf8').trim().split(/\s+/).map(Number);
    [, entry.http_clients, entry.curl_internal_handles] = counted;
    const recorded = await sim.control('GET', '/__sim/requests');
    entry.sequence = recorded.map((r) => `${r.method} ${r.path}`);
    const plan = (sessions) => {
      const file_ = path.join(work, `plan-${dialect}-${size.tag}-${sessions}.json`);
      fs.writeFileSync(
        file_,
        JSON.stringify({
          dialect,
          base: sim.url,
          file,
          recorded,
          user: login,
          password,
          sftp_sessions: sessions,
          sftp: ssh
            ? {
                host: ssh.address,
                user: SFTP_USER,
                password: SFTP_PASSWORD,
                known_hosts: ssh.knownHosts,
              }
            : undefined,
        }),
      );
      return file_;
    };
    const plans = { 1: plan(1), 2: plan(2) };

    const measures = {
      // The upload in a fresh process, libraries started and the Secret Service reached before
      // the clock starts (as in a window that runs already).
      vantra: async () => {
        const dispatched = await run(
          DISPATCH,
          ['upload_file', JSON.stringify({ path: file, idno }), '1', '0'],
          { env: cliEnv(configHome, { BENCH_PREPARE: 'get_settings' }) },
        );
        const report = JSON.parse(dispatched.stdout.toString() || '{}');
        if (dispatched.code !== 0 || report.ok !== 1) {
          throw new Error(`dispatch upload: ${dispatched.stderr}${dispatched.stdout}`);
        }
        entry.vantra_ms.push(report.ms[0]);
        await checkStored(sim, size.bytes, `${dialect} vantra`);
      },
      // The same requests, byte for byte, from the reference.
      reference: async () => {
        const connections = sim.connections();
        const ssh0 = sshAccepted(ssh?.dir);
        const replayed = await run(REFERENCE, [plans[1]]);
        if (replayed.code !== 0) throw new Error(`reference: ${replayed.stderr}`);
        const report = JSON.parse(replayed.stdout.toString());
        const difference = firstDifference(
          recorded,
          await sim.control('GET', '/__sim/requests'),
          report.replaced,
        );
        if (difference)
          throw new Error(
            `the reference did not send vantra's requests (${dialect} ${size.label}): ${difference}`,
          );
        entry.reference_ms.push(report.ms);
        entry.reference_connections.push(sim.connections() - connections);
        entry.reference_ssh_sessions.push(sshAccepted(ssh?.dir) - ssh0);
        await checkStored(sim, size.bytes, `${dialect} reference`);
      },
    };
    if (ssh) {
      // The staging's two sessions of the earlier design: stage, close, remove on a second one.
      measures.reference_two_sessions = async () => {
        const ssh0 = sshAccepted(ssh.dir);
        const replayed = await run(REFERENCE, [plans[2]]);
        if (replayed.code !== 0) throw new Error(`reference (two sessions): ${replayed.stderr}`);
        entry.reference_two_sessions_ms.push(JSON.parse(replayed.stdout.toString()).ms);
        entry.reference_two_sessions_ssh.push(sshAccepted(ssh.dir) - ssh0);
        await checkStored(sim, size.bytes, `${dialect} reference (two sessions)`);
      };
    }
    // vantra-cli, one process per upload as a user of the command line runs it, under the peak
    // memory wrapper.
    measures.cli = async () => {
      const connections = sim.connections();
      const ssh0 = sshAccepted(ssh?.dir);
      const result = await withPeak(CLI, ['upload_file', JSON.stringify({ path: file, idno })], {
        env: cliEnv(configHome),
      });
      if (result.code !== 0) throw new Error(`${dialect} upload: ${result.stderr}`);
      entry.cli_ms.push(result.ms);
      entry.cli_peak_kib.push(result.peak_kib);
      entry.connections.push(sim.connections() - connections);
      entry.ssh_sessions.push(sshAccepted(ssh?.dir) - ssh0);
      entry.requests.push((await sim.control('GET', '/__sim/requests')).length);
      await checkStored(sim, size.bytes, `${dialect} vantra-cli`);
    };

    // Interleaved: each run measures every kind once, in an order that turns from run to run.
    const kinds = Object.keys(measures);
    for (let i = 0; i < RUNS; i += 1) {
      entry.load.push(os.loadavg()[0]);
      for (let k = 0; k < kinds.length; k += 1) {
        await sim.control('POST', '/__sim/reset');
        await measures[kinds[(i + k) % kinds.length]]();
        stagingEmpty();
      }
    }

    // Many uploads in one process through the dispatcher, a fresh inventory number per call.
    await sim.control('POST', '/__sim/reset');
    const before = sim.connections();
    const dispatched = await run(
      DISPATCH,
      ['upload_file', JSON.stringify({ path: file, idno: `${idno}-{i}` }), String(RUNS), '1'],
      { env: cliEnv(configHome) },
    );
    if (dispatched.code !== 0)
      throw new Error(`dispatch upload: ${dispatched.stderr}${dispatched.stdout}`);
    const report = JSON.parse(dispatched.stdout.toString());
    entry.warm_ms = report.ms;
    entry.warm_connections_per_upload = (sim.connections() - before) / (RUNS + 1);
    entry.warm_stored = (await sim.control('GET', '/__sim/store')).representations.length;

    results.upload.push(entry);
    log(
      `${dialect} ${size.label}: vantra ${median(entry.vantra_ms).toFixed(1)} ms, reference ${median(entry.reference_ms).toFixed(1)} ms` +
        `${ssh ? `, reference with two SSH sessions ${median(entry.reference_two_sessions_ms).toFixed(1)} ms` : ''}` +
        `, vantra-cli ${median(entry.cli_ms).toFixed(1)} ms (peak ${median(entry.cli_peak_kib)} KiB)`,
    );
  }
  await sim.stop();
}

// ---------------------------------------------------------------------------
// Batches

// Files of `bytes` random bytes named "<prefix>-0001 recto.jpg"…, made once.
function batchFiles(dir, prefix, count, bytes) {
  fs.mkdirSync(dir, { recursive: true });
  const files = [];
  for (let i = 1; i <= count; i += 1) {
    const file = path.join(dir, `${prefix}-${String(i).padStart(4, '0')} recto.jpg`);
    if (!fs.existsSync(file)) fs.writeFileSync(file, crypto.randomBytes(bytes));
    files.push(file);
  }
  return files;
}

// One `vantra-cli upload_batch` (arguments on standard input) in a configuration home of its own,
// so that its journal starts empty; checks that every file reached the server once.
async function runBatch(sim, name, files, jobs) {
  const configHome = path.join(work, `config-batch-${name}`);
  fs.rmSync(configHome, { recursive: true, force: true });
  await saveSettings(configHome, {
    url: sim.url,
    login: 'webservices',
    password: GRAPHQL_PASSWORD,
  });
  const result = await withPeak(CLI, ['upload_batch', '-'], {
    env: cliEnv(configHome),
    input: JSON.stringify({ paths: files, jobs }),
  });
  const lines = result.stdout.toString().trim().split('\n');
  const summary = JSON.parse(lines.at(-1)).summary;
  if (result.code !== 0 || !summary || summary.uploaded !== files.length) {
    throw new Error(
      `batch ${name}: exit ${result.code}, ${lines.at(-1)}\n${result.stderr.slice(-2000)}`,
    );
  }
  const store = await sim.control('GET', '/__sim/store');
  if (store.representations.length !== files.length) {
    throw new Error(
      `batch ${name}: ${store.representations.length} representations for ${files.length} files`,
    );
  }
  return result;
}

async function benchBatches() {
  const sim = await startSim(
    repo,
    [
      '--dialect',
      'graphql',
      '--password',
      GRAPHQL_PASSWORD,
      '--media-dir',
      path.join(work, 'media-batch'),
    ],
    path.join(work, 'connections-batch.log'),
  );
  const batch = { memory: [], jobs: [], overhead: null };
  const dir = path.join(work, 'batch-files');
  const files = batchFiles(dir, 'BT', 1000, BATCH_FILE_BYTES);

  // Peak memory over more and more files.
  for (const count of [10, 100, 1000]) {
    await sim.control('POST', '/__sim/reset');
    const result = await runBatch(sim, `memory-${count}`, files.slice(0, count), 2);
    batch.memory.push({ files: count, jobs: 2, peak_kib: result.peak_kib, ms: result.ms });
    log(`batch of ${count}: peak ${result.peak_kib} KiB, ${(result.ms / 1000).toFixed(1)} s`);
  }

  // Uploads in flight against a server that spends a while on each representation.
  const slow = files.slice(0, BATCH_JOBS_FILES);
  for (const jobs of [1, 4]) {
    await sim.control('POST', '/__sim/reset');
    await sim.control('POST', '/__sim/config', { processing_delay_ms: PROCESSING_DELAY_MS });
    const result = await runBatch(sim, `jobs-${jobs}`, slow, jobs);
    batch.jobs.push({
      files: slow.length,
      jobs,
      processing_delay_ms: PROCESSING_DELAY_MS,
      ms: result.ms,
    });
    log(
      `batch of ${slow.length} with ${PROCESSING_DELAY_MS} ms of processing, jobs ${jobs}: ${(result.ms / 1000).toFixed(1)} s`,
    );
  }

  // The batch against single uploads of the same files, one after the other.
  const few = batchFiles(
    path.join(work, 'batch-overhead'),
    'BO',
    BATCH_OVERHEAD_FILES,
    BATCH_FILE_BYTES,
  );
  await sim.control('POST', '/__sim/reset');
  const together = await runBatch(sim, 'overhead', few, 1);
  await sim.control('POST', '/__sim/reset');
  const configHome = path.join(work, 'config-batch-overhead');
  const single = [];
  for (const file of few) {
    const result = await cli(configHome, 'upload_file', {
      path: file,
      idno: path.basename(file).split(' ')[0],
    });
    if (result.code !== 0) throw new Error(`upload_file ${file}: ${result.stderr}`);
    single.push(result.ms);
  }
  const store = await sim.control('GET', '/__sim/store');
  if (store.representations.length !== few.length)
    throw new Error('single uploads: not every file reached the server');
  batch.overhead = { files: few.length, batch_ms: together.ms, single_ms: single };
  log(
    `${few.length} files: batch ${(together.ms / few.length).toFixed(1)} ms per file, single uploads ${median(single).toFixed(1)} ms per file`,
  );

  results.batch = batch;
  await sim.stop();
}

// ---------------------------------------------------------------------------
// The window

async function freePort() {
  const net = await import('node:net');
  const server = net.createServer();
  await new Promise((resolve) => {
    server.listen(0, '127.0.0.1', resolve);
  });
  const { port } = server.address();
  await new Promise((resolve) => {
    server.close(resolve);
  });
  return port;
}

async function waitFor(what, probe, timeoutMs = 60000, intervalMs = 20) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    try {
      const value = await probe();
      if (value) return value;
    } catch {
      /* not yet */
    }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(intervalMs);
  }
}

// One launch of a window program: start → page load, the memory of its process tree at start,
// idle and (for vantra, `upload` set) during a 5 MiB upload through the page's bridge.
async function launchWindow({ program, args, pagePrefix, configHome, upload }) {
  const { chromium } = await import(
    path.join(repo, 'tests/e2e/node_modules/playwright-core/index.mjs')
  );
  const { spawn } = await import('node:child_process');
  const port = await freePort();
  const env = {
    ...process.env,
    XDG_CONFIG_HOME: configHome,
    QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`,
  };
  const launchedAt = Date.now();
  const child = spawn(program, args, { env, detached: true, stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => {
    stderr += d;
  });
  const startup = memorySampler(child.pid, 50);
  let browser;
  const launch = {};
  try {
    const endpoint = `http://127.0.0.1:${port}`;
    await waitFor(
      'the remote-debugging port',
      async () => (await fetch(`${endpoint}/json/version`)).ok,
    );
    browser = await chromium.connectOverCDP(endpoint, { noDefaults: true, timeout: 60000 });
    const page = await waitFor('the application page', () => {
      for (const context of browser.contexts()) {
        for (const p of context.pages()) if (p.url().startsWith(pagePrefix)) return p;
      }
      return null;
    });
    await page.waitForFunction(
      (bridge) =>
        document.readyState === 'complete' &&
        performance.timing.loadEventEnd > 0 &&
        (!bridge || typeof window.vantra === 'object'),
      Boolean(upload),
      { timeout: 60000, polling: 10 },
    );
    launch.detected_ms = Date.now() - launchedAt;
    const loadEventEnd = await page.evaluate(() => performance.timing.loadEventEnd);
    launch.load_ms = loadEventEnd - launchedAt;
    launch.startup_peak = await startup.stop();

    // Idle: three seconds after the load.
    const idle = memorySampler(child.pid, 100);
    await sleep(3000);
    launch.idle_peak = await idle.stop();
    launch.idle_now = treeMemory(child.pid);

    if (upload) {
      // An upload of the 5 MiB file through the page's bridge (window.vantra.invoke), as the
      // page does after a drop.
      await upload.sim.control('POST', '/__sim/reset');
      const during = memorySampler(child.pid, 20);
      const t0 = Date.now();
      const answer = await page.evaluate(
        ([p, n]) =>
          window.vantra.invoke('upload_file', { path: p, idno: n }).then(
            (value) => ({ ok: true, value }),
            (error) => ({ ok: false, error }),
          ),
        [upload.file, upload.idno],
      );
      launch.upload_ms = Date.now() - t0;
      await sleep(300);
      launch.upload_peak = await during.stop();
      if (!answer.ok) throw new Error(`upload through the bridge: ${JSON.stringify(answer.error)}`);
    }
  } catch (error) {
    throw new Error(`${path.basename(program)}: ${error.message}\n${stderr.slice(-2000)}`);
  } finally {
    await startup.stop().catch(() => {});
    if (browser) await browser.close().catch(() => {});
    try {
      process.kill(-child.pid, 'SIGTERM');
    } catch {
      /* gone */
    }
    await new Promise((resolve) => {
      if (child.exitCode !== null || child.signalCode !== null) resolve();
      else child.on('exit', resolve);
    });
    try {
      process.kill(-child.pid, 'SIGKILL');
    } catch {
      /* none left */
    }
  }
  const brief = (m) => ({
    rss: m.rss,
    pss: m.pss,
    processes: m.processes.map((p) => ({ name: p.name, rss: p.rss, pss: p.pss })),
  });
  for (const key of ['startup_peak', 'idle_peak', 'upload_peak']) {
    if (launch[key])
      launch[key] = {
        ...brief(launch[key]),
        count: launch[key].count,
        samples: launch[key].samples,
      };
  }
  launch.idle_now = brief(launch.idle_now);
  return launch;
}

// The window and, launch for launch in turn, the bare Qt WebEngine program showing the same page.
async function benchWindow() {
  const sim = await startSim(
    repo,
    [
      '--dialect',
      'graphql',
      '--password',
      GRAPHQL_PASSWORD,
      '--media-dir',
      path.join(work, 'media-window'),
    ],
    path.join(work, 'connections-window.log'),
  );
  const configHome = path.join(work, 'config-window');
  await saveSettings(configHome, {
    url: sim.url,
    login: 'webservices',
    password: GRAPHQL_PASSWORD,
  });
  const file = path.join(work, 'BENCH-5M recto.jpg');
  if (!fs.existsSync(file)) await makeJpeg(file, 5 * MiB);

  const window = { launches: [], minimal: [] };
  for (let i = 0; i < LAUNCHES; i += 1) {
    const kinds = [
      async () => {
        const launch = await launchWindow({
          program: WINDOW,
          args: [],
          pagePrefix: 'vantra://app/',
          configHome,
          upload: { sim, file, idno: `W-${i}` },
        });
        window.launches.push(launch);
        log(
          `window launch ${i + 1}: load ${launch.load_ms} ms, idle PSS ${(launch.idle_peak.pss / 1024).toFixed(0)} MiB, ` +
            `upload PSS ${(launch.upload_peak.pss / 1024).toFixed(0)} MiB, upload ${launch.upload_ms} ms`,
        );
      },
      async () => {
        const launch = await launchWindow({
          program: MINIMAL_WINDOW,
          args: [path.join(repo, 'ui/index.html')],
          pagePrefix: 'file://',
          configHome: path.join(work, 'config-minimal'),
        });
        window.minimal.push(launch);
        log(
          `minimal Qt WebEngine launch ${i + 1}: load ${launch.load_ms} ms, idle PSS ${(launch.idle_peak.pss / 1024).toFixed(0)} MiB`,
        );
      },
    ];
    if (i % 2) kinds.reverse();
    for (const kind of kinds) {
      await kind();
      await sleep(500);
    }
  }
  results.window = window;
  await sim.stop();
}

// ---------------------------------------------------------------------------
// File intake

async function benchIntake() {
  const file = path.join(work, 'BENCH-5M recto.jpg');
  if (!fs.existsSync(file)) await makeJpeg(file, 5 * MiB);
  const configHome = path.join(work, 'config-intake');
  fs.mkdirSync(configHome, { recursive: true });
  for (const [command, runs] of [
    ['preview_file', PREVIEW_RUNS],
    ['inspect_file', INSPECT_RUNS],
  ]) {
    const dispatched = await run(
      DISPATCH,
      [command, JSON.stringify({ path: file }), String(runs), '3'],
      { env: cliEnv(configHome) },
    );
    if (dispatched.code !== 0)
      throw new Error(`${command}: ${dispatched.stderr}${dispatched.stdout}`);
    const report = JSON.parse(dispatched.stdout.toString());
    const cliMs = [];
    let resultBytes = 0;
    for (let i = 0; i < CLI_CALLS; i += 1) {
      const result = await cli(configHome, command, { path: file });
      if (result.code !== 0) throw new Error(`vantra-cli ${command}: ${result.stderr}`);
      cliMs.push(result.ms);
      resultBytes = result.stdout.length;
    }
    results.intake.push({
      command,
      runs,
      dispatch_ms: report.ms,
      result_bytes: report.result_bytes,
      cli_calls: CLI_CALLS,
      cli_ms: cliMs,
      cli_output_bytes: resultBytes,
      file_bytes: fs.statSync(file).size,
    });
    log(
      `${command}: in-process ${median(report.ms).toFixed(3)} ms, vantra-cli ${median(cliMs).toFixed(1)} ms`,
    );
  }
}

// ---------------------------------------------------------------------------

async function main() {
  log(`work directory ${work}`);
  // The SSH server of the JSON API instance, and HOME/.ssh/known_hosts for vantra's libssh.
  const sshDir = path.join(work, 'sshd');
  const started = await runChecked('bash', [
    path.join(here, 'sshd.sh'),
    'start',
    sshDir,
    SFTP_USER,
    SFTP_PASSWORD,
  ]);
  const [address] = started.stdout.toString().trim().split(' ');
  const hostKey = fs
    .readFileSync(path.join(sshDir, 'host_key.pub'), 'utf8')
    .trim()
    .split(' ')
    .slice(0, 2)
    .join(' ');
  const sshHome = path.join(process.env.HOME, '.ssh');
  fs.mkdirSync(sshHome, { recursive: true });
  const knownHosts = path.join(sshHome, 'known_hosts');
  fs.writeFileSync(knownHosts, `${address} ${hostKey}\n`);
  const ssh = { dir: sshDir, address, home: path.join(sshDir, 'home'), knownHosts };
  log(`sshd on ${address}:22`);
  try {
    if (ONLY.has('intake')) await benchIntake();
    if (ONLY.has('graphql')) await benchDialect('graphql', null);
    if (ONLY.has('json')) await benchDialect('json', ssh);
    if (ONLY.has('batch')) await benchBatches();
    if (ONLY.has('window')) await benchWindow();
  } finally {
    await run('bash', [path.join(here, 'sshd.sh'), 'stop', sshDir]);
    results.load_end = os.loadavg();
    fs.writeFileSync(path.join(work, 'results.json'), JSON.stringify(results, null, 1));
  }
  log(`raw results in ${path.join(work, 'results.json')}`);
}

main().catch((error) => {
  console.error(error.stack || error);
  process.exit(1);
});
