// The VPK tool of the plugin area: pick folders to pack or VPK files to
// unpack (or drop them), then one backend command per path, one after the
// other, with a summary and one log line per path. Names, paths and the
// backend's messages are shown as text only.
'use strict';

(function () {
  const SVG_NS = 'http://www.w3.org/2000/svg';
  const CLOUD_ICON =
    'M12.5 6.6A4.5 4.5 0 0 0 3.9 5.4 3.5 3.5 0 0 0 4.5 12.4H7V9.4H5.2L8 6.4l2.8 3H9v3h3.2a2.9 2.9 0 0 0 .3-5.8z';
  const BYTES_PER_MIB = 1048576;

  const shell = () => window.__KORVALINDE__;
  const byId = (id) => document.getElementById(id);

  const { element, whenSlotReady, bindDropZone } = window.pluginKit;

  function cloudIcon() {
    const svg = document.createElementNS(SVG_NS, 'svg');
    svg.setAttribute('viewBox', '0 0 16 16');
    svg.setAttribute('aria-hidden', 'true');
    svg.setAttribute('class', 'vpk-drop-icon');
    const path = document.createElementNS(SVG_NS, 'path');
    path.setAttribute('d', CLOUD_ICON);
    svg.appendChild(path);
    return svg;
  }

  function buildItem() {
    const item = element('div', { className: 'plugin-item' });
    const body = element('div', { className: 'plugin-item-body' });
    item.append(element('div', { className: 'plugin-item-title', text: 'VPK 处理工具' }), body);

    const zone = element('div', { id: 'vpk-drop-zone', className: 'vpk-drop-zone' });
    const controls = element('div', { className: 'vpk-controls' });
    controls.append(
      element('button', { id: 'btn-pack', className: 'vpk-btn', text: '选择文件夹 (打包)' }),
      element('button', { id: 'btn-unpack', className: 'vpk-btn', text: '选择VPK (解包)' }),
    );
    zone.append(
      cloudIcon(),
      element('div', { className: 'vpk-drop-hint', text: '选择 文件夹(打包) 或者 VPK文件(解包) 通过按钮' }),
      controls,
    );

    const loading = element('div', { id: 'vpk-loading', className: 'vpk-loading' });
    loading.append(element('div', { className: 'spinner' }), element('span', { id: 'vpk-loading-text', text: '处理中...' }));
    // How far the backend has got with the current path, for big archives.
    const detail = element('div', { id: 'vpk-loading-detail', className: 'vpk-loading-detail' });

    body.append(
      zone,
      loading,
      detail,
      element('div', { id: 'vpk-result', className: 'vpk-result' }),
      element('div', { id: 'vpk-error', className: 'vpk-error' }),
    );
    for (const button of controls.children) button.type = 'button';
    return item;
  }

  // ---- One batch ---------------------------------------------------------

  const baseName = (path) => path.split(/[\\/]/).pop();

  // A path (from a picker), a file-manager drop item ({ path, isFolder }) or
  // a file of the page.
  function describe(item) {
    if (typeof item === 'string') return { path: item, name: baseName(item) || 'Unknown' };
    if (item && typeof item.isFolder === 'boolean') {
      const path = typeof item.path === 'string' && item.path ? item.path : null;
      return { path, name: (path && baseName(path)) || 'Unknown', isFolder: item.isFolder };
    }
    const name = (item && typeof item.name === 'string' && item.name) || 'Unknown';
    if (item && typeof item.path === 'string' && item.path) return { path: item.path, name };
    // A page gets dropped files without their folder; only a name that is
    // itself a full path can stand in for one.
    const nameIsPath = name.includes(':\\') || name.startsWith('/');
    return { path: nameIsPath ? name : null, name };
  }

  function errorText(error) {
    if (typeof error === 'string') return error;
    if (error && typeof error.message === 'string') return error.message;
    try {
      return JSON.stringify(error);
    } catch {
      return String(error);
    }
  }

  // The path whose progress events are shown, and the line they go to.
  let currentPath = null;

  function setProgressDetail(text) {
    const detail = byId('vpk-loading-detail');
    detail.textContent = text;
    detail.style.display = text ? 'block' : 'none';
  }

  function showBackendProgress(payload) {
    if (!payload || payload.path !== currentPath) return;
    const done = Number(payload.done);
    const total = Number(payload.total);
    if (!Number.isFinite(done) || !Number.isFinite(total) || total <= 0) return;
    const percent = Math.min(100, Math.floor((done / total) * 100));
    const mib = (bytes) => (bytes / BYTES_PER_MIB).toFixed(1);
    setProgressDetail(`${percent}% (${mib(done)} / ${mib(total)} MB)`);
  }

  // The command for an item: from a file manager, folders are packed and
  // .vpk files unpacked, anything else is refused; otherwise the name decides.
  function commandFor({ name, isFolder }) {
    const isArchive = name.toLowerCase().endsWith('.vpk');
    if (isFolder === true) return 'pack_vpk';
    if (isFolder === false) return isArchive ? 'unpack_vpk' : null;
    return isArchive ? 'unpack_vpk' : 'pack_vpk';
  }

  async function runOne(item, index, count) {
    const described = describe(item);
    const { path, name } = described;
    if (!path) return { ok: false, line: `❌ ${name}: 无法获取路径` };
    const command = commandFor(described);
    if (!command) return { ok: false, line: `❌ ${name}: 只能处理文件夹 (打包) 或 .vpk 文件 (解包)` };
    byId('vpk-loading-text').textContent = `正在处理 (${index}/${count}): ${name}`;
    currentPath = path;
    setProgressDetail('');
    try {
      const message = await shell().invoke(command, { path });
      return { ok: true, line: `✅ ${name}: ${message}` };
    } catch (error) {
      return { ok: false, line: `❌ ${name}: ${errorText(error)}` };
    }
  }

  function showSummary(outcomes) {
    const successes = outcomes.filter((outcome) => outcome.ok).length;
    const summary = element('div', {
      className: 'summary',
      text: `处理完成: 成功 ${successes}, 失败 ${outcomes.length - successes}`,
    });
    const logs = element('div', { className: 'logs' });
    for (const { ok, line } of outcomes) {
      logs.appendChild(element('div', { className: ok ? 'log-success' : 'log-error', text: line }));
    }
    const result = byId('vpk-result');
    result.replaceChildren(summary, logs);
    result.style.display = 'block';
  }

  async function handleFiles(items) {
    const result = byId('vpk-result');
    result.style.display = 'none';
    byId('vpk-error').style.display = 'none';
    result.replaceChildren();
    const list = Array.from(items ?? []);
    if (list.length === 0) return;

    const loading = byId('vpk-loading');
    loading.style.display = 'flex';
    const outcomes = [];
    for (let i = 0; i < list.length; i += 1) {
      outcomes.push(await runOne(list[i], i + 1, list.length));
    }
    currentPath = null;
    setProgressDetail('');
    loading.style.display = 'none';
    showSummary(outcomes);
  }

  // ---- Pickers and dropping ----------------------------------------------

  function showPickerError(text) {
    const box = byId('vpk-error');
    box.textContent = text;
    box.style.display = 'block';
  }

  async function pickAndRun(command, failurePrefix) {
    const api = shell();
    if (!api) return;
    let chosen;
    try {
      chosen = await api.invoke(command, {});
    } catch (error) {
      showPickerError(failurePrefix + errorText(error));
      return;
    }
    if (Array.isArray(chosen) && chosen.length > 0) await handleFiles(chosen);
  }

  // ---- Drops -------------------------------------------------------------

  const MAX_DROPPED_ITEMS = 1000;
  const WEB_DROP_MESSAGE = '请从文件管理器拖入文件夹或 .vpk 文件';

  // The shell reads drops of the file manager itself and reports them with
  // their full paths and the point of the drop (CSS pixels of the overlay).
  // They count when the plugin area is shown and the point is over the tool.
  function dropIsOverTool(x, y) {
    const area = byId('plugin-area');
    const item = byId('vpk-drop-zone')?.closest('.plugin-item');
    if (!area || !item || !area.classList.contains('visible')) return false;
    const box = item.getBoundingClientRect();
    const panel = area.getBoundingClientRect();
    const inside = (rect) => x >= rect.left && x < rect.right && y >= rect.top && y < rect.bottom;
    return inside(box) && inside(panel);
  }

  function onNativeDrop(payload) {
    if (!payload || typeof payload !== 'object' || !Array.isArray(payload.items)) return;
    const x = Number(payload.x);
    const y = Number(payload.y);
    if (!Number.isFinite(x) || !Number.isFinite(y) || !dropIsOverTool(x, y)) return;
    const items = payload.items
      .slice(0, MAX_DROPPED_ITEMS)
      .filter((entry) => entry && typeof entry === 'object')
      .map((entry) => ({ path: typeof entry.path === 'string' ? entry.path : '', isFolder: entry.isFolder === true }));
    handleFiles(items);
  }

  // The page's own drop: files dropped from the file manager arrive with their
  // paths as a native drop, so the page's copy (names without paths) is left
  // alone; a drop that holds no file at all (text or a link from a web page)
  // gets one message.
  function bindPageDrop(zone) {
    bindDropZone(
      zone,
      () => {},
      () => {
        byId('vpk-result').style.display = 'none';
        showPickerError(WEB_DROP_MESSAGE);
      },
    );
  }

  function initVpkPlugin(slot) {
    const item = buildItem();
    slot.appendChild(item);
    item.querySelector('#btn-pack').addEventListener('click', () => pickAndRun('pick_folders', '选择文件夹失败: '));
    item.querySelector('#btn-unpack').addEventListener('click', () => pickAndRun('pick_vpk_files', '选择文件失败: '));
    bindPageDrop(item.querySelector('#vpk-drop-zone'));
    shell()?.listen('vpk-progress', showBackendProgress);
    shell()?.listen('native-drop', onNativeDrop);
  }

  window.initVpkPlugin = initVpkPlugin;
  window.handleFiles = handleFiles;
  whenSlotReady(initVpkPlugin);
})();
