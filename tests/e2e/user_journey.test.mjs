// A user's way through the window with real X input (the pointer goes where
// the window puts each view): the context menu copies a link of the site and
// pastes it into the site's own field, and closing it leaves the keyboard
// there; a Workshop button fetches an item and its preview;
// the maintenance dialog wipes the cache and restarts, and the new instance
// starts without the old cache but with the download history.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { invokeIn, launchApp, releaseAll, sleep, waitFor } from '../support/app.mjs';
import { serveFolder } from '../support/static_server.mjs';

// The content view starts below the title bar; the overlay covers the window.
const TOP_BAR_HEIGHT = 35;

let site;
let app;
let views;

before(async () => {
  site = await serveFolder(new URL('../fixtures/site', import.meta.url).pathname);
  app = await launchApp({ siteUrl: `${site.origin}/tools/` });
  views = {};
  for (const part of ['content', 'top', 'overlay']) views[part] = await app.view(part);
  await waitFor(() => views.overlay.evaluate(() => !overlayHasSomethingOpen()), { what: 'the loading cover to go' });
});

after(() => releaseAll(app, site));

function xdotool(...args) {
  execFileSync('xdotool', args, { env: { ...process.env, DISPLAY: app.display } });
}

// Window coordinates of the middle of `selector` in a view whose top-left
// corner sits `offsetY` pixels below the window's.
async function middleOf(view, selector, offsetY = 0) {
  const box = await view.$eval(selector, (element) => {
    element.scrollIntoView({ block: 'center' });
    const { x, y, width, height } = element.getBoundingClientRect();
    return { x: x + width / 2, y: y + height / 2 };
  });
  return { x: Math.round(box.x), y: Math.round(box.y + offsetY) };
}

async function pointerClick(view, selector, { offsetY = 0, button = 1 } = {}) {
  const { x, y } = await middleOf(view, selector, offsetY);
  xdotool('mousemove', String(x), String(y));
  await sleep(100);
  xdotool('click', String(button));
}

const overlayShown = () => views.overlay.evaluate(() => document.visibilityState === 'visible');
// The overlay takes the pointer, and draws, only inside the region its page
// reports; a menu shown in its page is clickable once a report covers it.
const waitForARegionSince = (count) =>
  waitFor(() => app.regionReports().slice(count).some((line) => line !== 'overlay-region 0'), {
    what: 'the overlay to take the menu’s region',
  });
const shownInOverlay = (id) =>
  views.overlay.evaluate((id) => getComputedStyle(document.getElementById(id)).display !== 'none', id);

// Right-clicks `selector` in the site and waits until the menu shows `item`
// and takes the pointer.
async function openMenuOn(selector, item, what) {
  const reports = app.regionReports().length;
  await pointerClick(views.content, selector, { offsetY: TOP_BAR_HEIGHT, button: 3 });
  await waitFor(async () => (await overlayShown()) && (await shownInOverlay(item)), { what });
  await waitForARegionSince(reports);
}

// The overlay leaves the pointer's way a moment after its page is hidden:
// click the field until the site has it.
const focusFieldByClick = () =>
  waitFor(
    async () => {
      await pointerClick(views.content, '#search-field', { offsetY: TOP_BAR_HEIGHT });
      return views.content.evaluate(() => document.activeElement?.id === 'search-field');
    },
    { what: 'the field focused by a click', interval: 200 },
  );

test('the context menu copies a link of the site and pastes it into the site’s field', async () => {
  await openMenuOn('#other-page', 'cm-copy-link', 'the menu with "copy link address"');
  await pointerClick(views.overlay, '#cm-copy-link');
  await waitFor(async () => !(await overlayShown()), { what: 'the menu to close and the overlay to step aside' });

  await focusFieldByClick();
  await openMenuOn('#search-field', 'context-menu', 'the menu');
  assert.equal(await shownInOverlay('cm-copy-link'), false, 'a field is no link');
  await pointerClick(views.overlay, '#cm-paste');
  await waitFor(
    async () => (await views.content.$eval('#search-field', (field) => field.value)) === `${site.origin}/tools/page2.html`,
    { what: 'the link pasted into the field' },
  );
  await waitFor(async () => !(await overlayShown()), { what: 'the overlay to step aside' });

  // With the overlay gone, the pointer reaches the site again.
  await pointerClick(views.content, '#other-page', { offsetY: TOP_BAR_HEIGHT });
  await waitFor(async () => (await views.content.evaluate(() => location.pathname)) === '/tools/page2.html', {
    what: 'the click to follow the link',
  });
  await views.content.goBack();
  await waitFor(() => views.content.evaluate(() => document.getElementById('single-full') !== null), { what: 'the start page' });
  // The way back raised the loading cover over the site: wait until it is gone.
  await waitFor(async () => (await views.overlay.evaluate(() => !overlayHasSomethingOpen())) && !(await overlayShown()), {
    what: 'the loading cover to go',
  });
});

