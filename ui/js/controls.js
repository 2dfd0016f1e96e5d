// Small pieces of the page that every view uses: status lines, link buttons, the link to an
// object, copying a message, progress bars, and opening the log.
import { invoke } from './bridge.js';
import { asText } from './text.js';

export const byId = (id) => document.getElementById(id);

// A message line: its text, and its kind ("error", "success", "warning"; none is neutral).
// A line marked `data-reveal` (in a view taller than the window) is brought into view.
export function setStatus(el, message, kind) {
  el.textContent = asText(message);
  el.classList.remove('status-error', 'status-success', 'status-warning');
  if (kind) {
    el.classList.add('status-' + kind);
  }
  if (
    el.hasAttribute('data-reveal') &&
    el.textContent !== '' &&
    typeof el.scrollIntoView === 'function'
  ) {
    el.scrollIntoView({ block: 'nearest' });
  }
}

// A button that looks like a link, for actions inside a line of text.
export function linkButton(text, onClick, className = 'link-btn') {
  const button = document.createElement('button');
  button.type = 'button';
  button.className = className;
  button.textContent = text;
  button.addEventListener('click', (event) => {
    event.preventDefault();
    onClick(button);
  });
  return button;
}

// The link to an uploaded object: a click asks the program to open the editor in the browser;
// the page itself never navigates. When no browser can be opened, `report` gets the message.
export function editorLink(result, report) {
  const editorUrl = asText(result.editor_url);
  const link = document.createElement('a');
  link.href = '#';
  link.textContent =
    result.representation_id > 0
      ? `représentation #${asText(result.representation_id)}`
      : "ouvrir l'objet";
  link.title = "Ouvrir l'objet dans CollectiveAccess";
  link.addEventListener('click', (event) => {
    event.preventDefault();
    invoke('open_url', { url: editorUrl }).catch((err) => report(String(err)));
  });
  return link;
}

// Copies a message to the clipboard; where the clipboard refuses, the message is selected on
// screen instead, for the user to copy with the keyboard.
async function copyMessage(text, shownIn, button) {
  let copied = false;
  try {
    await navigator.clipboard.writeText(text);
    copied = true;
  } catch (err) {
    copied = false;
  }
  if (!copied && shownIn && shownIn.isConnected) {
    const range = document.createRange();
    range.selectNodeContents(shownIn);
    const selection = window.getSelection();
    selection.removeAllRanges();
    selection.addRange(range);
  }
  if (button && button.isConnected) {
    button.textContent = copied ? 'Copié' : 'Sélectionné';
    button.title = copied
      ? 'Message copié'
      : 'Le message est sélectionné\u00a0: copiez-le avec Ctrl+C.';
    setTimeout(() => {
      button.textContent = 'Copier';
      button.title = 'Copier le message';
    }, 2000);
  }
}

// "Copier" beside a message: `getText()` is what goes to the clipboard, `getShownIn()` the
// element that shows it.
export function copyButton(getText, getShownIn) {
  const button = linkButton('Copier', (b) => copyMessage(getText(), getShownIn(), b), 'row-btn');
  button.title = 'Copier le message';
  return button;
}

// A progress bar at `percent`, or, for null, one that sweeps: the server's work on a file, whose
// length nobody knows.
export function progressBar(percent) {
  const bar = document.createElement('span');
  bar.className = 'progress';
  bar.setAttribute('role', 'progressbar');
  bar.append(document.createElement('span'));
  bar.firstChild.className = 'progress-fill';
  setProgress(bar, percent);
  return bar;
}

export function setProgress(bar, percent) {
  bar.classList.toggle('indeterminate', percent === null);
  if (percent === null) {
    bar.removeAttribute('aria-valuenow');
    bar.firstChild.style.width = '';
  } else {
    bar.setAttribute('aria-valuenow', String(percent));
    bar.firstChild.style.width = `${percent}%`;
  }
}

// Opens app.log with the desktop's viewer; a failure is told on `statusLine`.
export async function openLog(statusLine) {
  try {
    await invoke('open_log', {});
  } catch (err) {
    setStatus(statusLine, String(err), 'error');
  }
}
