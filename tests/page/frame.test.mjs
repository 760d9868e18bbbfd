// The page frame in its three parts: part detection, what each part
// displays, the theme and its broadcast, the bars' messages to the overlay,
// and the overlay-visibility manager.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { PageHarness } from '../support/page_harness.mjs';

const harness = PageHarness.forFile();

const partClasses = (view) =>
  view.page.evaluate(() => ({
    root: [...document.documentElement.classList].filter((name) => name.startsWith('part-')),
    body: [...document.body.classList].filter((name) => name.startsWith('part-')),
  }));

test('the part comes from the query parameter, else from window.__PART__', async () => {
  const cases = [
    [{ global: 'top' }, ['part-top']],
    [{ query: 'bottom' }, ['part-bottom']],
    [{ query: 'overlay', global: 'top' }, ['part-overlay']],
    [{}, []],
  ];
  for (const [via, expected] of cases) {
    const view = await harness.open(null, { via });
    assert.deepEqual(await partClasses(view), { root: expected, body: expected }, JSON.stringify(via));
    await view.close();
  }
});

test('each part displays only its own elements', async () => {
  // Elements whose display is fixed by the part, whatever their own state.
  const shown = {
    top: ['#vscode-titlebar'],
    bottom: ['#vscode-statusbar'],
    overlay: ['#vscode-titlebar', '#loading-overlay'],
  };
  const all = ['#vscode-titlebar', '#vscode-statusbar', '#content-placeholder', '#loading-overlay', '#context-menu'];
  for (const part of ['top', 'bottom', 'overlay']) {
    const view = await harness.open(part);
    // Displays that the page's own scripts would set may not break through.
    if (part !== 'overlay') {
      await view.message({ type: 'loading-start' });
      await view.page.$eval('#context-menu', (menu) => (menu.style.display = 'block'));
    }
    for (const selector of all) {
      const displayed = (await view.display(selector)) !== 'none';
      assert.equal(displayed, shown[part].includes(selector), `${part} ${selector}`);
    }
    await view.close();
  }
});

test('a page without a part shows everything and binds no part wiring', async () => {
  const view = await harness.open(null, { via: {} });
  for (const selector of ['#vscode-titlebar', '#vscode-statusbar', '#content-placeholder', '#loading-overlay']) {
    assert.notEqual(await view.display(selector), 'none', selector);
  }
  await view.message({ type: 'theme-sync', isDark: false });
  await view.page.click('#theme-btn');
  await view.page.waitForTimeout(100);
  assert.equal(await view.page.evaluate(() => document.documentElement.dataset.theme), 'light', 'only its own switch');
  // Every copy loads the download history; nothing else is sent.
  assert.deepEqual(await view.calls(), [{ name: 'get_history', args: {} }]);
  await view.close();
});

test('the page loads without the shell interface', async () => {
  const view = await harness.open('top', { shell: false });
  const errors = [];
  view.page.on('pageerror', (error) => errors.push(error));
  await view.page.reload();
  await view.page.click('#nav-back');
  await view.page.click('#theme-btn');
  assert.deepEqual(errors, []);
  assert.equal(await view.global('forwardHistoryCount'), 1);
  await view.close();
});

test('the overlay takes pointer input only where it draws', async () => {
  const view = await harness.open('overlay');
  const pointer = (selector) => view.page.$eval(selector, (element) => getComputedStyle(element).pointerEvents);
  assert.equal(await pointer('body'), 'none');
  assert.equal(await pointer('#vscode-titlebar'), 'auto');
  assert.equal(await pointer('#loading-overlay'), 'auto');
  // Its copy of the title bar lets the top part's bar show through.
  const look = await view.page.evaluate(() => ({
    bar: getComputedStyle(document.getElementById('vscode-titlebar')).backgroundColor,
    icon: getComputedStyle(document.querySelector('.titlebar-icon img')).opacity,
  }));
  assert.deepEqual(look, { bar: 'rgba(0, 0, 0, 0)', icon: '0' });
  await view.close();
});

const themeOf = (view) =>
  view.page.evaluate(() => [
    document.documentElement.getAttribute('data-theme'),
    document.getElementById('theme-display').textContent,
  ]);

test('the theme follows the system preference at start and when it changes', async () => {
  const view = await harness.open('bottom', { colorScheme: 'light' });
  assert.deepEqual(await themeOf(view), ['light', '浅色']);
  await view.page.emulateMedia({ colorScheme: 'dark' });
  await view.page.waitForFunction(() => !document.documentElement.hasAttribute('data-theme'));
  assert.deepEqual(await themeOf(view), [null, '深色']);
  await view.close();
});

test('the top part switches and broadcasts theme-sync 50 ms later; the others switch only themselves', async () => {
  const top = await harness.open('top', { clock: true });
  await top.page.click('#theme-btn');
  assert.deepEqual(await themeOf(top), ['light', '浅色']);
  await top.page.clock.runFor(49);
  assert.deepEqual(await top.sent('ui'), []);
  await top.page.clock.runFor(1);
  assert.deepEqual(await top.sent('ui'), [{ type: 'theme-sync', isDark: false }]);
  // Its own broadcast comes back and changes nothing.
  await top.message({ type: 'theme-sync', isDark: false });
  assert.deepEqual(await themeOf(top), ['light', '浅色']);
  await top.close();

  for (const part of ['overlay', 'bottom']) {
    const view = await harness.open(part, { clock: true });
    if (part === 'bottom') await view.page.$eval('#theme-btn', (button) => button.click());
    else await view.page.click('#theme-btn');
    await view.page.clock.runFor(200);
    assert.deepEqual(await themeOf(view), ['light', '浅色'], part);
    assert.deepEqual(await view.sent('ui'), [], part);
    await view.message({ type: 'theme-sync', isDark: true });
    assert.deepEqual(await themeOf(view), [null, '深色'], part);
    await view.close();
  }
});

