// One web login per worker: `vantra-cli upload_batch` of N files of 1 MiB (GraphQL) against a
// simulated server slowed down to what a real one costs, with jobs 1 and 4, this build beside the
// program as it was at commit b929501 (which logged in again for every file). Per-file time (wall
// time / files) and the logins the server saw. Prints a Markdown table; nothing is checked
// against a limit.
//
//   node bench/login-reuse.mjs      (enters tests/with-secret-service.sh by itself)
//
//   BENCH_LOGIN_FILES=20     files per batch (new numbers, new contents each batch)
//   BENCH_LOGIN_RUNS=1       batches per program and jobs, the order turning run after run
//   BENCH_PROCESSING_MS=3000 the server's time per representation
//   BENCH_BEFORE=/tmp/vantra-before  the worktree of b929501: made (git worktree add --detach)
//                            and its vantra-cli built (Release, without the window and the tests)
//                            when missing
//   BENCH_BUILD, BENCH_KEEP  as in history.mjs
//
// Delays (simulator faults with `delay_ms` and no `times`, so every matching request waits) are
// the middle of the costs measured on a real server (/work/shared/ca-server-facts.md, "Sessions
// and tokens"); the representation's creation waits BENCH_PROCESSING_MS (3 s: a real server
// spends 10–15 s on 1 MiB, which would make the run four times as long without changing what the
// logins cost).
import fs from 'node:fs';
import path from 'node:path';
import crypto from 'node:crypto';
import { startSim } from '../tests/sim/harness.js';
import {
  inSecretService,
  releaseBuild,
  scratch,
  cli,
  saveSettings,
  makeJpeg,
  md5Of,
  header,
  loadAverage,
  log,
  repo,
  sh,
  MiB,
} from './apart.mjs';

inSecretService(new URL(import.meta.url).pathname);

const FILES = Number(process.env.BENCH_LOGIN_FILES || 20);
const RUNS = Number(process.env.BENCH_LOGIN_RUNS || 1);
const PROCESSING_MS = Number(process.env.BENCH_PROCESSING_MS || 3000);
const BEFORE = process.env.BENCH_BEFORE || '/tmp/vantra-before';
const PASSWORD = 'bench-webservices-pw';
const UPLOADER = '/index.php/batch/MediaUploader';
const DELAYS = [
  ['GET', '/index.php/system/auth/login', 600],
  ['POST', '/index.php/system/Auth/DoLogin', 200],
  ['GET', '/index.php/', 500],
  ['POST', `${UPLOADER}/session`, 2000],
  ['POST', `${UPLOADER}/tus`, 170],
  ['POST', `${UPLOADER}/complete`, 1500],
  ['POST', `${UPLOADER}/recent`, 2500],
];

const { cli: after } = releaseBuild();
const before = path.join(BEFORE, 'build/src/cli/vantra-cli');
if (!fs.existsSync(before)) {
  if (!fs.existsSync(BEFORE))
    sh('git', ['-C', repo, 'worktree', 'add', '--detach', BEFORE, 'b929501']);
  sh('cmake', [
    '-S',
    BEFORE,
    '-B',
    path.join(BEFORE, 'build'),
    '-DCMAKE_BUILD_TYPE=Release',
    '-DVANTRA_BUILD_TESTS=OFF',
    '-DVANTRA_BUILD_SHELL=OFF',
  ]);
  sh('cmake', ['--build', path.join(BEFORE, 'build'), '-j2', '--target', 'vantra-cli']);
}

const work = scratch('login');
const top = header(import.meta.url);
const sim = await startSim([
  '--dialect',
  'graphql',
  '--password',
  PASSWORD,
  '--media-dir',
  path.join(work, 'media'),
]);
const programs = [
  { name: 'before (b929501)', program: before },
  { name: 'after (this branch)', program: after },
];
for (const p of programs) {
  p.home = path.join(work, `config-${p.program === before ? 'before' : 'after'}`);
  await saveSettings(p.program, p.home, { url: sim.url, login: 'webservices', password: PASSWORD });
  p.figures = { 1: [], 4: [] };
}

// The files of one batch: the same noise JPEG under 1 MiB, padded to 1 MiB with random bytes
// after its end marker, so that each file is new to the server.
const base = await makeJpeg(path.join(work, 'base.jpg'), MiB - 4096);
let batchNumber = 0;
function batchFiles() {
  batchNumber += 1;
  const dir = path.join(work, `batch-${batchNumber}`);
  fs.mkdirSync(dir);
  return Array.from({ length: FILES }, (_, i) => {
    const file = path.join(dir, `LR${batchNumber}-${i + 1} recto.jpg`);
    fs.writeFileSync(
      file,
      Buffer.concat([fs.readFileSync(base), crypto.randomBytes(MiB - fs.statSync(base).size)]),
    );
    return file;
  });
}

