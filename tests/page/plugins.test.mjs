// The plugin area and its tools: the button and panel per part, closing on
// an outside click, the VPK tool's batches and the link-jump tool's jumps
// and shortcut list.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { PageHarness } from '../support/page_harness.mjs';
import { answerScript, emit, held, release, settle } from '../support/panel_page.mjs';

const harness = PageHarness.forFile();

const LINKS_KEY = 'r4o2_vivad_custom_links';

// Opens `part` once both tools are in the slot, the loading cover gone.
async function openPart(part, { answers = {}, initScripts = [], ...options } = {}) {
  const view = await harness.open(part, { ...options, initScripts: [answerScript(answers), ...initScripts] });
  // A paused clock must run for the tools to find their slot and the cover to fade.
  const wait = (ms) => (options.clock ? view.page.clock.runFor(ms) : null);
  await wait(200);
  await view.page.waitForSelector('#addons-tool', { state: 'attached' });
  if (part === 'overlay') {
    await view.message({ type: 'loading-stop' });
    await wait(400);
    await view.page.waitForFunction(() => getComputedStyle(document.getElementById('loading-overlay')).display === 'none');
  }
  return view;
}

// Shows the panel as the title bar's button does, and waits for its slide-in.
async function showPanel(view) {
  await view.page.$eval('#plugin-area', (area) => area.classList.add('visible'));
  await view.page.waitForTimeout(250);
}

const areaShown = (view) => view.page.$eval('#plugin-area', (area) => area.classList.contains('visible'));
const clickButton = (view) => view.page.$eval('#plugin-btn', (button) => button.click());
const overlayRequests = async (view) => (await view.calls('set_overlay_visible')).map((args) => args.visible);

test('the plugin button sits before the theme button, and the panel carries its slot', async () => {
  const view = await openPart('overlay');
  assert.deepEqual(
    await view.page.$eval('.window-controls', (controls) => [...controls.children].map((child) => child.id)),
    ['plugin-btn', 'theme-btn', 'min-btn', 'max-btn', 'close-btn'],
  );
  assert.equal(await view.page.$eval('#plugin-btn', (button) => button.title), '插件工具');
  assert.deepEqual(
    await view.page.$eval('#plugin-area', (area) => ({
      last: area === document.body.lastElementChild,
      header: area.querySelector('.plugin-header').textContent.trim(),
      close: area.querySelector('#plugin-close').className,
      tools: [...area.querySelectorAll('#plugin-content-slot > .plugin-item > .plugin-item-title')].map((t) => t.textContent),
    })),
    { last: true, header: '插件工具箱', close: 'dm-close', tools: ['二维码识别', 'VPK 处理工具', '链接跳转', '模组管理'] },
  );
  await view.close();
});

test('a page without the window controls gets no plugin button, but the panel and tools', async () => {
  const view = await openPart('overlay', {
    initScripts: [
      () =>
        document.addEventListener('DOMContentLoaded', () => document.querySelector('.window-controls').classList.remove('window-controls'), {
          capture: true,
        }),
    ],
  });
  assert.equal(await view.page.$('#plugin-btn'), null);
  assert.equal(await view.page.$$eval('#plugin-content-slot > .plugin-item', (items) => items.length), 4);
  await view.close();
});

test('the button and the toggle message act per part', async () => {
  // [part, what the button sends to the UI parts, whether the message toggles the panel]
  const cases = [
    ['top', [{ type: 'toggle-plugin-area' }], false],
    ['bottom', [{ type: 'toggle-plugin' }], false],
    ['overlay', [], true],
  ];
  for (const [part, sent, toggles] of cases) {
    const view = await openPart(part);
    await view.clearCalls();
    await clickButton(view);
    assert.deepEqual(await view.sent('ui'), sent, part);
    assert.equal(await areaShown(view), toggles, `${part}: the button`);
    await view.page.$eval('#plugin-area', (area) => area.classList.remove('visible'));

    await view.message({ type: 'toggle-plugin' });
    assert.equal(await areaShown(view), toggles, `${part}: the message`);
    await view.message({ type: 'toggle-plugin' });
    assert.equal(await areaShown(view), false, `${part}: the message again`);
    if (!toggles) assert.deepEqual(await overlayRequests(view), [], `${part} never drives the overlay view`);
    await view.close();
  }
});

