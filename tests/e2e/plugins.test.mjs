// The plugin area in the real application: opened from the title bar, the
// VPK tool packs a folder and unpacks the archive (the pickers answered from
// a file, as testing builds allow), and a shortcut of the link-jump tool is
// still there after the application has been closed and started again.
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readFileSync, renameSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { appWaitMs, launchApp, releaseAll, waitFor } from '../support/app.mjs';
import { serveFolder } from '../support/static_server.mjs';

let site;
let app;
const dataHome = mkdtempSync(join(tmpdir(), 'korvalinde-plugins-'));
const picks = join(dataHome, 'picks.json');
const answerPickers = (paths) => writeFileSync(picks, JSON.stringify(paths));

async function start() {
  app = await launchApp({ siteUrl: `${site.origin}/tools/`, dataHome, env: { KORVALINDE_TEST_PICKS: picks } });
  const overlay = await app.view('overlay');
  await waitFor(() => overlay.evaluate(() => !overlayHasSomethingOpen()), { what: 'the loading cover gone' });
  await waitFor(() => overlay.$('#link-shortcuts-container .link-shortcuts-empty, #link-shortcuts-container .shortcut-item'), {
    what: 'the tools in the plugin area',
  });
  return { top: await app.view('top'), overlay };
}

async function stop() {
  const top = await app.view('top');
  // A normal close, so that the page's storage is written out.
  top.evaluate(() => window.__KORVALINDE__.window.close()).catch(() => {});
  // An application that never ends fails here, with its own message.
  let timer;
  const hung = new Promise((resolve, reject) => {
    timer = setTimeout(() => reject(new Error('the application did not exit after its window was closed')), appWaitMs);
  });
  const [code] = await Promise.race([app.exited, hung]).finally(() => clearTimeout(timer));
  assert.equal(code, 0);
  await app.close();
  app = null;
}

before(async () => {
  site = await serveFolder(new URL('../fixtures/site', import.meta.url).pathname);
});

after(() => releaseAll(app, site, () => rmSync(dataHome, { recursive: true, force: true })));

const areaShown = (overlay) => overlay.$eval('#plugin-area', (area) => area.classList.contains('visible'));

// The result of the previous batch stays shown until the picker has answered:
// the batch's own summary is the one that replaced it.
async function runBatch(overlay, button) {
  await overlay.$eval('#vpk-result', (box) => {
    window.__previousSummary = box.querySelector('.summary');
  });
  await overlay.click(button);
  await waitFor(
    () =>
      overlay.$eval('#vpk-result', (box) => {
        const summary = box.querySelector('.summary');
        return box.style.display === 'block' && summary !== null && summary !== window.__previousSummary;
      }),
    { what: 'the summary' },
  );
  return overlay.$eval('#vpk-result', (box) => [...box.querySelectorAll('.summary, .logs > div')].map((line) => line.textContent));
}

test('the title bar opens the plugin area; the VPK tool packs and unpacks; a shortcut outlives a restart', async () => {
  let { top, overlay } = await start();

  await top.click('#plugin-btn');
  await waitFor(() => areaShown(overlay), { what: 'the plugin area shown' });

  const work = join(dataHome, 'work');
  const folder = join(work, 'mod');
  mkdirSync(join(folder, 'models'), { recursive: true });
  writeFileSync(join(folder, 'addoninfo.txt'), '"AddonInfo" {}\n');
  writeFileSync(join(folder, 'models', 'crate.mdl'), 'MDL'.repeat(1000));
  answerPickers([folder]);
  assert.deepEqual(await runBatch(overlay, '#btn-pack'), ['处理完成: 成功 1, 失败 0', `✅ mod: 打包成功: ${folder}.vpk`]);

  // Unpacked under another name, beside the folder it came from.
  const archive = join(work, 'copy.vpk');
  renameSync(`${folder}.vpk`, archive);
  answerPickers([archive]);
  assert.deepEqual(await runBatch(overlay, '#btn-unpack'), ['处理完成: 成功 1, 失败 0', `✅ copy.vpk: 解包成功: ${join(work, 'copy')}`]);
  assert.equal(readFileSync(join(work, 'copy', 'models', 'crate.mdl'), 'utf8'), 'MDL'.repeat(1000));
  assert.equal(readFileSync(join(work, 'copy', 'addoninfo.txt'), 'utf8'), '"AddonInfo" {}\n');

  // A second unpack finds its folder there.
  assert.deepEqual(await runBatch(overlay, '#btn-unpack'), [
    '处理完成: 成功 0, 失败 1',
    `❌ copy.vpk: 目标文件夹已存在: ${join(work, 'copy')}`,
  ]);

  await overlay.click('#toggle-add-btn');
  await overlay.type('#shortcut-name', 'Tools');
  await overlay.type('#shortcut-url', `${site.origin}/tools/`);
  await overlay.click('#add-shortcut-btn');
  await waitFor(() => overlay.$('.shortcut-btn'), { what: 'the shortcut listed' });
  await stop();

  ({ top, overlay } = await start());
  assert.deepEqual(await overlay.$$eval('.shortcut-btn', (buttons) => buttons.map((b) => [b.textContent, b.title])), [
    ['Tools', `${site.origin}/tools/`],
  ]);
  await stop();
});
