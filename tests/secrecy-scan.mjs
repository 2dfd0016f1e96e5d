// Searches the logs a test run wrote for the credentials it used.
//
//   node tests/secrecy-scan.mjs <secrets-file> <log-dir-or-file>...
//
// <secrets-file> holds one credential per line, as the simulated server, the SSH server fixture
// and the tests noted them (VANTRA_TEST_SECRETS): passwords, Basic authorization values, tokens,
// cookie values, upload session keys. Each is looked for as written, percent-encoded and as
// escaped in a JSON string, in every file under the given directories and in the given files.
// Values shorter than 6 characters are left out: they would match ordinary words.
// Exits 1 when a value is found, or when there is nothing to search (no credential, no log).
import fs from 'node:fs';
import path from 'node:path';

const MIN_LENGTH = 6;
const [secretsFile, ...places] = process.argv.slice(2);
if (!secretsFile || places.length === 0) {
  console.error('usage: node tests/secrecy-scan.mjs <secrets-file> <log-dir-or-file>...');
  process.exit(2);
}

const noted = fs.existsSync(secretsFile)
  ? fs
      .readFileSync(secretsFile, 'utf8')
      .split('\n')
      .filter((line) => line.length > 0)
  : [];
const distinct = [...new Set(noted)];
const secrets = distinct.filter((s) => s.length >= MIN_LENGTH);

const forms = new Map(); // searched text -> the credential it comes from
for (const secret of secrets) {
  for (const form of [secret, encodeURIComponent(secret), JSON.stringify(secret).slice(1, -1)]) {
    forms.set(form, secret);
  }
}

function filesUnder(place) {
  if (!fs.existsSync(place)) return [];
  if (!fs.statSync(place).isDirectory()) return [place];
  return fs
    .readdirSync(place, { recursive: true })
    .map((name) => path.join(place, name))
    .filter((file) => fs.statSync(file).isFile());
}
const resolvedSecrets = path.resolve(secretsFile);
const files = places.flatMap(filesUnder).filter((file) => path.resolve(file) !== resolvedSecrets);
const logs = files.filter((file) => file.endsWith('.log'));

// Shown instead of the value: its start and its length.
const masked = (secret) => `${secret.slice(0, 2)}… (${secret.length} caractères)`;

let found = 0;
let bytes = 0;
for (const file of files) {
  const text = fs.readFileSync(file).toString('latin1'); // byte for byte, whatever the encoding
  bytes += text.length;
  for (const [form, secret] of forms) {
    const latin1Form = Buffer.from(form, 'utf8').toString('latin1');
    const at = text.indexOf(latin1Form);
    if (at < 0) continue;
    const line = text.slice(0, at).split('\n').length;
    console.error(`SECRET TROUVÉ : ${file}:${line} contient ${masked(secret)}`);
    found += 1;
  }
}

console.log(
  `${secrets.length} secrets (${distinct.length - secrets.length} trop courts ignorés) cherchés ` +
    `dans ${files.length} fichiers dont ${logs.length} journaux (${bytes} octets).`,
);
if (secrets.length === 0 || logs.length === 0) {
  console.error(
    'Rien à vérifier : aucun secret noté ou aucun journal écrit ; la recherche ne prouverait rien.',
  );
  process.exit(1);
}
process.exit(found > 0 ? 1 : 0);