test('a press on the site closes the overlay panel; presses in the bars do not', async () => {
  const view = await openPart('overlay');
  await view.page.click('#plugin-btn');
  for (const source of ['top', 'bottom']) {
    await view.message({ type: 'hide-context-menu', source });
    assert.equal(await areaShown(view), true, source);
  }
  await view.message({ type: 'hide-context-menu', source: 'content' });
  assert.equal(await areaShown(view), false, 'the site');
  await view.close();
});

test('in the overlay the panel opens and closes by button, close X and outside click', async () => {
  const view = await openPart('overlay');
  await view.page.evaluate(() => {
    window.__documentClicks = 0;
    document.addEventListener('click', () => (window.__documentClicks += 1));
  });
  await view.clearCalls();
  await view.page.click('#plugin-btn');
  assert.equal(await areaShown(view), true);
  assert.equal(await view.global('__documentClicks'), 0, 'the button click stops at the button');
  assert.equal((await overlayRequests(view))[0], true, 'the panel asks for the overlay view first');

  // Clicks inside the panel keep it open.
  for (const selector of ['#link-url-input', '.plugin-header', '#vpk-drop-zone']) {
    await view.page.click(selector);
    assert.equal(await areaShown(view), true, selector);
  }
  await view.page.mouse.click(300, 500);
  assert.equal(await areaShown(view), false, 'an outside click closes');

  await view.page.click('#plugin-btn');
  await view.page.waitForTimeout(250); // the slide-in
  await view.page.click('#plugin-close');
  assert.equal(await areaShown(view), false, 'the close X closes');

  await view.page.click('#plugin-btn');
  await view.clearCalls();
  await view.page.click('#plugin-btn');
  assert.equal(await areaShown(view), false, 'the second click closes');
  await settle(view);
  assert.deepEqual(await overlayRequests(view), [false, false], 'its own request, then the manager');
  await view.close();
});

test('the panel still opens and closes without the page interface', async () => {
  const view = await harness.open('overlay', { shell: false });
  await view.page.waitForSelector('#addons-tool', { state: 'attached' });
  await clickButton(view);
  assert.equal(await areaShown(view), true);
  await view.page.$eval('#plugin-close', (close) => close.click());
  assert.equal(await areaShown(view), false);
  await view.close();
});

// ---- VPK tool ----------------------------------------------------------------

// What the result box shows: null while hidden.
const vpkResult = (view) =>
  view.page.evaluate(() => {
    const box = document.getElementById('vpk-result');
    if (getComputedStyle(box).display === 'none') return null;
    return {
      summary: box.querySelector('.summary').textContent,
      lines: [...box.querySelectorAll('.logs > div')].map((line) => [line.className, line.textContent]),
      markup: box.querySelectorAll('b').length,
    };
  });
const vpkError = (view) =>
  view.page.$eval('#vpk-error', (box) => (getComputedStyle(box).display === 'none' ? null : box.textContent));
const archiveCalls = async (view) =>
  (await view.calls()).filter(({ name }) => name.endsWith('pack_vpk')).map(({ name, args }) => [name, args.path]);

// Drops files made in the page (names only, no paths, as a real drop gives).
const dropFiles = (names) => (view) =>
  view.page.$eval(
    '#vpk-drop-zone',
    (zone, names) => {
      const transfer = new DataTransfer();
      for (const name of names) transfer.items.add(new File(['x'], name));
      zone.dispatchEvent(new DragEvent('dragover', { dataTransfer: transfer, bubbles: true, cancelable: true }));
      zone.dispatchEvent(new DragEvent('drop', { dataTransfer: transfer, bubbles: true, cancelable: true }));
    },
    names,
  );
const click = (selector) => (view) => view.page.click(selector);
const runBatch = (items) => (view) => view.page.evaluate((items) => handleFiles(items), items);

