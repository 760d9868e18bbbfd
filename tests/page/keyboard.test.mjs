// Keyboard and assistive technology: the accessibility checker finds nothing
// serious in any state of the page; Tab order, Enter and Space, Escape per
// layer, focus into and out of the dialogs, the context menu's arrow keys,
// the progress bars' values and the focus ring.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { PageHarness, accessibilityViolations } from '../support/page_harness.mjs';
import { emit, openWithAnswers, record, settle } from '../support/panel_page.mjs';

const harness = PageHarness.forFile();

const MIB = 1048576;
const HISTORY = [
  record(1, '下载中', { total: 4 * MIB, downloaded: MIB }),
  record(2, '已暂停', { total: 4 * MIB, downloaded: 2 * MIB }),
  record(3, '已完成', { total: MIB, downloaded: MIB }),
  record(4, '失败', { downloaded: 10 }),
];

// The overlay with its history listed and the loading cover gone.
async function openOverlay(options = {}) {
  const view = await openWithAnswers(harness, 'overlay', { history: HISTORY, ...options });
  await view.message({ type: 'loading-stop' });
  await view.page.waitForFunction(() => getComputedStyle(document.getElementById('loading-overlay')).display === 'none');
  await view.page.waitForSelector('#addons-tool', { state: 'attached' });
  return view;
}

const addClass = (view, id, name) => view.page.$eval(`#${id}`, (element, name) => element.classList.add(name), name);
const activeId = (view) =>
  view.page.evaluate(() => {
    const active = document.activeElement;
    if (!active || active === document.body) return null;
    return active.id || `${active.closest('[data-id]') ? `item${active.closest('[data-id]').dataset.id}` : ''}.${active.className}`;
  });
const wait = (view, ms = 250) => view.page.waitForTimeout(ms);

test('the accessibility checker finds no serious or critical fault in any state', async () => {
  for (const theme of ['dark', 'light']) {
    for (const part of ['top', 'bottom']) {
      const view = await openWithAnswers(harness, part, { history: HISTORY, colorScheme: theme });
      assert.deepEqual(await accessibilityViolations(view), [], `${part} ${theme}`);
      await view.close();
    }
  }

  // [state, how to reach it from the overlay with its panel open]
  const states = [
    ['panel with items', async () => {}],
    ['panel in multi-select mode', (view) => view.page.click('#dm-multi-select-toggle')],
    ['settings dialog', (view) => view.page.click('#dm-settings-btn')],
    ['maintenance dialog', (view) => addClass(view, 'cache-modal', 'open')],
    ['about panel', (view) => addClass(view, 'about-panel', 'open')],
    ['delete dialog', (view) => view.page.$eval('.dm-item[data-id="3"] .dm-delete-btn', (button) => button.click())],
    ['question dialog', (view) => view.page.evaluate(() => void askQuestion({ title: '替换模组', message: '替换吗？', confirmLabel: '替换' }))],
    ['context menu', (view) => view.message({ type: 'context-menu', x: 300, y: 200, linkUrl: 'https://example.test/a', source: 'content' })],
    ['plugin area with its tools', (view) => addClass(view, 'plugin-area', 'visible')],
    ['plugin area: link shortcuts and the add form', async (view) => {
      await view.page.evaluate(() => localStorage.setItem('r4o2_vivad_custom_links', JSON.stringify([{ name: 'a', url: 'https://a.test' }])));
      await view.page.reload();
      await view.page.waitForSelector('#link-shortcuts-container .shortcut-item', { state: 'attached' });
      await view.message({ type: 'loading-stop' });
      await addClass(view, 'plugin-area', 'visible');
      await view.page.click('#toggle-add-btn');
    }],
    ['plugin area: VPK result and QR error', async (view) => {
      await addClass(view, 'plugin-area', 'visible');
      await view.page.evaluate(() => handleFiles(['/mods/a', '/mods/b.vpk']));
      await view.page.evaluate(() => window.qrTool.showError('未能识别到二维码，请尝试更清晰的图片。'));
    }],
  ];
  for (const [state, reach] of states) {
    const view = await openOverlay();
    await addClass(view, 'download-manager', 'open');
    await wait(view);
    await reach(view);
    await wait(view, 400);
    assert.deepEqual(await accessibilityViolations(view), [], state);
    await view.close();
  }
});

