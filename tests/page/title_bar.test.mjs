// The title bar: back and forward with their counter and settling window,
// the address kept for a reload, the window controls, the drag marker and the
// plugin button of the top part.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { PageHarness } from '../support/page_harness.mjs';

const harness = PageHarness.forFile();

const navigationState = (view) =>
  view.page.evaluate(() => {
    const forward = document.getElementById('nav-forward');
    return {
      count: forwardHistoryCount,
      navigating: isNavigating,
      forwardShown: getComputedStyle(forward).display === 'flex' && !forward.classList.contains('disabled'),
    };
  });

// Runs steps: 'back', 'forward', a number (ms of the page's clock) or an
// object (a url-update report with that address).
async function run(view, steps) {
  for (const step of steps) {
    if (step === 'back') await view.page.click('#nav-back');
    else if (step === 'forward') await view.page.$eval('#nav-forward', (button) => button.click());
    else if (typeof step === 'number') await view.page.clock.runFor(step);
    else await view.message({ type: 'url-update', url: step.url });
  }
}

const report = (url = 'http://127.0.0.1/tools/x') => ({ url });

test('back and forward keep the forward count', async () => {
  const cases = [
    {
      what: 'back without history in the content view still counts',
      steps: ['back'],
      state: { count: 1, navigating: true, forwardShown: true },
      sent: ['go-back'],
    },
    {
      what: 'two quick backs, then forward twice hides forward again',
      steps: ['back', 'back', 'forward', 'forward'],
      state: { count: 0, navigating: true, forwardShown: false },
      sent: ['go-back', 'go-back', 'go-forward', 'go-forward'],
    },
    {
      what: 'forward at zero does nothing',
      steps: ['back', 'forward', 'forward'],
      state: { count: 0, navigating: true, forwardShown: false },
      sent: ['go-back', 'go-forward'],
    },
    {
      what: 'a report ends the step 800 ms later; the next report is a site navigation',
      steps: ['back', report(), 799],
      state: { count: 1, navigating: true, forwardShown: true },
      sent: ['go-back'],
    },
    {
      what: 'after the settling window a report resets the count',
      steps: ['back', report(), 800, report()],
      state: { count: 0, navigating: false, forwardShown: false },
      sent: ['go-back'],
    },
    {
      what: 'without a report the step stays open; a late report does not reset the count',
      steps: ['back', 5000, report(), 799, report(), 799],
      state: { count: 1, navigating: true, forwardShown: true },
      sent: ['go-back'],
    },
    {
      what: 'each report restarts the window',
      steps: ['back', report(), 500, report(), 500, report(), 800],
      state: { count: 1, navigating: false, forwardShown: true },
      sent: ['go-back'],
    },
    {
      what: 'a report that is no http address still counts for the rule',
      steps: ['back', report(), 800, report('about:blank')],
      state: { count: 0, navigating: false, forwardShown: false },
      sent: ['go-back'],
    },
    {
      what: 'a click cancels the pending window of the step before',
      steps: ['back', report(), 700, 'back', 200, report(), 700],
      state: { count: 2, navigating: true, forwardShown: true },
      sent: ['go-back', 'go-back'],
    },
  ];
  for (const { what, steps, state, sent } of cases) {
    const view = await harness.open('top', { clock: true });
    await run(view, steps);
    assert.deepEqual(await navigationState(view), state, what);
    assert.deepEqual(await view.sent('content'), sent, what);
    await view.close();
  }
});

test("the overlay's copy of the bar steps back too", async () => {
  const view = await harness.open('overlay', { clock: true });
  await run(view, ['back']);
  assert.deepEqual(await navigationState(view), { count: 1, navigating: true, forwardShown: true });
  assert.deepEqual(await view.sent('content'), ['go-back']);
  await view.close();
});

