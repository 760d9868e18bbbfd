// The download panel: items built from the history and the download events,
// updates in place, pause and resume, open and reveal, single and batch
// deletion, multi-select, and the takeover of the site's download requests.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { PageHarness } from '../support/page_harness.mjs';
import {
  emit,
  held,
  item,
  listedIds,
  openWithAnswers,
  panelState,
  record,
  release,
  settle,
} from '../support/panel_page.mjs';

const harness = PageHarness.forFile();

const MIB = 1048576;

// Opens the panel and waits for its slide-in to end, so that clicks land.
async function openPanel(view) {
  await view.page.evaluate(() => document.getElementById('download-manager').classList.add('open'));
  await view.page.waitForTimeout(250);
}
const progress = (id, downloaded, total, extra = {}) => ({
  id,
  total,
  downloaded,
  status: '下载中',
  filename: null,
  path: null,
  url: null,
  speed: 0,
  ...extra,
});

test('a history record is listed with its status line, bar and buttons', async () => {
  // [record, status line, bar width, bar opacity, pause button, folder+file enabled, completed track]
  const running = '暂停| 暂停';
  const cases = [
    [record(1, '下载中', { total: 2 * MIB, downloaded: MIB }), '下载中... · 1.0 MB / 2.0 MB', '50%', '1', running, false, false],
    [record(2, '下载中', { downloaded: MIB / 2 }), '下载中... · 0.5 MB', '0%', '0.5', running, false, false],
    [record(3, '已暂停', { total: 3 * MIB, downloaded: 4 * MIB }), '已暂停 · 4.0 MB / 3.0 MB', '100%', '1', '继续| 继续', false, false],
    [record(4, '等待中'), '等待中 · 0.0 MB', '0%', '0.5', running, false, false],
    [record(5, '已完成', { total: 2 * MIB, downloaded: 2 * MIB }), '已完成 · 2.0 MB', '100%', '1', null, true, true],
    [record(6, '已完成', { url: 'blob:http://127.0.0.1/x' }), '已完成', '0%', '0.5', null, true, true],
    [record(7, '文件已删除', { url: 'data:text/plain,x' }), '外部删除', '0%', '0.5', null, false, false],
    [record(8, '文件已删除', { total: 2 * MIB, downloaded: 2 * MIB }), '外部删除 · 2.0 MB', '100%', '1', null, false, false],
    [record(9, '失败', { filename: '正在获取...', downloaded: 1024 }), '失败 · 0.0 MB', '0%', '0.5', null, false, false],
  ];
  const view = await openWithAnswers(harness, 'overlay', { history: cases.map(([row]) => row) });
  assert.deepEqual(await listedIds(view), cases.map(([row]) => row.id), 'in the order received');
  for (const [row, status, width, opacity, pause, enabled, completedTrack] of cases) {
    const shown = await item(view, row.id);
    assert.deepEqual(
      { status: shown.status, width: shown.width, opacity: shown.opacity, pause: shown.pause, folder: shown.folder, file: shown.file, completedTrack: shown.completedTrack },
      { status, width, opacity, pause, folder: enabled, file: enabled, completedTrack },
      `${row.status} ${row.url}`,
    );
  }
  assert.deepEqual(await panelState(view).then(({ footer, empty, badge }) => ({ footer, empty, badge })), {
    footer: true,
    empty: null,
    badge: '2',
  });
  await view.close();
});

test('an empty or failed history load leaves the empty line and no footer', async () => {
  for (const answers of [{}, { get_history: { reject: 'database is locked' } }]) {
    const view = await openWithAnswers(harness, 'overlay', { answers });
    const state = await panelState(view);
    assert.deepEqual([state.empty, state.footer, state.open], ['暂无下载任务', false, false], JSON.stringify(answers));
    await view.close();
  }
});

