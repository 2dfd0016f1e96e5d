// Small helpers of the benchmark driver: processes, the simulated server, statistics, and the
// memory of a process tree read from /proc.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import { startSim as startSimServer } from '../tests/sim/harness.js';

export const sleep = (ms) =>
  new Promise((resolve) => {
    setTimeout(resolve, ms);
  });

export function median(values) {
  if (!values.length) return NaN;
  const sorted = [...values].sort((a, b) => a - b);
  const mid = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
}

export const min = (values) => Math.min(...values);
export const max = (values) => Math.max(...values);

// Runs a program to its end; resolves {code, stdout (Buffer), stderr (text), ms}. Never rejects on
// a non-zero exit.
export function run(command, args, { env, input, cwd } = {}) {
  return new Promise((resolve, reject) => {
    const start = process.hrtime.bigint();
    const child = spawn(command, args, {
      env: env || process.env,
      cwd,
      stdio: ['pipe', 'pipe', 'pipe'],
    });
    const out = [];
    let err = '';
    child.stdout.on('data', (d) => out.push(d));
    child.stderr.on('data', (d) => {
      err += d;
    });
    child.on('error', reject);
    child.on('close', (code) => {
      const ms = Number(process.hrtime.bigint() - start) / 1e6;
      resolve({ code, stdout: Buffer.concat(out), stderr: err, ms });
    });
    if (input !== undefined) child.stdin.end(input);
    else child.stdin.end();
  });
}

export async function runChecked(command, args, options) {
  const result = await run(command, args, options);
  if (result.code !== 0) {
    throw new Error(
      `${command} ${args.join(' ')} failed (${result.code}): ${result.stderr}${result.stdout}`,
    );
  }
  return result;
}

// The simulated server, started unchanged with a preloaded connection counter.
export async function startSim(repo, args, connectionLog) {
  fs.writeFileSync(connectionLog, '');
  const sim = await startSimServer(args, {
    timeoutMs: 30000,
    nodeArgs: ['--import', path.join(repo, 'bench/count-connections.mjs')],
    env: { ...process.env, BENCH_CONNECTION_LOG: connectionLog },
  });
  return {
    ...sim,
    connectionLog,
    // Connections the server has accepted so far.
    connections: () => fs.readFileSync(connectionLog, 'utf8').split('\n').filter(Boolean).length,
  };
}

// ---------------------------------------------------------------------------
// Memory of a process and all its descendants, from /proc.

function parentOf(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    // The command name may hold spaces and parentheses: fields start after the last ')'.
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return Number(fields[1]);
  } catch {
    return null;
  }
}

export function descendants(root) {
  const parents = new Map();
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    const parent = parentOf(name);
    if (parent !== null) parents.set(Number(name), parent);
  }
  const tree = new Set([root]);
  let grew = true;
  while (grew) {
    grew = false;
    for (const [pid, parent] of parents) {
      if (!tree.has(pid) && tree.has(parent)) {
        tree.add(pid);
        grew = true;
      }
    }
  }
  return [...tree].filter((pid) => parents.has(pid));
}

// {rss, pss, processes: [{pid, name, rss, pss}]} in KiB for the tree under `root`.
export function treeMemory(root) {
  let rss = 0;
  let pss = 0;
  const processes = [];
  for (const pid of descendants(root)) {
    try {
      const rollup = fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
      const field = (name) =>
        Number((rollup.match(new RegExp(`^${name}:\\s+(\\d+) kB`, 'm')) || [])[1] || 0);
      const name = fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
      const entry = { pid, name, rss: field('Rss'), pss: field('Pss') };
      rss += entry.rss;
      pss += entry.pss;
      processes.push(entry);
    } catch {
      // gone in the meantime
    }
  }
  return { rss, pss, processes };
}

// Samples treeMemory(root) every `intervalMs` until stop() is called; keeps the peaks.
export function memorySampler(root, intervalMs) {
  const peak = { rss: 0, pss: 0, processes: [], samples: 0, count: 0 };
  let running = true;
  const loop = (async () => {
    while (running) {
      const now = treeMemory(root);
      peak.samples += 1;
      if (now.rss > peak.rss) {
        peak.rss = now.rss;
        peak.processes = now.processes;
        peak.count = now.processes.length;
      }
      peak.pss = Math.max(peak.pss, now.pss);
      await sleep(intervalMs);
    }
  })();
  return {
    async stop() {
      running = false;
      await loop;
      return peak;
    },
  };
}
