// The add-on tool of the plugin area and the download panel's "安装到游戏":
// the list with its search and switches, the conflict pairs, the count in the
// header, the game folder, and names from the player's files shown as text.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { PageHarness } from '../support/page_harness.mjs';
import { answerScript, record, setAnswers, settle } from '../support/panel_page.mjs';

const harness = PageHarness.forFile();

const HOSTILE_TITLE = '<img src=x onerror="window.__pwned=1">Coach';
const HOSTILE_FILE = 'workshop/<b>bold</b>.vpk';

const STATE = {
  game: '/games/Left 4 Dead 2/left4dead2',
  chosen: false,
  addons: [
    { file: 'a.vpk', title: HOSTILE_TITLE, author: 'Ellis', version: '1.0', enabled: true, size: 10, entries: 3, kinds: ['幸存者'], problem: '' },
    { file: 'c.vpk', title: 'Quiet guns', author: '', version: '', enabled: false, size: 10, entries: 1, kinds: ['声音'], problem: '' },
    { file: HOSTILE_FILE, title: 'Other coach', author: '', version: '', enabled: true, size: 10, entries: 2, kinds: [], problem: '存档已损坏' },
  ],
  conflicts: [{ first: 'a.vpk', second: HOSTILE_FILE, paths: ['models/survivors/<script>.mdl', 'sound/x.wav'] }],
};

// Opens the overlay with the tool in its slot and the plugin area shown.
async function openTool(answers = { get_addons: STATE }) {
  const view = await harness.open('overlay', { initScripts: [answerScript(answers)] });
  await view.page.waitForSelector('#addons-tool', { state: 'attached' });
  await view.message({ type: 'loading-stop' });
  await view.page.$eval('#plugin-area', (area) => area.classList.add('visible'));
  await view.page.waitForFunction(() => window.__calls.some((call) => call.name === 'get_addons'));
  await settle(view);
  return view;
}

// The tool's commands, without the overlay's own visibility and region calls.
const commandCalls = async (view) => (await view.calls()).filter((call) => !['set_overlay_visible', 'set_overlay_region'].includes(call.name));

const rows = (view) =>
  view.page.$$eval('#addons-list .addon-row', (items) =>
    items.map((row) => {
      const toggle = row.querySelector('button.addon-switch');
      return {
        title: row.querySelector('.addon-title').textContent,
        meta: row.querySelector('.addon-meta').textContent,
        shown: row.style.display !== 'none',
        role: toggle.getAttribute('role'),
        checked: toggle.getAttribute('aria-checked'),
        name: toggle.getAttribute('aria-label'),
      };
    }),
  );

test('the list, the count and the conflict pairs show names from files as text', async () => {
  const view = await openTool();
  assert.equal(await view.page.textContent('#addons-count'), '2/3 已启用 · 1 组冲突');
  assert.equal(await view.page.textContent('#addons-game-path'), STATE.game);
  assert.equal(await view.page.textContent('#addons-game-source'), '通过 Steam 找到');
  assert.equal(await view.display('#addons-discover'), 'none');
  assert.deepEqual(await rows(view), [
    { title: HOSTILE_TITLE, meta: 'a.vpk · 作者: Ellis · 版本: 1.0 · 幸存者', shown: true, role: 'switch', checked: 'true', name: `停用模组 ${HOSTILE_TITLE}` },
    { title: 'Quiet guns', meta: 'c.vpk · 声音', shown: true, role: 'switch', checked: 'false', name: '启用模组 Quiet guns' },
    { title: 'Other coach', meta: HOSTILE_FILE, shown: true, role: 'switch', checked: 'true', name: '停用模组 Other coach' },
  ]);
  assert.equal(await view.page.textContent('#addons-list .addon-problem'), '存档已损坏');
  const conflicts = await view.page.$$eval('#addons-conflicts .addons-conflict', (groups) =>
    groups.map((group) => ({
      pair: group.querySelector('summary').textContent,
      paths: [...group.querySelectorAll('li')].map((li) => li.textContent),
    })),
  );
  assert.deepEqual(conflicts, [{ pair: `${HOSTILE_TITLE} ↔ Other coach (2 个文件)`, paths: STATE.conflicts[0].paths }]);
  // Nothing of the markup in the names became elements, nothing ran.
  assert.equal(await view.page.$$eval('#addons-tool img, #addons-tool b, #addons-tool script', (found) => found.length), 0);
  assert.equal(await view.global('window.__pwned'), undefined);
  await view.close();
});