test('Tab follows the layout of each bar, and Enter and Space press the focused button', async () => {
  const view = await openWithAnswers(harness, 'top');
  await view.page.waitForSelector('#plugin-btn');
  const order = [];
  for (let i = 0; i < 7; i += 1) {
    await view.page.keyboard.press('Tab');
    order.push(await activeId(view));
  }
  assert.deepEqual(order, ['nav-wrench', 'nav-back', 'plugin-btn', 'theme-btn', 'min-btn', 'max-btn', 'close-btn']);

  // [button, key, what the press sent]
  const presses = [
    ['nav-back', 'Enter', () => view.sent('content'), ['go-back']],
    ['nav-wrench', ' ', () => view.sent('ui'), [{ type: 'toggle-cache-modal' }]],
    ['plugin-btn', 'Enter', () => view.sent('ui'), [{ type: 'toggle-plugin-area' }]],
    ['max-btn', ' ', () => view.calls('window.toggleMaximize'), [{}]],
  ];
  for (const [id, key, read, expected] of presses) {
    await view.clearCalls();
    await view.page.focus(`#${id}`);
    await view.page.keyboard.press(key);
    await settle(view);
    assert.deepEqual(await read(), expected, `${key} on ${id}`);
  }
  await view.close();

  const bottom = await openWithAnswers(harness, 'bottom');
  const stops = [];
  for (let i = 0; i < 2; i += 1) {
    await bottom.page.keyboard.press('Tab');
    stops.push(await activeId(bottom));
  }
  assert.deepEqual(stops, ['statusbar-name-item', 'dm-toggle-btn']);
  await bottom.page.keyboard.press('Enter');
  assert.deepEqual(await bottom.sent('ui'), [{ type: 'toggle-download-manager' }]);
  await bottom.close();
});

test('Escape closes the topmost layer, one per press', async () => {
  const view = await openOverlay();
  await addClass(view, 'plugin-area', 'visible');
  await addClass(view, 'download-manager', 'open');
  await view.page.$eval('.dm-item[data-id="3"] .dm-delete-btn', (button) => button.click());
  await addClass(view, 'cache-modal', 'open');
  await addClass(view, 'about-panel', 'open');
  await view.message({ type: 'context-menu', x: 30, y: 20, linkUrl: null, source: 'top' });
  await wait(view);
  const layers = ['context-menu', 'about-panel', 'cache-modal', 'delete-confirm-dialog', 'download-manager', 'plugin-area'];
  const openLayers = () =>
    view.page.evaluate(
      (ids) =>
        ids.filter((id) => {
          const element = document.getElementById(id);
          return id === 'context-menu' ? element.style.display !== 'none' : element.classList.contains(id === 'plugin-area' ? 'visible' : 'open');
        }),
      layers,
    );
  assert.deepEqual(await openLayers(), layers);
  for (let closed = 1; closed <= layers.length; closed += 1) {
    await view.page.keyboard.press('Escape');
    await settle(view);
    assert.deepEqual(await openLayers(), layers.slice(closed), `press ${closed}`);
  }
  assert.deepEqual(await view.calls('delete_download'), [], 'Escape cancels, never confirms');
  await view.close();
});

test('a dialog takes the focus, keeps Tab inside and gives the focus back to its opener', async () => {
  // [dialog, how it is opened from the focused opener, opener, first focus, its controls in Tab order]
  const cases = [
    ['settings-modal', '#dm-settings-btn', 'dm-settings-btn', 'settings-download-dir', ['settings-download-dir', 'settings-select-dir', 'settings-workshop-image', 'settings-cancel', 'settings-save']],
    ['cache-modal', '#nav-wrench', 'nav-wrench', 'cache-cancel', ['cache-cancel', 'cache-clear-btn']],
    ['delete-confirm-dialog', '.dm-item[data-id="3"] .dm-delete-btn', 'item3.dm-delete-btn', 'confirm-cancel', ['delete-file-checkbox', 'confirm-cancel', 'confirm-delete']],
    ['about-panel', null, 'dm-close', 'about-close', ['about-close', 'about-changelog', 'about-link']],
    ['question-dialog', null, 'dm-close', 'question-confirm', ['question-cancel', 'question-confirm']],
  ];
  for (const [dialog, opener, openerId, first, controls] of cases) {
    const view = await openOverlay();
    await addClass(view, 'download-manager', 'open');
    await wait(view);
    if (opener) {
      await view.page.focus(opener);
      await view.page.keyboard.press('Enter');
    } else {
      await view.page.focus('#dm-close');
      if (dialog === 'about-panel') await addClass(view, 'about-panel', 'open');
      else await view.page.evaluate(() => void askQuestion({ title: 't', message: 'm', confirmLabel: '替换' }));
    }
    await settle(view);
    assert.equal(await activeId(view), first, `${dialog}: first focus`);
    const round = [];
    for (let i = 0; i < controls.length; i += 1) {
      await view.page.keyboard.press('Tab');
      round.push(await activeId(view));
    }
    const start = controls.indexOf(first);
    const expected = [...controls.slice(start + 1), ...controls.slice(0, start + 1)];
    assert.deepEqual(round, expected, `${dialog}: Tab goes round`);
    await view.page.keyboard.press('Shift+Tab');
    assert.equal(await activeId(view), controls[(start - 1 + controls.length) % controls.length], `${dialog}: Shift+Tab`);
    await view.page.keyboard.press('Escape');
    await settle(view);
    assert.equal(await view.page.$eval(`#${dialog}`, (element) => element.classList.contains('open')), false, `${dialog}: closed`);
    assert.equal(await activeId(view), openerId, `${dialog}: focus back on the opener`);
    await view.close();
  }
});

