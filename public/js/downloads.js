// The download panel: the list of downloads kept from the history and the
// download events, pause and resume, open and reveal, deletion (one record or
// a selection), and the takeover of the site's download requests. Every part
// keeps the list; only the overlay shows it, and the status bar counts the
// running downloads from it.
'use strict';

// Download id (number) to its entry: { id, filename, path, total, downloaded,
// status, url, el }, plus the item's parts that updates write to.
const downloadsMap = new Map();

const RUNNING_STATUSES = new Set(['下载中', 'downloading']);
const PAUSED_STATUSES = new Set(['已暂停', 'paused']);
const COMPLETED_STATUSES = new Set(['已完成', 'completed']);
const FAILED_STATUSES = new Set(['失败', 'failed']);
// Names given before the server named the file; the first real name replaces them.
const PLACEHOLDER_NAMES = new Set(['Unknown', '正在获取...', 'unknown']);

const FAILED_BAR_COLOR = '#e81123';
const BYTES_PER_KIB = 1024;
const BYTES_PER_MIB = 1048576;

const downloadPanel = () => byId('download-manager');
const downloadList = () => byId('dm-list');

// ---- Texts -------------------------------------------------------------------

const megabytes = (bytes) => (bytes / BYTES_PER_MIB).toFixed(1);

function sizeForms(downloaded, total) {
  const shownTotal = total > 0 ? megabytes(total) : '?';
  return {
    full: `${megabytes(downloaded)} MB / ${shownTotal} MB`,
    total: `${shownTotal} MB`,
    downloaded: `${megabytes(downloaded)} MB`,
  };
}

const percentage = (downloaded, total) => (total > 0 ? Math.min(100, (downloaded / total) * 100) : 0);

function formatSpeed(bytesPerSecond) {
  if (bytesPerSecond < BYTES_PER_KIB) return `${bytesPerSecond} B/s`;
  if (bytesPerSecond < BYTES_PER_MIB) return `${(bytesPerSecond / BYTES_PER_KIB).toFixed(1)} KB/s`;
  return `${(bytesPerSecond / BYTES_PER_MIB).toFixed(1)} MB/s`;
}

// Files the page made itself have no meaningful size once saved.
const isPageMade = (url) => typeof url === 'string' && (url.startsWith('blob:') || url.startsWith('data:'));

function statusWordShown(status) {
  if (status === '下载中') return '下载中...';
  if (status === '文件已删除') return '外部删除';
  return status;
}

// The status line of a newly listed item; later rules win.
function creationStatusLine(status, url, downloaded, total) {
  const sizes = sizeForms(downloaded, total);
  const finished = status === '已完成' || status === '文件已删除';
  let size = sizes.full;
  if (finished) size = sizes.total;
  if (total === 0) size = sizes.downloaded;
  if (isPageMade(url) && finished) size = '';
  const word = statusWordShown(status);
  return size ? `${word} · ${size}` : word;
}

// ---- Items -------------------------------------------------------------------

const asCount = (value) => Number(value) || 0;

function setItemName(entry, name) {
  entry.filename = name;
  entry.parts.name.textContent = name;
  entry.parts.name.title = name;
  entry.parts.checkbox.setAttribute('aria-label', `选择 ${name}`);
  entry.parts.track.setAttribute('aria-label', `${name} 下载进度`);
}

// The bar, and its value for screen readers: none while the size is unknown.
function setBar(entry) {
  const bar = entry.parts.bar;
  const percent = percentage(entry.downloaded, entry.total);
  bar.style.width = `${percent}%`;
  bar.style.opacity = entry.total > 0 ? '1' : '0.5';
  const track = entry.parts.track;
  if (entry.total > 0) {
    track.setAttribute('aria-valuenow', String(Math.round(percent)));
    track.removeAttribute('aria-valuetext');
  } else {
    track.removeAttribute('aria-valuenow');
    track.setAttribute('aria-valuetext', sizeForms(entry.downloaded, entry.total).downloaded);
  }
}

// Why the last action on the item, or the download itself, failed; empty
// hides the line. The full text stays in the tooltip.
function setItemNote(entry, text) {
  entry.parts.note.textContent = text;
  entry.parts.note.title = text;
}

// The pause button: hidden, or in its paused (" 继续") or running (" 暂停") look.
function setPauseButton(entry, shown, paused) {
  const button = entry.parts.pause;
  button.style.display = shown ? '' : 'none';
  button.disabled = Boolean(entry.pending);
  if (!shown) return;
  button.classList.toggle('paused', paused);
  button.title = paused ? '继续' : '暂停';
  entry.parts.pauseLabel.textContent = paused ? ' 继续' : ' 暂停';
}

