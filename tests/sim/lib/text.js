// Text rules of the server's stack: the database collation that ignores case
// and accents, and the way PHP 7 reads numbers and URL paths.

const folded = new Map();
const FOLD_MEMO_LIMIT = 100000;

// The key a case- and accent-insensitive collation (such as utf8mb4_unicode_ci)
// compares: canonical decomposition, combining marks removed, case folded.
// Results are memoized because the same inventory numbers are compared on
// every search.
export function fold(value) {
  const s = value === null || value === undefined ? '' : String(value);
  let key = folded.get(s);
  if (key === undefined) {
    key = s
      .normalize('NFD')
      .replace(/\p{M}+/gu, '')
      .toLowerCase();
    if (folded.size >= FOLD_MEMO_LIMIT) folded.clear();
    folded.set(s, key);
  }
  return key;
}

// A pattern whose `wildcards` characters each stand for any run of characters,
// everything else literal. Meant for values already folded.
export function wildcardRegex(pattern, wildcards = '*%') {
  let out = '';
  for (const c of pattern) {
    if (wildcards.includes(c)) out += '.*';
    else out += c.replace(/[.*+?^${}()|[\]\\/]/g, '\\$&');
  }
  return new RegExp(`^${out}$`, 'su');
}

// The words a search index keeps for a value: the whole value and its runs of
// letters and digits, folded. Empty words are left out.
export function indexWords(value) {
  const whole = fold(value);
  const words = new Set(whole.split(/[^\p{L}\p{N}]+/u).filter((w) => w !== ''));
  if (whole !== '') words.add(whole);
  return words;
}

// The runs of letters and digits of a text, folded.
export function tokens(value) {
  return fold(value)
    .split(/[^\p{L}\p{N}]+/u)
    .filter((w) => w !== '');
}

const PHP_SPACE = ' \t\n\r\v\f';

// PHP 7's is_numeric for a string: leading white space, an optional sign,
// digits with an optional decimal point and exponent; no trailing white
// space, no hexadecimal.
export function phpIsNumeric(s) {
  return /^[ \t\n\r\v\f]*[+-]?(\d+(\.\d*)?|\.\d+)([eE][+-]?\d+)?$/.test(s);
}

const LONG_MAX = 2n ** 63n - 1n;
const LONG_MIN = -(2n ** 63n);

// PHP 7.1+ intval() of a string, as a BigInt: the longest numeric prefix
// after leading white space ("12 A" → 12, "1e3" → 1000, "1.5" → 1), 0 when
// there is none; out-of-range values are capped, infinite ones give 0.
export function phpIntval(s) {
  let i = 0;
  while (i < s.length && PHP_SPACE.includes(s[i])) i += 1;
  const m = /^[+-]?(\d+(\.\d*)?|\.\d+)([eE][+-]?\d+)?/.exec(s.slice(i));
  if (!m) return 0n;
  const text = m[0];
  if (!m[3] && !text.includes('.')) {
    const v = BigInt(text);
    return v > LONG_MAX ? LONG_MAX : v < LONG_MIN ? LONG_MIN : v;
  }
  const d = Number(text);
  if (!Number.isFinite(d)) return 0n;
  const t = Math.trunc(d);
  if (t >= 2 ** 63) return LONG_MAX;
  if (t < -(2 ** 63)) return LONG_MIN;
  return BigInt(t);
}

// PHP's rawurldecode: %XX sequences become bytes, anything else (including a
// malformed "%" and "+") is kept; the bytes are then read as UTF-8.
export function rawUrlDecode(s) {
  const parts = [];
  let i = 0;
  while (i < s.length) {
    const j = s.indexOf('%', i);
    if (j < 0) {
      parts.push(Buffer.from(s.slice(i), 'utf8'));
      break;
    }
    parts.push(Buffer.from(s.slice(i, j), 'utf8'));
    const hex = s.slice(j + 1, j + 3);
    if (/^[0-9A-Fa-f]{2}$/.test(hex)) {
      parts.push(Buffer.from([parseInt(hex, 16)]));
      i = j + 3;
    } else {
      parts.push(Buffer.from('%'));
      i = j + 1;
    }
  }
  return Buffer.concat(parts).toString('utf8');
}
