// The main page script: the same in every part. It binds the default
// behaviour of the title bar, the status bar, the loading cover and the
// context menu; part.js then rewires what differs per part.
'use strict';

// The shell's page interface; absent in a plain browser, where the page only
// shows its markup.
const pageInterface = window.__KORVALINDE__;

const rootElement = document.documentElement;
const byId = (id) => document.getElementById(id);

function cssPixels(variable) {
  return parseFloat(getComputedStyle(rootElement).getPropertyValue(variable));
}

// ---- Commands and the bridge -------------------------------------------

// Results of the frame's commands are not waited for; failures are logged.
function invokeCommand(command, args) {
  if (!pageInterface) return Promise.resolve(null);
  return pageInterface.invoke(command, args).catch((error) => {
    console.error(`${command} failed:`, error);
    return null;
  });
}

// Both send to every UI part (download requests reach only the overlay);
// receivers filter by their own part, and the sender hears itself too.
function sendToOverlay(payload) {
  return invokeCommand('bridge_message', { target: 'ui', payload });
}

function sendToAll(payload) {
  return invokeCommand('bridge_message', { target: 'ui', payload });
}

function sendToContent(payload) {
  return invokeCommand('bridge_message', { target: 'content', payload });
}

// Handlers of content-message payloads by their type; part.js adds its own.
const messageHandlers = new Map();

function onMessage(type, handler) {
  if (!messageHandlers.has(type)) messageHandlers.set(type, []);
  messageHandlers.get(type).push(handler);
}

function dispatchMessage(payload) {
  const type = payload && typeof payload === 'object' ? payload.type : undefined;
  for (const handler of messageHandlers.get(type) ?? []) {
    try {
      handler(payload);
    } catch (error) {
      console.error(`handling ${type} failed:`, error);
    }
  }
}

// ---- Theme ---------------------------------------------------------------

function updateTheme(isDark) {
  if (isDark) rootElement.removeAttribute('data-theme');
  else rootElement.setAttribute('data-theme', 'light');
  byId('theme-display').textContent = isDark ? '深色' : '浅色';
}

const currentThemeIsDark = () => !rootElement.hasAttribute('data-theme');

function switchTheme() {
  updateTheme(!currentThemeIsDark());
}

// ---- View storage ----------------------------------------------------------

function readViewStorage(key) {
  try {
    return sessionStorage.getItem(key);
  } catch {
    return null;
  }
}

function writeViewStorage(key, value) {
  try {
    sessionStorage.setItem(key, value);
  } catch (error) {
    console.error('view storage refused', key, error);
  }
}

// ---- Back and forward ------------------------------------------------------

// Back steps taken from this bar that forward can undo.
let forwardHistoryCount = 0;
// A back or forward step is settling: address reports belong to it.
let isNavigating = false;
let navigatingTimer = null;
const NAVIGATION_SETTLE_MS = 800;

function updateNavigationButtons() {
  const forward = byId('nav-forward');
  const canGoForward = forwardHistoryCount > 0;
  forward.style.display = canGoForward ? 'flex' : 'none';
  forward.classList.toggle('disabled', !canGoForward);
}

function beginNavigationStep() {
  clearTimeout(navigatingTimer);
  navigatingTimer = null;
  isNavigating = true;
}

function goBack() {
  beginNavigationStep();
  forwardHistoryCount += 1;
  sendToContent('go-back');
  updateNavigationButtons();
}

function goForward() {
  if (forwardHistoryCount === 0) return;
  beginNavigationStep();
  forwardHistoryCount -= 1;
  sendToContent('go-forward');
  updateNavigationButtons();
}

// Every address report of the content view: remember it for a reload of this
// page, and tell a settling bar step from a navigation inside the site.
function handleUrlUpdate(message) {
  hideLoadingCover();
  if (typeof message.url === 'string' && message.url.startsWith('http')) writeViewStorage('last_url', message.url);
  if (isNavigating) {
    clearTimeout(navigatingTimer);
    navigatingTimer = setTimeout(() => {
      isNavigating = false;
      navigatingTimer = null;
    }, NAVIGATION_SETTLE_MS);
  } else {
    forwardHistoryCount = 0;
    updateNavigationButtons();
  }
}

