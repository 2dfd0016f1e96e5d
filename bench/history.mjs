// The upload history at scale: one `vantra-cli upload_batch` of one small JPEG (GraphQL, the
// simulated server), from the process's start to its end, and its peak RSS, with a history of
// (almost) no entries, of 10⁵ and of 10⁶. Prints a Markdown table; nothing is checked against a
// limit.
//
//   node bench/history.mjs          (enters tests/with-secret-service.sh by itself)
//
//   BENCH_HISTORY_RUNS=5   batches per history size, the sizes taken in turn run after run
//   BENCH_HISTORY_SIZES=0,100000,1000000   the history sizes
//   BENCH_BUILD=dir        the release build (default build-bench; built when missing)
//   BENCH_KEEP=1           keeps the scratch directory
//
// Each size has its own configuration home. Its database is made by the program itself (one real
// upload), then filled with the sqlite3 command-line tool (package sqlite3, installed when
// missing) in one transaction: entries of the same server, four files per inventory number
// (recto, verso, TIFF, detail), random hashes and sizes, mostly uploaded, some skipped, failed
// or cut, over four years.
// The database is in the page cache when the batches run, as on a machine that uses it daily.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { startSim } from '../tests/sim/harness.js';
import {
  inSecretService,
  releaseBuild,
  scratch,
  cliPeak,
  saveSettings,
  makeJpeg,
  md5Of,
  header,
  loadAverage,
  log,
  median,
  min,
  max,
  mib,
  seconds,
  sh,
} from './apart.mjs';

inSecretService(new URL(import.meta.url).pathname);

const RUNS = Number(process.env.BENCH_HISTORY_RUNS || 5);
const SIZES = (process.env.BENCH_HISTORY_SIZES || '0,100000,1000000').split(',').map(Number);
const PASSWORD = 'bench-webservices-pw';
const { cli, peak } = releaseBuild();
if (!fs.existsSync('/usr/bin/sqlite3')) sh('apt-get', ['install', '-y', '-qq', 'sqlite3']);

const work = scratch('history');
const top = header(import.meta.url);
const sim = await startSim([
  '--dialect',
  'graphql',
  '--password',
  PASSWORD,
  '--media-dir',
  path.join(work, 'media'),
]);

// The local offset as the history writes it (+01:00).
const offset = (() => {
  const minutes = -new Date().getTimezoneOffset();
  const abs = Math.abs(minutes);
  return `${minutes < 0 ? '-' : '+'}${String(Math.floor(abs / 60)).padStart(2, '0')}:${String(abs % 60).padStart(2, '0')}`;
})();

// `count` entries more, in one transaction, dated over the four years before today.
function fill(database, count) {
  if (count <= 0) return;
  const sql = `PRAGMA busy_timeout = 10000;
BEGIN;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ${count}),
row AS (
  SELECT i, julianday('now') - 1461 + 1460.0 * i / ${count} AS day,
    printf('%d.%d', 1950 + (i / 4 * 7919) % 75, i / 4 + 1) AS idno,
    CASE WHEN i % 50 = 0 THEN 'failed' WHEN i % 20 = 0 THEN 'skipped'
         WHEN i % 5000 = 7 THEN 'sending' ELSE 'uploaded' END AS state
  FROM n)
INSERT INTO uploads (started, ended, server, idno, filename, path, size, sha256, md5, state,
  transfer_address, transfer_key, stored_name, object_id, object_created, representation_id,
  editor_url, attach_deadline, error)
SELECT strftime('%Y-%m-%dT%H:%M:%f', day) || '${offset}',
  CASE state WHEN 'sending' THEN '' ELSE strftime('%Y-%m-%dT%H:%M:%f', day + (2 + i % 40) / 86400.0) || '${offset}' END,
  '${sim.url}', idno,
  idno || CASE i % 4 WHEN 0 THEN ' recto.jpg' WHEN 1 THEN ' verso.jpg' WHEN 2 THEN '.tif' ELSE ' détail.jpg' END,
  '/home/régie/numérisations/' || strftime('%Y-%m', day) || '/' || idno || CASE i % 4 WHEN 0 THEN ' recto.jpg' WHEN 1 THEN ' verso.jpg' WHEN 2 THEN '.tif' ELSE ' détail.jpg' END,
  150000 + abs(random()) % 60000000, lower(hex(randomblob(32))), lower(hex(randomblob(16))), state,
  CASE state WHEN 'sending' THEN '${sim.url}/index.php/batch/MediaUploader/tus/' || lower(hex(randomblob(16))) ELSE '' END,
  CASE state WHEN 'sending' THEN lower(hex(randomblob(16))) ELSE '' END,
  CASE state WHEN 'failed' THEN '' ELSE printf('%d_%s_%s_recto.jpg', (day - 2440587.5) * 86400, lower(hex(randomblob(6))), idno) END,
  CASE WHEN state IN ('uploaded', 'skipped') THEN 10 + i / 2 ELSE 0 END,
  CASE WHEN state = 'uploaded' THEN i % 2 ELSE 0 END,
  CASE WHEN state IN ('uploaded', 'skipped') THEN 1000 + i ELSE 0 END,
  CASE WHEN state IN ('uploaded', 'skipped') THEN '${sim.url}/index.php/editor/objects/ObjectEditor/Edit/object_id/' || (10 + i / 2) ELSE '' END,
  CASE state WHEN 'skipped' THEN 0 ELSE (day - 2440587.5) * 86400 + 306 END,
  CASE state WHEN 'failed' THEN 'Transfert du fichier échoué : connexion interrompue (HTTP 502).' ELSE '' END
FROM row;
COMMIT;
`;
  const started = Date.now();
  const done = spawnSync('sqlite3', [database], { input: sql, encoding: 'utf8' });
  if (done.status !== 0) throw new Error(`sqlite3: ${done.stderr}`);
  log(`${count} entries added to ${database} in ${seconds(Date.now() - started)} s`);
}