async function batch(p, jobs) {
  await sim.control('POST', '/__sim/reset');
  await sim.control('POST', '/__sim/config', { processing_delay_ms: PROCESSING_MS });
  await sim.control(
    'POST',
    '/__sim/faults',
    DELAYS.map(([method, at, ms]) => ({ method, path: at, delay_ms: ms })),
  );
  const files = batchFiles();
  const result = await cli(p.program, p.home, 'upload_batch', { paths: files, jobs });
  const summary = JSON.parse(result.stdout.toString().trim().split('\n').at(-1)).summary;
  const store = await sim.control('GET', '/__sim/store');
  if (result.code !== 0 || summary?.uploaded !== FILES || store.representations.length !== FILES) {
    throw new Error(
      `${p.name}, jobs ${jobs}: exit ${result.code}, ${JSON.stringify(summary)}, ` +
        `${store.representations.length} representations\n${result.stderr.slice(-2000)}`,
    );
  }
  // Every file reached the server whole, once: the representations' sizes and MD5s are the files'.
  const held = store.representations.map((r) => `${r.size} ${r.md5}`).sort();
  const sent = files.map((file) => `${fs.statSync(file).size} ${md5Of(file)}`).sort();
  if (held.join('\n') !== sent.join('\n')) {
    throw new Error(
      `${p.name}, jobs ${jobs}: the server holds ${held.join(', ')}, not ${sent.join(', ')}`,
    );
  }
  const requests = await sim.control('GET', '/__sim/requests');
  const graphqlLogins = requests.filter(
    (r) =>
      r.path === '/service.php/Auth' &&
      /\blogin\s*\(/.test(Buffer.from(r.body_base64, 'base64').toString()),
  ).length;
  const webLogins = requests.filter(
    (r) => r.method === 'POST' && r.path === '/index.php/system/Auth/DoLogin',
  ).length;
  const figure = { ms: result.ms, webLogins, graphqlLogins, requests: requests.length };
  p.figures[jobs].push(figure);
  log(
    `${p.name}, jobs ${jobs}: ${(result.ms / 1000).toFixed(1)} s, ${(result.ms / FILES / 1000).toFixed(2)} s per file, ` +
      `${webLogins} web logins, ${graphqlLogins} GraphQL logins, ${requests.length} requests`,
  );
  fs.rmSync(path.dirname(files[0]), { recursive: true });
  for (const name of fs.readdirSync(path.join(work, 'media')))
    fs.rmSync(path.join(work, 'media', name), { recursive: true });
}

for (let run = 0; run < RUNS; run += 1) {
  for (const jobs of [1, 4]) {
    for (const p of run % 2 ? [...programs].reverse() : programs) await batch(p, jobs);
  }
}
await sim.stop();

const med = (values) => [...values].sort((a, b) => a - b)[Math.floor((values.length - 1) / 2)];
console.log(top);
console.log(
  '| program | jobs | wall time | per file | web logins (DoLogin) | GraphQL logins | requests |',
);
console.log('|---|---:|---:|---:|---:|---:|---:|');
for (const jobs of [1, 4]) {
  for (const p of programs) {
    const f = p.figures[jobs];
    const ms = med(f.map((x) => x.ms));
    console.log(
      `| ${p.name} | ${jobs} | ${(ms / 1000).toFixed(1)} s | ${(ms / FILES / 1000).toFixed(2)} s ` +
        `| ${f.map((x) => x.webLogins).join(', ')} | ${f.map((x) => x.graphqlLogins).join(', ')} | ${f.map((x) => x.requests).join(', ')} |`,
    );
  }
}
console.log(
  `\n${FILES} files of 1 MiB per batch, each checked whole on the server (size and MD5), ${RUNS} batch(es) per line (median; counts of each batch); ` +
    `delays: ${DELAYS.map(([m, at, ms]) => `${m} ${at.replace(UPLOADER, '…')} ${ms} ms`).join(', ')}; ` +
    `representation ${PROCESSING_MS} ms. Load average at the end ${loadAverage()}.`,
);
if (process.env.BENCH_KEEP) log(`scratch directory kept: ${work}`);
else fs.rmSync(work, { recursive: true, force: true });
