// The benchmark driver, started by bench/run.sh inside a private D-Bus session with an unlocked
// keyring (tests/with-secret-service.sh) and a private X server (xvfb-run). Writes every raw
// measurement to $BENCH_WORK/results.json; report.mjs turns it into the table.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import {
  run, runChecked, startSim, median, sleep, memorySampler, treeMemory,
} from './lib.mjs';
import { recordedValues, replayUpload } from './replay.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, '..');
const build = path.resolve(repo, process.env.BENCH_BUILD || 'build-bench');
const work = process.env.BENCH_WORK || fs.mkdtempSync(path.join(os.tmpdir(), 'vantra-bench-'));
const RUNS = Number(process.env.BENCH_RUNS || 7);
const LAUNCHES = Number(process.env.BENCH_LAUNCHES || 5);
const PREVIEW_RUNS = Number(process.env.BENCH_PREVIEW_RUNS || 50);
const INSPECT_RUNS = Number(process.env.BENCH_INSPECT_RUNS || 2000);
const CLI_CALLS = Number(process.env.BENCH_CLI_CALLS || 15);

const CLI = path.join(build, 'src/cli/vantra-cli');
const DISPATCH = path.join(build, 'bench/vantra-bench-dispatch');
const CURLCOUNT = path.join(build, 'bench/libvantra-bench-curlcount.so');
const WINDOW = path.join(build, 'src/shell/vantra');

const MiB = 1024 * 1024;
const SIZES = [{ label: '1 MiB', bytes: MiB, tag: '1M' }, { label: '5 MiB', bytes: 5 * MiB, tag: '5M' }];
const GRAPHQL_PASSWORD = 'bench-webservices-pw';
const SFTP_USER = 'benchsftp';
const SFTP_PASSWORD = 'bench-sftp-pw';

const results = { runs: RUNS, launches: LAUNCHES, upload: [], window: null, intake: [], load_start: os.loadavg() };
const log = (...args) => console.error('[bench]', ...args);

// ---------------------------------------------------------------------------
// Files

// A JPEG of exactly `bytes` bytes: noise encoded by ImageMagick, padded with zero bytes after the
// image's end marker (readers stop there).
async function makeJpeg(file, bytes) {
  let side = Math.round(Math.sqrt(bytes / 2.2));
  for (;;) {
    await runChecked('convert', ['-size', `${side}x${Math.round(side * 0.75)}`, 'xc:gray', '+noise', 'Random',
      '-quality', '92', file]);
    const size = fs.statSync(file).size;
    if (size <= bytes) {
      fs.appendFileSync(file, Buffer.alloc(bytes - size));
      return file;
    }
    side = Math.floor(side * 0.9);
  }
}

// ---------------------------------------------------------------------------
// Uploads

function cliEnv(configHome, extra = {}) {
  return { ...process.env, XDG_CONFIG_HOME: configHome, ...extra };
}

async function cli(configHome, command, args, extraEnv) {
  return run(CLI, [command, JSON.stringify(args)], { env: cliEnv(configHome, extraEnv) });
}

async function checkStored(sim, bytes, dialect) {
  const store = await sim.control('GET', '/__sim/store');
  if (store.objects.length !== 1 || store.representations.length !== 1) {
    throw new Error(`after the upload the store holds ${store.objects.length} objects and ${store.representations.length} representations`);
  }
  const rep = store.representations[0];
  if (rep.size !== undefined && rep.size !== bytes) throw new Error(`representation of ${rep.size} bytes, not ${bytes}`);
  if (rep.object_id !== store.objects[0].id) throw new Error(`representation not linked (${dialect})`);
}