function entries(database) {
  return Number(
    spawnSync('sqlite3', [database, 'SELECT count(*) FROM uploads'], { encoding: 'utf8' }).stdout,
  );
}

const picture = await makeJpeg(path.join(work, 'small.jpg'), 48 * 1024);
let number = 0;
// One batch of one new file (a new number, content of its own) in this configuration home.
async function batch(configHome) {
  number += 1;
  const file = path.join(work, `H-${number} recto.jpg`);
  fs.copyFileSync(picture, file);
  fs.appendFileSync(file, `${number}`);
  const bytes = fs.statSync(file).size;
  const md5 = md5Of(file);
  await sim.control('POST', '/__sim/reset');
  const result = await cliPeak(peak, cli, configHome, 'upload_batch', { paths: [file], jobs: 1 });
  const summary = JSON.parse(result.stdout.toString().trim().split('\n').at(-1)).summary;
  if (result.code !== 0 || summary?.uploaded !== 1)
    throw new Error(`batch: ${result.stdout}${result.stderr}`);
  // The file reached the server whole: one representation, of its size and MD5.
  const { representations } = await sim.control('GET', '/__sim/store');
  if (
    representations.length !== 1 ||
    representations[0].size !== bytes ||
    representations[0].md5 !== md5
  ) {
    throw new Error(
      `batch: the server holds ${JSON.stringify(representations.map((r) => [r.size, r.md5]))}, ` +
        `not ${bytes} bytes of MD5 ${md5}`,
    );
  }
  fs.rmSync(file);
  return result;
}

const homes = [];
for (const size of SIZES) {
  const configHome = path.join(work, `config-${size}`);
  await saveSettings(cli, configHome, { url: sim.url, login: 'webservices', password: PASSWORD });
  await batch(configHome); // the program makes its database
  const database = path.join(configHome, 'com.corvane.vantra/history.sqlite');
  fill(database, size - entries(database));
  homes.push({ size, configHome, database, ms: [], kib: [] });
}
for (let run = 0; run < RUNS; run += 1) {
  for (const home of run % 2 ? [...homes].reverse() : homes) {
    const result = await batch(home.configHome);
    home.ms.push(result.ms);
    home.kib.push(result.peak_kib);
    log(`${home.size} entries: ${result.ms.toFixed(0)} ms, peak ${mib(result.peak_kib)} MiB`);
  }
}
await sim.stop();

console.log(top);
console.log(
  '| history | entries at the end | database size | process start → end of the batch (median, min–max) | peak RSS (median, min–max) |',
);
console.log('|---|---:|---:|---|---|');
for (const home of homes) {
  const label = home.size ? `${home.size.toLocaleString('en')} entries` : 'empty';
  console.log(
    `| ${label} | ${entries(home.database).toLocaleString('en')} | ${(fs.statSync(home.database).size / 1e6).toFixed(1)} MB ` +
      `| ${median(home.ms).toFixed(0)} ms (${min(home.ms).toFixed(0)}–${max(home.ms).toFixed(0)}) ` +
      `| ${mib(median(home.kib))} MiB (${mib(min(home.kib))}–${mib(max(home.kib))}) |`,
  );
}
console.log(
  `\n${RUNS} batches per size, one JPEG of ${(fs.statSync(picture).size / 1024).toFixed(0)} KiB each, checked whole on the server (size and MD5); ` +
    `"empty" holds the upload that made the database and the measured ones; load average at the end ${loadAverage()}.`,
);
if (process.env.BENCH_KEEP) log(`scratch directory kept: ${work}`);
else fs.rmSync(work, { recursive: true, force: true });