test('progress shows the speed and updates only its own item, in place', async () => {
  const history = [record(1, '下载中', { total: 4 * MIB, downloaded: 0 }), record(2, '已完成', { total: MIB, downloaded: MIB })];
  const view = await openWithAnswers(harness, 'overlay', { history });
  await view.page.evaluate(() => {
    window.__firstItem = document.querySelector('.dm-item[data-id="1"]');
    window.__listChanges = 0;
    new MutationObserver((records) => (window.__listChanges += records.length)).observe(document.getElementById('dm-list'), {
      childList: true,
    });
  });
  const before = await item(view, 2);
  const cases = [
    [0, '0 B/s'],
    [1023, '1023 B/s'],
    [1024, '1.0 KB/s'],
    [1536000, '1.5 MB/s'],
    [1048575, '1024.0 KB/s'],
    [1048576, '1.0 MB/s'],
  ];
  for (const [speed, text] of cases) {
    await emit(view, 'download-progress', progress(1, MIB, 4 * MIB, { speed }));
    assert.equal((await item(view, 1)).speed, text, `speed ${speed}`);
  }
  const shown = await item(view, 1);
  assert.deepEqual([shown.status, shown.width], ['1.0 MB / 4.0 MB', '25%'], 'no status word after an update');
  await emit(view, 'download-progress', progress(1, MIB, 4 * MIB, { speed: undefined }));
  assert.equal((await item(view, 1)).speed, '', 'no speed given: emptied');
  await emit(view, 'download-progress', progress(99, MIB, 4 * MIB, { speed: 5 }));

  assert.deepEqual(await item(view, 2), before, 'the other item is untouched');
  assert.equal(await view.page.evaluate(() => window.__listChanges), 0, 'no item added, removed or rebuilt');
  assert.equal(await view.page.evaluate(() => document.querySelector('.dm-item[data-id="1"]') === window.__firstItem), true);
  assert.equal((await panelState(view)).badge, '1', 'progress does not recount');
  await view.close();
});

test('download-started lists a new item on top and opens the panel; a placeholder name is replaced once', async () => {
  const view = await openWithAnswers(harness, 'overlay', { history: [record(1, '已完成', { total: 10, downloaded: 10 })] });
  assert.equal((await panelState(view)).open, false);
  await emit(view, 'download-started', progress(7, 0, 0, { filename: null, path: null, url: 'http://127.0.0.1/x' }));
  assert.deepEqual(await listedIds(view), [7, 1]);
  assert.equal((await item(view, 7)).name, 'Unknown');
  const state = await panelState(view);
  assert.deepEqual([state.open, state.badge], [true, '1']);

  await emit(view, 'download-started', progress(7, 0, 2 * MIB, { filename: 'Tank Skin_1.vpk', path: '/d/Tank Skin_1.vpk' }));
  await emit(view, 'download-progress', progress(7, MIB, 2 * MIB, { filename: 'Other.vpk' }));
  const shown = await item(view, 7);
  assert.deepEqual([shown.name, shown.tooltip, shown.status], ['Tank Skin_1.vpk', 'Tank Skin_1.vpk', '1.0 MB / 2.0 MB']);
  assert.deepEqual(await listedIds(view), [7, 1], 'a known id is updated, not listed again');

  await emit(view, 'download-finished', progress(7, 2 * MIB, 2 * MIB, { status: '已完成', url: 'http://127.0.0.1/x' }));
  const finished = await item(view, 7);
  assert.deepEqual(
    [finished.status, finished.width, finished.completedTrack, finished.pause, finished.folder, finished.file, finished.speed],
    ['2.0 MB', '100%', true, null, true, true, ''],
  );
  assert.equal((await panelState(view)).badge, null, 'recounted after the finish');
  await view.close();
});

