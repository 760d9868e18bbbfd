#!/usr/bin/env node
// Takes the screenshots in docs/screenshots: the three parts of the local page
// in both themes (headless Chromium), and, given the test build, the whole
// window of the running application with and without the loading cover.
//   node scripts/screenshots.mjs [path/to/korvalinde-toolkit]
// Needs ImageMagick's `import` and `convert` for the window shots.
import { execFileSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { PageHarness } from '../tests/support/page_harness.mjs';

const root = new URL('..', import.meta.url).pathname;
const folder = `${root}docs/screenshots`;
mkdirSync(folder, { recursive: true });

// Fewer colours keep the files small; the pictures stay exact enough to judge.
const shrink = (file) => execFileSync('convert', [file, '-strip', '-colors', '128', `PNG8:${file}`]);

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
    }
  } finally {
    await harness.close();
  }
  for (const name of ['top', 'bottom', 'overlay']) {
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