test('a VPK batch runs one command per path and sums up', async () => {
  const cases = [
    {
      what: 'three picked folders are packed in picker order',
      answers: { pick_folders: ['/mods/one', 'C:\\mods\\two', '/mods/three'], pack_vpk: 'done' },
      act: click('#btn-pack'),
      calls: [['pack_vpk', '/mods/one'], ['pack_vpk', 'C:\\mods\\two'], ['pack_vpk', '/mods/three']],
      summary: '处理完成: 成功 3, 失败 0',
      lines: [['log-success', '✅ one: done'], ['log-success', '✅ two: done'], ['log-success', '✅ three: done']],
    },
    {
      what: 'an unpack whose folder exists is one red line',
      answers: { pick_vpk_files: ['/mods/a.vpk'], unpack_vpk: { reject: '目标文件夹已存在: /mods/a' } },
      act: click('#btn-unpack'),
      calls: [['unpack_vpk', '/mods/a.vpk']],
      summary: '处理完成: 成功 0, 失败 1',
      lines: [['log-error', '❌ a.vpk: 目标文件夹已存在: /mods/a']],
    },
    {
      what: 'the extension is matched in any case',
      answers: { pick_vpk_files: ['/mods/DATA.VPK'], unpack_vpk: 'ok' },
      act: click('#btn-unpack'),
      calls: [['unpack_vpk', '/mods/DATA.VPK']],
      summary: '处理完成: 成功 1, 失败 0',
      lines: [['log-success', '✅ DATA.VPK: ok']],
    },
    {
      what: 'page items without a path fail without a command; a name that is a full path is used',
      answers: { unpack_vpk: 'ok' },
      act: runBatch([{ name: 'a.vpk' }, { name: 'C:\\mods\\b.vpk' }]),
      calls: [['unpack_vpk', 'C:\\mods\\b.vpk']],
      summary: '处理完成: 成功 1, 失败 1',
      lines: [['log-error', '❌ a.vpk: 无法获取路径'], ['log-success', '✅ C:\\mods\\b.vpk: ok']],
    },
    {
      what: 'names and messages with markup are shown as text',
      answers: { unpack_vpk: { reject: { message: '<b>bad</b>' } } },
      act: runBatch([{ name: '<b>x</b>.vpk', path: 'C:\\m\\<b>x</b>.vpk' }]),
      calls: [['unpack_vpk', 'C:\\m\\<b>x</b>.vpk']],
      summary: '处理完成: 成功 0, 失败 1',
      lines: [['log-error', '❌ <b>x</b>.vpk: <b>bad</b>']],
    },
  ];
  for (const { what, answers, act, calls, summary, lines } of cases) {
    const view = await openPart('overlay', { answers });
    await showPanel(view);
    await act(view);
    await view.page.waitForFunction(() => getComputedStyle(document.getElementById('vpk-result')).display !== 'none');
    assert.deepEqual(await archiveCalls(view), calls, what);
    assert.deepEqual(await vpkResult(view), { summary, lines, markup: 0 }, what);
    assert.equal(await view.display('#vpk-loading'), 'none', what);
    await view.close();
  }
});

// The shell's report of a drop from the file manager, at the middle of
// `selector` (or at a fixed point).
const nativeDrop = (items, at = '#vpk-drop-zone') => async (view) => {
  const point =
    typeof at === 'string'
      ? await view.page.$eval(at, (element) => {
          const box = element.getBoundingClientRect();
          return { x: box.left + box.width / 2, y: box.top + box.height / 2 };
        })
      : at;
  await emit(view, 'native-drop', { ...point, items });
};

test('a file-manager drop over the VPK tool packs folders and unpacks archives; elsewhere it does nothing', async () => {
  const items = [
    { path: '/mods/my folder', isFolder: true },
    { path: 'C:\\mods\\Data.VPK', isFolder: false },
    { path: '/mods/readme.txt', isFolder: false },
    { path: '/mods/pack.vpk', isFolder: true },
  ];
  const view = await openPart('overlay', { answers: { pack_vpk: 'packed', unpack_vpk: 'unpacked' } });
  await showPanel(view);
  await nativeDrop(items)(view);
  await view.page.waitForFunction(() => getComputedStyle(document.getElementById('vpk-result')).display !== 'none');
  assert.deepEqual(await archiveCalls(view), [
    ['pack_vpk', '/mods/my folder'],
    ['unpack_vpk', 'C:\\mods\\Data.VPK'],
    ['pack_vpk', '/mods/pack.vpk'],
  ]);
  assert.deepEqual(await vpkResult(view), {
    summary: '处理完成: 成功 3, 失败 1',
    lines: [
      ['log-success', '✅ my folder: packed'],
      ['log-success', '✅ Data.VPK: unpacked'],
      ['log-error', '❌ readme.txt: 只能处理文件夹 (打包) 或 .vpk 文件 (解包)'],
      ['log-success', '✅ pack.vpk: packed'],
    ],
    markup: 0,
  });

  // Not over the tool, the area closed, or a payload that is not a drop.
  await view.clearCalls();
  await nativeDrop(items, '#qr-drop-zone')(view);
  await nativeDrop(items, { x: 10, y: 400 })(view);
  await emit(view, 'native-drop', { x: 'a', y: 1, items });
  await emit(view, 'native-drop', null);
  await view.page.$eval('#plugin-area', (area) => area.classList.remove('visible'));
  await nativeDrop(items, { x: 1300, y: 300 })(view);
  await settle(view);
  assert.deepEqual(await archiveCalls(view), []);
  await view.close();
});