function setFileButtonsEnabled(entry, enabled) {
  for (const button of [entry.parts.folder, entry.parts.file]) {
    button.classList.toggle('disabled', !enabled);
    button.disabled = !enabled;
  }
  // A finished add-on archive can go straight into the game.
  const installable = enabled && /\.vpk$/i.test(String(entry.filename));
  if (entry.parts.install) entry.parts.install.style.display = installable ? '' : 'none';
}

function showEmptyLine() {
  const empty = document.createElement('div');
  empty.className = 'dm-empty';
  empty.textContent = '暂无下载任务';
  downloadList().replaceChildren(empty);
}

function removeEmptyLine() {
  const list = downloadList();
  if (list.querySelector('.dm-empty')) list.replaceChildren();
}

// Builds the entry and its element; the caller places the element and
// stores the entry. Names and paths are set as text only.
function createDownloadItem(id, filename, path, total, status, downloaded = 0, url = '') {
  removeEmptyLine();
  const el = byId('dm-item-template').content.firstElementChild.cloneNode(true);
  el.dataset.id = String(id);
  el.querySelector('.item-checkbox').dataset.id = String(id);
  const parts = {
    name: el.querySelector('.dm-name'),
    status: el.querySelector('.dm-status'),
    track: el.querySelector('.dm-progress-bg'),
    bar: el.querySelector('.dm-progress-bar'),
    speed: el.querySelector('.dm-speed'),
    pause: el.querySelector('.action-pause'),
    pauseLabel: el.querySelector('.dm-pause-label'),
    folder: el.querySelector('.action-folder'),
    file: el.querySelector('.action-file'),
    install: el.querySelector('.action-install'),
    note: el.querySelector('.dm-note'),
    checkbox: el.querySelector('.item-checkbox'),
  };
  const entry = {
    id,
    filename,
    path: path ?? '',
    total: asCount(total),
    downloaded: asCount(downloaded),
    status,
    url: url ?? '',
    // A pause or resume sent and not yet answered.
    pending: false,
    el,
    parts,
  };
  setItemName(entry, String(filename));
  parts.status.textContent = creationStatusLine(status, entry.url, entry.downloaded, entry.total);
  parts.track.classList.toggle('completed', status === '已完成');
  setBar(entry);
  const ended = status === '已完成' || status === '失败' || status === '文件已删除';
  setPauseButton(entry, !ended, status === '已暂停');
  setFileButtonsEnabled(entry, status === '已完成');
  return entry;
}

// Applies an event payload (or an entry) to the item of its id, in place.
function updateDownloadItem(update) {
  const entry = downloadsMap.get(Number(update.id));
  if (!entry) return;
  const { parts } = entry;
  entry.total = asCount(update.total);
  entry.downloaded = asCount(update.downloaded);
  entry.status = update.status;
  if (update.path) entry.path = update.path;
  if (update.url) entry.url = update.url;
  if (update.filename && PLACEHOLDER_NAMES.has(entry.filename)) setItemName(entry, String(update.filename));

  const running = RUNNING_STATUSES.has(update.status);
  parts.speed.textContent = running && update.speed != null ? formatSpeed(asCount(update.speed)) : '';

  const sizes = sizeForms(entry.downloaded, entry.total);
  if (COMPLETED_STATUSES.has(update.status)) {
    parts.status.textContent = isPageMade(entry.url) ? '已完成' : sizes.total;
    parts.track.classList.add('completed');
    setPauseButton(entry, false);
    setFileButtonsEnabled(entry, true);
  } else if (FAILED_STATUSES.has(update.status)) {
    parts.status.textContent = '失败';
    parts.bar.style.background = FAILED_BAR_COLOR;
    setPauseButton(entry, false);
    setFileButtonsEnabled(entry, false);
  } else {
    parts.status.textContent = entry.total === 0 ? sizes.downloaded : sizes.full;
    parts.bar.style.background = '';
    setPauseButton(entry, true, PAUSED_STATUSES.has(update.status));
    setFileButtonsEnabled(entry, false);
  }
  setBar(entry);
}

// A download that failed while running: the transfer has ended, so the item
// says so with the reason, and it no longer counts as running.
function onDownloadError(payload) {
  if (!Array.isArray(payload)) return;
  const [id, message] = payload;
  const entry = downloadsMap.get(Number(id));
  if (!entry) return;
  updateDownloadItem({ id: entry.id, total: entry.total, downloaded: entry.downloaded, status: '失败' });
  setItemNote(entry, typeof message === 'string' && message ? message : '下载失败');
  updateBadgeOnEvent();
}

