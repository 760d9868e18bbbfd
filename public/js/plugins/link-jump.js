// The link-jump tool of the plugin area: send the content view to a typed
// address, or to one of the user's named shortcuts, which can be added,
// deleted and reordered by dragging. The shortcut list is the only thing the
// plugins store; it lives in the page's persistent storage.
'use strict';

(function () {
  const STORAGE_KEY = 'r4o2_vivad_custom_links';
  const MESSAGE_MS = 3000;
  const ERROR_COLOR = '#e81123';
  const SUCCESS_COLOR = '#4caf50';
  const SVG_NS = 'http://www.w3.org/2000/svg';
  const PLANE_ICON = 'M1 7.5L15 1l-3 14-4.2-4.6L12.5 4 6.6 9.5 1 7.5zM6.6 10.6V15l2.3-2.9z';
  const CROSS_ICON = 'M.7 0L4 3.3 7.3 0l.7.7L4.7 4 8 7.3l-.7.7L4 4.7.7 8 0 7.3 3.3 4 0 .7z';

  const shell = () => window.__KORVALINDE__;
  const byId = (id) => document.getElementById(id);

  const { element, whenSlotReady } = window.pluginKit;

  function icon(viewBox, path, className) {
    const svg = document.createElementNS(SVG_NS, 'svg');
    svg.setAttribute('viewBox', viewBox);
    svg.setAttribute('aria-hidden', 'true');
    svg.setAttribute('class', className);
    const shape = document.createElementNS(SVG_NS, 'path');
    shape.setAttribute('d', path);
    svg.appendChild(shape);
    return svg;
  }

  // ---- The stored list ----------------------------------------------------

  function getSavedShortcuts() {
    try {
      const text = localStorage.getItem(STORAGE_KEY);
      if (!text) return [];
      const list = JSON.parse(text);
      if (!Array.isArray(list)) throw new Error('the stored shortcuts are not a list');
      return list;
    } catch (error) {
      console.error('unreadable shortcut list, starting empty:', error);
      return [];
    }
  }

  function saveShortcuts(list) {
    localStorage.setItem(STORAGE_KEY, JSON.stringify(list));
  }

  // Takes the shortcut out and inserts it at `to` of the shortened list.
  function reorderShortcuts(from, to) {
    const list = getSavedShortcuts();
    const [moved] = list.splice(from, 1);
    if (moved === undefined) return;
    list.splice(to, 0, moved);
    saveShortcuts(list);
    loadAndRenderShortcuts();
  }

  function deleteShortcut(index) {
    const list = getSavedShortcuts();
    list.splice(index, 1);
    saveShortcuts(list);
    loadAndRenderShortcuts();
  }

  const withScheme = (url) => (url.startsWith('http://') || url.startsWith('https://') ? url : `https://${url}`);

  function addShortcut() {
    const nameInput = byId('shortcut-name');
    const urlInput = byId('shortcut-url');
    const name = nameInput.value.trim();
    const url = urlInput.value.trim();
    if (!name || !url) {
      showMessage('名称和网址不能为空', 'error');
      return;
    }
    const list = getSavedShortcuts();
    list.push({ name, url: withScheme(url) });
    saveShortcuts(list);
    nameInput.value = '';
    urlInput.value = '';
    loadAndRenderShortcuts();
    showMessage('添加成功', 'success');
  }

  // ---- Messages and jumps -------------------------------------------------

  // Each message hides 3000 ms after it was shown, even if a later one
  // replaced it meanwhile.
  function showMessage(text, kind) {
    const line = byId('link-message');
    line.textContent = text;
    // A long address is cut on the line; the whole of it stays in the tooltip.
    line.title = text;
    line.style.color = kind === 'error' ? ERROR_COLOR : SUCCESS_COLOR;
    line.style.display = 'block';
    setTimeout(() => (line.style.display = 'none'), MESSAGE_MS);
  }

  function jumpTo(address) {
    if (!address) {
      showMessage('请输入网址', 'error');
      return;
    }
    const url = withScheme(address);
    const api = shell();
    if (!api) {
      showMessage('未检测到应用环境，无法跳转', 'error');
      return;
    }
    api.invoke('bridge_message', { target: 'content', payload: { type: 'navigate', url } }).catch(() => {});
    showMessage(`正在跳转: ${url}`, 'success');
    byId('plugin-area')?.classList.remove('visible');
  }

  // ---- The shortcut row ---------------------------------------------------

  // Index of the shortcut being dragged, while a drag runs.
  let draggedIndex = null;

  function bindDragging(item, index) {
    item.addEventListener('dragstart', (event) => {
      draggedIndex = index;
      item.classList.add('dragging');
      if (event.dataTransfer) {
        event.dataTransfer.effectAllowed = 'move';
        event.dataTransfer.setData('text/plain', String(index));
      }
    });
    item.addEventListener('dragend', () => {
      item.classList.remove('dragging');
      draggedIndex = null;
    });
    item.addEventListener('dragover', (event) => {
      event.preventDefault();
      if (event.dataTransfer) event.dataTransfer.dropEffect = 'move';
    });
    item.addEventListener('drop', (event) => {
      event.preventDefault();
      if (draggedIndex !== null && draggedIndex !== index) reorderShortcuts(draggedIndex, index);
    });
  }

  function shortcutItem(shortcut, index) {
    const item = element('div', { className: 'shortcut-item' });
    item.draggable = true;
    const button = element('button', { className: 'shortcut-btn', text: String(shortcut?.name ?? '') });
    button.title = String(shortcut?.url ?? '');
    button.addEventListener('click', () => jumpTo(String(shortcut?.url ?? '')));
    const remove = element('button', { className: 'shortcut-delete-btn' });
    remove.title = '删除';
    remove.setAttribute('aria-label', `删除 ${String(shortcut?.name ?? '')}`);
    remove.appendChild(icon('0 0 8 8', CROSS_ICON, 'shortcut-delete-icon'));
    remove.addEventListener('click', (event) => {
      event.stopPropagation();
      deleteShortcut(index);
    });
    item.append(button, remove);
    bindDragging(item, index);
    return item;
  }

  function loadAndRenderShortcuts() {
    const row = byId('link-shortcuts-container');
    const list = getSavedShortcuts();
    if (list.length === 0) {
      row.replaceChildren(element('span', { className: 'link-shortcuts-empty', text: '暂无快捷方式' }));
      return;
    }
    row.replaceChildren(...list.map(shortcutItem));
  }

  // ---- The item -----------------------------------------------------------

  function buildItem() {
    const item = element('div', { className: 'plugin-item' });
    const body = element('div', { className: 'plugin-item-body' });
    item.append(element('div', { className: 'plugin-item-title', text: '链接跳转' }), body);

    const jumpRow = element('div', { className: 'link-jump-row' });
    const go = element('button', { id: 'link-go-btn', className: 'link-go-btn' });
    go.title = '跳转';
    go.appendChild(icon('0 0 16 16', PLANE_ICON, 'link-go-icon'));
    jumpRow.append(element('input', { id: 'link-url-input', className: 'link-url-input', placeholder: '网址输入' }), go);

    const addSection = element('div', { className: 'link-add-section' });
    const toggle = element('button', { id: 'toggle-add-btn', className: 'toggle-add-btn' });
    toggle.append(element('span', { className: 'toggle-add-plus', text: '+' }), document.createTextNode('添加快捷方式'));
    const panel = element('div', { id: 'add-shortcut-panel', className: 'add-shortcut-panel' });
    const inputs = element('div', { className: 'add-shortcut-row' });
    inputs.append(
      element('input', { id: 'shortcut-name', className: 'shortcut-input shortcut-name', placeholder: '名称' }),
      element('input', { id: 'shortcut-url', className: 'shortcut-input shortcut-url', placeholder: '网址' }),
    );
    const actions = element('div', { className: 'add-shortcut-row' });
    actions.append(
      element('button', { id: 'add-shortcut-btn', className: 'add-shortcut-btn', text: '确认添加' }),
      element('button', { id: 'cancel-add-btn', className: 'cancel-add-btn', text: '取消' }),
    );
    panel.append(inputs, actions);
    addSection.append(toggle, panel);

    body.append(
      jumpRow,
      element('div', { id: 'link-shortcuts-container', className: 'link-shortcuts' }),
      addSection,
      element('div', { id: 'link-message', className: 'link-message' }),
    );
    return item;
  }

  const onEnter = (input, action) =>
    input.addEventListener('keydown', (event) => {
      if (event.key === 'Enter') action();
    });

  function bindItem() {
    const urlInput = byId('link-url-input');
    byId('link-go-btn').addEventListener('click', () => jumpTo(urlInput.value.trim()));
    onEnter(urlInput, () => jumpTo(urlInput.value.trim()));

    const toggle = byId('toggle-add-btn');
    const panel = byId('add-shortcut-panel');
    toggle.addEventListener('click', () => {
      toggle.style.display = 'none';
      panel.style.display = 'flex';
      byId('shortcut-name').focus();
    });
    byId('cancel-add-btn').addEventListener('click', () => {
      toggle.style.display = '';
      panel.style.display = 'none';
      byId('shortcut-name').value = '';
      byId('shortcut-url').value = '';
    });
    byId('add-shortcut-btn').addEventListener('click', addShortcut);
    onEnter(byId('shortcut-url'), addShortcut);
  }

  // The tool's rules live in a style sheet of their own: the page's policy
  // admits no style elements with inline rules.
  function addStyles() {
    if (byId('link-jump-styles')) return;
    const link = document.createElement('link');
    link.id = 'link-jump-styles';
    link.rel = 'stylesheet';
    link.href = 'css/link-jump.css';
    document.head.appendChild(link);
  }

  function initLinkJumpPlugin(slot) {
    addStyles();
    slot.appendChild(buildItem());
    bindItem();
    loadAndRenderShortcuts();
  }

  Object.assign(window, {
    initLinkJumpPlugin,
    getSavedShortcuts,
    saveShortcuts,
    loadAndRenderShortcuts,
    reorderShortcuts,
    addShortcut,
    deleteShortcut,
    jumpTo,
    showMessage,
  });
  whenSlotReady(initLinkJumpPlugin);
})();
