// Layout details of the overlay: nothing is painted along the right edge
// while the panel is closed, the item's delete button leaves the status line
// readable, a long jump address stays inside the plugin area, and the VPK
// tool's labels wrap only between words.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { PageHarness } from '../support/page_harness.mjs';
import { openWithAnswers, record } from '../support/panel_page.mjs';

const harness = PageHarness.forFile();

async function openOverlay(options = {}) {
  const view = await openWithAnswers(harness, 'overlay', options);
  await view.message({ type: 'loading-stop' });
  await view.page.waitForFunction(() => getComputedStyle(document.getElementById('loading-overlay')).display === 'none');
  await view.page.waitForSelector('#addons-tool', { state: 'attached' });
  return view;
}

test('with the panel closed, nothing is painted along the right edge', async () => {
  const view = await openOverlay();
  // The plugin area opened and closed, the panel opened and closed: back at rest.
  for (const [id, name] of [['download-manager', 'open'], ['plugin-area', 'visible']]) {
    await view.page.$eval(`#${id}`, (element, name) => element.classList.add(name), name);
    await view.page.waitForTimeout(300);
    await view.page.$eval(`#${id}`, (element, name) => element.classList.remove(name), name);
    await view.page.waitForTimeout(300);
  }
  const strip = { x: 1500 - 40, y: 40, width: 40, height: 800 };
  const shown = await view.page.screenshot({ clip: strip, omitBackground: true });
  await view.page.$eval('#download-manager', (panel) => (panel.style.display = 'none'));
  const empty = await view.page.screenshot({ clip: strip, omitBackground: true });
  assert.ok(shown.equals(empty), 'the closed panel paints nothing in the window');
  await view.close();
});

test("the delete button, shown on hover or focus, does not cover the item's status line", async () => {
  const view = await openOverlay({
    history: [record(1, '下载中', { total: 2000 * 1048576, downloaded: 1000 * 1048576, filename: 'a-rather-long-name-of-a-mod.vpk' })],
  });
  await view.page.$eval('#download-manager', (panel) => panel.classList.add('open'));
  await view.page.waitForTimeout(300);
  for (const reveal of [() => view.page.hover('.dm-item'), () => view.page.focus('.dm-item .action-pause')]) {
    await reveal();
    await view.page.waitForTimeout(250);
    const overlap = await view.page.$eval('.dm-item', (item) => {
      const button = item.querySelector('.dm-delete-btn').getBoundingClientRect();
      const status = item.querySelector('.dm-status').getBoundingClientRect();
      const opacity = getComputedStyle(item.querySelector('.dm-delete-btn')).opacity;
      const crosses = button.left < status.right && status.left < button.right && button.top < status.bottom && status.top < button.bottom;
      return { opacity, crosses };
    });
    assert.deepEqual(overlap, { opacity: '1', crosses: false });
  }
  await view.close();
});

test('a long address in the jump message stays inside the plugin area, whole in its tooltip', async () => {
  const view = await openOverlay();
  const address = `https://example.test/${'a'.repeat(300)}`;
  await view.page.$eval('#plugin-area', (area) => area.classList.add('visible'));
  await view.page.fill('#link-url-input', address);
  await view.page.click('#link-go-btn');
  // The jump closes the area; shown again, the message is still there.
  await view.page.$eval('#plugin-area', (area) => area.classList.add('visible'));
  const state = await view.page.evaluate(() => {
    const area = document.getElementById('plugin-area');
    const line = document.getElementById('link-message');
    return { shown: getComputedStyle(line).display !== 'none', fits: area.scrollWidth <= area.clientWidth, title: line.title };
  });
  assert.deepEqual(state, { shown: true, fits: true, title: `正在跳转: ${address}` });
  await view.close();
});

test('at 320 px the VPK labels wrap only at their space', async () => {
  const view = await openOverlay();
  await view.page.$eval('#plugin-area', (area) => area.classList.add('visible'));
  await view.page.waitForTimeout(300);
  // The text of each line of a button.
  const lines = (selector) =>
    view.page.$eval(selector, (button) => {
      const text = button.firstChild;
      const byTop = new Map();
      for (let i = 0; i < text.length; i += 1) {
        const range = document.createRange();
        range.setStart(text, i);
        range.setEnd(text, i + 1);
        const top = Math.round(range.getBoundingClientRect().top);
        byTop.set(top, (byTop.get(top) ?? '') + text.data[i]);
      }
      return [...byTop.values()].map((line) => line.trim());
    });
  for (const [selector, words] of [['#btn-unpack', ['选择VPK', '(解包)']], ['#btn-pack', ['选择文件夹', '(打包)']]]) {
    const shown = await lines(selector);
    assert.ok(shown.length === 1 ? shown[0] === words.join(' ') : shown.join('|') === words.join('|'), `${selector}: ${shown.join('|')}`);
  }
  await view.close();
});