function removeDownloadEntry(id) {
  const entry = downloadsMap.get(id);
  if (!entry) return;
  entry.el.remove();
  downloadsMap.delete(id);
}

// ---- Badge, list state and selection -----------------------------------------

function countRunningDownloads() {
  let running = 0;
  for (const entry of downloadsMap.values()) if (RUNNING_STATUSES.has(entry.status)) running += 1;
  return running;
}

function showRunningIndicator(running) {
  const badge = byId('dm-count');
  const status = byId('download-status');
  if (running > 0) {
    badge.style.display = 'inline-block';
    badge.textContent = String(running);
    status.style.display = 'flex';
    byId('download-text').textContent = `${running} 个正在下载...`;
    status.querySelector('.spinner').style.display = '';
  } else {
    badge.style.display = 'none';
    status.style.display = 'none';
  }
}

// Refreshes everything that depends on the whole list: the footer, the empty
// line, the status bar's indicator and the selection. Not run on progress.
function updateBadge() {
  const panel = downloadPanel();
  if (downloadsMap.size > 0) {
    panel.classList.add('has-items');
  } else {
    panel.classList.remove('has-items');
    leaveMultiSelectMode();
    showEmptyLine();
  }
  showRunningIndicator(countRunningDownloads());
  updateSelectedCount();
}

// The same on a download event: a batch of thousands of rows sends thousands
// of events, and counting the ticked boxes walks every row. Outside the
// selection mode the count cannot change by an event (entering the mode
// counts anew), so it is left alone there.
function updateBadgeOnEvent() {
  if (downloadPanel().classList.contains('multi-select-mode') || downloadsMap.size === 0) {
    updateBadge();
    return;
  }
  downloadPanel().classList.add('has-items');
  showRunningIndicator(countRunningDownloads());
}

const itemCheckboxes = () => downloadList().querySelectorAll('.item-checkbox');

function setMultiSelectLook(active) {
  const toggle = byId('dm-multi-select-toggle');
  toggle.classList.toggle('primary', active);
  toggle.querySelector('.dm-toggle-label').textContent = active ? '取消' : '选择';
}

function leaveMultiSelectMode() {
  downloadPanel().classList.remove('multi-select-mode');
  setMultiSelectLook(false);
}

function toggleMultiSelectMode() {
  const active = downloadPanel().classList.toggle('multi-select-mode');
  setMultiSelectLook(active);
  if (!active) for (const box of itemCheckboxes()) box.checked = false;
  updateSelectedCount();
}

function updateSelectedCount() {
  const boxes = itemCheckboxes();
  let ticked = 0;
  for (const box of boxes) if (box.checked) ticked += 1;
  byId('dm-selected-count').textContent = `已选择: ${ticked}`;
  byId('dm-delete-selected').classList.toggle('disabled', ticked === 0);
  byId('dm-delete-selected').setAttribute('aria-disabled', String(ticked === 0));
  const selectAll = byId('dm-select-all');
  selectAll.checked = boxes.length > 0 && ticked === boxes.length;
  selectAll.indeterminate = ticked > 0 && ticked < boxes.length;
}

function selectAllItems(checked) {
  for (const box of itemCheckboxes()) box.checked = checked;
  updateSelectedCount();
}

// ---- Deletion ----------------------------------------------------------------

// { mode: 'single', id } or { mode: 'batch' }.
let deleteRequest = { mode: 'single', id: null };
let deletionRunning = false;

function openDeleteDialog(request, title, message) {
  deleteRequest = request;
  const dialog = byId('delete-confirm-dialog');
  dialog.querySelector('.confirm-dialog-title').textContent = title;
  dialog.querySelector('.confirm-dialog-message').textContent = message;
  dialog.classList.add('open');
}

function closeDeleteDialog() {
  byId('delete-confirm-dialog').classList.remove('open');
}

// The dialog names the file it is about.
function showDeleteTarget(name) {
  const target = byId('delete-target-name');
  target.textContent = name ?? '';
  target.title = name ?? '';
  target.style.display = name ? '' : 'none';
}

function askToDeleteOne(id) {
  showDeleteTarget(downloadsMap.get(id)?.filename);
  openDeleteDialog({ mode: 'single', id }, '确认删除', '您确定要删除此下载记录吗？');
}

