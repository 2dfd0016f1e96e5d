// Turns the raw results of bench.mjs into bench/RESULTS.md (and prints it).
//   node bench/report.mjs RESULTS.json OUTPUT.md "<command>"
import fs from 'node:fs';
import os from 'node:os';
import { median, min, max } from './lib.mjs';

const [resultsFile, output, command] = process.argv.slice(2);
const r = JSON.parse(fs.readFileSync(resultsFile, 'utf8'));

const ms = (v) =>
  v >= 100 ? v.toFixed(0) : v >= 10 ? v.toFixed(1) : v >= 1 ? v.toFixed(2) : v.toFixed(3);
const mib = (kib) => (kib / 1024).toFixed(0);
const kib = (v) => `${(v / 1024).toFixed(1)} MiB`;
const uniq = (values) => [...new Set(values)].join(' / ');

const cpu =
  (fs.readFileSync('/proc/cpuinfo', 'utf8').match(/^model name\s*:\s*(.*)$/m) || [])[1] ||
  'unknown';
const memKiB = Number(
  (fs.readFileSync('/proc/meminfo', 'utf8').match(/^MemTotal:\s+(\d+)/m) || [])[1],
);
const lines = [];
const out = (s = '') => lines.push(s);

out('# Benchmark results');
out();
out(`- Date: ${new Date().toISOString().replace('T', ' ').slice(0, 19)} UTC`);
out(
  `- Machine: ${cpu}, ${os.cpus().length} cores, ${(memKiB / 1024 / 1024).toFixed(1)} GiB memory, Linux ${os.release()}`,
);
const loads = (l) => (l ? l.map((v) => v.toFixed(2)).join(', ') : '?');
out(
  `- Load average (1, 5, 15 min) at the start of the measurements: ${loads(r.load_start)}; at the end: ${loads(r.load_end)} ` +
    '(other builds may share the machine; figures are medians to damp that)',
);
out(`- Command: \`${command}\``);
out(`- Runs: ${r.runs} per upload figure, ${r.launches} launches of each window program`);
out();
out(
  'All servers run on loopback: the simulated CollectiveAccess server (Node), and for the JSON API a ' +
    'private OpenSSH sshd on port 22 of its own loopback address. See README.md for what each figure means.',
);
out();

out('## Uploads: vantra against the in-process reference');
out();
out(
  'Both in a fresh process per upload, libraries started before the clock; the reference sends the same requests ' +
    "byte for byte (checked on every run through the server's log) over keep-alive libcurl handles and one libssh session.",
);
out();
out(
  '| dialect | file | vantra (median) | reference (median) | ratio vantra/reference | load (1 min) during the runs |',
);
out('|---|---|---:|---:|---:|---|');
for (const e of r.upload) {
  const v = median(e.vantra_ms);
  const ref = median(e.reference_ms);
  out(
    `| ${e.dialect} | ${e.size} | ${ms(v)} ms | ${ms(ref)} ms | ${(v / ref).toFixed(2)} | ${min(e.load).toFixed(2)}–${max(e.load).toFixed(2)} |`,
  );
}
out();
out(
  'Spread (min–max over the runs), the whole `vantra-cli upload_file` process, its peak memory, and the same upload ' +
    'repeated in one warm process:',
);
out();
out(
  '| dialect | file | vantra | reference | vantra-cli (median, min–max) | vantra-cli peak RSS (median, min–max) | warm, in one process (median) |',
);
out('|---|---|---|---|---|---|---:|');
for (const e of r.upload) {
  out(
    `| ${e.dialect} | ${e.size} | ${ms(min(e.vantra_ms))}–${ms(max(e.vantra_ms))} ms | ${ms(min(e.reference_ms))}–${ms(max(e.reference_ms))} ms | ` +
      `${ms(median(e.cli_ms))} ms (${ms(min(e.cli_ms))}–${ms(max(e.cli_ms))}) | ` +
      `${kib(median(e.cli_peak_kib))} (${kib(min(e.cli_peak_kib))}–${kib(max(e.cli_peak_kib))}) | ${ms(median(e.warm_ms))} ms |`,
  );
}
out();
const json = r.upload.filter((e) => e.reference_two_sessions_ms?.length);
if (json.length) {
  out('### The SFTP staging: one SSH session against two');
  out();
  out(
    'The reference with the staged file removed on the same session (as vantra now does) and on a second session.',
  );
  out();
  out(
    '| file | one session (median) | two sessions (median) | two / one | SSH sessions seen by sshd |',
  );
  out('|---|---:|---:|---:|---|');
  for (const e of json) {
    const one = median(e.reference_ms);
    const two = median(e.reference_two_sessions_ms);
    out(
      `| ${e.size} | ${ms(one)} ms | ${ms(two)} ms | ${(two / one).toFixed(2)} | ${uniq(e.reference_ssh_sessions)} / ${uniq(e.reference_two_sessions_ssh)} |`,
    );
  }
  out();
}

