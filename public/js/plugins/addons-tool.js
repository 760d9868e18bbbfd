// The add-on tool of the plugin area: the game's add-on folder (found through
// Steam, or chosen by the user), the add-ons with a search and an on/off
// switch each, and the files that switched-on add-ons fight over, grouped by
// pair. Titles, file names and paths come from the player's files: they are
// set as text only.
'use strict';

(function () {
  const shell = () => window.__KORVALINDE__;
  const byId = (id) => document.getElementById(id);
  const { element, whenSlotReady } = window.pluginKit;

  // The last state the backend gave: {game, chosen, addons, conflicts}.
  let state = null;
  // Answers of an older load are dropped when a newer one has started.
  let loadNumber = 0;

  function errorText(error) {
    if (typeof error === 'string') return error;
    if (error && typeof error.message === 'string') return error.message;
    return String(error);
  }

  function showError(text) {
    const box = byId('addons-error');
    box.textContent = text;
    box.style.display = text ? 'block' : 'none';
  }

  function buildItem() {
    const item = element('div', { id: 'addons-tool', className: 'plugin-item' });
    const title = element('div', { className: 'plugin-item-title addons-title' });
    title.append(element('span', { text: '模组管理' }), element('span', { id: 'addons-count', className: 'addons-count' }));
    const body = element('div', { className: 'plugin-item-body' });
    item.append(title, body);

    const game = element('div', { className: 'addons-game' });
    game.append(
      element('div', { id: 'addons-game-path', className: 'addons-game-path', text: '正在查找游戏...' }),
      element('div', { id: 'addons-game-source', className: 'addons-game-source' }),
    );
    const controls = element('div', { className: 'vpk-controls addons-controls' });
    const choose = element('button', { id: 'addons-choose', className: 'vpk-btn', text: '选择游戏文件夹' });
    const refresh = element('button', { id: 'addons-refresh', className: 'vpk-btn', text: '刷新' });
    const discover = element('button', { id: 'addons-discover', className: 'vpk-btn', text: '自动查找' });
    discover.style.display = 'none';
    controls.append(choose, refresh, discover);

    const search = element('input', { id: 'addons-search', className: 'addons-search', placeholder: '搜索模组' });
    search.type = 'search';
    search.setAttribute('aria-label', '搜索模组');

    const list = element('ul', { id: 'addons-list', className: 'addons-list' });
    list.setAttribute('aria-label', '模组列表');
    const conflictsTitle = element('div', { id: 'addons-conflicts-title', className: 'addons-section-title', text: '冲突' });
    const conflicts = element('div', { id: 'addons-conflicts', className: 'addons-conflicts' });

    body.append(
      game,
      controls,
      element('div', { id: 'addons-error', className: 'vpk-error addons-error' }),
      search,
      list,
      conflictsTitle,
      conflicts,
    );
    return item;
  }

  // ---- Rendering ----------------------------------------------------------

  function titleOf(file) {
    const addon = state?.addons.find((candidate) => candidate.file === file);
    return addon ? addon.title : file;
  }

  function metaLine(addon) {
    const parts = [addon.file];
    if (addon.author) parts.push(`作者: ${addon.author}`);
    if (addon.version) parts.push(`版本: ${addon.version}`);
    if (Array.isArray(addon.kinds) && addon.kinds.length > 0) parts.push(addon.kinds.join(', '));
    return parts.join(' · ');
  }

  function setSwitch(button, enabled, title) {
    button.setAttribute('aria-checked', enabled ? 'true' : 'false');
    button.classList.toggle('on', enabled);
    button.textContent = enabled ? '开' : '关';
    button.setAttribute('aria-label', `${enabled ? '停用' : '启用'}模组 ${title}`);
    button.title = enabled ? '已启用, 点击停用' : '已停用, 点击启用';
  }

  function addonRow(addon) {
    const row = element('li', { className: 'addon-row' });
    row.dataset.file = addon.file;
    row.classList.toggle('off', !addon.enabled);
    const toggle = element('button', { className: 'addon-switch' });
    toggle.setAttribute('role', 'switch');
    setSwitch(toggle, addon.enabled, addon.title);
    toggle.addEventListener('click', (event) => {
      // The list is drawn anew when the switch is done, which may be before
      // the click reaches the document: the click is the panel's own.
      event.stopPropagation();
      switchAddon(addon, toggle);
    });
    const info = element('div', { className: 'addon-info' });
    const title = element('div', { className: 'addon-title', text: addon.title });
    title.title = addon.title;
    info.append(title, element('div', { className: 'addon-meta', text: metaLine(addon) }));
    if (addon.problem) info.append(element('div', { className: 'addon-problem', text: addon.problem }));
    row.append(toggle, info);
    return row;
  }

  function renderList() {
    const list = byId('addons-list');
    const addons = state?.addons ?? [];
    if (addons.length === 0) {
      list.replaceChildren(element('li', { className: 'addons-empty', text: state ? '游戏中没有模组' : '' }));
      return;
    }
    list.replaceChildren(...addons.map(addonRow));
    applySearch();
  }

  // Hides the rows whose title, file and author do not all miss the words.
  function applySearch() {
    const words = byId('addons-search').value.trim().toLowerCase().split(/\s+/).filter(Boolean);
    const list = byId('addons-list');
    let shown = 0;
    for (const row of list.querySelectorAll('.addon-row')) {
      const addon = state.addons.find((candidate) => candidate.file === row.dataset.file);
      const haystack = `${addon.title}\n${addon.file}\n${addon.author}`.toLowerCase();
      const match = words.every((word) => haystack.includes(word));
      row.style.display = match ? '' : 'none';
      if (match) shown += 1;
    }
    let none = list.querySelector('.addons-no-match');
    if (shown === 0 && state.addons.length > 0) {
      if (!none) list.append(element('li', { className: 'addons-empty addons-no-match', text: '没有匹配的模组' }));
    } else {
      none?.remove();
    }
  }

  function renderConflicts() {
    const box = byId('addons-conflicts');
    const pairs = state?.conflicts ?? [];
    if (!state) {
      box.replaceChildren();
      return;
    }
    if (pairs.length === 0) {
      box.replaceChildren(element('div', { className: 'addons-empty', text: '已启用的模组之间没有冲突' }));
      return;
    }
    box.replaceChildren(
      ...pairs.map((pair) => {
        const group = element('details', { className: 'addons-conflict' });
        const summary = element('summary', {
          className: 'addons-conflict-pair',
          text: `${titleOf(pair.first)} ↔ ${titleOf(pair.second)} (${pair.paths.length} 个文件)`,
        });
        summary.title = `${pair.first} ↔ ${pair.second}`;
        const paths = element('ul', { className: 'addons-conflict-paths' });
        for (const path of pair.paths) paths.append(element('li', { text: path }));
        group.append(summary, paths);
        return group;
      }),
    );
  }

  function renderHeader() {
    const count = byId('addons-count');
    if (!state) {
      count.textContent = '';
      return;
    }
    const enabled = state.addons.filter((addon) => addon.enabled).length;
    let text = `${enabled}/${state.addons.length} 已启用`;
    if (state.conflicts.length > 0) text += ` · ${state.conflicts.length} 组冲突`;
    count.textContent = text;
  }

  function render() {
    byId('addons-game-path').textContent = state ? state.game : '未找到游戏';
    byId('addons-game-path').title = state ? state.game : '';
    byId('addons-game-source').textContent = state ? (state.chosen ? '手动选择的游戏文件夹' : '通过 Steam 找到') : '';
    // Back to the search through Steam: after a choice, or when the chosen
    // folder has gone and nothing is listed.
    byId('addons-discover').style.display = !state || state.chosen ? '' : 'none';
    renderHeader();
    renderList();
    renderConflicts();
  }

  // ---- Commands -----------------------------------------------------------

  async function loadAddons() {
    const api = shell();
    if (!api) return;
    const load = ++loadNumber;
    try {
      const answer = await api.invoke('get_addons', {});
      if (load !== loadNumber) return;
      state = {
        game: String(answer.game ?? ''),
        chosen: Boolean(answer.chosen),
        addons: Array.isArray(answer.addons) ? answer.addons : [],
        conflicts: Array.isArray(answer.conflicts) ? answer.conflicts : [],
      };
      showError('');
    } catch (error) {
      if (load !== loadNumber) return;
      state = null;
      showError(errorText(error));
    }
    render();
  }

  async function switchAddon(addon, button) {
    const api = shell();
    if (!api || button.disabled) return;
    button.disabled = true;
    try {
      await api.invoke('set_addon_enabled', { file: addon.file, enabled: !addon.enabled });
    } catch (error) {
      button.disabled = false;
      showError(errorText(error));
      return;
    }
    // The conflicts change with what is switched on: read them again.
    await loadAddons();
  }

  async function setGameFolder(path) {
    try {
      await shell().invoke('set_addon_game_dir', { path });
    } catch (error) {
      showError(errorText(error));
      return;
    }
    await loadAddons();
  }

  async function chooseFolder() {
    const api = shell();
    if (!api) return;
    let folder;
    try {
      folder = await api.invoke('pick_folder', {});
    } catch (error) {
      showError(`选择文件夹失败: ${errorText(error)}`);
      return;
    }
    if (typeof folder === 'string' && folder) await setGameFolder(folder);
  }

  function initAddonsPlugin(slot) {
    const item = buildItem();
    slot.appendChild(item);
    item.querySelector('#addons-choose').addEventListener('click', chooseFolder);
    item.querySelector('#addons-refresh').addEventListener('click', loadAddons);
    item.querySelector('#addons-discover').addEventListener('click', () => setGameFolder(''));
    item.querySelector('#addons-search').addEventListener('input', () => state && applySearch());
    // Read when the panel opens: the game's folder changes while we run.
    const area = byId('plugin-area');
    let shown = false;
    new MutationObserver(() => {
      const now = area.classList.contains('visible');
      if (now && !shown) loadAddons();
      shown = now;
    }).observe(area, { attributes: true, attributeFilter: ['class'] });
  }

  window.initAddonsPlugin = initAddonsPlugin;
  window.refreshAddons = loadAddons;
  whenSlotReady(initAddonsPlugin);
})();