function sshAccepted(sshdDir) {
  if (!sshdDir) return 0;
  return (fs.readFileSync(path.join(sshdDir, 'sshd.log'), 'utf8').match(/Accepted password for/g) || []).length;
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
  fs.mkdirSync(configHome, { recursive: true });
  const saved = await cli(configHome, 'save_settings', {
    settings: { url: sim.url, login, password, object_type: 'image', representation_type: 'front', import_path: '' },
  });
  if (saved.code !== 0) throw new Error(`save_settings: ${saved.stderr}`);

  const sftp = ssh ? {
    home: ssh.home,
    command: 'sshpass',
    args: (batch) => ['-p', SFTP_PASSWORD, 'sftp', '-q', '-oBatchMode=no', '-oPreferredAuthentications=password',
      '-oPubkeyAuthentication=no', `-oUserKnownHostsFile=${ssh.knownHosts}`, '-oGlobalKnownHostsFile=/dev/null',
      '-oStrictHostKeyChecking=yes', '-b', batch, `${SFTP_USER}@${ssh.address}`],
  } : null;

  for (const size of SIZES) {
    const file = path.join(work, `BENCH-${size.tag} recto.jpg`);
    if (!fs.existsSync(file)) await makeJpeg(file, size.bytes);
    const idno = `B-${dialect}-${size.tag}`;
    const entry = {
      dialect, size: size.label, bytes: size.bytes,
      cli_ms: [], curl_ms: [], dispatch_ms: [], connections: [], requests: [], ssh_sessions: [],
      curl_connections: [], curl_requests: [], curl_ssh_sessions: [],
    };

    // One counted upload first: the curl handles it creates, and its request log as the
    // sequence that the curl reference replays.
    await sim.control('POST', '/__sim/reset');
    const countFile = path.join(work, `curl-count-${dialect}-${size.tag}`);
    fs.rmSync(countFile, { force: true });
    const first = await cli(configHome, 'upload_file', { path: file, idno },
      { LD_PRELOAD: CURLCOUNT, BENCH_CURL_COUNT_FILE: countFile });
    if (first.code !== 0) throw new Error(`${dialect} upload: ${first.stderr}`);
    await checkStored(sim, size.bytes, dialect);
    const counted = fs.readFileSync(countFile, 'utf8').trim().split(/\s+/).map(Number);
    [, entry.http_clients, entry.curl_internal_handles] = counted;
    const template = await sim.control('GET', '/__sim/requests');
    entry.sequence = template.map((r) => `${r.method} ${r.path}`);
    const recorded = recordedValues(template);

    for (let i = 0; i < RUNS; i += 1) {
      // vantra-cli: one process per upload, as a user of the command line runs it.
      await sim.control('POST', '/__sim/reset');
      let connections = sim.connections();
      let ssh0 = sshAccepted(ssh?.dir);
      const result = await cli(configHome, 'upload_file', { path: file, idno });
      if (result.code !== 0) throw new Error(`${dialect} upload: ${result.stderr}`);
      entry.cli_ms.push(result.ms);
      entry.connections.push(sim.connections() - connections);
      entry.ssh_sessions.push(sshAccepted(ssh?.dir) - ssh0);
      entry.requests.push((await sim.control('GET', '/__sim/requests')).length);
      await checkStored(sim, size.bytes, dialect);

      // The same requests by curl (and sftp).
      await sim.control('POST', '/__sim/reset');
      connections = sim.connections();
      ssh0 = sshAccepted(ssh?.dir);
      const scratch = fs.mkdtempSync(path.join(work, 'replay-'));
      const replay = await replayUpload(template, { base: sim.url, file, dir: scratch, recorded, sftp });
      fs.rmSync(scratch, { recursive: true, force: true });
      entry.curl_ms.push(replay.ms);
      entry.curl_connections.push(sim.connections() - connections);
      entry.curl_ssh_sessions.push(sshAccepted(ssh?.dir) - ssh0);
      entry.curl_requests.push((await sim.control('GET', '/__sim/requests')).length);
      await checkStored(sim, size.bytes, dialect);
      if (ssh && fs.readdirSync(ssh.home).length) throw new Error('a staged file was left in the SFTP home');
    }

    // In one process through the dispatcher, a fresh inventory number per call.
    await sim.control('POST', '/__sim/reset');
    const before = sim.connections();
    const dispatched = await run(DISPATCH, ['upload_file', JSON.stringify({ path: file, idno: `${idno}-{i}` }),
      String(RUNS), '1'], { env: cliEnv(configHome) });
    if (dispatched.code !== 0) throw new Error(`dispatch upload: ${dispatched.stderr}${dispatched.stdout}`);
    const report = JSON.parse(dispatched.stdout.toString());
    entry.dispatch_ms = report.ms;
    entry.dispatch_connections_per_upload = (sim.connections() - before) / (RUNS + 1);
    const store = await sim.control('GET', '/__sim/store');
    entry.dispatch_stored = store.representations.length;

    results.upload.push(entry);
    log(`${dialect} ${size.label}: vantra-cli ${median(entry.cli_ms).toFixed(1)} ms, curl ${median(entry.curl_ms).toFixed(1)} ms, `
      + `in-process ${median(entry.dispatch_ms).toFixed(1)} ms, connections ${entry.connections.join(',')}`);
  }
  await sim.stop();
}

