// What the benchmarks run apart from bench/run.sh share (history.mjs, login-reuse.mjs,
// large-upload.mjs): the private Secret Service session, the build, settings, test pictures, and
// `vantra-cli` runs timed with their peak memory.
import { spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { run, runChecked, median, min, max } from './lib.mjs';

export { median, min, max };
export const here = path.dirname(fileURLToPath(import.meta.url));
export const repo = path.resolve(here, '..');
export const MiB = 1024 * 1024;
export const log = (...args) => console.error('[bench]', ...args);

// Runs the calling script again inside tests/with-secret-service.sh (a private D-Bus session
// with an unlocked keyring and a temporary HOME), unless it already is; answers only inside.
export function inSecretService(script) {
  if (process.env.VANTRA_TEST_SESSION) return;
  const child = spawnSync(
    path.join(repo, 'tests/with-secret-service.sh'),
    [process.execPath, script, ...process.argv.slice(2)],
    { stdio: 'inherit' },
  );
  process.exit(child.status ?? 1);
}

// The release build: BENCH_BUILD, else build-bench as bench/run.sh configures it (configured here
// when it is not, Release, without the window and the tests). vantra-cli and vantra-bench-peak are
// brought up to date there each time (-j2), so that the figures are of the sources checked out,
// not of an older build left in the directory; the simulated server's packages are installed when
// missing.
export function releaseBuild() {
  const build = path.resolve(repo, process.env.BENCH_BUILD || 'build-bench');
  const cli = path.join(build, 'src/cli/vantra-cli');
  const peak = path.join(build, 'bench/vantra-bench-peak');
  if (!fs.existsSync(path.join(build, 'CMakeCache.txt'))) {
    sh('cmake', [
      '-S',
      repo,
      '-B',
      build,
      '-DCMAKE_BUILD_TYPE=Release',
      '-DVANTRA_BUILD_BENCH=ON',
      '-DVANTRA_BUILD_TESTS=OFF',
      '-DVANTRA_BUILD_SHELL=OFF',
    ]);
  }
  const cache = fs.readFileSync(path.join(build, 'CMakeCache.txt'), 'utf8');
  if (
    !/^CMAKE_BUILD_TYPE:STRING=Release$/m.test(cache) ||
    !/^VANTRA_BUILD_BENCH:BOOL=ON$/m.test(cache)
  ) {
    throw new Error(`${build} is not a Release build with VANTRA_BUILD_BENCH=ON`);
  }
  sh('cmake', ['--build', build, '-j2', '--target', 'vantra-cli', 'vantra-bench-peak']);
  if (!fs.existsSync(path.join(repo, 'tests/sim/node_modules'))) {
    sh('npm', ['ci', '--no-audit', '--no-fund', '--loglevel=error'], {
      cwd: path.join(repo, 'tests/sim'),
    });
  }
  return { build, cli, peak };
}

// Runs a command to its end, its output on standard error (standard output carries the tables).
export function sh(command, args, options = {}) {
  const result = spawnSync(command, args, { stdio: ['ignore', 2, 2], ...options });
  if (result.status !== 0)
    throw new Error(`${command} ${args.join(' ')} failed (${result.status})`);
  return result;
}

export function scratch(name) {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), `vantra-bench-${name}.`));
  fs.chmodSync(work, 0o755);
  return work;
}

// One vantra-cli command with this configuration home: {code, stdout, stderr, ms}.
export function cli(program, configHome, command, args, { input, env } = {}) {
  return run(program, [command, input === undefined ? JSON.stringify(args) : '-'], {
    env: { ...process.env, XDG_CONFIG_HOME: configHome, ...env },
    input,
  });
}

// The same under vantra-bench-peak: also `peak_kib`, the kernel's high-water mark of its
// resident set (wait4), from the wrapper's last line of standard error.
export async function cliPeak(peak, program, configHome, command, args, { input } = {}) {
  const result = await run(
    peak,
    [program, command, input === undefined ? JSON.stringify(args) : '-'],
    { env: { ...process.env, XDG_CONFIG_HOME: configHome }, input },
  );
  const lines = result.stderr.trimEnd().split('\n');
  const report = JSON.parse(lines.pop());
  return { ...result, stderr: lines.join('\n'), peak_kib: report.peak_kib };
}

