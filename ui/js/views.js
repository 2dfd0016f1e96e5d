// The page's four views (main, settings, help, history), and what the main view shows.
import { byId } from './controls.js';

export const mainView = byId('main-view');
export const settingsView = byId('settings-view');
export const helpView = byId('help-view');
export const historyView = byId('history-view');
const VIEWS = [mainView, settingsView, helpView, historyView];

export function showView(view) {
  for (const v of VIEWS) {
    v.hidden = v !== view;
  }
}

// What the main view shows: 'single' (one file: drop zone, number, button) or 'batch' (the list
// of files). `epoch` counts the times it turned to a list: a single file's flow still under way
// then stops, rather than drawing over the list or starting its upload.
export const screen = { mode: 'single', epoch: 0 };