out('## Connections per upload');
out();
out(
  '| dialect | file | HTTP requests | TCP connections seen by the server (vantra-cli) | warm, per upload | HTTP client objects by design | libcurl handles created (measured) | SSH sessions | reference: connections / SSH sessions |',
);
out('|---|---|---:|---:|---:|---:|---:|---:|---|');
for (const e of r.upload) {
  const design =
    e.dialect === 'graphql' ? '3 (probe + CaClient + tus transfer)' : '2 (probe + JSON client)';
  out(
    `| ${e.dialect} | ${e.size} | ${uniq(e.requests)} | ${uniq(e.connections)} | ${e.warm_connections_per_upload.toFixed(2)} | ${design} | ` +
      `${e.http_clients} | ${uniq(e.ssh_sessions)} | ${uniq(e.reference_connections)} / ${uniq(e.reference_ssh_sessions)} |`,
  );
}
out();
out('Request sequence of one vantra upload, as the server logged it:');
out();
for (const e of r.upload.filter((x) => x.size === '1 MiB')) {
  out(`- ${e.dialect}: ${e.sequence.join(' → ')}`);
}
out();

if (r.batch) {
  const b = r.batch;
  out('## Batches (`vantra-cli upload_batch`, graphql, files of 16 KiB)');
  out();
  out('| files | jobs | peak RSS | wall time |');
  out('|---:|---:|---:|---:|');
  for (const m of b.memory)
    out(`| ${m.files} | ${m.jobs} | ${kib(m.peak_kib)} | ${(m.ms / 1000).toFixed(1)} s |`);
  out();
  const [one, four] = [b.jobs.find((j) => j.jobs === 1), b.jobs.find((j) => j.jobs === 4)];
  if (one && four) {
    out(
      `With a server that spends ${one.processing_delay_ms} ms on each representation, ${one.files} files: ` +
        `jobs 1 ${(one.ms / 1000).toFixed(1)} s, jobs 4 ${(four.ms / 1000).toFixed(1)} s, ` +
        `**${(one.ms / four.ms).toFixed(2)}×** faster with 4 uploads in flight.`,
    );
    out();
  }
  const o = b.overhead;
  const single = o.single_ms.reduce((a, v) => a + v, 0);
  out(
    `The same ${o.files} files as one batch (jobs 1) and as ${o.files} \`vantra-cli upload_file\` runs one after the other: ` +
      `${ms(o.batch_ms / o.files)} ms against ${ms(single / o.files)} ms per file (median single run ${ms(median(o.single_ms))} ms): ` +
      `the batch reads the settings, asks the credential store and detects the dialect once, and keeps one backend, with its kept-alive connections, per worker.`,
  );
  out();
}

if (r.window) {
  const w = r.window;
  out("## The window beside its engine's floor (under Xvfb, launches in turn)");
  out();
  out(
    '*vantra*: build-bench/src/shell/vantra. *bare Qt WebEngine*: `vantra-bench-minimal-window`, a QWebEngineView of the ' +
      'same size showing the same page from the disk, with nothing else.',
  );
  out();
  out(
    '| figure | vantra (median, min–max) | bare Qt WebEngine (median, min–max) | difference of the medians |',
  );
  out('|---|---|---|---:|');
  const cell = (values, fmt, unit) =>
    `${fmt(median(values))} ${unit} (${fmt(min(values))}–${fmt(max(values))})`;
  const row = (label, pick, unit, fmt) => {
    const a = w.launches.map(pick);
    const b = w.minimal.map(pick);
    out(
      `| ${label} | ${cell(a, fmt, unit)} | ${cell(b, fmt, unit)} | ${fmt(median(a) - median(b))} ${unit} |`,
    );
  };
  const n0 = (v) => v.toFixed(0);
  row('launch → page load finished (loadEventEnd)', (x) => x.load_ms, 'ms', n0);
  row('peak RSS of the process tree, start-up', (x) => x.startup_peak.rss, 'MiB', mib);
  row('peak RSS of the process tree, idle (3 s after load)', (x) => x.idle_peak.rss, 'MiB', mib);
  row('peak PSS of the process tree, idle', (x) => x.idle_peak.pss, 'MiB', mib);
  out();
  const l = w.launches;
  out(
    `During a 5 MiB upload through the page bridge (graphql): ${ms(median(l.map((x) => x.upload_ms)))} ms, ` +
      `peak RSS ${mib(median(l.map((x) => x.upload_peak.rss)))} MiB, PSS ${mib(median(l.map((x) => x.upload_peak.pss)))} MiB.`,
  );
  out();
  const describe = (launch) =>
    launch.idle_peak.processes.map((p) => `${p.name} ${mib(p.rss)}/${mib(p.pss)} MiB`).join(', ');
  out(
    `Processes at the idle peak of the last launch (RSS / PSS): vantra: ${describe(l[l.length - 1])}; ` +
      `bare Qt WebEngine: ${describe(w.minimal[w.minimal.length - 1])}.`,
  );
  out();
}

out('## File intake on a 5 MiB JPEG');
out();
out(
  '| command | in-process dispatch (median) | min–max | calls | vantra-cli per call (median) | calls | result size |',
);
out('|---|---:|---|---:|---:|---:|---:|');
for (const e of r.intake) {
  out(
    `| ${e.command} | ${ms(median(e.dispatch_ms))} ms | ${ms(min(e.dispatch_ms))}–${ms(max(e.dispatch_ms))} ms | ${e.runs} | ` +
      `${ms(median(e.cli_ms))} ms | ${e.cli_calls} | ${e.result_bytes} bytes |`,
  );
}
out();

const text = `${lines.join('\n')}\n`;
fs.writeFileSync(output, text);
process.stdout.write(text);