test('pause and resume follow the entry status; a waiting item does nothing', async () => {
  const history = [record(1, '下载中', { total: 10 }), record(2, '已暂停', { total: 10 }), record(3, '等待中')];
  const view = await openWithAnswers(harness, 'overlay', { history });
  await openPanel(view);
  await view.clearCalls();
  for (const id of [1, 2, 3]) await view.page.click(`.dm-item[data-id="${id}"] .action-pause`);
  assert.deepEqual(
    (await view.calls()).filter((call) => !['set_overlay_visible', 'set_overlay_region'].includes(call.name)),
    [
      { name: 'pause_download', args: { id: 1 } },
      { name: 'resume_download', args: { id: 2 } },
    ],
  );
  assert.equal((await item(view, 3)).status, '等待中 · 0.0 MB', 'unchanged until an event says so');

  await emit(view, 'download-progress', progress(1, 5, 10, { speed: 2048 }));
  await emit(view, 'download-paused', 1);
  const paused = await item(view, 1);
  assert.deepEqual([paused.pause, paused.speed, paused.status], ['继续| 继续', '', '0.0 MB / 0.0 MB']);
  assert.equal((await panelState(view)).badge, null);
  await view.clearCalls();
  await view.page.click('.dm-item[data-id="1"] .action-pause');
  assert.deepEqual(await view.calls('resume_download'), [{ id: 1 }], 'the page-written "paused" resumes');
  await view.close();
});

test('a running item that fails shows "失败" with the reason and no longer counts as running', async () => {
  const view = await openWithAnswers(harness, 'overlay', {
    history: [record(1, '下载中', { total: 4 * MIB, downloaded: MIB }), record(2, '下载中', { total: 4 * MIB })],
  });
  await openPanel(view);
  await emit(view, 'download-error', [1, 'HTTP Error: 500 Internal Server Error']);
  const failed = await item(view, 1);
  assert.deepEqual(
    { status: failed.status, note: failed.note, failedBar: failed.failedBar, pause: failed.pause, speed: failed.speed },
    { status: '失败', note: 'HTTP Error: 500 Internal Server Error', failedBar: true, pause: null, speed: '' },
  );
  assert.equal((await panelState(view)).badge, '1', 'only the other one runs');
  assert.equal(await view.page.textContent('#download-text'), '1 个正在下载...');

  // Unknown ids and payloads of another shape change nothing.
  for (const payload of [[9, 'x'], { id: 2 }, null, []]) await emit(view, 'download-error', payload);
  assert.equal((await item(view, 2)).status, '下载中... · 0.0 MB / 4.0 MB');

  await emit(view, 'download-error', [2, '']);
  assert.deepEqual([(await item(view, 2)).status, (await item(view, 2)).note], ['失败', '下载失败']);
  assert.equal((await panelState(view)).badge, null);
  assert.equal(await view.display('#download-status'), 'none', 'the spinner stops');
  await view.close();
});

test('a refused pause, resume, open, reveal or deletion shows its reason on the item', async () => {
  // [status of the item, command, how it is asked for, note shown]
  const cases = [
    ['下载中', 'pause_download', '.action-pause', '暂停失败: 下载未激活'],
    ['已暂停', 'resume_download', '.action-pause', '继续失败: 下载未激活'],
    ['已完成', 'open_file', '.action-file', '打开失败: 下载未激活'],
    ['已完成', 'show_in_folder', '.action-folder', '打开文件夹失败: 下载未激活'],
    ['已完成', 'delete_download', '.dm-delete-btn', '删除失败: 下载未激活'],
  ];
  for (const [status, command, button, note] of cases) {
    const view = await openWithAnswers(harness, 'overlay', {
      history: [record(1, status, { total: 2, downloaded: 1 })],
      answers: { [command]: { reject: '下载未激活' } },
    });
    await openPanel(view);
    await view.page.hover('.dm-item[data-id="1"]');
    await view.page.click(`.dm-item[data-id="1"] ${button}`);
    if (command === 'delete_download') await view.page.click('#confirm-delete');
    await settle(view);
    assert.equal((await view.calls(command)).length, 1, command);
    assert.equal((await item(view, 1))?.note, note, command);
    await view.close();
  }
});

