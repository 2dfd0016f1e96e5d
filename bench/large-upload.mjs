// Large files: wall time and peak RSS of `vantra-cli upload_file` of TIFFs of 10 MiB, 100 MiB and
// 1 GiB, over GraphQL (tus) and over the JSON API (SFTP staging, a private sshd); then the
// resume of a 1 GiB upload cut at about 90 %, against a fresh upload of the whole file. Prints
// Markdown tables; nothing is checked against a limit, but every upload must reach the server
// whole (the representation's size and MD5 in the simulator's store). Needs root (the sshd).
//
//   node bench/large-upload.mjs     (enters tests/with-secret-service.sh by itself)
//
//   BENCH_LARGE_SIZES=10,100,1024   file sizes in MiB for the memory figures
//   BENCH_LARGE_RUNS=3              uploads per dialect and size
//   BENCH_RESUME_RUNS=2             rounds of the resume figures
//   BENCH_RESUME_SIZE=1024          the resumed file's size in MiB
//   BENCH_ONLY=memory,resume        only these parts
//   BENCH_BUILD, BENCH_KEEP         as in history.mjs
//
// The size limit of the settings (max_size_mb) is 2000. A TIFF is a header and one directory
// (one uncompressed grey strip) followed by random bytes. Resume: the first `vantra-cli` process
// is killed (SIGKILL) once the server holds 90 % of the file (tus: the upload's offset in
// /__sim/uploads; SFTP: the staged file's size), then the same command runs again in the same
// configuration home, whose history names the cut transfer. A third line has the server cut one
// tus PATCH itself (a `drop_after_bytes` fault after the parts before 90 % went through): the same
// process then resumes.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { startSim } from '../tests/sim/harness.js';
import {
  inSecretService,
  releaseBuild,
  scratch,
  cliPeak,
  saveSettings,
  makeTiff,
  md5Of,
  header,
  loadAverage,
  log,
  median,
  min,
  max,
  mib,
  seconds,
  here,
  MiB,
} from './apart.mjs';
import { runChecked, run, sleep } from './lib.mjs';

inSecretService(new URL(import.meta.url).pathname);

const SIZES = (process.env.BENCH_LARGE_SIZES || '10,100,1024').split(',').map(Number);
const RUNS = Number(process.env.BENCH_LARGE_RUNS || 3);
const RESUME_RUNS = Number(process.env.BENCH_RESUME_RUNS || 2);
const RESUME_SIZE = Number(process.env.BENCH_RESUME_SIZE || 1024);
const ONLY = new Set((process.env.BENCH_ONLY || 'memory,resume').split(','));
const CUT = 0.9;
const { cli: program, peak } = releaseBuild();
const work = scratch('large');
const top = header(import.meta.url);

// The sshd of the JSON API instance, known to vantra's libssh through HOME/.ssh/known_hosts.
const sshDir = path.join(work, 'sshd');
const started = await runChecked('bash', [
  path.join(here, 'sshd.sh'),
  'start',
  sshDir,
  'benchsftp',
  'bench-sftp-pw',
]);
const [address] = started.stdout.toString().trim().split(' ');
const hostKey = fs
  .readFileSync(path.join(sshDir, 'host_key.pub'), 'utf8')
  .trim()
  .split(' ')
  .slice(0, 2)
  .join(' ');
fs.mkdirSync(path.join(process.env.HOME, '.ssh'), { recursive: true });
fs.writeFileSync(path.join(process.env.HOME, '.ssh/known_hosts'), `${address} ${hostKey}\n`);
const sftpHome = path.join(sshDir, 'home');

const dialects = {
  graphql: { user: 'webservices', password: 'bench-webservices-pw', args: [] },
  json: {
    user: 'benchsftp',
    password: 'bench-sftp-pw',
    args: ['--host', address, '--sftp-home', sftpHome],
  },
};
const media = path.join(work, 'media');
for (const [name, d] of Object.entries(dialects)) {
  d.sim = await startSim(
    [
      '--dialect',
      name,
      '--user',
      d.user,
      '--password',
      d.password,
      '--media-dir',
      media,
      ...d.args,
    ],
    { timeoutMs: 30000 },
  );
}
let homes = 0;
async function freshHome(d) {
  homes += 1;
  const home = path.join(work, `config-${homes}`);
  await saveSettings(program, home, {
    url: d.sim.url,
    login: d.user,
    password: d.password,
    max_size_mb: 2000,
  });
  return home;
}

const files = {};
function tiff(mebibytes) {
  if (!files[mebibytes]) {
    const file = makeTiff(path.join(work, `T${mebibytes}M scan.tif`), mebibytes * MiB);
    files[mebibytes] = { file, bytes: mebibytes * MiB, md5: md5Of(file) };
  }
  return files[mebibytes];
}

// The representation on the server is the whole file; the uploader's and the staging's copies go.
async function checkArrived(d, f, what) {
  const store = await d.sim.control('GET', '/__sim/store');
  const rep = store.representations.at(-1);
  if (store.representations.length !== 1 || rep.size !== f.bytes || rep.md5 !== f.md5) {
    throw new Error(
      `${what}: the server holds ${JSON.stringify(store.representations.map((r) => [r.size, r.md5]))}, not ${f.bytes} bytes of MD5 ${f.md5}`,
    );
  }
  fs.rmSync(media, { recursive: true, force: true });
  fs.mkdirSync(media);
}

