// The overlay's dialogs: download settings, maintenance (cache wipe and
// restart) and the about panel.
'use strict';

function showNativeMessage(text) {
  pageInterface?.message?.(text, { kind: 'error' });
}

// Closes a dialog on a click on its backdrop, never on one inside its box.
function closeOnBackdropClick(dialog, close) {
  dialog.addEventListener('click', (event) => {
    if (event.target === dialog) close();
  });
}

// ---- Download settings -------------------------------------------------------

const settingsDialog = () => byId('settings-modal');
const closeSettings = () => settingsDialog().classList.remove('open');

// Opens at once with the values held before; the stored ones replace them
// when they arrive.
// Opened twice, the answers of the latest opening win.
let settingsLoad = 0;

async function openSettings() {
  settingsDialog().classList.add('open');
  if (!pageInterface) return;
  const load = ++settingsLoad;
  try {
    const folder = await pageInterface.invoke('get_download_dir', {});
    if (load === settingsLoad) byId('settings-download-dir').value = typeof folder === 'string' ? folder : '';
    const withImages = await pageInterface.invoke('get_workshop_image_download', {});
    if (load === settingsLoad) byId('settings-workshop-image').checked = Boolean(withImages);
  } catch (error) {
    console.error('loading the settings failed:', error);
  }
}

async function pickDownloadFolder() {
  if (!pageInterface) return;
  try {
    const folder = await pageInterface.invoke('pick_folder', {});
    if (typeof folder === 'string' && folder) byId('settings-download-dir').value = folder;
  } catch (error) {
    console.error('pick_folder failed:', error);
  }
}

// An empty field keeps the stored folder: only a chosen folder is sent.
async function saveSettings() {
  if (!pageInterface) return;
  const folder = byId('settings-download-dir').value;
  try {
    if (folder) await pageInterface.invoke('set_download_dir', { path: folder });
    await pageInterface.invoke('set_workshop_image_download', { enable: byId('settings-workshop-image').checked });
    closeSettings();
  } catch (error) {
    console.error('saving the settings failed:', error);
    showNativeMessage(`保存设置失败。${error}`);
  }
}

// ---- Maintenance -------------------------------------------------------------

const CLEAR_LABEL = '清理并重启';
const CLEARING_LABEL = '清理中...';

async function clearCacheAndRestart() {
  const button = byId('cache-clear-btn');
  if (button.disabled || !pageInterface) return;
  button.disabled = true;
  button.textContent = CLEARING_LABEL;
  try {
    await pageInterface.invoke('clear_cache', {});
    await pageInterface.invoke('restart_app', {});
  } catch (error) {
    showNativeMessage(`清理缓存失败: ${error}`);
    button.disabled = false;
    button.textContent = CLEAR_LABEL;
  }
}

// ---- About -------------------------------------------------------------------

// The tools site's root: the configured one, which the shell hands the page
// at its start, or else the last one learnt from the content view's address
// reports (the content view reports only while it shows the tools site).
let toolsSiteRoot = null;

function configuredSiteRoot() {
  const given = window.__SITE_ROOT__;
  if (typeof given !== 'string') return null;
  try {
    const address = new URL(given);
    return address.protocol === 'https:' || address.protocol === 'http:' ? `${address.origin}/` : null;
  } catch {
    return null;
  }
}

function rememberToolsSite(message) {
  try {
    const address = new URL(message.url);
    if (address.protocol === 'https:' || address.protocol === 'http:') toolsSiteRoot = `${address.origin}/`;
  } catch {
    // Not an address: keep the last one.
  }
}

function openToolsSite(event) {
  event.preventDefault();
  const root = configuredSiteRoot() ?? toolsSiteRoot;
  if (root) pageInterface?.openUrl?.(root)?.catch?.(logFailure('openUrl'));
}

// ---- Questions -----------------------------------------------------------------

// Asks in the page (the native question would hold the whole window): resolves
// true when the user confirms, false on cancel or a click on the backdrop. A
// newer question answers the one still open with false.
let answerQuestion = null;

function askQuestion({ title, message, confirmLabel }) {
  answerQuestion?.(false);
  const dialog = byId('question-dialog');
  byId('question-title').textContent = title;
  byId('question-message').textContent = message;
  byId('question-confirm').textContent = confirmLabel;
  dialog.classList.add('open');
  return new Promise((resolve) => {
    answerQuestion = (yes) => {
      answerQuestion = null;
      dialog.classList.remove('open');
      resolve(yes);
    };
  });
}

function bindQuestion() {
  byId('question-confirm').addEventListener('click', () => answerQuestion?.(true));
  byId('question-cancel').addEventListener('click', () => answerQuestion?.(false));
  // Escape answers no through the cancel button (keyboard.js).
  closeOnBackdropClick(byId('question-dialog'), () => answerQuestion?.(false));
}

// ---- Wiring ------------------------------------------------------------------

function bindDialogs() {
  byId('dm-settings-btn').addEventListener('click', openSettings);
  byId('settings-select-dir').addEventListener('click', pickDownloadFolder);
  byId('settings-save').addEventListener('click', saveSettings);
  byId('settings-cancel').addEventListener('click', closeSettings);
  closeOnBackdropClick(settingsDialog(), closeSettings);

  const cacheDialog = byId('cache-modal');
  const closeCache = () => cacheDialog.classList.remove('open');
  byId('cache-clear-btn').addEventListener('click', clearCacheAndRestart);
  byId('cache-cancel').addEventListener('click', closeCache);
  closeOnBackdropClick(cacheDialog, closeCache);

  const about = byId('about-panel');
  const closeAbout = () => about.classList.remove('open');
  byId('about-close').addEventListener('click', closeAbout);
  closeOnBackdropClick(about, closeAbout);
  byId('about-link').addEventListener('click', openToolsSite);
  onMessage('url-update', rememberToolsSite);
  bindQuestion();
}

document.addEventListener('DOMContentLoaded', bindDialogs);
