#!/usr/bin/env node
// Takes the add-on tool's screenshots in docs/screenshots, in both themes: the
// plugin area scrolled to the tool, with a game's add-ons, a switched-off one,
// a damaged one and a conflict pair opened.
//   node scripts/screenshots-addons.mjs
import { execFileSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { PageHarness } from '../tests/support/page_harness.mjs';
import { answerScript } from '../tests/support/panel_page.mjs';

const root = new URL('..', import.meta.url).pathname;
const folder = `${root}docs/screenshots`;
mkdirSync(folder, { recursive: true });

const MIB = 1048576;
const addon = (file, title, enabled, kinds, extra = {}) => ({
  file,
  title,
  author: '',
  version: '',
  enabled,
  size: 3 * MIB,
  entries: 40,
  kinds,
  problem: '',
  ...extra,
});
const state = {
  game: '/home/player/.local/share/Steam/steamapps/common/Left 4 Dead 2/left4dead2',
  chosen: false,
  addons: [
    addon('coach_suit.vpk', '教练西装', true, ['幸存者'], { author: 'Ellis', version: '1.2' }),
    addon('dark_carnival_remix.vpk', 'Dark Carnival Remix', true, ['地图', '脚本']),
    addon('rifle_sounds.vpk', 'Rifle Sounds', false, ['声音']),
    addon('workshop/2900011.vpk', 'Survivor Pack', true, ['幸存者', '界面']),
    addon('workshop/2900014.vpk', 'broken_upload', true, [], { problem: '存档已损坏: 目录树超出文件' }),
  ],
  conflicts: [
    { first: 'coach_suit.vpk', second: 'workshop/2900011.vpk', paths: ['models/survivors/survivor_coach.mdl', 'models/survivors/survivor_coach.vvd'] },
    { first: 'dark_carnival_remix.vpk', second: 'workshop/2900011.vpk', paths: ['resource/ui/hud.res'] },
  ],
};

const harness = await PageHarness.start();
try {
  for (const colorScheme of ['dark', 'light']) {
    const overlay = await harness.open('overlay', {
      colorScheme,
      size: { width: 1000, height: 720 },
      initScripts: [answerScript({ get_addons: state })],
    });
    const page = overlay.page;
    await page.waitForSelector('#addons-tool', { state: 'attached' });
    await page.evaluate(() => {
      const site = document.createElement('div');
      site.style.cssText = 'position:fixed;inset:0;z-index:1;background:linear-gradient(#2b3440,#4a5668)';
      document.body.prepend(site);
      document.getElementById('loading-overlay').style.display = 'none';
      document.getElementById('plugin-area').classList.add('visible');
    });
    await page.waitForSelector('#addons-list .addon-row');
    await page.click('#addons-conflicts summary');
    await page.$eval('#plugin-area', (area) => {
      area.scrollTop = 0;
      const top = (element) => element.getBoundingClientRect().top;
      area.scrollTop = top(document.getElementById('addons-tool')) - top(area.querySelector('.plugin-item')) + 0;
    });
    await page.waitForTimeout(350);
    const file = `${folder}/plugins-addons-${colorScheme}.png`;
    await page.screenshot({ path: file });
    try {
      execFileSync('convert', [file, '-strip', '-colors', '128', `PNG8:${file}`], { stdio: 'ignore' });
    } catch {
      console.warn(`not reduced (no ImageMagick): ${file}`);
    }
    await overlay.close();
  }
} finally {
  await harness.close();
}