let numbers = 0;
async function upload(d, home, f, idno = `LU-${(numbers += 1)}`) {
  const result = await cliPeak(peak, program, home, 'upload_file', { path: f.file, idno });
  if (result.code !== 0) throw new Error(`upload_file: ${result.stderr}`);
  return result;
}

const memoryRows = [];
if (ONLY.has('memory')) {
  for (const mebibytes of SIZES) {
    const f = tiff(mebibytes);
    for (const [name, d] of Object.entries(dialects)) {
      const home = await freshHome(d);
      const row = { name, f, ms: [], kib: [] };
      for (let i = 0; i < RUNS; i += 1) {
        await d.sim.control('POST', '/__sim/reset');
        const result = await upload(d, home, f);
        await checkArrived(d, f, `${name} ${mebibytes} MiB`);
        row.ms.push(result.ms);
        row.kib.push(result.peak_kib);
        log(`${name} ${mebibytes} MiB: ${seconds(result.ms)} s, peak ${mib(result.peak_kib)} MiB`);
      }
      memoryRows.push(row);
    }
  }
}

// How far the server has got with the file: tus, the upload's offset; SFTP, the staged file.
async function onServer(name, d, bytes) {
  if (name === 'graphql') {
    const uploads = (await d.sim.control('GET', '/__sim/uploads')).filter(
      (u) => u.length === bytes,
    );
    return {
      offset: Math.max(0, ...uploads.map((u) => u.offset)),
      received: uploads.reduce((s, u) => s + u.bytes_received, 0),
      uploads: uploads.length,
    };
  }
  const sizes = fs.readdirSync(sftpHome).map((n) => fs.statSync(path.join(sftpHome, n)).size);
  return { offset: Math.max(0, ...sizes), received: null, uploads: sizes.length };
}

// Bytes that sshd received on the SSH connections it closed after `from` (sshd.log's length): its
// "Transferred: sent N, received M bytes" lines, encryption and packet framing included.
function sshReceived(from) {
  const said = fs.readFileSync(path.join(sshDir, 'sshd.log'), 'utf8').slice(from);
  return [...said.matchAll(/Transferred: sent \d+, received (\d+) bytes/g)].reduce(
    (s, m) => s + Number(m[1]),
    0,
  );
}
// The connection's line is written when sshd has seen it close: waits for it a little.
async function sshReceivedSettled(from) {
  for (
    let i = 0;
    i < 100 &&
    !/Transferred: /.test(fs.readFileSync(path.join(sshDir, 'sshd.log'), 'utf8').slice(from));
    i += 1
  ) {
    await sleep(20);
  }
  return sshReceived(from);
}
const sshdLogLength = () => fs.statSync(path.join(sshDir, 'sshd.log')).size;

// Starts the upload and kills the process once the server holds CUT of the file.
async function cutAt(name, d, home, f, idno) {
  // No staged file left from an earlier round: the one that grows is this upload's.
  for (const staged of fs.readdirSync(sftpHome))
    fs.rmSync(path.join(sftpHome, staged), { recursive: true });
  const child = spawn(program, ['upload_file', JSON.stringify({ path: f.file, idno })], {
    env: { ...process.env, XDG_CONFIG_HOME: home },
    stdio: 'ignore',
  });
  const exited = new Promise((resolve) => {
    child.on('exit', resolve);
  });
  for (;;) {
    if ((await onServer(name, d, f.bytes)).offset >= CUT * f.bytes) break;
    if (child.exitCode !== null) throw new Error(`${name}: the upload ended before it was cut`);
    await sleep(10);
  }
  child.kill('SIGKILL');
  await exited;
  await sleep(1000); // what was on its way is written
  return onServer(name, d, f.bytes);
}