test('the last http address is kept in view storage and replayed after a reload', async () => {
  const view = await harness.open('overlay');
  assert.deepEqual(await view.sent('content'), [], 'nothing stored at the first start');
  const address = 'https://127.0.0.1/tools/item?id=1&q="quoted"</script>';
  for (const url of ['http://127.0.0.1/tools/', address, 'about:blank', 'data:text/html,x', undefined]) {
    await view.message({ type: 'url-update', url });
  }
  assert.equal(await view.page.evaluate(() => sessionStorage.getItem('last_url')), address);
  await view.page.reload();
  await view.page.waitForFunction(() => window.__calls.length > 0);
  assert.deepEqual(await view.sent('content'), [{ type: 'navigate', url: address }]);
  assert.equal(await view.global('forwardHistoryCount'), 0, 'the counters start again');
  await view.close();
});

test('the window controls reach the window interface in the top part and the overlay', async () => {
  for (const part of ['top', 'overlay']) {
    const view = await harness.open(part);
    await view.message({ type: 'loading-stop' });
    for (const selector of ['#min-btn', '#max-btn', '#close-btn']) await view.page.click(selector);
    const names = (await view.calls()).map((call) => call.name).filter((name) => name.startsWith('window.'));
    assert.deepEqual(names, ['window.minimize', 'window.toggleMaximize', 'window.close'], part);
    await view.close();
  }
});

test('only presses on an element that carries the drag marker reach the drag handler', async () => {
  const view = await harness.open('top');
  // Stands in for the shell's drag handler, which listens on the document.
  await view.page.evaluate(() => {
    window.__dragPresses = [];
    document.addEventListener('mousedown', (event) => {
      const marked = event.target.closest('[data-drag-region]');
      if (marked) window.__dragPresses.push(event.target.id || event.target.className);
    });
  });
  for (const selector of ['#drag-region', '#nav-back', '#theme-btn', '#close-btn']) await view.page.click(selector);
  await view.page.mouse.click(20, 17); // the icon box lets the press through to the bar
  assert.deepEqual(await view.global('__dragPresses'), ['drag-region', 'vscode-titlebar']);
  await view.close();
});

// A stand-in for a plugin button that a script adds after start, with its
// own behaviour.
function pluginButtonScript() {
  window.__pluginClicks = 0;
  window.__addPluginButton = () => {
    const button = document.createElement('div');
    button.id = 'plugin-btn';
    button.className = 'control-btn';
    button.title = '插件工具';
    button.addEventListener('click', () => (window.__pluginClicks += 1));
    document.querySelector('.window-controls').insertBefore(button, document.getElementById('theme-btn'));
  };
}

test('the plugin button of the top part opens the plugin area, once replaced', async () => {
  for (const which of ["the plugin manager's", 'one added later']) {
    const view = await harness.open('top', { initScripts: [pluginButtonScript] });
    await view.page.waitForSelector('#plugin-btn[data-intercepted="true"]');
    if (which === 'one added later') {
      await view.page.evaluate(() => {
        document.getElementById('plugin-btn').remove();
        window.__addPluginButton();
      });
      await view.page.waitForSelector('#plugin-btn[data-intercepted="true"]');
    }
    await view.page.evaluate(() => {
      window.__documentClicks = 0;
      document.addEventListener('click', () => (window.__documentClicks += 1));
    });
    await view.page.click('#plugin-btn');
    // The manager's own behaviour would send toggle-plugin.
    assert.deepEqual(await view.sent('ui'), [{ type: 'toggle-plugin-area' }], which);
    assert.equal(await view.global('__pluginClicks'), 0, `${which}: its own behaviour is gone`);
    assert.equal(await view.global('__documentClicks'), 0, `${which}: the click stops at the button`);
    assert.equal(await view.page.$$eval('#plugin-btn', (buttons) => buttons.length), 1);
    await view.close();
  }

  const overlay = await harness.open('overlay');
  await overlay.message({ type: 'loading-stop' });
  await overlay.page.click('#plugin-btn');
  assert.equal(await overlay.page.$eval('#plugin-area', (area) => area.classList.contains('visible')), true, 'the overlay keeps the plugin behaviour');
  assert.equal(await overlay.page.$eval('#plugin-btn', (b) => b.hasAttribute('data-intercepted')), false);
  await overlay.close();
});
