#!/usr/bin/env node
// Takes the screenshots in docs/screenshots: the three parts of the local page,
// the download panel, the dialogs and the plugin area in both themes
// (headless Chromium), and,
// given the test build, the whole
// window of the running application with and without the loading cover.
//   node scripts/screenshots.mjs [path/to/korvalinde-toolkit]
// Needs ImageMagick's `import` and `convert` for the window shots.
import { execFileSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { PageHarness } from '../tests/support/page_harness.mjs';
import { answerScript } from '../tests/support/panel_page.mjs';

const root = new URL('..', import.meta.url).pathname;
const folder = `${root}docs/screenshots`;
mkdirSync(folder, { recursive: true });

// Fewer colours keep the files small; the pictures stay exact enough to judge.
// Without ImageMagick the full-colour files stay.
const shrink = (file) => {
  try {
    execFileSync('convert', [file, '-strip', '-colors', '128', `PNG8:${file}`], { stdio: 'ignore' });
  } catch {
    console.warn(`not reduced (no ImageMagick): ${file}`);
  }
};

const MIB = 1048576;
const shotHistory = [
  ['Tank Skin_2900001.vpk', '下载中', 5 * MIB, 2 * MIB],
  ['Big Map_2900003.vpk', '已暂停', 12 * MIB, 7.4 * MIB],
  ['Rifle Sounds_2900002.vpk', '已完成', MIB, MIB],
  ['Rifle Sounds_2900002.jpg', '已完成', 48 * 1024, 48 * 1024],
  ['Witch Music_2900013.vpk', '失败', 0, 0.3 * MIB],
  ['campaign-part1.vpk', '等待中', 0, 0],
  ['Survivor Pack_2900011.vpk', '文件已删除', 1.5 * MIB, 1.5 * MIB],
  ['demo-note.txt', '已完成', 0, 0, 'blob:http://127.0.0.1/5c1d'],
].map(([filename, status, total, downloaded, url], index) => ({
  id: 20 - index,
  url: url ?? `http://127.0.0.1/files/${index}.vpk`,
  filename,
  path: `/home/player/Downloads/${filename}`,
  total_size: Math.round(total),
  downloaded_size: Math.round(downloaded),
  status,
  created_at: '2026-12-16 17:00:00',
}));

// The overlay over a stand-in for the site, the panel open with items in
// every state, then each dialog in turn.
async function panelShots(harness, colorScheme) {
  const overlay = await harness.open('overlay', {
    colorScheme,
    size: { width: 1000, height: 640 },
    initScripts: [answerScript({ get_history: shotHistory, get_download_dir: '/home/player/Downloads/l4d2', get_workshop_image_download: true })],
  });
  const page = overlay.page;
  await page.evaluate(() => {
    const site = document.createElement('div');
    site.style.cssText = 'position:fixed;inset:0;z-index:1;background:linear-gradient(#2b3440,#4a5668)';
    document.body.prepend(site);
    document.getElementById('loading-overlay').style.display = 'none';
    window.__deliver('download-progress', { id: 20, total: 5 * 1048576, downloaded: 2.2 * 1048576, status: '下载中', speed: 1.7 * 1048576 });
    document.getElementById('download-manager').classList.add('open');
  });
  await page.waitForTimeout(400);
  const grab = async (name) => {
    await page.waitForTimeout(350);
    await page.screenshot({ path: `${folder}/${name}-${colorScheme}.png` });
  };
  await page.hover('.dm-item[data-id="18"]');
  await grab('panel');
  await page.mouse.move(10, 300);
  await page.click('#dm-multi-select-toggle');
  for (const id of [18, 17]) await page.click(`.dm-item[data-id="${id}"] .item-checkbox`);
  await page.click('#dm-delete-selected');
  await grab('panel-select');
  await page.click('#confirm-cancel');
  await page.waitForTimeout(300);
  await page.click('#dm-settings-btn');
  await grab('settings');
  await page.click('#settings-cancel');
  await page.evaluate(() => document.getElementById('cache-modal').classList.add('open'));
  await grab('maintenance');
  await page.click('#cache-cancel');
  await page.evaluate(() => document.getElementById('about-panel').classList.add('open'));
  await grab('about');
  await overlay.close();
}

// Packing and unpacking answer for the path they are given; unpacking
// "Big Map.vpk" finds its folder already there.
const vpkAnswerScript = `{
  const answer = window.__answer;
  window.__answer = (command, args) => {
    if (command === 'pack_vpk') return '打包成功: ' + args.path + '.vpk';
    if (command !== 'unpack_vpk') return answer(command, args);
    const folder = args.path.replace(/\\.vpk$/i, '');
    return folder.endsWith('/Big Map') ? Promise.reject('目标文件夹已存在: ' + folder) : '解包成功: ' + folder;
  };
}`;

// The plugin area open over a stand-in for the site, each tool scrolled into
// view: the QR-code tool after decoding an address, the VPK tool after a
// batch, the link-jump tool with its shortcuts.
async function pluginShots(harness, colorScheme) {
  const links = [
    { name: '创意工坊', url: 'https://tools.example.invalid/tools/workshop' },
    { name: '合集', url: 'https://tools.example.invalid/tools/collections' },
    { name: 'A very long shortcut name', url: 'https://example.invalid/' },
  ];
  const overlay = await harness.open('overlay', {
    colorScheme,
    size: { width: 1000, height: 640 },
    initScripts: [
      answerScript({
        pick_folders: [
          '/home/player/mods/tank_skin',
          '/home/player/mods/witch_music',
          '/home/player/mods/Rifle Sounds.vpk',
          '/home/player/mods/Big Map.vpk',
        ],
        get_addons: { game: '', chosen: false, addons: [], conflicts: [] },
      }),
      vpkAnswerScript,
      `localStorage.setItem('r4o2_vivad_custom_links', ${JSON.stringify(JSON.stringify(links))});`,
    ],
  });
  const page = overlay.page;
  await page.waitForSelector('#link-shortcuts-container .shortcut-item', { state: 'attached' });
  await page.evaluate(() => {
    const site = document.createElement('div');
    site.style.cssText = 'position:fixed;inset:0;z-index:1;background:linear-gradient(#2b3440,#4a5668)';
    document.body.prepend(site);
    document.getElementById('loading-overlay').style.display = 'none';
    document.getElementById('plugin-area').classList.add('visible');
  });
  await page.waitForTimeout(300);
  // `scroll`: how far down the panel is scrolled, 0 to 1, or the tool (an
  // element in it) to scroll to the top.
  const grab = async (name, scroll) => {
    await page.$eval('#plugin-area', (area, scroll) => {
      const end = area.scrollHeight - area.clientHeight;
      if (typeof scroll === 'number') area.scrollTop = end * scroll;
      else {
        area.scrollTop = 0;
        const top = (selector) => document.querySelector(selector).closest('.plugin-item').getBoundingClientRect().top;
        area.scrollTop = top(scroll) - top('.plugin-item');
      }
    }, scroll);
    await page.waitForTimeout(350);
    await page.screenshot({ path: `${folder}/${name}-${colorScheme}.png` });
  };
  await page.setInputFiles('#qr-file-input', `${root}tests/fixtures/qr/url.png`);
  await page.waitForSelector('#qr-result', { state: 'visible' });
  await grab('plugins-qr', 0);
  await page.click('#btn-pack');
  await page.waitForSelector('#vpk-result .summary');
  await grab('plugins-vpk', '#vpk-drop-zone');
  await page.click('#toggle-add-btn');
  await page.fill('#shortcut-name', '地图');
  await page.fill('#shortcut-url', 'tools.example.invalid/tools/maps');
  await page.hover('.shortcut-item >> nth=1');
  await grab('plugins-links', '#link-shortcuts-container');
  await overlay.close();
}

async function pageShots() {
  const harness = await PageHarness.start();
  try {
    for (const colorScheme of ['dark', 'light']) {
      const top = await harness.open('top', { colorScheme, size: { width: 900, height: 35 } });
      await top.page.screenshot({ path: `${folder}/top-${colorScheme}.png` });
      await top.close();

      const bottom = await harness.open('bottom', { colorScheme, size: { width: 900, height: 22 } });
      await bottom.page.evaluate(() => {
        downloadsMap.set(1, { id: 1, status: '下载中' });
        downloadsMap.set(2, { id: 2, status: 'downloading' });
        updateBadge();
      });
      await bottom.page.screenshot({ path: `${folder}/bottom-${colorScheme}.png` });
      await bottom.close();

      // The overlay is see-through: draw it over a stand-in backdrop, with
      // the loading cover up and the context menu opened over a link.
      const overlay = await harness.open('overlay', { colorScheme, size: { width: 900, height: 400 } });
      await overlay.page.evaluate(() => {
        const backdrop = document.createElement('div');
        backdrop.style.cssText =
          'position:fixed;inset:0;z-index:1;background:repeating-linear-gradient(45deg,#777 0 10px,#999 10px 20px)';
        document.body.prepend(backdrop);
        showContextMenu(560, 120, 'iframe', 'https://example.invalid/tools/item');
      });
      await overlay.page.hover('#cm-copy');
      await overlay.page.screenshot({ path: `${folder}/overlay-${colorScheme}.png` });
      await overlay.close();

      await panelShots(harness, colorScheme);
      await pluginShots(harness, colorScheme);
    }
  } finally {
    await harness.close();
  }
  const names = ['top', 'bottom', 'overlay', 'panel', 'panel-select', 'settings', 'maintenance', 'about', 'plugins-qr', 'plugins-vpk', 'plugins-links'];
  for (const name of names) {
    for (const theme of ['dark', 'light']) shrink(`${folder}/${name}-${theme}.png`);
  }
}

async function windowShots(appPath) {
  process.env.KORVALINDE_APP = appPath;
  const { launchApp, waitFor, sleep } = await import('../tests/support/app.mjs');
  const { serveFolder } = await import('../tests/support/static_server.mjs');
  const site = await serveFolder(`${root}tests/fixtures/site`, {
    routes: {
      '/late-start': (request, response) =>
        setTimeout(() => {
          response.writeHead(302, { location: '/tools/' });
          response.end();
        }, 6000),
    },
  });
  const app = await launchApp({ siteUrl: `${site.origin}/late-start` });
  try {
    const grab = (name) => {
      const file = `${folder}/${name}.png`;
      execFileSync('import', ['-window', 'root', '-crop', '1500x920+0+0', file], { env: { ...process.env, DISPLAY: app.display } });
      shrink(file);
    };
    const content = await app.view('content');
    await app.view('overlay');
    await sleep(1500);
    grab('window-loading');
    await waitFor(async () => (await content.evaluate(() => location.pathname)) === '/tools/', { timeout: 20000 });
    await sleep(1500);
    grab('window-loaded');
  } finally {
    await app.close();
    await site.close();
  }
}

await pageShots();
if (process.argv[2]) await windowShots(process.argv[2]);