test("the page's own drop on the VPK tool runs nothing: files come as a file-manager drop, a drop without files gets one message", async () => {
  const view = await openPart('overlay', { answers: { unpack_vpk: 'ok', pack_vpk: 'ok' } });
  await showPanel(view);
  await dropFiles(['a.vpk', 'folder'])(view);
  await settle(view);
  assert.deepEqual(await archiveCalls(view), []);
  assert.equal(await vpkResult(view), null, 'no line per dropped item');
  assert.equal(await vpkError(view), null);

  await view.page.$eval('#vpk-drop-zone', (zone) => {
    const transfer = new DataTransfer();
    transfer.setData('text/uri-list', 'https://example.test/mod.vpk');
    zone.dispatchEvent(new DragEvent('drop', { dataTransfer: transfer, bubbles: true, cancelable: true }));
  });
  assert.equal(await vpkError(view), '请从文件管理器拖入文件夹或 .vpk 文件');
  assert.deepEqual(await archiveCalls(view), []);
  await view.close();
});

test('a picker that is cancelled or fails starts no batch', async () => {
  const cases = [
    [{ pick_folders: null }, '#btn-pack', null],
    [{ pick_vpk_files: [] }, '#btn-unpack', null],
    [{ pick_folders: { reject: 'no dialog' } }, '#btn-pack', '选择文件夹失败: no dialog'],
    [{ pick_vpk_files: { reject: '<i>x</i>' } }, '#btn-unpack', '选择文件失败: <i>x</i>'],
  ];
  for (const [answers, button, error] of cases) {
    const view = await openPart('overlay', { answers });
    await showPanel(view);
    await view.page.click(button);
    await settle(view);
    assert.equal(await vpkError(view), error, button);
    assert.equal(await vpkResult(view), null);
    assert.deepEqual(await archiveCalls(view), []);
    await view.close();
  }
});

test('the items run one after another, with the progress line and the backend progress', async () => {
  const names = ['one', 'two', 'three', 'four', 'five'];
  const view = await openPart('overlay', { answers: { pick_folders: names.map((n) => `/mods/${n}`), pack_vpk: 'hold' } });
  const progressText = () => view.page.$eval('#vpk-loading', (line) => (line.style.display === 'none' ? null : line.textContent));
  await showPanel(view);
  const detail = () => view.page.$eval('#vpk-loading-detail', (line) => (line.style.display === 'none' ? null : line.textContent));

  await view.page.click('#btn-pack');
  await view.page.waitForFunction(() => window.__held.length === 1);
  assert.equal(await progressText(), '正在处理 (1/5): one');
  await release(view, { value: 'packed' });
  assert.deepEqual(await held(view), [{ command: 'pack_vpk', args: { path: '/mods/two' } }], 'one at a time');
  assert.equal(await progressText(), '正在处理 (2/5): two');

  assert.equal(await detail(), null);
  await emit(view, 'vpk-progress', { path: '/mods/one', done: 1, total: 2 });
  assert.equal(await detail(), null, 'progress of another path is not shown');
  await emit(view, 'vpk-progress', { path: '/mods/two', done: 3 * 1048576, total: 4 * 1048576 });
  assert.equal(await detail(), '75% (3.0 / 4.0 MB)');

  await release(view, { error: 'broken' });
  assert.equal(await detail(), null, 'a new item starts without progress');
  for (let i = 0; i < 3; i += 1) await release(view, { value: 'packed' });
  assert.equal(await progressText(), null);
  assert.equal((await vpkResult(view)).summary, '处理完成: 成功 4, 失败 1');
  await view.close();
});

