// Texts as the page writes them: French spacing, counts, quotes, lists, sizes and times.
// Texts that come from commands are always inserted as plain text, never as markup.

export const NBSP = '\u00a0';
export const NNBSP = '\u202f';

// A value from a command as text: absent values give the empty string.
export function asText(value) {
  return value === undefined || value === null ? '' : String(value);
}

// "3 fichiers", "1 fichier", "0 fichier": French counts the singular up to one; the count and
// its word never part at the end of a line.
export function plural(count, one, many) {
  return `${count}${NBSP}${count <= 1 ? one : many}`;
}

// A name quoted the French way.
export function quoted(text) {
  return `«${NBSP}${text}${NBSP}»`;
}

// Words joined as French lists them: "a", "a et b", "a, b et c".
export function joinWords(words) {
  if (words.length <= 1) {
    return words.join('');
  }
  return `${words.slice(0, -1).join(', ')} et ${words[words.length - 1]}`;
}

// The last name of a path: "/home/anna/scans/" gives "scans".
export function lastName(path) {
  return path.replace(/\/+$/, '').split('/').pop() || path;
}

// A size in bytes as a person reads it: "812 octets", "182 Ko", "9,3 Mo".
export function formatSize(bytes) {
  const n = Number(bytes);
  if (!Number.isFinite(n) || n < 0) {
    return '';
  }
  const decimal = (value) => {
    const text = value < 10 ? value.toFixed(1).replace(/\.0$/, '') : String(Math.round(value));
    return text.replace('.', ',');
  };
  if (n < 1024) {
    return `${n}${NBSP}${n <= 1 ? 'octet' : 'octets'}`;
  }
  if (n < 1024 * 1024) {
    return `${decimal(n / 1024)}${NBSP}Ko`;
  }
  if (n < 1024 * 1024 * 1024) {
    return `${decimal(n / (1024 * 1024))}${NBSP}Mo`;
  }
  return `${decimal(n / (1024 * 1024 * 1024))}${NBSP}Go`;
}

// A local ISO time ("2024-12-17T15:24:03.120") as "17/12/2024 15:24"; anything else as it came.
export function formatTime(iso) {
  const text = asText(iso);
  const m = /^(\d{4})-(\d{2})-(\d{2})[T ](\d{2}):(\d{2})/.exec(text);
  return m ? `${m[3]}/${m[2]}/${m[1]} ${m[4]}:${m[5]}` : text;
}

// The argument of CSS url(""): quotes, backslashes and line breaks escaped.
export function cssUrl(url) {
  const escaped = url.replace(/[\\"]/g, '\\$&').replace(/[\n\r\f]/g, ' ');
  return 'url("' + escaped + '")';
}

// Whole percent of `sent` bytes out of `total`; an empty file is whole at once.
export function percentOf(sent, total) {
  const done = Number(sent);
  const size = Number(total);
  if (!(size > 0)) {
    return 100;
  }
  return Math.max(0, Math.min(100, Math.floor((done * 100) / size)));
}

export function percentText(percent) {
  return `${percent}${NNBSP}%`;
}
