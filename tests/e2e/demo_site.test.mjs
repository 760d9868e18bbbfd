// The demo site in the running application, as a newcomer meets it: its
// preview images show, and every kind of download it offers reaches the
// download panel (download-all grids, a shared folder, a plain VPK link taken
// over from the browser, a note the page makes itself).
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { invokeIn, launchApp, releaseAll, waitFor } from '../support/app.mjs';
import { startDemoSite } from '../../scripts/demo-site.mjs';

let site;
let app;
let overlay;
let content;
let folder;

before(async () => {
  site = await startDemoSite({ bytesPerSecond: 32 * 1048576 });
  app = await launchApp({ siteUrl: `${site.origin}/tools/` });
  [overlay, content] = [await app.view('overlay'), await app.view('content')];
  folder = join(app.home, 'downloads');
  mkdirSync(folder);
  assert.deepEqual(await invokeIn(overlay, 'set_download_dir', { path: folder }), { ok: true, value: null });
  assert.deepEqual(await invokeIn(overlay, 'set_workshop_image_download', { enable: true }), { ok: true, value: null });
  await waitFor(() => content.evaluate(() => document.readyState === 'complete' && document.images.length > 0), {
    what: 'the demo site',
  });
});

after(() => releaseAll(app, site));

// Name → status line of every listed item.
const listed = () =>
  overlay.evaluate(() =>
    Object.fromEntries(
      [...document.querySelectorAll('#dm-list .dm-item')].map((item) => [
        item.querySelector('.dm-name').textContent,
        item.querySelector('.dm-status').textContent,
      ]),
    ),
  );

async function waitForFinished(names) {
  return waitFor(
    async () => {
      const shown = await listed();
      return names.every((name) => /^(\d+\.\d MB|已完成)$/.test(shown[name] ?? '')) ? shown : null;
    },
    { what: `finished: ${names.join(', ')}`, timeout: 30000 },
  );
}

test('the preview images of the demo site show', async () => {
  const images = await content.evaluate(() => [...document.images].map((image) => image.naturalWidth));
  assert.ok(images.length >= 6);
  assert.ok(images.every((width) => width === 320), String(images));
});

test('download-all buttons start every item of their grid, named after title and id, previews along', async () => {
  await content.click('#lf-required-dl-all');
  const items = ['Survivor Pack_2900011', 'HUD Tweaks_2900012', 'Witch Music_2900013'];
  await waitForFinished(items.flatMap((item) => [`${item}.vpk`, `${item}.jpg`]));
  await content.click('#lf-folder-dl-all');
  await waitForFinished(['Campaign part 1_2900021.vpk', 'Campaign part 2_2900022.vpk']);
});

test('a plain VPK link is taken over and a page-made note is recorded', async () => {
  await content.click('a[href="/files/readme-first.vpk"]');
  await waitForFinished(['readme-first.vpk']);
  await content.click('#page-made');
  const shown = await waitForFinished(['demo-note.txt']);
  assert.equal(shown['demo-note.txt'], '已完成', 'a file the page made shows no size');
});