test('the search hides the add-ons that do not match, by title, file or author', async () => {
  const view = await openTool();
  const shownTitles = async () => (await rows(view)).filter((row) => row.shown).map((row) => row.title);
  await view.page.fill('#addons-search', 'COACH');
  assert.deepEqual(await shownTitles(), [HOSTILE_TITLE, 'Other coach']);
  await view.page.fill('#addons-search', 'ellis');
  assert.deepEqual(await shownTitles(), [HOSTILE_TITLE]);
  await view.page.fill('#addons-search', 'c.vpk');
  assert.deepEqual(await shownTitles(), ['Quiet guns']);
  await view.page.fill('#addons-search', 'nothing like it');
  assert.deepEqual(await shownTitles(), []);
  assert.equal(await view.page.textContent('#addons-list .addons-no-match'), '没有匹配的模组');
  await view.page.fill('#addons-search', '');
  assert.equal((await shownTitles()).length, 3);
  await view.close();
});

test('a switch asks the backend, then reads the list again; a refusal is shown and changes nothing', async () => {
  const view = await openTool();
  await view.clearCalls();
  await view.page.getByRole('switch', { name: '启用模组 Quiet guns' }).click();
  await view.page.waitForFunction(() => window.__calls.some((call) => call.name === 'get_addons'));
  assert.deepEqual(
    (await commandCalls(view)).map((call) => [call.name, call.args]),
    [
      ['set_addon_enabled', { file: 'c.vpk', enabled: true }],
      ['get_addons', {}],
    ],
  );

  await setAnswers(view, { set_addon_enabled: { reject: '游戏正在运行, 请先关闭游戏再启用或停用模组' } });
  await view.clearCalls();
  await view.page.getByRole('switch', { name: `停用模组 ${HOSTILE_TITLE}` }).click();
  await settle(view);
  assert.equal(await view.page.textContent('#addons-error'), '游戏正在运行, 请先关闭游戏再启用或停用模组');
  assert.equal(await view.display('#addons-error'), 'block');
  assert.deepEqual((await commandCalls(view)).map((call) => call.name), ['set_addon_enabled']);
  assert.equal((await rows(view))[0].checked, 'true');
  await view.close();
});

test('a game not found shows why; a chosen folder is stored and the list read again', async () => {
  const view = await openTool({
    get_addons: { reject: '未找到 Steam, 也就找不到 Left 4 Dead 2; 请手动选择游戏的 left4dead2 文件夹' },
    pick_folder: '/games/L4D2',
  });
  assert.equal(await view.page.textContent('#addons-error'), '未找到 Steam, 也就找不到 Left 4 Dead 2; 请手动选择游戏的 left4dead2 文件夹');
  assert.equal(await view.page.textContent('#addons-game-path'), '未找到游戏');
  assert.equal(await view.page.textContent('#addons-count'), '');
  // A chosen folder that has gone can be given up for the search through Steam.
  assert.notEqual(await view.display('#addons-discover'), 'none');

  await setAnswers(view, { get_addons: { ...STATE, chosen: true, game: '/games/L4D2/left4dead2' } });
  await view.clearCalls();
  await view.page.getByRole('button', { name: '选择游戏文件夹' }).click();
  await view.page.waitForFunction(() => window.__calls.some((call) => call.name === 'get_addons'));
  await settle(view);
  assert.deepEqual(
    (await commandCalls(view)).map((call) => [call.name, call.args]),
    [
      ['pick_folder', {}],
      ['set_addon_game_dir', { path: '/games/L4D2' }],
      ['get_addons', {}],
    ],
  );
  assert.equal(await view.display('#addons-error'), 'none');
  assert.equal(await view.page.textContent('#addons-game-source'), '手动选择的游戏文件夹');
  assert.notEqual(await view.display('#addons-discover'), 'none');

  await setAnswers(view, { get_addons: STATE });
  await view.clearCalls();
  await view.page.getByRole('button', { name: '自动查找' }).click();
  await view.page.waitForFunction(() => window.__calls.some((call) => call.name === 'get_addons'));
  await settle(view);
  assert.deepEqual((await commandCalls(view)).map((call) => [call.name, call.args]), [
    ['set_addon_game_dir', { path: '' }],
    ['get_addons', {}],
  ]);
  assert.equal(await view.display('#addons-discover'), 'none');
  await view.close();
});

