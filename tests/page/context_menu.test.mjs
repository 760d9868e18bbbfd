// The context menu: drawn by the overlay over the whole window, opened there
// or on request of the other views, placed away from the edges, and acting on
// the page it was opened for.
import assert from 'node:assert/strict';
import { afterEach, test } from 'node:test';
import { PageHarness } from '../support/page_harness.mjs';

const harness = PageHarness.forFile();
let overlay;

afterEach(async () => {
  await overlay?.close();
  overlay = null;
});

// The overlay view covers the 1500 × 920 window.
async function openOverlay() {
  overlay = await harness.open('overlay', { size: { width: 1500, height: 920 } });
  return overlay;
}

const menu = (view) =>
  view.page.$eval('#context-menu', (element) => ({
    shown: element.style.display === 'block',
    left: element.style.left,
    top: element.style.top,
    linkEntries: [element.querySelector('#cm-link-separator'), element.querySelector('#cm-copy-link')].map(
      (entry) => getComputedStyle(entry).display !== 'none',
    ),
  }));

test('the menu opens beside the pointer, or left of and above it near the right and bottom edges', async () => {
  const view = await openOverlay();
  const cases = [
    // x, y, link, left, top
    [100, 100, null, 100, 100],
    [1340, 100, null, 1340, 100],
    [1341, 100, null, 1181, 100],
    [1499, 5, null, 1339, 5],
    [100, 770, null, 100, 770],
    [100, 771, null, 100, 621],
    [100, 710, 'http://x/', 100, 710],
    [100, 711, 'http://x/', 100, 501],
    [1400, 900, 'http://x/', 1240, 690],
    [5, 100, null, 5, 100],
  ];
  for (const [x, y, link, left, top] of cases) {
    await view.page.evaluate(([x, y, link]) => showContextMenu(x, y, 'main', link), [x, y, link]);
    assert.deepEqual(await menu(view), { shown: true, left: `${left}px`, top: `${top}px`, linkEntries: [!!link, !!link] }, `${x},${y}`);
  }
});

test('positions from the other views are converted to the overlay', async () => {
  const view = await openOverlay();
  const cases = [
    // source, x, y, left, top
    ['content', 200, 100, 200, 135],
    ['content', 200, 800, 200, 685],
    ['top', 300, 20, 300, 20],
    ['bottom', 400, 10, 400, 758],
    ['bottom', 1450, 0, 1290, 748],
  ];
  for (const [source, x, y, left, top] of cases) {
    await view.message({ type: 'context-menu', x, y, linkUrl: null, source });
    assert.deepEqual(await menu(view), { shown: true, left: `${left}px`, top: `${top}px`, linkEntries: [false, false] }, `${source} ${x},${y}`);
    assert.equal(await view.global('lastContextMenuSource'), 'iframe');
  }
});

test('the bars ask the overlay: a press hides, a right-click opens with the part as source', async () => {
  for (const part of ['top', 'bottom']) {
    const view = await harness.open(part);
    await view.page.evaluate(() => {
      const link = document.createElement('a');
      link.href = '/tools/linked?a=1';
      link.id = 'bar-link';
      link.textContent = 'link';
      link.style.cssText = 'position:fixed;left:600px;top:0;height:20px;z-index:99999';
      document.body.appendChild(link);
    });
    await view.page.mouse.click(700, 10, { button: 'right' });
    await view.page.mouse.click(610, 10, { button: 'right' });
    await view.page.mouse.click(700, 12, { button: 'middle' });
    const linkUrl = await view.page.$eval('#bar-link', (link) => link.href);
    assert.deepEqual(await view.sent('ui', { includeHides: true }), [
      { type: 'hide-context-menu', source: part },
      { type: 'context-menu', x: 700, y: 10, linkUrl: null, source: part },
      { type: 'hide-context-menu', source: part },
      { type: 'context-menu', x: 610, y: 10, linkUrl, source: part },
      { type: 'hide-context-menu', source: part },
    ], part);
    // The bars draw no menu of their own.
    await view.message({ type: 'context-menu', x: 1, y: 1, linkUrl: null, source: 'content' });
    assert.equal(await view.display('#context-menu'), 'none');
    await view.close();
  }
});