test('a pause or resume waiting for its answer cannot be sent again', async () => {
  const view = await openWithAnswers(harness, 'overlay', {
    history: [record(1, '下载中', { total: 2, downloaded: 1 })],
    answers: { pause_download: 'hold', resume_download: 'hold' },
  });
  await openPanel(view);
  const pause = '.dm-item[data-id="1"] .action-pause';
  await view.page.click(pause);
  await view.page.$eval(pause, (button) => button.click());
  await view.page.$eval(pause, (button) => button.dispatchEvent(new MouseEvent('click', { bubbles: true })));
  assert.deepEqual(await held(view), [{ command: 'pause_download', args: { id: 1 } }]);
  assert.equal(await view.page.$eval(pause, (button) => button.disabled), true);
  await emit(view, 'download-paused', 1);
  await release(view);
  assert.equal(await view.page.$eval(pause, (button) => button.disabled), false);

  await view.page.click(pause);
  await view.page.$eval(pause, (button) => button.dispatchEvent(new MouseEvent('click', { bubbles: true })));
  assert.deepEqual((await held(view)).map(({ command }) => command), ['resume_download']);
  await release(view, { error: 'busy' });
  assert.equal(await view.page.$eval(pause, (button) => button.disabled), false, 'a refusal lets the user try again');
  assert.equal((await item(view, 1)).note, '继续失败: busy');
  await view.close();
});

test('"打开" and "目录" act on completed items only, with the current path', async () => {
  const view = await openWithAnswers(harness, 'overlay', {
    history: [record(1, '已完成', { total: 1, downloaded: 1 }), record(2, '已暂停', { total: 2 })],
  });
  await openPanel(view);
  await emit(view, 'download-finished', progress(1, 1, 1, { status: '已完成', path: '/moved/file-1.vpk' }));
  for (const id of [1, 2]) {
    await view.page.click(`.dm-item[data-id="${id}"] .action-file`, { force: true });
    await view.page.click(`.dm-item[data-id="${id}"] .action-folder`, { force: true });
  }
  assert.deepEqual(await view.calls('open_file'), [{ path: '/moved/file-1.vpk' }]);
  assert.deepEqual(await view.calls('show_in_folder'), [{ path: '/moved/file-1.vpk' }]);
  await view.close();
});

const hoverAndDelete = async (view, id) => {
  await view.page.hover(`.dm-item[data-id="${id}"]`);
  await view.page.click(`.dm-item[data-id="${id}"] .dm-delete-btn`);
};

const dialogText = (view) =>
  view.page.evaluate(() => {
    const dialog = document.getElementById('delete-confirm-dialog');
    return {
      open: dialog.classList.contains('open'),
      title: dialog.querySelector('.confirm-dialog-title').textContent,
      message: dialog.querySelector('.confirm-dialog-message').textContent,
      target: getComputedStyle(document.getElementById('delete-target-name')).display === 'none' ? null : document.getElementById('delete-target-name').textContent,
    };
  });