const resumeRows = [];
if (ONLY.has('resume')) {
  const f = tiff(RESUME_SIZE);
  const cases = [
    ['graphql', 'kill'],
    ['graphql', 'fault'],
    ['json', 'kill'],
  ];
  for (let i = 0; i < RESUME_RUNS; i += 1) {
    for (const [name, how] of cases) {
      const d = dialects[name];
      const row =
        resumeRows.find((r) => r.name === name && r.how === how) ||
        resumeRows[resumeRows.push({ name, how, runs: [] }) - 1];
      const entry = {};
      await d.sim.control('POST', '/__sim/reset');
      const home = await freshHome(d);
      const idno = `RS-${(numbers += 1)}`;
      const logFile = path.join(home, 'com.corvane.vantra/app.log');
      if (how === 'kill') {
        const cut = await cutAt(name, d, home, f, idno);
        entry.cut = cut.offset;
        const logBefore = fs.readFileSync(logFile, 'utf8').length;
        const sshdBefore = sshdLogLength();
        const second = await upload(d, home, f, idno);
        const after = await onServer(name, d, f.bytes);
        const said = fs.readFileSync(logFile, 'utf8').slice(logBefore);
        entry.resumedAt = Number((said.match(/reprise (?:de .* )?à l'octet (\d+)/) || [])[1] ?? 0);
        entry.ms = second.ms;
        entry.kib = second.peak_kib;
        // tus: body bytes counted by the server; SFTP: what sshd received on the second run's
        // connection, from its log (read once the run has ended and sshd has closed it).
        entry.sent =
          name === 'graphql' ? after.received - cut.received : await sshReceivedSettled(sshdBefore);
        entry.uploads = name === 'graphql' ? after.uploads : '—';
      } else {
        // The parts before 90 % pass, the next one is cut by the server half-way.
        // The parts' size of vantra's tus upload (chunk_size_for in src/graphql/media_rules.cpp).
        const part = Math.min(16 * MiB, Math.max(MiB, Math.ceil(f.bytes / 16 / MiB) * MiB));
        const before = Math.floor((CUT * f.bytes) / part);
        await d.sim.control('POST', '/__sim/faults', [
          {
            method: 'PATCH',
            path_prefix: '/index.php/batch/MediaUploader/tus/',
            delay_ms: 0,
            times: before,
          },
          {
            method: 'PATCH',
            path_prefix: '/index.php/batch/MediaUploader/tus/',
            drop_after_bytes: part / 2,
            times: 1,
          },
        ]);
        const whole = await upload(d, home, f, idno);
        const after = await onServer(name, d, f.bytes);
        const said = fs.readFileSync(logFile, 'utf8');
        entry.cut = before * part + part / 2;
        entry.resumedAt = Number((said.match(/reprise à l'octet (\d+)/) || [])[1] ?? 0);
        entry.ms = whole.ms;
        entry.kib = whole.peak_kib;
        entry.sent = after.received - entry.cut;
        entry.uploads = after.uploads;
      }
      await checkArrived(d, f, `${name} resume`);
      // The whole file from zero, for comparison.
      await d.sim.control('POST', '/__sim/reset');
      const fresh = await upload(d, await freshHome(d), f);
      await checkArrived(d, f, `${name} fresh`);
      entry.freshMs = fresh.ms;
      row.runs.push(entry);
      log(
        `${name} ${how}: cut at ${entry.cut}, resumed at ${entry.resumedAt}, ${seconds(entry.ms)} s, ` +
          `${entry.sent} bytes sent, ${entry.uploads} tus uploads / staged files; fresh ${seconds(entry.freshMs)} s`,
      );
    }
  }
}
for (const d of Object.values(dialects)) await d.sim.stop();
await run('bash', [path.join(here, 'sshd.sh'), 'stop', sshDir]);

console.log(top);
if (memoryRows.length) {
  console.log('| dialect | file | wall time (median, min–max) | peak RSS (median, min–max) |');
  console.log('|---|---:|---|---|');
  for (const r of memoryRows) {
    console.log(
      `| ${r.name === 'graphql' ? 'GraphQL / tus' : 'JSON API / SFTP'} | ${r.f.bytes / MiB} MiB ` +
        `| ${seconds(median(r.ms))} s (${seconds(min(r.ms))}–${seconds(max(r.ms))}) ` +
        `| ${mib(median(r.kib))} MiB (${mib(min(r.kib))}–${mib(max(r.kib))}) |`,
    );
  }
  console.log(
    `\n${RUNS} uploads per line, each from a new process; every representation checked (size and MD5).\n`,
  );
}
if (resumeRows.length) {
  const what = {
    kill: 'process killed at ≥ 90 %, run again',
    fault: 'PATCH cut by the server at 90 %, same process',
  };
  console.log(
    '| dialect | how | bytes on the server at the cut | resumed from byte (its log) | bytes received after the cut | tus uploads made | the run that ends the upload | its peak RSS | fresh upload of the whole file |',
  );
  console.log('|---|---|---|---|---|---|---|---|---|');
  for (const r of resumeRows) {
    const list = (key, f = (v) => v) => r.runs.map((e) => f(e[key])).join(', ');
    console.log(
      `| ${r.name === 'graphql' ? 'GraphQL / tus' : 'JSON API / SFTP'} | ${what[r.how]} | ${list('cut')} | ${list('resumedAt')} ` +
        `| ${list('sent')} | ${list('uploads')} | ${list('ms', (v) => `${seconds(v)} s`)} | ${list('kib', (v) => `${mib(v)} MiB`)} | ${list('freshMs', (v) => `${seconds(v)} s`)} |`,
    );
  }
  console.log(
    `\nFile of ${RESUME_SIZE * MiB} bytes; one value per round. Bytes after the cut: tus, counted by the server (/__sim/uploads); ` +
      'SFTP, received by sshd on the second run\'s SSH connection (its "Transferred" line: encryption and packet framing included). For the cut by the server, the time is that of the whole upload in one process (the cut, a 1 s wait, HEAD, the rest).',
  );
}
console.log(`Load average at the end ${loadAverage()}.`);
if (process.env.BENCH_KEEP) log(`scratch directory kept: ${work}`);
else fs.rmSync(work, { recursive: true, force: true });