// ---- Link-jump tool ----------------------------------------------------------------

const storedLinks = (view) => view.page.evaluate((key) => localStorage.getItem(key), LINKS_KEY);
const shortcutNames = (view) =>
  view.page.$$eval('#link-shortcuts-container .shortcut-btn', (buttons) => buttons.map((b) => b.textContent));
const shownMessage = (view) =>
  view.page.$eval('#link-message', (line) => (line.style.display === 'none' ? null : [line.textContent, line.style.color]));
const withLinks = (links) => `localStorage.setItem(${JSON.stringify(LINKS_KEY)}, ${JSON.stringify(links)});`;

const RED = 'rgb(232, 17, 35)';
const GREEN = 'rgb(76, 175, 80)';

test('a jump sends the content view to the completed address and closes the panel', async () => {
  // [typed, how, address sent or null, message]
  const cases = [
    ['example.com', 'Enter', 'https://example.com', '正在跳转: https://example.com'],
    ['  http://x  ', 'button', 'http://x', '正在跳转: http://x'],
    ['HTTP://X', 'Enter', 'https://HTTP://X', '正在跳转: https://HTTP://X'],
    ['   ', 'button', null, '请输入网址'],
  ];
  for (const [typed, how, address, message] of cases) {
    const view = await openPart('overlay');
    await view.page.click('#plugin-btn');
    await view.page.fill('#link-url-input', typed);
    if (how === 'Enter') await view.page.press('#link-url-input', 'Enter');
    else await view.page.click('#link-go-btn');
    assert.deepEqual(await view.sent('content'), address ? [{ type: 'navigate', url: address }] : [], typed);
    assert.deepEqual(await shownMessage(view), [message, address ? GREEN : RED], typed);
    assert.equal(await areaShown(view), !address, `${typed}: a jump closes the panel`);
    assert.equal(await view.page.inputValue('#link-url-input'), typed, 'the input is kept');
    await view.close();
  }
});

test('shortcuts are added, refused when empty, jumped to and deleted', async () => {
  const view = await openPart('overlay');
  await view.page.click('#plugin-btn');
  await view.page.waitForTimeout(250);
  assert.deepEqual(await shortcutNames(view), []);
  assert.equal(await view.page.$eval('#link-shortcuts-container', (row) => row.textContent), '暂无快捷方式');

  await view.page.click('#toggle-add-btn');
  assert.equal(await view.display('#toggle-add-btn'), 'none');
  assert.equal(await view.page.evaluate(() => document.activeElement.id), 'shortcut-name');
  // [name, address, how]
  const refused = [
    ['', 'a.org', 'button'],
    ['A', '   ', 'Enter'],
  ];
  for (const [name, url, how] of refused) {
    await view.page.fill('#shortcut-name', name);
    await view.page.fill('#shortcut-url', url);
    if (how === 'Enter') await view.page.press('#shortcut-url', 'Enter');
    else await view.page.click('#add-shortcut-btn');
    assert.deepEqual(await shownMessage(view), ['名称和网址不能为空', RED]);
    assert.equal(await storedLinks(view), null, 'nothing stored');
  }
  await view.page.fill('#shortcut-name', '<i>A</i>');
  await view.page.fill('#shortcut-url', 'a.org');
  await view.page.press('#shortcut-name', 'Enter');
  assert.equal(await storedLinks(view), null, 'Enter in the name field adds nothing');

  await view.page.press('#shortcut-url', 'Enter');
  await view.page.fill('#shortcut-name', 'B');
  await view.page.fill('#shortcut-url', 'http://b.org');
  await view.page.click('#add-shortcut-btn');
  assert.deepEqual(JSON.parse(await storedLinks(view)), [
    { name: '<i>A</i>', url: 'https://a.org' },
    { name: 'B', url: 'http://b.org' },
  ]);
  assert.deepEqual(await shortcutNames(view), ['<i>A</i>', 'B']);
  assert.deepEqual(await shownMessage(view), ['添加成功', GREEN]);
  assert.deepEqual([await view.page.inputValue('#shortcut-name'), await view.page.inputValue('#shortcut-url')], ['', '']);
  assert.equal(await view.display('#add-shortcut-panel'), 'flex', 'the add panel stays open');

  await view.page.click('#cancel-add-btn');
  assert.equal(await view.display('#add-shortcut-panel'), 'none');
  assert.notEqual(await view.display('#toggle-add-btn'), 'none');

  await view.page.hover('.shortcut-item >> nth=0');
  await view.page.click('.shortcut-item >> nth=0 >> .shortcut-delete-btn');
  assert.deepEqual(await shortcutNames(view), ['B']);
  assert.equal(await areaShown(view), true, 'deleting is no jump, nor an outside click');
  assert.deepEqual(await view.sent('content'), []);

  await view.page.click('.shortcut-btn');
  assert.deepEqual(await view.sent('content'), [{ type: 'navigate', url: 'http://b.org' }]);
  assert.equal(await areaShown(view), false);

  await view.page.evaluate(() => deleteShortcut(0));
  assert.equal(await view.page.$eval('#link-shortcuts-container', (row) => row.textContent), '暂无快捷方式');
  assert.equal(await storedLinks(view), '[]');
  await view.close();
});