export async function saveSettings(program, configHome, settings) {
  fs.mkdirSync(configHome, { recursive: true });
  const saved = await cli(program, configHome, 'save_settings', {
    settings: { object_type: 'image', representation_type: 'front', import_path: '', ...settings },
  });
  if (saved.code !== 0) throw new Error(`save_settings: ${saved.stderr}`);
}

// A JPEG of exactly `bytes` bytes: noise encoded by ImageMagick, then `pad` after the image's end
// marker (readers stop there): zero bytes by default, random ones to make each copy unique.
export async function makeJpeg(file, bytes, { randomPad = false } = {}) {
  let side = Math.max(16, Math.round(Math.sqrt(bytes / 2.2)));
  for (;;) {
    await runChecked('convert', [
      '-size',
      `${side}x${Math.round(side * 0.75)}`,
      'xc:gray',
      '+noise',
      'Random',
      '-quality',
      '92',
      file,
    ]);
    const size = fs.statSync(file).size;
    if (size <= bytes) {
      fs.appendFileSync(
        file,
        randomPad ? crypto.randomBytes(bytes - size) : Buffer.alloc(bytes - size),
      );
      return file;
    }
    side = Math.floor(side * 0.9);
  }
}

// A TIFF of exactly `bytes` bytes: a little-endian header and one directory describing a single
// uncompressed 8-bit grey strip, followed by random bytes (the strip, then padding).
export function makeTiff(file, bytes) {
  const dataAt = 4096;
  const width = 4096;
  const height = Math.floor((bytes - dataAt) / width);
  const head = Buffer.alloc(dataAt);
  head.write('II*\0', 0, 'latin1');
  head.writeUInt32LE(8, 4);
  const entries = [
    [256, 4, width],
    [257, 4, height],
    [258, 3, 8],
    [259, 3, 1],
    [262, 3, 1],
    [273, 4, dataAt],
    [277, 3, 1],
    [278, 4, height],
    [279, 4, width * height],
  ];
  head.writeUInt16LE(entries.length, 8);
  entries.forEach(([tag, type, value], i) => {
    const at = 10 + i * 12;
    head.writeUInt16LE(tag, at);
    head.writeUInt16LE(type, at + 2);
    head.writeUInt32LE(1, at + 4);
    if (type === 3) head.writeUInt16LE(value, at + 8);
    else head.writeUInt32LE(value, at + 8);
  });
  head.writeUInt32LE(0, 10 + entries.length * 12); // no next directory
  fs.writeFileSync(file, head);
  sh('sh', ['-c', `head -c ${bytes - dataAt} /dev/urandom >> "$0"`, file]);
  return file;
}

export function md5Of(file) {
  return spawnSync('md5sum', [file], { encoding: 'utf8' }).stdout.split(' ')[0];
}

export function loadAverage() {
  return fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
}

export function machine() {
  const cpu = os.cpus()[0]?.model.replace(/\s+/g, ' ').trim() || 'unknown CPU';
  return `${cpu}, ${os.cpus().length} cores, ${(os.totalmem() / 2 ** 30).toFixed(1)} GiB memory, Linux ${os.release()}`;
}

// The command as it was given: the BENCH_* variables set, then `node bench/<script>`.
export function commandLine(script) {
  const settings = Object.keys(process.env)
    .filter((name) => name.startsWith('BENCH_'))
    .sort()
    .map((name) => `${name}=${process.env[name]}`);
  return [...settings, 'node', `bench/${path.basename(script)}`].join(' ');
}

// The header lines of a table added to RESULTS.md by hand.
export function header(script) {
  return [
    `- Date: ${new Date().toISOString().replace('T', ' ').slice(0, 19)} UTC`,
    `- Machine: ${machine()}`,
    `- Command: \`${commandLine(script)}\``,
    `- Load average (1, 5, 15 min) at the start: ${loadAverage()}`,
    '',
  ].join('\n');
}

export const mib = (kib) => (kib / 1024).toFixed(1);
export const seconds = (ms) => (ms / 1000).toFixed(2);
