// The loading cover of the overlay and its timings, and the running-download
// indicator of the status bar.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { PageHarness } from '../support/page_harness.mjs';

const harness = PageHarness.forFile();

// The cover's inline display and opacity, and whether it is laid out.
const cover = (view) =>
  view.page.$eval('#loading-overlay', (element) => ({
    display: element.style.display,
    opacity: element.style.opacity,
    shown: getComputedStyle(element).display !== 'none',
  }));

async function at(view, ms) {
  await view.page.clock.runFor(ms);
  return cover(view);
}

test('the cover is shown at start and fades on the first report or loading stop', async () => {
  for (const type of ['url-update', 'loading-stop']) {
    const view = await harness.open('overlay', { clock: true });
    assert.deepEqual(await cover(view), { display: '', opacity: '', shown: true }, 'start state');
    // The start state has no fallback: it stays until something reports.
    assert.equal((await at(view, 60000)).shown, true);
    await view.message({ type, url: 'http://127.0.0.1/' });
    assert.deepEqual(await cover(view), { display: '', opacity: '0', shown: true }, `${type}: fading`);
    assert.equal((await at(view, 299)).shown, true);
    assert.deepEqual(await at(view, 1), { display: 'none', opacity: '0', shown: false }, type);
    await view.close();
  }
});

test('a loading start shows the cover, opaque 10 ms later, and the last start times the 15 s fallback', async () => {
  const view = await harness.open('overlay', { clock: true });
  await view.message({ type: 'loading-stop' });
  await view.page.clock.runFor(300);

  await view.message({ type: 'loading-start' });
  assert.deepEqual(await cover(view), { display: 'flex', opacity: '0', shown: true });
  assert.equal((await at(view, 9)).opacity, '0');
  assert.equal((await at(view, 1)).opacity, '1');
  await view.page.clock.runFor(4990);
  await view.message({ type: 'loading-start' }); // 5 s after the first
  await view.page.clock.runFor(5000);
  await view.message({ type: 'loading-start' }); // 10 s after the first
  assert.equal((await at(view, 14999)).opacity, '1', 'the earlier fallbacks were cancelled');
  assert.deepEqual(await at(view, 1), { display: 'flex', opacity: '0', shown: true }, 'fallback: the fade');
  assert.deepEqual(await at(view, 300), { display: 'none', opacity: '0', shown: false });
  await view.close();
});

test('a start during a fade turns the cover opaque, but the fade still removes it', async () => {
  const view = await harness.open('overlay', { clock: true });
  await view.message({ type: 'url-update', url: 'http://127.0.0.1/' });
  await view.page.clock.runFor(100);
  await view.message({ type: 'loading-start' });
  assert.deepEqual(await at(view, 10), { display: 'flex', opacity: '1', shown: true });
  assert.deepEqual(await at(view, 190), { display: 'none', opacity: '1', shown: false }, '300 ms after the fade began');

  // Hidden: a report only cancels the fallback, it does not fade again.
  await view.message({ type: 'url-update', url: 'http://127.0.0.1/' });
  assert.deepEqual(await at(view, 20000), { display: 'none', opacity: '1', shown: false });
  await view.message({ type: 'loading-start' });
  assert.deepEqual(await at(view, 10), { display: 'flex', opacity: '1', shown: true }, 'the next start shows it');
  await view.close();
});

test('the bars never display the cover', async () => {
  for (const part of ['top', 'bottom']) {
    const view = await harness.open(part, { clock: true });
    await view.message({ type: 'loading-start' });
    assert.equal((await at(view, 10)).shown, false, part);
    await view.close();
  }
});

const indicator = (view) =>
  view.page.evaluate(() => {
    const displayOf = (id) => getComputedStyle(document.getElementById(id)).display;
    return {
      badge: displayOf('dm-count') === 'none' ? null : document.getElementById('dm-count').textContent,
      status: displayOf('download-status') === 'none' ? null : document.getElementById('download-text').textContent,
    };
  });

test('updateBadge counts the running downloads of the list', async () => {
  const view = await harness.open('bottom');
  assert.deepEqual(await indicator(view), { badge: null, status: null }, 'nothing at start');
  const cases = [
    [['下载中'], { badge: '1', status: '1 个正在下载...' }],
    [['downloading', '下载中', '已暂停', 'paused', '已完成', '等待中'], { badge: '2', status: '2 个正在下载...' }],
    [['失败', '文件已删除', 'completed', 'failed'], { badge: null, status: null }],
    [[], { badge: null, status: null }],
  ];
  for (const [statuses, expected] of cases) {
    await view.page.evaluate((statuses) => {
      downloadsMap.clear();
      statuses.forEach((status, index) => downloadsMap.set(index + 1, { id: index + 1, status }));
      updateBadge();
    }, statuses);
    assert.deepEqual(await indicator(view), expected, statuses.join());
  }
  // The indicator changes only when updateBadge runs.
  await view.page.evaluate(() => downloadsMap.set(99, { id: 99, status: '下载中' }));
  assert.deepEqual(await indicator(view), { badge: null, status: null });
  await view.close();
});