test('dragging a shortcut onto another moves it to that place', async () => {
  const links = ['first', 'second', 'third'].map((name) => ({ name, url: `https://${name}.org` }));
  // [dragged index, dropped-on index, resulting order]
  const cases = [
    [0, 2, ['second', 'third', 'first']],
    [2, 0, ['third', 'first', 'second']],
    [1, 1, ['first', 'second', 'third']],
  ];
  for (const [from, to, order] of cases) {
    const view = await openPart('overlay', { initScripts: [withLinks(JSON.stringify(links))] });
    await view.page.evaluate(
      ([from, to]) => {
        const items = () => document.querySelectorAll('.shortcut-item');
        const transfer = new DataTransfer();
        const fire = (element, type) => element.dispatchEvent(new DragEvent(type, { dataTransfer: transfer, bubbles: true, cancelable: true }));
        const dragged = items()[from];
        fire(dragged, 'dragstart');
        window.__markedWhileDragging = dragged.classList.contains('dragging');
        fire(items()[to], 'dragover');
        fire(items()[to], 'drop');
        fire(dragged, 'dragend');
      },
      [from, to],
    );
    assert.equal(await view.global('__markedWhileDragging'), true);
    assert.deepEqual(await shortcutNames(view), order, `${from} onto ${to}`);
    assert.deepEqual(JSON.parse(await storedLinks(view)).map((link) => link.name), order);
    assert.equal(await view.page.$$eval('.shortcut-item.dragging', (items) => items.length), 0);
    await view.close();
  }
});

test('an unreadable stored list shows as empty and the first addition replaces it', async () => {
  const view = await harness.open('overlay', { initScripts: [withLinks('{not json')] });
  const errors = [];
  view.page.on('console', (message) => message.type() === 'error' && errors.push(message.text()));
  await view.page.reload();
  await view.page.waitForSelector('#addons-tool', { state: 'attached' });
  assert.equal(await view.page.$eval('#link-shortcuts-container', (row) => row.textContent), '暂无快捷方式');
  assert.ok(errors.some((text) => text.includes('shortcut')), 'the failure goes to the console');

  await view.page.evaluate(() => {
    document.getElementById('shortcut-name').value = 'One';
    document.getElementById('shortcut-url').value = 'one.org';
    addShortcut();
  });
  assert.deepEqual(JSON.parse(await storedLinks(view)), [{ name: 'One', url: 'https://one.org' }]);
  await view.close();
});

test('each message hides 3000 ms after it was shown, whatever came later', async () => {
  const view = await openPart('overlay', { clock: true });
  await view.page.evaluate(() => showMessage('first', 'error'));
  await view.page.clock.runFor(2000);
  await view.page.evaluate(() => showMessage('second', 'success'));
  await view.page.clock.runFor(999);
  assert.deepEqual(await shownMessage(view), ['second', GREEN]);
  await view.page.clock.runFor(1);
  assert.equal(await shownMessage(view), null, "the first message's timer hides the second");
  await view.close();
});
