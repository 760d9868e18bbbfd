// The overlay's input region: the rectangles of what it shows (shadows
// included), `modal` while something needs the whole window, no repeats.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { PageHarness } from '../support/page_harness.mjs';
import { openWithAnswers, record } from '../support/panel_page.mjs';

const harness = PageHarness.forFile();

const WIDTH = 1500;
const HEIGHT = 920;
const FULL = { rects: [{ x: 0, y: 0, width: WIDTH, height: HEIGHT }], modal: true };
const CLOSED = { rects: [], modal: false };

const regions = (view) => view.calls('set_overlay_region');
const lastRegion = async (view) => (await regions(view)).at(-1);

// The box of `id` at rest, grown by its shadow's reach on each side.
const grownBox = (view, id, { left, top, right, bottom }) =>
  view.page.$eval(
    `#${id}`,
    (element, reach) => {
      const box = element.getBoundingClientRect();
      const x = Math.max(0, Math.floor(box.left - reach.left));
      const y = Math.max(0, Math.floor(box.top - reach.top));
      return {
        x,
        y,
        width: Math.min(innerWidth, Math.ceil(box.right + reach.right)) - x,
        height: Math.min(innerHeight, Math.ceil(box.bottom + reach.bottom)) - y,
      };
    },
    { left, top, right, bottom },
  );

test('the overlay reports the rectangles it shows, modal while a dialog or the cover is up', async () => {
  const view = await openWithAnswers(harness, 'overlay', { history: [record(1, '下载中', { total: 2, downloaded: 1 })] });
  await view.page.waitForFunction(() => window.__calls.some((call) => call.name === 'set_overlay_region'));
  assert.deepEqual(await lastRegion(view), FULL, 'the loading cover needs the whole window');
  await view.message({ type: 'loading-stop' });
  await view.page.waitForFunction(() => getComputedStyle(document.getElementById('loading-overlay')).display === 'none');
  assert.deepEqual(await lastRegion(view), CLOSED);

  const settle = () => view.page.waitForTimeout(300);
  const toggle = (id, name, on) => view.page.$eval(`#${id}`, (element, [name, on]) => element.classList.toggle(name, on), [name, on]);
  // [state, how to reach it, expected region]
  const steps = [
    ['panel open', () => toggle('download-manager', 'open', true), async () => ({
      // Panel 400 px at the right edge between the bars; shadow -5px 0 15px.
      rects: [{ x: WIDTH - 420, y: 35 - 15, width: 420, height: HEIGHT - 22 + 15 - 20 }],
      modal: false,
    })],
    ['plugin area open too', () => toggle('plugin-area', 'visible', true), async () => ({
      rects: [
        { x: WIDTH - 420, y: 20, width: 420, height: HEIGHT - 22 + 15 - 20 },
        // Shadow -5px 5px 15px.
        await grownBox(view, 'plugin-area', { left: 20, top: 10, right: 10, bottom: 20 }),
      ],
      modal: false,
    })],
    ['panel closed', () => toggle('download-manager', 'open', false), async () => ({
      rects: [await grownBox(view, 'plugin-area', { left: 20, top: 10, right: 10, bottom: 20 })],
      modal: false,
    })],
    ['modal dialog', () => toggle('settings-modal', 'open', true), async () => FULL],
    ['dialog closed', () => toggle('settings-modal', 'open', false), async () => ({
      rects: [await grownBox(view, 'plugin-area', { left: 20, top: 10, right: 10, bottom: 20 })],
      modal: false,
    })],
    ['context menu instead', async () => {
      await toggle('plugin-area', 'visible', false);
      await view.message({ type: 'context-menu', x: 100, y: 65, linkUrl: null, source: 'content' });
    }, async () => ({
      // Shadow 0 4px 12px.
      rects: [await grownBox(view, 'context-menu', { left: 12, top: 8, right: 12, bottom: 16 })],
      modal: false,
    })],
    ['everything closed', () => view.message({ type: 'hide-context-menu', source: 'content' }), async () => CLOSED],
  ];
  for (const [state, reach, expected] of steps) {
    await reach();
    await settle();
    assert.deepEqual(await lastRegion(view), await expected(), state);
  }
  const sent = (await regions(view)).map((region) => JSON.stringify(region));
  assert.ok(sent.every((region, i) => i === 0 || region !== sent[i - 1]), 'no value twice in a row');

  // A resize changes the geometry and so the report.
  await view.page.$eval('#download-manager', (panel) => panel.classList.add('open'));
  await settle();
  await view.page.setViewportSize({ width: 1000, height: 700 });
  await settle();
  assert.deepEqual(await lastRegion(view), { rects: [{ x: 580, y: 20, width: 420, height: 700 - 22 + 15 - 20 }], modal: false });
  await view.close();
});

test('many floating parts are merged into at most 32 rectangles', async () => {
  const view = await openWithAnswers(harness, 'overlay');
  const merged = await view.page.evaluate(() => {
    const rects = Array.from({ length: 40 }, (_, i) => ({ x: i * 20, y: 0, width: 10, height: 10 }));
    return mergeToLimit(rects);
  });
  assert.equal(merged.length, 32);
  const covered = (x) => merged.some((rect) => x >= rect.x && x < rect.x + rect.width);
  assert.ok(Array.from({ length: 40 }, (_, i) => i * 20).every(covered), 'every part stays covered');
  await view.close();
});