test('the bars send their buttons to the overlay', async () => {
  const cases = [
    ['top', '#nav-wrench', { type: 'toggle-cache-modal' }],
    ['bottom', '#dm-toggle-btn', { type: 'toggle-download-manager' }],
    ['bottom', '#statusbar-name-item', { type: 'toggle-about' }],
  ];
  for (const [part, selector, payload] of cases) {
    const view = await harness.open(part);
    await view.page.click(selector);
    assert.deepEqual(await view.sent('ui'), [payload], selector);
    await view.close();
  }
});

// The panels and dialogs come with their own markup; these stand-ins carry
// only the ids that the frame watches.
const addPanels = (view) =>
  view.page.evaluate(() => {
    for (const id of ['download-manager', 'about-panel', 'settings-modal', 'cache-modal', 'delete-confirm-dialog', 'plugin-area']) {
      const panel = document.createElement('div');
      panel.id = id;
      document.body.appendChild(panel);
    }
  });

const overlayCalls = async (view) => (await view.calls('set_overlay_visible')).map((args) => args.visible);

test('the overlay manager reports on every change, shown while the cover or a panel is up', async () => {
  const view = await harness.open('overlay', { clock: true });
  assert.deepEqual(await overlayCalls(view), [true], 'shown at start, for the loading cover');

  await view.message({ type: 'url-update', url: 'http://127.0.0.1/tools/' });
  await view.page.clock.runFor(300);
  assert.deepEqual(await overlayCalls(view), [true, true, false], 'the fade, then out of the layout');

  await addPanels(view);
  await view.clearCalls();
  const steps = [
    [() => view.page.$eval('#delete-confirm-dialog', (d) => d.classList.add('open')), [true]],
    [() => view.page.$eval('#delete-confirm-dialog', (d) => d.classList.add('busy')), [true]],
    [() => view.page.$eval('#delete-confirm-dialog', (d) => (d.className = '')), [false]],
    [() => view.page.$eval('#plugin-area', (p) => p.classList.add('visible')), [true]],
    [() => view.page.$eval('#plugin-area', (p) => p.classList.remove('visible')), [false]],
    [() => view.page.evaluate(() => showContextMenu(10, 10)), [true]],
    [() => view.page.evaluate(() => hideContextMenu()), [false]],
    // Elements that are not watched change nothing.
    [() => view.page.$eval('#nav-back', (b) => b.classList.add('x')), []],
  ];
  for (const [act, expected] of steps) {
    await view.clearCalls();
    await act();
    assert.deepEqual(await overlayCalls(view), expected, act.toString());
  }
  await view.close();
});

test('the overlay acts on the toggle messages and checks again 50 ms later', async () => {
  const view = await harness.open('overlay', { clock: true });
  await view.message({ type: 'loading-stop' });
  await view.page.clock.runFor(300);
  await addPanels(view);
  const cases = [
    ['toggle-download-manager', '#download-manager', 'open', [true, false]],
    ['toggle-about', '#about-panel', 'open', [true, false]],
    ['toggle-cache-modal', '#cache-modal', 'open', [true, true]],
    ['toggle-plugin-area', '#plugin-area', 'visible', [true, false]],
  ];
  for (const [type, selector, className, states] of cases) {
    for (const state of states) {
      await view.clearCalls();
      await view.message({ type });
      assert.equal(await view.page.$eval(selector, (e, c) => e.classList.contains(c), className), state, type);
      await view.page.clock.runFor(49);
      const beforeRecheck = (await overlayCalls(view)).length;
      await view.page.clock.runFor(1);
      assert.equal((await overlayCalls(view)).length, beforeRecheck + 1, `${type}: one more check at 50 ms`);
      assert.equal((await overlayCalls(view)).at(-1), state, type);
    }
    await view.page.$eval(selector, (e) => e.classList.remove('open', 'visible'));
  }
  await view.close();
});

test('the bars ignore the toggle messages and never drive the overlay view', async () => {
  for (const part of ['top', 'bottom']) {
    const view = await harness.open(part);
    await addPanels(view);
    for (const type of ['toggle-download-manager', 'toggle-about', 'toggle-cache-modal', 'toggle-plugin-area']) {
      await view.message({ type });
    }
    await view.page.waitForTimeout(100);
    const opened = await view.page.$$eval('.open, .visible', (elements) => elements.map((e) => e.id));
    assert.deepEqual(opened, [], part);
    assert.deepEqual(await view.calls('set_overlay_visible'), [], part);
    await view.close();
  }
});

test('the wrench of the overlay copy opens the maintenance dialog itself', async () => {
  const view = await harness.open('overlay');
  await addPanels(view);
  await view.page.click('#nav-wrench');
  assert.equal(await view.page.$eval('#cache-modal', (m) => m.classList.contains('open')), true);
  assert.deepEqual(await view.sent('ui'), []);
  await view.close();
});