test('entries of a menu opened for another view act on the content view', async () => {
  const view = await openOverlay();
  const cases = [
    ['#cm-reload', 'reload'],
    ['#cm-copy', { type: 'exec-copy' }],
    ['#cm-paste', { type: 'exec-paste' }],
  ];
  for (const [entry, payload] of cases) {
    await view.clearCalls();
    await view.message({ type: 'context-menu', x: 300, y: 10, linkUrl: null, source: 'bottom' });
    await view.page.click(entry);
    assert.deepEqual(await view.sent('content'), [payload], entry);
    assert.equal((await menu(view)).shown, false, `${entry} hides the menu`);
  }
});

test('a right-click in the overlay opens its own menu; reload reloads the overlay page', async () => {
  const view = await openOverlay();
  await view.page.evaluate(() => (window.__beforeReload = true));
  await view.page.mouse.click(400, 300, { button: 'right' });
  assert.deepEqual(await menu(view), { shown: true, left: '400px', top: '300px', linkEntries: [false, false] });
  assert.equal(await view.global('lastContextMenuSource'), 'main');
  await view.page.click('#cm-reload');
  await view.page.waitForFunction(() => window.__beforeReload === undefined);
  assert.deepEqual(await view.sent('content'), [], 'the content view is not reloaded by this menu');
});

test('copy link address puts the link on the clipboard through a temporary field', async () => {
  const view = await openOverlay();
  const address = 'http://127.0.0.1/tools/item?id=7&name=<b>"x"</b>#top';
  // From the content view: the address as it was reported.
  await view.message({ type: 'context-menu', x: 50, y: 50, linkUrl: address, source: 'content' });
  assert.deepEqual((await menu(view)).linkEntries, [true, true]);
  await view.page.click('#cm-copy-link');
  assert.equal(await view.page.evaluate(() => navigator.clipboard.readText()), address);
  assert.equal(await view.page.$$eval('textarea', (fields) => fields.length), 0, 'the field is removed');
  assert.deepEqual(await view.sent('content'), []);

  // From a link in the overlay page itself: its absolute address.
  await view.page.evaluate(() => {
    const link = document.createElement('a');
    link.href = 'relative/page?x=1';
    link.innerHTML = '<span id="inner">a link</span>';
    link.style.cssText = 'position:fixed;left:500px;top:500px;z-index:99999';
    document.body.appendChild(link);
  });
  await view.page.click('#inner', { button: 'right' });
  const expected = await view.page.evaluate(() => new URL('relative/page?x=1', location.href).href);
  await view.page.click('#cm-copy-link');
  assert.equal(await view.page.evaluate(() => navigator.clipboard.readText()), expected);
});

test('presses outside the menu and hide messages close it; presses inside do not', async () => {
  const view = await openOverlay();
  const open = () => view.message({ type: 'context-menu', x: 300, y: 300, linkUrl: null, source: 'top' });
  const presses = [
    ['left', 800, 600, false],
    ['middle', 800, 600, false],
    ['left', 350, 350, true],
    ['right', 310, 310, true],
  ];
  for (const [button, x, y, staysShown] of presses) {
    await open();
    await view.page.mouse.move(x, y);
    await view.page.mouse.down({ button });
    assert.equal((await menu(view)).shown, staysShown, `${button} press at ${x},${y}`);
    await view.page.mouse.up({ button });
  }
  await open();
  await view.message({ type: 'hide-context-menu', source: 'content' });
  assert.equal((await menu(view)).shown, false, 'a hide message');

  // A right press outside closes the menu, and the overlay opens its own there.
  await open();
  await view.page.mouse.click(800, 600, { button: 'right' });
  assert.deepEqual(await menu(view), { shown: true, left: '800px', top: '600px', linkEntries: [false, false] });
  assert.equal(await view.global('lastContextMenuSource'), 'main');
});