function askToDeleteSelection() {
  const ticked = downloadList().querySelectorAll('.item-checkbox:checked').length;
  if (ticked === 0) return;
  showDeleteTarget(null);
  openDeleteDialog({ mode: 'batch' }, '确认批量删除', `您确定要删除 ${ticked} 条所选的下载记录吗？`);
}

// A failed deletion leaves its item listed, with the reason.
async function deleteDownloadRecord(id, deleteFile) {
  try {
    await pageInterface.invoke('delete_download', { id: Number(id), deleteFile });
    removeDownloadEntry(id);
  } catch (error) {
    console.error('delete_download failed:', error);
    const entry = downloadsMap.get(id);
    if (entry) setItemNote(entry, `删除失败: ${failureText(error)}`);
  }
}

async function confirmDeletion() {
  if (deletionRunning || !pageInterface) return;
  deletionRunning = true;
  const deleteFile = byId('delete-file-checkbox').checked;
  try {
    if (deleteRequest.mode === 'batch') {
      const ids = [...downloadList().querySelectorAll('.item-checkbox:checked')].map((box) => Number(box.dataset.id));
      // One after another: the backend sees each deletion finished before the next.
      for (const id of ids) await deleteDownloadRecord(id, deleteFile);
      leaveMultiSelectMode();
    } else {
      await deleteDownloadRecord(deleteRequest.id, deleteFile);
    }
    updateBadge();
  } finally {
    deletionRunning = false;
    closeDeleteDialog();
  }
}

// ---- Item actions ------------------------------------------------------------

function logFailure(command) {
  return (error) => console.error(`${command} failed:`, error);
}

function failureText(error) {
  if (typeof error === 'string') return error;
  if (error && typeof error.message === 'string') return error.message;
  return String(error);
}

const FAILURE_PREFIXES = {
  pause_download: '暂停失败',
  resume_download: '继续失败',
  open_file: '打开失败',
  show_in_folder: '打开文件夹失败',
};

// Runs an item's command; a refusal is shown on the item with its reason.
async function runItemCommand(entry, command, args) {
  setItemNote(entry, '');
  try {
    await pageInterface.invoke(command, args);
  } catch (error) {
    console.error(`${command} failed:`, error);
    setItemNote(entry, `${FAILURE_PREFIXES[command]}: ${failureText(error)}`);
  }
}

// One pause or resume at a time per item: the button stays disabled until
// the backend has answered.
async function togglePause(entry) {
  if (!pageInterface || entry.pending) return;
  let command = null;
  if (RUNNING_STATUSES.has(entry.status)) command = 'pause_download';
  else if (PAUSED_STATUSES.has(entry.status)) command = 'resume_download';
  if (!command) return;
  entry.pending = true;
  entry.parts.pause.disabled = true;
  try {
    await runItemCommand(entry, command, { id: entry.id });
  } finally {
    entry.pending = false;
    entry.parts.pause.disabled = false;
  }
}

function openWith(command, entry) {
  if (pageInterface) runItemCommand(entry, command, { path: entry.path });
}

// Installs the finished archive into the game's addons folder; an add-on of
// the same name is replaced only when the user says so. The outcome shows in
// the item's speed line, which a finished item does not use.
function showInstallNote(entry, text, failed) {
  const note = entry.parts.speed;
  note.textContent = text;
  note.title = text;
  note.classList.add('dm-install-note');
  note.classList.toggle('failed', failed);
}

async function installIntoGame(entry) {
  const button = entry.parts.install;
  if (!pageInterface || button.disabled) return;
  button.disabled = true;
  try {
    let answer = await pageInterface.invoke('install_downloaded_addon', { id: entry.id, replace: false });
    if (answer && typeof answer.exists === 'string') {
      const replace = await askQuestion({
        title: '替换模组',
        message: `游戏中已有同名模组 ${answer.exists}，要用这个下载替换它吗？`,
        confirmLabel: '替换',
      });
      if (!replace) return;
      answer = await pageInterface.invoke('install_downloaded_addon', { id: entry.id, replace: true });
    }
    showInstallNote(entry, '已安装到游戏', false);
    window.refreshAddons?.();
  } catch (error) {
    showInstallNote(entry, `安装失败: ${error}`, true);
  } finally {
    button.disabled = false;
  }
}

