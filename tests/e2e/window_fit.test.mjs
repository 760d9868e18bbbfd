// On a screen smaller than the window's usual 1500 × 920 the first window
// fits the screen, centred, with every title-bar control on it; the local
// page knows the configured site's root address.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { after, before, test } from 'node:test';
import { launchApp, releaseAll, waitFor } from '../support/app.mjs';
import { serveFolder } from '../support/static_server.mjs';

let site;
let app;

before(async () => {
  site = await serveFolder(new URL('../fixtures/site', import.meta.url).pathname);
  app = await launchApp({ siteUrl: `${site.origin}/tools/index.html?from=test#top`, screen: '1280x720x24' });
});

after(() => releaseAll(app, site));

test('the first window fits a 1280 × 720 screen and its controls are on it', async () => {
  await waitFor(() => app.output.some((line) => line.startsWith('view-bounds ui_overlay ')), { what: 'the layout' });
  const overlay = app.output.filter((line) => line.startsWith('view-bounds ui_overlay ')).at(-1);
  assert.equal(overlay, 'view-bounds ui_overlay 0 0 1280 720');

  const env = { ...process.env, DISPLAY: app.display };
  const window = await waitFor(() => {
    try {
      return execFileSync('xdotool', ['search', '--onlyvisible', '--name', '^Korvalinde Toolkit$'], { env, encoding: 'utf8' }).trim().split('\n')[0];
    } catch {
      return null;  // not mapped yet
    }
  }, { what: 'the window' });
  const geometry = execFileSync('xdotool', ['getwindowgeometry', '--shell', window], { env, encoding: 'utf8' });
  const value = (name) => Number(geometry.match(new RegExp(`^${name}=(-?\\d+)$`, 'm'))[1]);
  assert.deepEqual([value('X'), value('Y'), value('WIDTH'), value('HEIGHT')], [0, 0, 1280, 720]);

  const top = await app.view('top');
  const close = await waitFor(() => top.$eval('#close-btn', (button) => {
    const { right, bottom } = button.getBoundingClientRect();
    return right > 0 ? { right, bottom } : null;
  }), { what: 'the close button laid out' });
  assert.ok(close.right <= 1280 && close.bottom <= 720, `the close button is on the screen: ${JSON.stringify(close)}`);
});

test('the local page gets the site root: scheme, host and port of the configured site', async () => {
  for (const part of ['top', 'bottom', 'overlay']) {
    const view = await app.view(part);
    assert.equal(await view.evaluate(() => window.__SITE_ROOT__), `${site.origin}/`, part);
  }
  const content = await app.view('content');
  assert.equal(await content.evaluate(() => window.__SITE_ROOT__), undefined, 'the site is told nothing');
});
