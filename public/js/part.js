// The part script: what differs between the title-bar, status-bar and overlay
// copies of the page. Runs after the main page script; a page without a part
// class gets none of it.
'use strict';

function currentPart() {
  for (const part of ['top', 'bottom', 'overlay']) {
    if (rootElement.classList.contains(`part-${part}`)) return part;
  }
  return null;
}

// Replaces a button by an identical copy without the earlier handlers, so
// that the new handler is its only behaviour.
function rebind(id, handler) {
  const button = byId(id);
  if (!button) return null;
  const copy = button.cloneNode(true);
  button.replaceWith(copy);
  copy.addEventListener('click', handler);
  return copy;
}

// ---- Title bar part --------------------------------------------------------

const THEME_SYNC_DELAY_MS = 50;

function interceptPluginButton(button) {
  if (button.getAttribute('data-intercepted') === 'true') return;
  const copy = button.cloneNode(true);
  copy.setAttribute('data-intercepted', 'true');
  copy.addEventListener('click', (event) => {
    event.stopPropagation();
    sendToAll({ type: 'toggle-plugin-area' });
  });
  button.replaceWith(copy);
}

function wireTopPart() {
  rebind('nav-wrench', () => sendToAll({ type: 'toggle-cache-modal' }));
  rebind('theme-btn', () => {
    switchTheme();
    setTimeout(() => sendToAll({ type: 'theme-sync', isDark: currentThemeIsDark() }), THEME_SYNC_DELAY_MS);
  });

  // The plugin button opens the plugin area in the overlay, also when the
  // plugin scripts add it after start.
  const controls = document.querySelector('.window-controls');
  const pluginButton = byId('plugin-btn');
  if (pluginButton) interceptPluginButton(pluginButton);
  new MutationObserver(() => {
    const added = byId('plugin-btn');
    if (added) interceptPluginButton(added);
  }).observe(controls, { childList: true, subtree: true });
}

// ---- Status bar part -------------------------------------------------------

function wireBottomPart() {
  rebind('dm-toggle-btn', () => sendToOverlay({ type: 'toggle-download-manager' }));
  rebind('statusbar-name-item', () => sendToOverlay({ type: 'toggle-about' }));
}

// ---- Overlay part ----------------------------------------------------------

const OVERLAY_RECHECK_MS = 50;
const PANELS_OPEN_BY_CLASS = {
  'download-manager': 'open',
  'about-panel': 'open',
  'settings-modal': 'open',
  'cache-modal': 'open',
  'delete-confirm-dialog': 'open',
  'question-dialog': 'open',
  'plugin-area': 'visible',
};
const LAYERS_SHOWN_BY_STYLE = ['context-menu', 'loading-overlay'];

function overlayHasSomethingOpen() {
  for (const [id, openClass] of Object.entries(PANELS_OPEN_BY_CLASS)) {
    if (byId(id)?.classList.contains(openClass)) return true;
  }
  const menuDisplay = contextMenu().style.display;
  if (menuDisplay && menuDisplay !== 'none') return true;
  // The cover starts without an inline display, which counts as shown.
  return loadingCover().style.display !== 'none';
}

// Shows the overlay view while anything in it is open, and hides it so that
// the views beneath take input otherwise. Called on every change, whether or
// not the answer changed.
function checkOverlayVisibility() {
  invokeCommand('set_overlay_visible', { visible: overlayHasSomethingOpen() });
}

function watchOverlayLayers() {
  // One observer for the whole body: panels added later by their own scripts
  // are watched as well.
  new MutationObserver((records) => {
    const relevant = records.some(({ target, attributeName }) =>
      attributeName === 'class' ? target.id in PANELS_OPEN_BY_CLASS : LAYERS_SHOWN_BY_STYLE.includes(target.id),
    );
    if (relevant) checkOverlayVisibility();
  }).observe(document.body, { attributes: true, attributeFilter: ['class', 'style'], subtree: true });
  checkOverlayVisibility();
}

function onToggleMessage(type, action) {
  onMessage(type, () => {
    action();
    setTimeout(() => {
      checkOverlayVisibility();
      queueOverlayRegionReport();
    }, OVERLAY_RECHECK_MS);
  });
}

function wireOverlayPart() {
  onToggleMessage('toggle-download-manager', () => byId('download-manager')?.classList.toggle('open'));
  onToggleMessage('toggle-about', () => byId('about-panel')?.classList.toggle('open'));
  onToggleMessage('toggle-cache-modal', () => byId('cache-modal')?.classList.add('open'));
  onToggleMessage('toggle-plugin-area', () => byId('plugin-area')?.classList.toggle('visible'));
  document.addEventListener('click', (event) => {
    if (contextMenuShown() && !contextMenu().contains(event.target)) hideContextMenu();
  });
  watchOverlayLayers();
  watchOverlayRegion();
}

document.addEventListener('DOMContentLoaded', () => {
  const part = currentPart();
  if (!part) return;
  if (part === 'top') wireTopPart();
  else if (part === 'bottom') wireBottomPart();
  else wireOverlayPart();
  onMessage('theme-sync', (message) => updateTheme(Boolean(message.isDark)));
});
