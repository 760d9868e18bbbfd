// Keyboard use of the overlay's layers: Escape closes the topmost open layer
// (one per press), a dialog takes the focus when it opens, keeps Tab inside
// while it is open and gives the focus back to what opened it; the context
// menu is driven by the arrow keys. Runs in every part; only the overlay ever
// shows these layers.
'use strict';

const FOCUSABLE =
  'button:not([disabled]), a[href], input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

// Displayed and not hidden: can take the focus.
function isShownElement(element) {
  if (!(element instanceof Element) || !element.isConnected) return false;
  if (element.getClientRects().length === 0) return false;
  return getComputedStyle(element).visibility !== 'hidden';
}

function focusableIn(container) {
  return [...container.querySelectorAll(FOCUSABLE)].filter(isShownElement);
}

const removeClass = (id, name) => () => byId(id)?.classList.remove(name);

// The modal dialogs: how each closes as its cancel button closes it, and the
// control that takes the focus when it opens (the first focusable one if
// none). Closing does not click: a click would also reach the page's
// outside-click rules.
const MODAL_DIALOGS = [
  { id: 'about-panel', close: removeClass('about-panel', 'open'), initial: 'about-close' },
  { id: 'settings-modal', close: removeClass('settings-modal', 'open') },
  { id: 'cache-modal', close: removeClass('cache-modal', 'open'), initial: 'cache-cancel' },
  { id: 'question-dialog', close: () => answerQuestion?.(false), initial: 'question-confirm' },
  { id: 'delete-confirm-dialog', close: () => closeDeleteDialog(), initial: 'confirm-cancel' },
];

const isOpenDialog = ({ id }) => Boolean(byId(id)?.classList.contains('open'));

// Topmost first, as they stack.
function escapeLayers() {
  return [
    { open: () => contextMenuShown(), close: () => hideContextMenu() },
    ...MODAL_DIALOGS.map((dialog) => ({ open: () => isOpenDialog(dialog), close: dialog.close })),
    { open: () => byId('download-manager')?.classList.contains('open'), close: removeClass('download-manager', 'open') },
    { open: () => byId('plugin-area')?.classList.contains('visible'), close: () => window.setPluginVisibility?.(false) },
  ];
}

function topModalDialog() {
  const dialog = MODAL_DIALOGS.find(isOpenDialog);
  return dialog ? byId(dialog.id) : null;
}

// ---- Focus into and out of the dialogs --------------------------------------

const openers = new Map();

function focusDialog(dialog) {
  const element = byId(dialog.id);
  const active = document.activeElement;
  if (active && active !== document.body && !element.contains(active)) openers.set(dialog.id, active);
  if (element.contains(document.activeElement)) return;
  const initial = dialog.initial ? byId(dialog.initial) : null;
  const target = initial && isShownElement(initial) ? initial : focusableIn(element)[0];
  target?.focus();
}

function returnFocus(dialog) {
  const element = byId(dialog.id);
  const opener = openers.get(dialog.id);
  openers.delete(dialog.id);
  const active = document.activeElement;
  const focusLeftBehind = !active || active === document.body || element.contains(active);
  if (!focusLeftBehind) return;
  if (opener && isShownElement(opener)) opener.focus();
  else if (element.contains(active)) active.blur();
}

function watchDialogs() {
  for (const dialog of MODAL_DIALOGS) {
    const element = byId(dialog.id);
    if (!element) continue;
    let wasOpen = isOpenDialog(dialog);
    new MutationObserver(() => {
      const open = isOpenDialog(dialog);
      if (open === wasOpen) return;
      wasOpen = open;
      if (open) focusDialog(dialog);
      else returnFocus(dialog);
    }).observe(element, { attributes: true, attributeFilter: ['class'] });
  }
}

// Tab and Shift+Tab go round the topmost dialog's controls.
function keepTabInside(event) {
  const dialog = topModalDialog();
  if (!dialog) return;
  const controls = focusableIn(dialog);
  if (controls.length === 0) {
    event.preventDefault();
    return;
  }
  const index = controls.indexOf(document.activeElement);
  let next = null;
  if (index === -1) next = event.shiftKey ? controls[controls.length - 1] : controls[0];
  else if (event.shiftKey && index === 0) next = controls[controls.length - 1];
  else if (!event.shiftKey && index === controls.length - 1) next = controls[0];
  if (next) {
    event.preventDefault();
    next.focus();
  }
}

// ---- Context menu -------------------------------------------------------------

let menuReturnFocus = null;

const menuItems = () => [...contextMenu().querySelectorAll('[role="menuitem"]')].filter(isShownElement);

// The menu takes the focus when it opens; the arrow keys then reach its entries.
function focusContextMenu() {
  const menu = contextMenu();
  if (!menu.contains(document.activeElement)) menuReturnFocus = document.activeElement;
  menu.focus({ preventScroll: true });
}

// Closing gives the focus back, so that copy and paste of the overlay page
// act on its own field and selection.
function releaseContextMenuFocus() {
  const menu = contextMenu();
  const back = menuReturnFocus;
  menuReturnFocus = null;
  if (!menu.contains(document.activeElement)) return;
  if (back && back !== document.body && back.isConnected) back.focus({ preventScroll: true });
  else document.activeElement.blur();
}

function onMenuKey(event) {
  const items = menuItems();
  if (items.length === 0) return;
  const index = items.indexOf(document.activeElement);
  let next = null;
  if (event.key === 'ArrowDown') next = items[(index + 1) % items.length];
  else if (event.key === 'ArrowUp') next = items[index <= 0 ? items.length - 1 : index - 1];
  else if (event.key === 'Home') next = items[0];
  else if (event.key === 'End') next = items[items.length - 1];
  else if ((event.key === 'Enter' || event.key === ' ') && index !== -1) {
    event.preventDefault();
    items[index].click();
    return;
  } else if (event.key === 'Tab') {
    event.preventDefault();
    hideContextMenu();
    return;
  } else return;
  event.preventDefault();
  next.focus();
}

// ---- Wiring -------------------------------------------------------------------

function onKeyDown(event) {
  if (event.key === 'Escape') {
    const layer = escapeLayers().find((candidate) => candidate.open());
    if (!layer) return;
    event.preventDefault();
    layer.close();
    return;
  }
  if (contextMenuShown() && contextMenu().contains(document.activeElement)) {
    onMenuKey(event);
    return;
  }
  if (event.key === 'Tab') keepTabInside(event);
}

// Controls that are not buttons but act on a click: Enter and Space too.
function activateOnKeys(element) {
  element.addEventListener('keydown', (event) => {
    if (event.target !== element || (event.key !== 'Enter' && event.key !== ' ')) return;
    event.preventDefault();
    element.click();
  });
}

document.addEventListener('DOMContentLoaded', () => {
  watchDialogs();
  document.addEventListener('keydown', onKeyDown);
});
