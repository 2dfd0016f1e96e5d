// Turns the raw results of bench.mjs into bench/RESULTS.md (and prints it).
//   node bench/report.mjs RESULTS.json OUTPUT.md "<command>"
import fs from 'node:fs';
import os from 'node:os';
import { median, min, max } from './lib.mjs';

const [resultsFile, output, command] = process.argv.slice(2);
const r = JSON.parse(fs.readFileSync(resultsFile, 'utf8'));

const ms = (v) => (v >= 100 ? v.toFixed(0) : v >= 10 ? v.toFixed(1) : v >= 1 ? v.toFixed(2) : v.toFixed(3));
const mib = (kib) => (kib / 1024).toFixed(0);
const uniq = (values) => [...new Set(values)].join(' / ');

const cpu = (fs.readFileSync('/proc/cpuinfo', 'utf8').match(/^model name\s*:\s*(.*)$/m) || [])[1] || 'unknown';
const memKiB = Number((fs.readFileSync('/proc/meminfo', 'utf8').match(/^MemTotal:\s+(\d+)/m) || [])[1]);
const lines = [];
const out = (s = '') => lines.push(s);

out('# Benchmark results');
out();
out(`- Date: ${new Date().toISOString().replace('T', ' ').slice(0, 19)} UTC`);
out(`- Machine: ${cpu}, ${os.cpus().length} cores, ${(memKiB / 1024 / 1024).toFixed(1)} GiB memory, Linux ${os.release()}`);
const loads = (l) => (l ? l.map((v) => v.toFixed(2)).join(', ') : '?');
out(`- Load average (1, 5, 15 min) at the start of the measurements: ${loads(r.load_start)}; at the end: ${loads(r.load_end)} `
  + '(other builds may share the machine; figures are medians to damp that)');
out(`- Command: \`${command}\``);
out(`- Runs: ${r.runs} per upload figure, ${r.launches} window launches`);
out();
out('All servers run on loopback: the simulated CollectiveAccess server (Node), and for the JSON API a '
  + 'private OpenSSH sshd on port 22 of its own loopback address. See README.md for what each figure means.');
out();

out('## Uploads: vantra against curl (and sftp)');
out();
out('| dialect | file | vantra-cli (median) | reference curl/sftp (median) | ratio vantra/reference | vantra in-process (median) | ratio in-process/reference |');
out('|---|---|---:|---:|---:|---:|---:|');
for (const e of r.upload) {
  const cli = median(e.cli_ms);
  const ref = median(e.curl_ms);
  const inproc = median(e.dispatch_ms);
  out(`| ${e.dialect} | ${e.size} | ${ms(cli)} ms | ${ms(ref)} ms | ${(cli / ref).toFixed(2)} | ${ms(inproc)} ms | ${(inproc / ref).toFixed(2)} |`);
}
out();
out('Spread (min–max over the runs):');
out();
out('| dialect | file | vantra-cli | reference | in-process |');
out('|---|---|---|---|---|');
for (const e of r.upload) {
  out(`| ${e.dialect} | ${e.size} | ${ms(min(e.cli_ms))}–${ms(max(e.cli_ms))} ms | ${ms(min(e.curl_ms))}–${ms(max(e.curl_ms))} ms | `
    + `${ms(min(e.dispatch_ms))}–${ms(max(e.dispatch_ms))} ms |`);
}
out();

out('## Connections per upload');
out();
out('| dialect | file | HTTP requests | TCP connections seen by the server (vantra-cli) | in-process, per upload | HTTP client objects by design | libcurl handles created (measured) | SSH sessions | curl reference: requests / connections / SSH sessions |');
out('|---|---|---:|---:|---:|---:|---:|---:|---|');
for (const e of r.upload) {
  const design = e.dialect === 'graphql' ? '3 (probe + CaClient + tus transfer)' : '2 (probe + JSON client)';
  out(`| ${e.dialect} | ${e.size} | ${uniq(e.requests)} | ${uniq(e.connections)} | ${e.dispatch_connections_per_upload.toFixed(2)} | ${design} | `
    + `${e.http_clients} | ${uniq(e.ssh_sessions)} | ${uniq(e.curl_requests)} / ${uniq(e.curl_connections)} / ${uniq(e.curl_ssh_sessions)} |`);
}
out();
out('Request sequence of one vantra upload, as the server logged it:');
out();
for (const e of r.upload.filter((x) => x.size === '1 MiB')) {
  out(`- ${e.dialect}: ${e.sequence.join(' → ')}`);
}
out();

if (r.window) {
  const l = r.window.launches;
  out('## The window (build-bench/src/shell/vantra under Xvfb)');
  out();
  out('| figure | median | min | max |');
  out('|---|---:|---:|---:|');
  const row = (label, values, unit, fmt) => out(`| ${label} | ${fmt(median(values))} ${unit} | ${fmt(min(values))} ${unit} | ${fmt(max(values))} ${unit} |`);
  row('launch → page load finished (loadEventEnd)', l.map((x) => x.load_ms), 'ms', (v) => v.toFixed(0));
  row('launch → load seen over the debugging port', l.map((x) => x.detected_ms), 'ms', (v) => v.toFixed(0));
  row('peak RSS of the process tree, start-up', l.map((x) => x.startup_peak.rss), 'MiB', mib);
  row('peak RSS of the process tree, idle (3 s after load)', l.map((x) => x.idle_peak.rss), 'MiB', mib);
  row('peak RSS of the process tree, during a 5 MiB upload', l.map((x) => x.upload_peak.rss), 'MiB', mib);
  row('peak PSS of the process tree, idle', l.map((x) => x.idle_peak.pss), 'MiB', mib);
  row('peak PSS of the process tree, during the upload', l.map((x) => x.upload_peak.pss), 'MiB', mib);
  row('5 MiB upload through the page bridge (graphql)', l.map((x) => x.upload_ms), 'ms', (v) => v.toFixed(0));
  out();
  const last = l[l.length - 1];
  out(`Processes of the tree at the idle peak of the last launch (RSS / PSS): ${last.idle_peak.processes
    .map((p) => `${p.name} ${mib(p.rss)}/${mib(p.pss)} MiB`).join(', ')}.`);
  out();
  out(`At the upload peak of the last launch: ${last.upload_peak.processes
    .map((p) => `${p.name} ${mib(p.rss)}/${mib(p.pss)} MiB`).join(', ')}.`);
  out();
}

out('## File intake on a 5 MiB JPEG');
out();
out('| command | in-process dispatch (median) | min–max | calls | vantra-cli per call (median) | calls | result size |');
out('|---|---:|---|---:|---:|---:|---:|');
for (const e of r.intake) {
  out(`| ${e.command} | ${ms(median(e.dispatch_ms))} ms | ${ms(min(e.dispatch_ms))}–${ms(max(e.dispatch_ms))} ms | ${e.runs} | `
    + `${ms(median(e.cli_ms))} ms | ${e.cli_calls} | ${e.result_bytes} bytes |`);
}
out();

const text = `${lines.join('\n')}\n`;
fs.writeFileSync(output, text);
process.stdout.write(text);