test('the context menu is a menu driven by the arrow keys', async () => {
  const view = await openOverlay();
  const open = (linkUrl) => view.message({ type: 'context-menu', x: 300, y: 200, linkUrl, source: 'content' });
  const roles = await view.page.evaluate(() =>
    [...document.querySelectorAll('#context-menu, #context-menu > *')].map((element) => element.getAttribute('role')),
  );
  assert.deepEqual(roles, ['menu', 'menuitem', 'separator', 'menuitem', 'menuitem', 'separator', 'menuitem']);

  await open(null);
  // [key, focused entry after it]
  const steps = [
    ['ArrowDown', 'cm-reload'],
    ['ArrowDown', 'cm-copy'],
    ['ArrowDown', 'cm-paste'],
    ['ArrowDown', 'cm-reload'],
    ['ArrowUp', 'cm-paste'],
    ['Home', 'cm-reload'],
    ['End', 'cm-paste'],
  ];
  for (const [key, entry] of steps) {
    await view.page.keyboard.press(key);
    assert.equal(await activeId(view), entry, key);
  }
  await view.page.keyboard.press('Escape');
  assert.equal(await view.inlineStyle('#context-menu', 'display'), 'none');

  await open('https://example.test/page');
  await view.page.keyboard.press('End');
  assert.equal(await activeId(view), 'cm-copy-link', 'the link entry when there is a link');
  await view.page.keyboard.press('Home');
  await view.clearCalls();
  await view.page.keyboard.press('Enter');
  assert.equal(await view.inlineStyle('#context-menu', 'display'), 'none');
  assert.deepEqual(await view.sent('content'), ['reload']);

  await open(null);
  await view.page.keyboard.press('ArrowDown');
  await view.page.keyboard.press('ArrowDown');
  await view.clearCalls();
  await view.page.keyboard.press(' ');
  assert.deepEqual(await view.sent('content'), [{ type: 'exec-copy' }]);
  await view.close();
});

test('progress bars carry their value for screen readers', async () => {
  const view = await openOverlay();
  const bar = (id) =>
    view.page.$eval(`.dm-item[data-id="${id}"] .dm-progress-bg`, (element) =>
      ['role', 'aria-valuemin', 'aria-valuemax', 'aria-valuenow', 'aria-valuetext', 'aria-label'].map((name) => element.getAttribute(name)),
    );
  assert.deepEqual(await bar(1), ['progressbar', '0', '100', '25', null, 'file-1.vpk 下载进度']);
  assert.deepEqual(await bar(4), ['progressbar', '0', '100', null, '0.0 MB', 'file-4.vpk 下载进度'], 'size unknown');
  await emit(view, 'download-progress', { id: 1, total: 4 * MIB, downloaded: 3 * MIB, status: '下载中', speed: 1 });
  assert.equal((await bar(1))[3], '75');
  await view.close();
});

test('the focused control shows a ring in both themes', async () => {
  for (const colorScheme of ['dark', 'light']) {
    const view = await openWithAnswers(harness, 'top', { colorScheme });
    await view.page.keyboard.press('Tab');
    const ring = await view.page.evaluate(() => {
      const style = getComputedStyle(document.activeElement);
      return { id: document.activeElement.id, style: style.outlineStyle, width: style.outlineWidth, color: style.outlineColor };
    });
    assert.deepEqual(ring, { id: 'nav-wrench', style: 'solid', width: '2px', color: 'rgb(0, 122, 204)' }, colorScheme);
    await view.close();
  }
});

test('the QR tool chooses an image by Enter and Space as by a click', async () => {
  const view = await openOverlay();
  await addClass(view, 'plugin-area', 'visible');
  await wait(view);
  // The chooser opens through the hidden input's click; counting those clicks
  // does not depend on how soon the browser reports the chooser.
  await view.page.evaluate(() => {
    window.__chooserOpens = [];
    const click = HTMLInputElement.prototype.click;
    HTMLInputElement.prototype.click = function () {
      if (this.type === 'file') window.__chooserOpens.push({ id: this.id, multiple: this.multiple });
      return click.call(this);
    };
  });
  for (const key of ['Enter', ' ']) {
    await view.page.focus('#qr-drop-zone');
    await view.page.keyboard.press(key);
  }
  assert.deepEqual(await view.page.evaluate(() => window.__chooserOpens), [
    { id: 'qr-file-input', multiple: false },
    { id: 'qr-file-input', multiple: false },
  ]);
  await view.close();
});