// Hiding the overlay while it holds the keyboard must give the keyboard back
// to the site as it was: not as a Tab press, which moves the site's focus to
// its first control.
test('closing the menu with Escape leaves the keyboard in the site’s field', async () => {
  await views.content.$eval('#search-field', (field) => (field.value = ''));
  await focusFieldByClick();
  await openMenuOn('#search-field', 'context-menu', 'the menu');
  xdotool('key', 'Escape');
  await waitFor(async () => !(await overlayShown()), { what: 'the menu to close and the overlay to step aside' });

  xdotool('type', '--delay', '50', 'vpk');
  await waitFor(async () => (await views.content.$eval('#search-field', (field) => field.value)) === 'vpk', {
    what: 'the typed text in the field',
  }).catch(async (error) => {
    const focused = await views.content.evaluate(() => document.activeElement?.id || document.activeElement?.tagName);
    throw new Error(`${error.message}; the site's focus is on ${focused}`);
  });
});

test('a Workshop download survives a cache wipe and restart asked for in the maintenance dialog', async () => {
  const folder = join(app.home, 'mods');
  mkdirSync(folder);
  assert.deepEqual(await invokeIn(views.overlay, 'set_download_dir', { path: folder }), { ok: true, value: null });
  assert.deepEqual(await invokeIn(views.overlay, 'set_workshop_image_download', { enable: true }), { ok: true, value: null });
  await pointerClick(views.content, '#single-full', { offsetY: TOP_BAR_HEIGHT });
  const item = join(folder, 'Tank Skin_123456.vpk');
  const preview = join(folder, 'Tank Skin_123456.jpg');
  let rows = [];
  await waitFor(
    async () => {
      rows = (await invokeIn(views.overlay, 'get_history')).value ?? [];
      const finished = rows.filter((row) => row.status === '已完成').map((row) => row.path);
      return finished.includes(item) && finished.includes(preview);
    },
    { what: 'the item to finish', timeout: 30000 },
  ).catch((error) => {
    throw new Error(`${error.message}; history: ${JSON.stringify(rows)}`);
  });
  assert.deepEqual(readFileSync(item), readFileSync(new URL('../fixtures/site/files/tank-skin.vpk', import.meta.url)));
  assert.deepEqual(readFileSync(preview), readFileSync(new URL('../fixtures/site/files/tank-skin.png', import.meta.url)));
  // The download opened the panel: close it so that the title bar is reachable.
  await views.overlay.evaluate(() => document.getElementById('download-manager').classList.remove('open'));
  await waitFor(async () => !(await overlayShown()), { what: 'the overlay to step aside' });

  const cache = join(app.dataDir, 'EBWebView', 'Default', 'Cache');
  await waitFor(() => existsSync(cache), { what: 'the cache folder' });
  const stale = join(cache, 'stale-entry');
  writeFileSync(stale, 'old cache content');

  await pointerClick(views.top, '#nav-wrench');
  await waitFor(async () => (await overlayShown()) && (await views.overlay.evaluate(() => document.getElementById('cache-modal').classList.contains('open'))), {
    what: 'the maintenance dialog',
  });
  await sleep(300);
  await pointerClick(views.overlay, '#cache-clear-btn');
  const [code] = await app.exited;
  assert.equal(code, 0);

  await app.browser.disconnect().catch(() => {});
  await app.connect();
  const overlay = await app.view('overlay');
  assert.equal(existsSync(stale), false, 'the old cache is gone');
  const history = (await invokeIn(overlay, 'get_history')).value;
  assert.ok(
    history.some((row) => row.path === item && row.status === '已完成'),
    `the history keeps the item: ${JSON.stringify(history)}`,
  );
  await waitFor(
    () => overlay.evaluate(() => [...document.querySelectorAll('#dm-list .dm-name')].some((name) => name.textContent === 'Tank Skin_123456.vpk')),
    { what: 'the panel to list the item again' },
  );
});