// After a reload of this page, steer the content view back to where it was.
function restoreLastUrl() {
  const lastUrl = readViewStorage('last_url');
  if (lastUrl) sendToContent({ type: 'navigate', url: lastUrl });
}

// ---- Loading cover ---------------------------------------------------------

let loadingTimeout = null;
const LOADING_FALLBACK_MS = 15000;
const LOADING_SHOW_DELAY_MS = 10;
const LOADING_FADE_MS = 300;

const loadingCover = () => byId('loading-overlay');

function showLoadingCover() {
  const cover = loadingCover();
  cover.style.display = 'flex';
  setTimeout(() => (cover.style.opacity = '1'), LOADING_SHOW_DELAY_MS);
  clearTimeout(loadingTimeout);
  loadingTimeout = setTimeout(() => {
    loadingTimeout = null;
    if (cover.style.display !== 'none') fadeOutLoadingCover();
  }, LOADING_FALLBACK_MS);
}

function hideLoadingCover() {
  clearTimeout(loadingTimeout);
  loadingTimeout = null;
  if (loadingCover().style.display !== 'none') fadeOutLoadingCover();
}

// Once begun, a fade always ends with the cover out of the layout, even if a
// new load showed it again meanwhile.
function fadeOutLoadingCover() {
  const cover = loadingCover();
  cover.style.opacity = '0';
  setTimeout(() => (cover.style.display = 'none'), LOADING_FADE_MS);
}

// ---- Context menu ----------------------------------------------------------

// "main": opened by a right-click in this (overlay) page; "iframe": on request
// of the content view or one of the bars, whose page the entries act on.
let lastContextMenuSource = 'main';
let currentLinkUrl = null;

const MENU_WIDTH = 160;
const MENU_HEIGHT = 150;
const MENU_HEIGHT_WITH_LINK = 210;

const contextMenu = () => byId('context-menu');

function showContextMenu(x, y, source = 'main', linkUrl = null) {
  lastContextMenuSource = source;
  currentLinkUrl = linkUrl || null;
  byId('cm-link-separator').style.display = currentLinkUrl ? 'block' : 'none';
  byId('cm-copy-link').style.display = currentLinkUrl ? 'flex' : 'none';

  const height = currentLinkUrl ? MENU_HEIGHT_WITH_LINK : MENU_HEIGHT;
  const left = x + MENU_WIDTH > window.innerWidth ? x - MENU_WIDTH : x;
  const top = y + height > window.innerHeight ? y - height : y;
  const menu = contextMenu();
  menu.style.left = `${left}px`;
  menu.style.top = `${top}px`;
  menu.style.display = 'block';
  focusContextMenu();
}

function hideContextMenu() {
  const menu = contextMenu();
  if (menu.style.display === 'none') return;
  menu.style.display = 'none';
  releaseContextMenuFocus();
}

const contextMenuShown = () => contextMenu().style.display !== 'none';

// Positions arrive in the requesting view's own coordinates; the overlay
// covers the whole window, so shift them by the bar above that view.
function overlayPositionOf(message) {
  const x = Number(message.x);
  let y = Number(message.y);
  if (message.source === 'content') y += cssPixels('--titlebar-height');
  else if (message.source === 'bottom') y = window.innerHeight - cssPixels('--statusbar-height') + y;
  return { x, y };
}

function linkAddressAt(target) {
  const link = target instanceof Element ? target.closest('a[href]') : null;
  return link ? link.href : null;
}

// The clipboard is written through a field of our own, as the page's copy
// command copies only a selection.
function copyTextToClipboard(text) {
  const field = document.createElement('textarea');
  field.value = text;
  field.setAttribute('readonly', '');
  field.style.position = 'fixed';
  field.style.left = '-9999px';
  field.style.top = '0';
  document.body.appendChild(field);
  field.select();
  try {
    document.execCommand('copy');
  } finally {
    field.remove();
  }
}

const contextMenuActions = {
  'cm-reload': { main: () => location.reload(), iframe: () => sendToContent('reload') },
  'cm-copy': { main: () => document.execCommand('copy'), iframe: () => sendToContent({ type: 'exec-copy' }) },
  'cm-paste': { main: () => document.execCommand('paste'), iframe: () => sendToContent({ type: 'exec-paste' }) },
};