// ---- Download panel ----------------------------------------------------------

async function openPanel(history, answers = {}) {
  const view = await harness.open('overlay', { initScripts: [answerScript({ get_history: history, ...answers })] });
  await view.page.waitForFunction(() => window.__calls.some((call) => call.name === 'get_history'));
  await settle(view);
  await view.message({ type: 'loading-stop' });
  await view.message({ type: 'toggle-download-manager' });
  return view;
}

const installShown = (view, id) =>
  view.page.$eval(`#dm-list .dm-item[data-id="${id}"] .action-install`, (button) => getComputedStyle(button).display !== 'none');

test('only a finished .vpk offers 安装到游戏; a name already there is replaced only when confirmed', async () => {
  const view = await openPanel([
    record(1, '已完成', { total: 5, downloaded: 5, filename: 'Coach.VPK' }),
    record(2, '下载中', { total: 5, downloaded: 1 }),
    record(3, '已完成', { total: 5, downloaded: 5, filename: 'notes.zip' }),
  ], { install_downloaded_addon: { exists: 'Coach.VPK' } });
  assert.deepEqual([await installShown(view, 1), await installShown(view, 2), await installShown(view, 3)], [true, false, false]);

  const install = view.page.locator('#dm-list .dm-item[data-id="1"] .action-install');
  assert.equal(await install.evaluate((button) => button.tagName), 'BUTTON');
  await view.clearCalls();
  await install.click();
  await view.page.waitForSelector('#question-dialog.open');
  assert.equal(await view.page.textContent('#question-message'), '游戏中已有同名模组 Coach.VPK，要用这个下载替换它吗？');
  // Cancelled: nothing more is asked of the backend.
  await view.page.click('#question-cancel');
  await settle(view);
  assert.deepEqual(await view.calls('install_downloaded_addon'), [{ id: 1, replace: false }]);
  assert.equal(await view.page.$eval('#question-dialog', (dialog) => dialog.classList.contains('open')), false);

  await install.click();
  await view.page.waitForSelector('#question-dialog.open');
  await setAnswers(view, { install_downloaded_addon: { installed: 'Coach.VPK' } });
  await view.page.click('#question-confirm');
  await view.page.waitForFunction(() => document.querySelector('.dm-item[data-id="1"] .dm-speed').textContent !== '');
  assert.deepEqual(await view.calls('install_downloaded_addon'), [
    { id: 1, replace: false },
    { id: 1, replace: false },
    { id: 1, replace: true },
  ]);
  assert.equal(await view.page.textContent('.dm-item[data-id="1"] .dm-speed'), '已安装到游戏');

  // A failure shows the backend's message on the item.
  await setAnswers(view, { install_downloaded_addon: { reject: '存档已损坏, 未安装: <b>Coach.VPK</b>' } });
  await install.click();
  await view.page.waitForFunction(() => document.querySelector('.dm-item[data-id="1"] .dm-speed').textContent.startsWith('安装失败'));
  assert.equal(await view.page.textContent('.dm-item[data-id="1"] .dm-speed'), '安装失败: 存档已损坏, 未安装: <b>Coach.VPK</b>');
  await view.close();
});

test('a download that finishes while listed offers 安装到游戏', async () => {
  const view = await openPanel([]);
  await view.page.evaluate(() =>
    window.__deliver('download-started', { id: 7, total: 4, downloaded: 0, status: '下载中', filename: 'map.vpk', path: '/d/map.vpk', url: 'http://x/map.vpk' }),
  );
  assert.equal(await installShown(view, 7), false);
  await view.page.evaluate(() =>
    window.__deliver('download-finished', { id: 7, total: 4, downloaded: 4, status: '已完成', filename: 'map.vpk', path: '/d/map.vpk', url: 'http://x/map.vpk' }),
  );
  assert.equal(await installShown(view, 7), true);
  await view.close();
});
