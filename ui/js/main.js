// CA Vantra: the window's page. This module starts it: each module below sets up its own part,
// then the page reads the settings' fields and the stored settings.
//
//   bridge.js          the shell's invoke and listen
//   text.js            texts, counts, sizes, times          controls.js  status lines, links, copy
//   views.js           the four views, main view's mode     stored.js    the settings last read
//   guidance.js        the drop zone's hint and guidance    single.js    one file
//   batch-session.js   a list's rows and counts             batch-rows.js  its rows drawn
//   batch.js           the list in the main view            watch.js     the watched folder
//   drops.js           drops and the drag highlight         history.js   the history view
//   settings-fields.js the table of settings' fields        settings.js  the settings view
import { invoke } from './bridge.js';
import { byId, openLog } from './controls.js';
import { mainView, helpView, showView } from './views.js';
import { setStoredSettings } from './stored.js';
import { setUpGuidance } from './guidance.js';
import { setUpSingle } from './single.js';
import { setUpBatch } from './batch.js';
import { setUpWatch } from './watch.js';
import { setUpDrops } from './drops.js';
import { openHistory, setUpHistory } from './history.js';
import { loadSettingsFields } from './settings-fields.js';
import { openSettings, prepareSettingsForm, setUpSettings } from './settings.js';

// The maker's web site, opened by the logo button.
const SITE_URL = 'https://corvane.com';

function setUpHeader() {
  byId('history-btn').addEventListener('click', () => openHistory());
  byId('settings-btn').addEventListener('click', () => {
    openSettings();
  });
  byId('help-btn').addEventListener('click', () => {
    showView(helpView.hidden ? helpView : mainView);
  });
  byId('site-btn').addEventListener('click', () => {
    invoke('open_url', { url: SITE_URL }).catch(() => {});
  });
  byId('setup-open').addEventListener('click', () => openSettings());
  byId('help-close').addEventListener('click', () => {
    showView(mainView);
  });
  byId('help-log').addEventListener('click', () => openLog(byId('help-status')));

  // Escape leaves the settings, the help and the history for the main view.
  document.addEventListener('keydown', (event) => {
    if (event.key === 'Escape' && mainView.hidden) {
      event.preventDefault();
      showView(mainView);
    }
  });
}

// The table of the settings' fields (the drop zone's hint takes the size's default and bounds
// from it) and the stored settings, asked at once; the main view follows them once both came.
async function readStoredSettings() {
  const fields = loadSettingsFields().then(prepareSettingsForm, () => null);
  const settings = invoke('get_settings', {}).then(
    (answer) => answer || {},
    // Without the settings the zone keeps its default hint; the settings view shows the error.
    () => null,
  );
  await fields;
  setStoredSettings(await settings);
}

setUpHeader();
setUpGuidance();
setUpSingle();
setUpBatch();
setUpWatch();
setUpDrops();
setUpHistory();
setUpSettings();
readStoredSettings();
