// The overlay takes the pointer only where its page shows something: with
// the download panel open, a real click (X input, through the window's own
// stacking of the views) on the site beside the panel reaches the site, and a
// click on the panel reaches the panel. A modal region takes the whole window
// again; an empty one leaves every click to the views beneath. The page
// reports its own region; the tests also set regions of their own.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { after, before, test } from 'node:test';
import { invokeIn, launchApp, releaseAll, sleep, waitFor } from '../support/app.mjs';
import { serveFolder } from '../support/static_server.mjs';

// The content view starts below the title bar.
const TOP_BAR_HEIGHT = 35;

let site;
let app;
let overlay;
let content;

function xdotool(...args) {
  execFileSync('xdotool', args.map(String), { env: { ...process.env, DISPLAY: app.display } });
}

// A screenshot of part of the screen, as raw pixels.
function pixels({ x, y, width, height }) {
  return execFileSync('import', ['-window', 'root', '-crop', `${width}x${height}+${x}+${y}`, '+repage', 'rgb:-'], {
    env: { ...process.env, DISPLAY: app.display },
    maxBuffer: 64 * 1024 * 1024,
  });
}

// Each view records the pointer presses that reach it, in window coordinates.
async function recordPresses() {
  await overlay.evaluate(() => {
    window.__presses = [];
    document.addEventListener('pointerdown', (event) => window.__presses.push({ x: event.clientX, y: event.clientY, inPanel: Boolean(event.target.closest?.('#download-manager')) }), true);
  });
  await content.evaluate(() => {
    window.__presses = [];
    document.addEventListener('pointerdown', (event) => window.__presses.push({ x: event.clientX, y: event.clientY }), true);
  });
}
const presses = (view) => view.evaluate(() => window.__presses.splice(0));

// A real click at window coordinates; resolves with who got the press.
async function clickAt(x, y) {
  xdotool('mousemove', x, y);
  await sleep(100);
  xdotool('click', 1);
  let got;
  await waitFor(async () => {
    got = { overlay: await presses(overlay), content: await presses(content) };
    return got.overlay.length + got.content.length > 0;
  }, { what: `the press at ${x},${y} to arrive somewhere` });
  await sleep(200);
  got.overlay.push(...(await presses(overlay)));
  got.content.push(...(await presses(content)));
  return got;
}

async function setRegion(args) {
  const before = app.regionReports().length;
  assert.deepEqual(await invokeIn(overlay, 'set_overlay_region', args), { ok: true, value: null });
  await waitFor(() => app.regionReports().length > before, { what: 'the region applied' });
  await sleep(100);
}

// A click beside the open panel reaches the site where the pointer was; a
// click on the panel reaches the panel and nothing beneath it.
async function assertSiteBesideAndPanelOnIt() {
  let got = await clickAt(100, 400);
  assert.deepEqual(got.overlay, [], 'the overlay let the press through');
  assert.deepEqual(got.content, [{ x: 100, y: 400 - TOP_BAR_HEIGHT }], 'the site got it where the pointer was');

  const inside = { x: Math.round(panel.x + panel.width / 2), y: Math.round(panel.y + Math.min(panel.height / 2, 200)) };
  got = await clickAt(inside.x, inside.y);
  assert.deepEqual(got.content, [], 'the site got nothing through the panel');
  assert.deepEqual(got.overlay, [{ ...inside, inPanel: true }]);
}

let panel;

before(async () => {
  site = await serveFolder(new URL('../fixtures/site', import.meta.url).pathname);
  app = await launchApp({ siteUrl: `${site.origin}/tools/` });
  [overlay, content] = [await app.view('overlay'), await app.view('content')];
  await waitFor(() => overlay.evaluate(() => !overlayHasSomethingOpen()), { what: 'the loading cover to go' });
  await recordPresses();
  await overlay.evaluate(() => document.getElementById('download-manager').classList.add('open'));
  await waitFor(() => overlay.evaluate(() => document.visibilityState === 'visible'), { what: 'the overlay shown' });
  await sleep(800);  // the panel slides in
  panel = await overlay.evaluate(() => {
    const { x, y, width, height } = document.getElementById('download-manager').getBoundingClientRect();
    return { x, y, width, height };
  });
  assert.ok(panel.width > 100 && panel.x > 300, `the panel sits at the right: ${JSON.stringify(panel)}`);
});

after(() => releaseAll(app, site));

test('the only caller is the overlay, with a checked list', async () => {
  const top = await app.view('top');
  const refused = await invokeIn(top, 'set_overlay_region', { rects: [], modal: false });
  assert.equal(refused.ok, false);
  assert.match(refused.error, /not available/);
  const refusedFromSite = await content.evaluate(() =>
    window.__KORVALINDE__.invoke('set_overlay_region', { rects: [], modal: false }).then(() => 'ran', (error) => String(error)));
  assert.match(refusedFromSite, /not available/);
  const malformed = await invokeIn(overlay, 'set_overlay_region', { rects: [{ x: 1, y: 2, width: 'wide', height: 4 }], modal: false });
  assert.equal(malformed.ok, false);
});

test('the page reports the open panel itself: the site beside it and the panel both get their clicks', async () => {
  await waitFor(() => app.regionReports().some((line) => line !== 'overlay-region whole'), { what: "the page's own region report" });
  await assertSiteBesideAndPanelOnIt();
});

test('with the panel’s rectangle, the site beside it and the panel both get their clicks', async () => {
  const painted = pixels({ x: Math.round(panel.x), y: Math.round(panel.y), width: 200, height: 200 });
  await setRegion({ rects: [panel], modal: false });
  // The panel is drawn as before.
  assert.ok(painted.equals(pixels({ x: Math.round(panel.x), y: Math.round(panel.y), width: 200, height: 200 })), 'the panel looks the same');

  await assertSiteBesideAndPanelOnIt();
});

test('a modal region takes the whole window, an empty one nothing', async () => {
  await setRegion({ rects: [panel], modal: true });
  let got = await clickAt(100, 400);
  assert.equal(got.content.length, 0);
  assert.equal(got.overlay.length, 1);

  await setRegion({ rects: [], modal: false });
  const inside = { x: Math.round(panel.x + panel.width / 2), y: Math.round(panel.y + 100) };
  got = await clickAt(inside.x, inside.y);
  assert.equal(got.overlay.length, 0);
  assert.deepEqual(got.content, [{ x: inside.x, y: inside.y - TOP_BAR_HEIGHT }]);
});