test('deleting the last item brings back the empty line, hides the footer and leaves multi-select', async () => {
  const view = await openWithAnswers(harness, 'overlay', { history: [record(1, '已完成', { total: 1, downloaded: 1 })] });
  await openPanel(view);
  await view.page.click('#dm-multi-select-toggle');
  assert.deepEqual(await panelState(view).then(({ multiSelect, toggle, togglePrimary }) => [multiSelect, toggle, togglePrimary]), [true, '取消', true]);

  await hoverAndDelete(view, 1);
  assert.deepEqual(await dialogText(view), { open: true, title: '确认删除', message: '您确定要删除此下载记录吗？', target: 'file-1.vpk' });
  await view.page.click('#confirm-cancel');
  assert.equal((await dialogText(view)).open, false);
  assert.deepEqual(await listedIds(view), [1], 'cancel deletes nothing');

  await hoverAndDelete(view, 1);
  await view.page.click('label[for="delete-file-checkbox"]'); // untick: keep the file
  await view.page.click('#confirm-delete');
  await settle(view);
  assert.deepEqual(await view.calls('delete_download'), [{ id: 1, deleteFile: false }]);
  const state = await panelState(view);
  assert.deepEqual(
    [state.empty, state.footer, state.multiSelect, state.toggle, state.togglePrimary, (await dialogText(view)).open],
    ['暂无下载任务', false, false, '选择', false, false],
  );
  assert.equal(await view.page.isChecked('#delete-file-checkbox'), false, 'the box keeps its state');
  await view.close();
});

test('select-all, its indeterminate state, and a batch deletion one after another where one fails', async () => {
  const history = [1, 2, 3, 4].map((id) => record(id, '已完成', { total: 1, downloaded: 1 }));
  const view = await openWithAnswers(harness, 'overlay', { history, answers: { delete_download: 'hold' } });
  await openPanel(view);
  await view.page.click('#dm-multi-select-toggle');
  const selection = async () => panelState(view).then(({ selected, selectAll, deleteEnabled }) => [selected, selectAll, deleteEnabled]);
  assert.deepEqual(await selection(), ['已选择: 0', 'clear', false]);
  await view.page.click('.dm-item[data-id="2"] .item-checkbox');
  assert.deepEqual(await selection(), ['已选择: 1', 'indeterminate', true]);
  await view.page.click('#dm-select-all');
  assert.deepEqual(await selection(), ['已选择: 4', 'ticked', true]);
  await view.page.click('#dm-select-all');
  assert.deepEqual(await selection(), ['已选择: 0', 'clear', false]);
  for (const id of [1, 2, 4]) await view.page.click(`.dm-item[data-id="${id}"] .item-checkbox`);

  await view.page.click('#dm-delete-selected');
  assert.deepEqual(await dialogText(view), { open: true, title: '确认批量删除', message: '您确定要删除 3 条所选的下载记录吗？', target: null });
  await view.page.click('#confirm-delete');
  await settle(view);
  assert.deepEqual(await held(view), [{ command: 'delete_download', args: { id: 1, deleteFile: true } }], 'one at a time');
  await release(view);
  assert.deepEqual(await held(view), [{ command: 'delete_download', args: { id: 2, deleteFile: true } }]);
  await release(view, { error: 'database is locked' });
  assert.deepEqual(await held(view), [{ command: 'delete_download', args: { id: 4, deleteFile: true } }], 'goes on after a failure');
  await release(view);

  assert.deepEqual(await listedIds(view), [2, 3]);
  assert.equal((await item(view, 2)).ticked, true, 'the failed one stays ticked');
  const state = await panelState(view);
  assert.deepEqual([state.multiSelect, state.toggle, state.selected, state.selectAll, (await dialogText(view)).open], [false, '选择', '已选择: 1', 'indeterminate', false]);

  // Leaving the mode through the toggle clears the boxes.
  await view.page.click('#dm-multi-select-toggle');
  await view.page.click('#dm-multi-select-toggle');
  assert.deepEqual(await selection(), ['已选择: 0', 'clear', false]);
  await view.close();
});