function chooseContextMenuEntry(id) {
  hideContextMenu();
  if (id === 'cm-copy-link') {
    if (currentLinkUrl) copyTextToClipboard(currentLinkUrl);
    return;
  }
  contextMenuActions[id][lastContextMenuSource === 'main' ? 'main' : 'iframe']();
}

function bindContextMenu() {
  const menu = contextMenu();
  // Keep the focus and the selection where they are: copy and paste act on them.
  menu.addEventListener('mousedown', (event) => event.preventDefault());
  for (const id of ['cm-reload', 'cm-copy', 'cm-paste', 'cm-copy-link']) {
    byId(id).addEventListener('click', (event) => {
      event.stopPropagation();
      chooseContextMenuEntry(id);
    });
  }
  onMessage('hide-context-menu', hideContextMenu);

  const part = window.__PART__;
  if (part === 'overlay') {
    document.addEventListener('contextmenu', (event) => {
      event.preventDefault();
      showContextMenu(event.clientX, event.clientY, 'main', linkAddressAt(event.target));
    });
    // Capture: no element can swallow the press that closes the menu.
    document.addEventListener(
      'mousedown',
      (event) => {
        if (contextMenuShown() && !menu.contains(event.target)) hideContextMenu();
      },
      true,
    );
    onMessage('context-menu', (message) => {
      const { x, y } = overlayPositionOf(message);
      showContextMenu(x, y, 'iframe', message.linkUrl);
    });
  } else if (part === 'top' || part === 'bottom') {
    // The bars only ask the overlay, which draws the one menu over the window.
    document.addEventListener(
      'mousedown',
      () => sendToAll({ type: 'hide-context-menu', source: part }),
      true,
    );
    document.addEventListener('contextmenu', (event) => {
      event.preventDefault();
      sendToAll({
        type: 'context-menu',
        x: event.clientX,
        y: event.clientY,
        linkUrl: linkAddressAt(event.target),
        source: part,
      });
    });
  }
}

// ---- Default handlers ------------------------------------------------------

function addOpenClass(id) {
  byId(id)?.classList.add('open');
}

function toggleOpenClass(id) {
  byId(id)?.classList.toggle('open');
}

function bindTitleBar() {
  // A press starts moving the window only on an element that itself carries
  // the drag marker, never on a button inside a marked bar.
  byId('vscode-titlebar').addEventListener('mousedown', (event) => {
    if (!(event.target instanceof Element) || !event.target.hasAttribute('data-drag-region')) {
      event.stopPropagation();
    }
  });
  byId('nav-back').addEventListener('click', goBack);
  byId('nav-forward').addEventListener('click', goForward);
  byId('nav-wrench').addEventListener('click', () => addOpenClass('cache-modal'));
  byId('theme-btn').addEventListener('click', switchTheme);
  byId('min-btn').addEventListener('click', () => pageInterface?.window?.minimize());
  byId('max-btn').addEventListener('click', () => pageInterface?.window?.toggleMaximize());
  byId('close-btn').addEventListener('click', () => pageInterface?.window?.close());
}

function bindStatusBar() {
  byId('statusbar-name-item').addEventListener('click', () => toggleOpenClass('about-panel'));
  byId('dm-toggle-btn').addEventListener('click', () => toggleOpenClass('download-manager'));
}

function bindLoadingCover() {
  onMessage('loading-start', showLoadingCover);
  onMessage('loading-stop', hideLoadingCover);
  onMessage('url-update', handleUrlUpdate);
}

function followSystemTheme() {
  const prefersDark = window.matchMedia('(prefers-color-scheme: dark)');
  updateTheme(prefersDark.matches);
  prefersDark.addEventListener('change', (event) => updateTheme(event.matches));
}

document.addEventListener('DOMContentLoaded', () => {
  followSystemTheme();
  bindTitleBar();
  bindStatusBar();
  bindLoadingCover();
  bindContextMenu();
  if (pageInterface) pageInterface.listen('content-message', dispatchMessage);
  restoreLastUrl();
});