// ---------------------------------------------------------------------------
// The window

async function freePort() {
  const net = await import('node:net');
  const server = net.createServer();
  await new Promise((resolve) => { server.listen(0, '127.0.0.1', resolve); });
  const { port } = server.address();
  await new Promise((resolve) => { server.close(resolve); });
  return port;
}

async function waitFor(what, probe, timeoutMs = 60000, intervalMs = 20) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    try {
      const value = await probe();
      if (value) return value;
    } catch { /* not yet */ }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(intervalMs);
  }
}

async function benchWindow() {
  const { chromium } = await import(path.join(repo, 'tests/e2e/node_modules/playwright-core/index.mjs'));
  const { spawn } = await import('node:child_process');
  const sim = await startSim(repo, ['--dialect', 'graphql', '--password', GRAPHQL_PASSWORD,
    '--media-dir', path.join(work, 'media-window')], path.join(work, 'connections-window.log'));
  const configHome = path.join(work, 'config-window');
  fs.mkdirSync(configHome, { recursive: true });
  const saved = await cli(configHome, 'save_settings', {
    settings: { url: sim.url, login: 'webservices', password: GRAPHQL_PASSWORD, object_type: 'image', representation_type: 'front', import_path: '' },
  });
  if (saved.code !== 0) throw new Error(`save_settings: ${saved.stderr}`);
  const file = path.join(work, 'BENCH-5M recto.jpg');

  const window = { launches: [] };
  for (let i = 0; i < LAUNCHES; i += 1) {
    const port = await freePort();
    const env = { ...process.env, XDG_CONFIG_HOME: configHome, QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}` };
    const launchedAt = Date.now();
    const child = spawn(WINDOW, [], { env, detached: true, stdio: ['ignore', 'ignore', 'pipe'] });
    let stderr = '';
    child.stderr.on('data', (d) => { stderr += d; });
    const startup = memorySampler(child.pid, 50);
    let browser;
    const launch = {};
    try {
      const endpoint = `http://127.0.0.1:${port}`;
      await waitFor('the remote-debugging port', async () => (await fetch(`${endpoint}/json/version`)).ok);
      browser = await chromium.connectOverCDP(endpoint, { noDefaults: true, timeout: 60000 });
      const page = await waitFor('the application page', () => {
        for (const context of browser.contexts()) {
          for (const p of context.pages()) if (p.url().startsWith('vantra://app/')) return p;
        }
        return null;
      });
      await page.waitForFunction(() => document.readyState === 'complete' && typeof window.vantra === 'object'
        && performance.timing.loadEventEnd > 0, null, { timeout: 60000, polling: 10 });
      launch.detected_ms = Date.now() - launchedAt;
      const loadEventEnd = await page.evaluate(() => performance.timing.loadEventEnd);
      launch.load_ms = loadEventEnd - launchedAt;
      launch.startup_peak = await startup.stop();

      // Idle: three seconds after the load.
      const idle = memorySampler(child.pid, 100);
      await sleep(3000);
      launch.idle_peak = await idle.stop();
      launch.idle_now = treeMemory(child.pid);

      // An upload of the 5 MiB file through the page's bridge (window.vantra.invoke), as the
      // page does after a drop.
      await sim.control('POST', '/__sim/reset');
      const during = memorySampler(child.pid, 20);
      const t0 = Date.now();
      const answer = await page.evaluate(([p, n]) => window.vantra.invoke('upload_file', { path: p, idno: n }).then(
        (value) => ({ ok: true, value }), (error) => ({ ok: false, error })), [file, `W-${i}`]);
      launch.upload_ms = Date.now() - t0;
      await sleep(300);
      launch.upload_peak = await during.stop();
      if (!answer.ok) throw new Error(`upload through the bridge: ${answer.error}`);
      launch.upload_ok = true;
    } catch (error) {
      throw new Error(`${error.message}\n${stderr.slice(-2000)}`);
    } finally {
      await startup.stop().catch(() => {});
      if (browser) await browser.close().catch(() => {});
      try { process.kill(-child.pid, 'SIGTERM'); } catch { /* gone */ }
      await new Promise((resolve) => {
        if (child.exitCode !== null || child.signalCode !== null) resolve();
        else child.on('exit', resolve);
      });
      try { process.kill(-child.pid, 'SIGKILL'); } catch { /* none left */ }
    }
    for (const key of ['startup_peak', 'idle_peak', 'upload_peak']) {
      const peak = launch[key];
      launch[key] = { rss: peak.rss, pss: peak.pss, count: peak.count, samples: peak.samples,
        processes: peak.processes.map((p) => ({ name: p.name, rss: p.rss, pss: p.pss })) };
    }
    launch.idle_now = { rss: launch.idle_now.rss, pss: launch.idle_now.pss,
      processes: launch.idle_now.processes.map((p) => ({ name: p.name, rss: p.rss, pss: p.pss })) };
    window.launches.push(launch);
    log(`window launch ${i + 1}: load ${launch.load_ms} ms, idle RSS ${(launch.idle_peak.rss / 1024).toFixed(0)} MiB, `
      + `upload RSS ${(launch.upload_peak.rss / 1024).toFixed(0)} MiB, upload ${launch.upload_ms} ms`);
    await sleep(500);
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
  for (const [command, runs] of [['preview_file', PREVIEW_RUNS], ['inspect_file', INSPECT_RUNS]]) {
    const dispatched = await run(DISPATCH, [command, JSON.stringify({ path: file }), String(runs), '3'],
      { env: cliEnv(configHome) });
    if (dispatched.code !== 0) throw new Error(`${command}: ${dispatched.stderr}${dispatched.stdout}`);
    const report = JSON.parse(dispatched.stdout.toString());
    const cliMs = [];
    let resultBytes = 0;
    for (let i = 0; i < CLI_CALLS; i += 1) {
      const result = await cli(configHome, command, { path: file });
      if (result.code !== 0) throw new Error(`vantra-cli ${command}: ${result.stderr}`);
      cliMs.push(result.ms);
      resultBytes = result.stdout.length;
    }
    results.intake.push({ command, runs, dispatch_ms: report.ms, result_bytes: report.result_bytes,
      cli_calls: CLI_CALLS, cli_ms: cliMs, cli_output_bytes: resultBytes, file_bytes: fs.statSync(file).size });
    log(`${command}: in-process ${median(report.ms).toFixed(3)} ms, vantra-cli ${median(cliMs).toFixed(1)} ms`);
  }
}

// ---------------------------------------------------------------------------

async function main() {
  log(`work directory ${work}`);
  // The SSH server of the JSON API instance, and HOME/.ssh/known_hosts for vantra's libssh.
  const sshDir = path.join(work, 'sshd');
  const started = await runChecked('bash', [path.join(here, 'sshd.sh'), 'start', sshDir, SFTP_USER, SFTP_PASSWORD]);
  const [address] = started.stdout.toString().trim().split(' ');
  const hostKey = fs.readFileSync(path.join(sshDir, 'host_key.pub'), 'utf8').trim().split(' ').slice(0, 2).join(' ');
  const sshHome = path.join(process.env.HOME, '.ssh');
  fs.mkdirSync(sshHome, { recursive: true });
  const knownHosts = path.join(sshHome, 'known_hosts');
  fs.writeFileSync(knownHosts, `${address} ${hostKey}\n`);
  const ssh = { dir: sshDir, address, home: path.join(sshDir, 'home'), knownHosts };
  log(`sshd on ${address}:22`);
  try {
    await benchIntake();
    await benchDialect('graphql', null);
    await benchDialect('json', ssh);
    await benchWindow();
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