test('names, paths and texts from outside are shown literally', async () => {
  const hostile = '<img src=x onerror="window.__pwned=1"><b>bold</b>.vpk';
  const view = await openWithAnswers(harness, 'overlay', {
    history: [record(1, '<i>已完成</i>', { filename: hostile })],
    answers: { download_workshop_item: { reject: '<script>window.__pwned=2</script>' } },
  });
  await emit(view, 'download-started', progress(2, 0, 0, { filename: hostile, url: '<u>x</u>' }));
  await view.message({ type: 'download_request', url: 'http://127.0.0.1/x', title: hostile });
  await settle(view);
  for (const id of [1, 2]) assert.deepEqual([(await item(view, id)).name, (await item(view, id)).tooltip], [hostile, hostile]);
  assert.equal((await item(view, 1)).status, '<i>已完成</i> · 0.0 MB');
  assert.equal(await view.page.$$eval('#dm-list img, #dm-list b, #dm-list i:not(.dm-icon), #dm-list u', (found) => found.length), 0);
  assert.deepEqual(await view.calls('message'), [{ text: '下载请求失败: <script>window.__pwned=2</script>' }]);
  await view.page.waitForTimeout(100);
  assert.equal(await view.global('window.__pwned'), undefined);
  await view.close();
});

test('the overlay takes over single requests (awaited, failure in a message box) and batches (not awaited)', async () => {
  const view = await openWithAnswers(harness, 'overlay', { answers: { download_workshop_item: 'hold' } });
  await view.message({ type: 'download_request', url: 'http://127.0.0.1/a.vpk', title: 'A', preview: 'http://127.0.0.1/a.jpg', id: '11' });
  await view.message({ type: 'download_request', url: 'http://127.0.0.1/b.vpk', title: 'B', id: '' });
  await view.message({
    type: 'batch_download_request',
    items: [
      { url: 'http://127.0.0.1/c.vpk', title: 'C', preview: 'http://127.0.0.1/c.jpg', id: '13' },
      { url: 'http://127.0.0.1/d.vpk', title: 'D' },
    ],
  });
  assert.deepEqual(
    (await held(view)).map(({ args }) => args),
    [
      { url: 'http://127.0.0.1/a.vpk', title: 'A', previewUrl: 'http://127.0.0.1/a.jpg', id: '11' },
      { url: 'http://127.0.0.1/b.vpk', title: 'B', id: 'unknown' },
      { url: 'http://127.0.0.1/c.vpk', title: 'C', previewUrl: 'http://127.0.0.1/c.jpg', id: '13' },
      { url: 'http://127.0.0.1/d.vpk', title: 'D', id: 'unknown' },
    ],
    'every batch item is invoked while the first calls still run',
  );
  await release(view, { value: [1, 2] });
  await release(view, { error: '无效的下载地址' });
  await release(view, { error: 'batch failures are not shown' });
  await release(view, { value: [3] });
  assert.deepEqual(await view.calls('message'), [{ text: '下载请求失败: 无效的下载地址' }]);
  assert.equal((await panelState(view)).open, false, 'the panel opens on download-started, not on the request');
  await view.close();

  for (const part of ['top', 'bottom']) {
    const bar = await openWithAnswers(harness, part);
    await bar.message({ type: 'download_request', url: 'http://127.0.0.1/a.vpk', title: 'A', id: '1' });
    await bar.message({ type: 'batch_download_request', items: [{ url: 'http://127.0.0.1/a.vpk', title: 'A' }] });
    assert.deepEqual(await bar.calls('download_workshop_item'), [], part);
    await bar.close();
  }
});

test('the status bar part counts from the same events', async () => {
  const view = await openWithAnswers(harness, 'bottom', { history: [record(1, '已暂停', { total: 10 })] });
  const indicator = () =>
    view.page.evaluate(() => [
      getComputedStyle(document.getElementById('download-status')).display === 'none' ? null : document.getElementById('download-text').textContent,
    ]);
  assert.deepEqual(await indicator(), [null]);
  await emit(view, 'download-started', progress(2, 0, 10, { filename: 'x.vpk' }));
  await emit(view, 'download-started', progress(1, 0, 10));
  assert.deepEqual(await indicator(), ['2 个正在下载...']);
  await emit(view, 'download-finished', progress(2, 10, 10, { status: '已完成' }));
  assert.deepEqual(await indicator(), ['1 个正在下载...']);
  await view.close();
});