// One listener for the whole list: items are many, created and dropped often.
function handleListClick(event) {
  const target = event.target instanceof Element ? event.target : null;
  const item = target?.closest('.dm-item');
  const entry = item && downloadsMap.get(Number(item.dataset.id));
  if (!entry) return;
  const button = target.closest('.dm-delete-btn, .action-pause, .action-folder, .action-file, .action-install');
  if (!button) return;
  event.stopPropagation();
  if (button.classList.contains('dm-delete-btn')) askToDeleteOne(entry.id);
  else if (button.classList.contains('action-pause')) togglePause(entry);
  else if (button.classList.contains('action-install')) installIntoGame(entry);
  else if (button.classList.contains('disabled')) return;
  else openWith(button.classList.contains('action-folder') ? 'show_in_folder' : 'open_file', entry);
}

// ---- Events and history ------------------------------------------------------

function onDownloadStarted(update) {
  const id = Number(update.id);
  if (downloadsMap.has(id)) {
    updateDownloadItem(update);
  } else {
    const entry = createDownloadItem(id, update.filename || 'Unknown', update.path || '', update.total, update.status, 0, update.url);
    downloadList().prepend(entry.el);
    downloadsMap.set(id, entry);
  }
  downloadPanel().classList.add('open');
  updateBadgeOnEvent();
}

function onDownloadFinished(update) {
  updateDownloadItem(update);
  updateBadgeOnEvent();
}

function onDownloadPaused(id) {
  const entry = downloadsMap.get(Number(id));
  if (!entry) return;
  entry.status = 'paused';
  updateDownloadItem(entry);
  updateBadgeOnEvent();
}

// Items that events listed before the history arrived stay where they are.
async function loadHistory() {
  if (!pageInterface) return;
  let records;
  try {
    records = await pageInterface.invoke('get_history', {});
  } catch (error) {
    console.error('get_history failed:', error);
    return;
  }
  if (Array.isArray(records) && records.length > 0) {
    removeEmptyLine();
    const items = document.createDocumentFragment();
    for (const record of records) {
      const id = Number(record.id);
      if (downloadsMap.has(id)) continue;
      const entry = createDownloadItem(
        id,
        record.filename,
        record.path,
        record.total_size,
        record.status,
        record.downloaded_size,
        record.url,
      );
      items.append(entry.el);
      downloadsMap.set(id, entry);
    }
    downloadList().append(items);
  }
  updateBadgeOnEvent();
}

// ---- Takeover of the site's download requests (overlay only) -----------------

function workshopItemArgs(request) {
  return {
    url: request.url,
    title: request.title,
    previewUrl: request.preview,
    id: request.id ? request.id : 'unknown',
  };
}

async function takeOverDownloadRequest(request) {
  if (window.__PART__ !== 'overlay' || !pageInterface) return;
  try {
    await pageInterface.invoke('download_workshop_item', workshopItemArgs(request));
  } catch (error) {
    pageInterface.message?.(`下载请求失败: ${error}`, { kind: 'error' });
  }
}

// All at once: the backend runs them side by side; failures are not reported.
function takeOverBatchRequest(request) {
  if (window.__PART__ !== 'overlay' || !pageInterface || !Array.isArray(request.items)) return;
  for (const item of request.items) {
    pageInterface.invoke('download_workshop_item', workshopItemArgs(item ?? {})).catch(logFailure('download_workshop_item'));
  }
}

// ---- Wiring ------------------------------------------------------------------

function bindDownloadPanel() {
  byId('dm-close').addEventListener('click', () => downloadPanel().classList.remove('open'));
  byId('dm-multi-select-toggle').addEventListener('click', toggleMultiSelectMode);
  byId('dm-select-all').addEventListener('change', (event) => selectAllItems(event.target.checked));
  byId('dm-delete-selected').addEventListener('click', askToDeleteSelection);
  const list = downloadList();
  list.addEventListener('click', handleListClick);
  list.addEventListener('change', (event) => {
    if (event.target.classList?.contains('item-checkbox')) updateSelectedCount();
  });

  const dialog = byId('delete-confirm-dialog');
  byId('confirm-cancel').addEventListener('click', closeDeleteDialog);
  byId('confirm-delete').addEventListener('click', confirmDeletion);
  dialog.addEventListener('click', (event) => {
    if (event.target === dialog) closeDeleteDialog();
  });

  onMessage('download_request', takeOverDownloadRequest);
  onMessage('batch_download_request', takeOverBatchRequest);
  if (!pageInterface) return;
  pageInterface.listen('download-started', onDownloadStarted);
  pageInterface.listen('download-progress', updateDownloadItem);
  pageInterface.listen('download-finished', onDownloadFinished);
  pageInterface.listen('download-paused', onDownloadPaused);
  pageInterface.listen('download-error', onDownloadError);
  loadHistory();
}

document.addEventListener('DOMContentLoaded', bindDownloadPanel);
