// The content bridge script in headless Chromium, against the fixture site,
// with a fake page interface that records what the script sends.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { after, afterEach, before, beforeEach, test } from 'node:test';
import { launchChromium } from '../support/chromium.mjs';
import { serveFolder } from '../support/static_server.mjs';

const bridgeScript = readFileSync(new URL('../../src/shell/scripts/content_bridge.js', import.meta.url), 'utf8');
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

let browser;
let site;
let page;
let sent;

// Stands in for window.__KORVALINDE__ of the content view; every send goes to
// the test through an exposed function, so it survives navigations.
const fakeInterface = `
  window.__KORVALINDE__ = {
    invoke: (command, args) => { window.__record(command, JSON.stringify(args)); return Promise.resolve(null); },
    listen: (event, handler) => { (window.__listeners ??= {})[event] = handler; return Promise.resolve(() => {}); },
  };`;

before(async () => {
  site = await serveFolder(new URL('../fixtures/site', import.meta.url).pathname, {
    routes: {
      '/slow': (request, response) => setTimeout(() => response.end('<p>slow page</p>'), 3000),
    },
  });
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  await site?.close();
});

beforeEach(async () => {
  sent = [];
  const context = await browser.newContext();
  page = await context.newPage();
  await page.exposeFunction('__record', (command, args) => sent.push({ command, ...JSON.parse(args) }));
  await page.addInitScript(fakeInterface);
  await page.addInitScript(bridgeScript);
  await page.goto(`${site.origin}/tools/`);
  await waitForSends((s) => s.some((m) => m.payload.type === 'url-update'));
  sent.length = 0;
});

afterEach(async () => {
  await page?.context().close();
});

async function waitForSends(predicate, timeout = 3000) {
  const deadline = Date.now() + timeout;
  while (Date.now() < deadline) {
    if (predicate(sent)) return;
    await sleep(20);
  }
  throw new Error(`expected sends did not arrive: ${JSON.stringify(sent)}`);
}

const payloads = () => sent.map((message) => message.payload);

test('every send is bridge_message with target ui', async () => {
  await page.click('#plain-text');
  await waitForSends((s) => s.some((m) => m.payload.type === 'url-update'));
  for (const message of sent) {
    assert.equal(message.command, 'bridge_message');
    assert.equal(message.target, 'ui');
  }
});

test('download buttons send their data attributes and the site never sees the click', async () => {
  const cases = [
    ['#single-full', { url: `${site.origin}/files/tank-skin.vpk`, title: 'Tank Skin', preview: `${site.origin}/files/tank-skin.png`, id: '123456' }],
    ['#single-icon-inner', { url: `${site.origin}/files/tank-skin.vpk`, title: 'Icon', id: '7' }],
    ['#single-partial', { url: `${site.origin}/files/readme.txt` }],
  ];
  for (const [selector, members] of cases) {
    sent.length = 0;
    await page.click(selector);
    await waitForSends((s) => s.some((m) => m.payload.type === 'download_request'));
    const requests = payloads().filter((p) => p.type !== 'hide-context-menu');
    assert.deepEqual(requests, [{ type: 'download_request', ...members }], selector);
  }
  await sleep(700);
  assert.equal(payloads().filter((p) => p.type === 'url-update').length, 0, 'no URL report after a download click');
  assert.deepEqual(await page.evaluate(() => window.__siteClicks), []);
});

test('download-all buttons collect the items of their own grid', async () => {
  const cases = [
    [
      '#lf-required-dl-all',
      [
        { url: `${site.origin}/files/a.vpk`, title: 'Item A', preview: `${site.origin}/files/a.png`, id: '1' },
        { url: `${site.origin}/files/d.vpk`, id: '4' },
      ],
    ],
    [
      '#lf-folder-dl-all',
      [
        { url: `${site.origin}/files/f1.vpk`, title: 'Folder one', id: '11' },
        { url: `${site.origin}/files/f2.vpk`, title: 'Folder two', id: '12' },
      ],
    ],
    ['#lf-collection-dl-all', [{ url: `${site.origin}/files/c1.vpk`, title: 'Col one', preview: `${site.origin}/files/c1.png`, id: '31' }]],
  ];
  for (const [selector, items] of cases) {
    sent.length = 0;
    await page.click(selector);
    await waitForSends((s) => s.some((m) => m.payload.type === 'batch_download_request'));
    assert.deepEqual(payloads().filter((p) => p.type === 'batch_download_request'), [
      { type: 'batch_download_request', items },
    ]);
  }
});

test('a download-all grid without addresses sends nothing and still swallows the click', async () => {
  await page.click('#lf-share-dl-all');
  await sleep(700);
  assert.deepEqual(payloads().filter((p) => p.type !== 'hide-context-menu'), []);
  assert.deepEqual(await page.evaluate(() => window.__siteClicks), []);
});

test('a _blank link loads in place and is reported 500 ms later', async () => {
  const pages = page.context().pages().length;
  await page.click('#blank-link');
  await page.waitForURL(/from=blank/);
  assert.equal(page.context().pages().length, pages, 'no new window');
  await waitForSends((s) => s.some((m) => m.payload.type === 'url-update' && m.payload.url.includes('from=blank')));
});

test('a right-click is left to the engine: the script neither cancels it nor asks for the menu', async () => {
  // Seen last, after the bridge script's listeners: whether anyone cancelled it.
  await page.evaluate(() => {
    window.__menuEvents = [];
    window.addEventListener('contextmenu', (event) => window.__menuEvents.push(event.defaultPrevented));
  });
  await page.click('#plain-text', { button: 'right' });
  await page.click('#other-page', { button: 'right' });
  // A script of the site can fire the event too; it opens nothing either.
  await page.evaluate(() => document.getElementById('plain-text').dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true })));
  await sleep(300);
  assert.deepEqual(await page.evaluate(() => window.__menuEvents), [false, false, false]);
  assert.deepEqual(payloads().filter((p) => p.type === 'context-menu'), []);
});

test('the primary button hides the context menu; others do not', async () => {
  await page.mouse.move(10, 10);
  await page.mouse.down({ button: 'middle' });
  await page.mouse.up({ button: 'middle' });
  await page.mouse.down();
  await page.mouse.up();
  await waitForSends((s) => s.some((m) => m.payload.type === 'hide-context-menu'));
  assert.deepEqual(payloads().filter((p) => p.type === 'hide-context-menu'), [
    { type: 'hide-context-menu', source: 'content' },
  ]);
});

test('window.open navigates with an address, does nothing without, and returns the window', async () => {
  await page.click('#open-without-address');
  assert.equal(await page.evaluate(() => window.__opened === window), true);
  assert.equal(new URL(page.url()).pathname, '/tools/');
  await page.click('#open-with-address');
  await page.waitForURL(/from=open/);
  assert.equal(page.context().pages().length, 1);
});

test('history navigation within the page is reported', async () => {
  await page.click('#hash-link');
  await waitForSends((s) => s.some((m) => m.payload.url?.endsWith('#section-two')));
  sent.length = 0;
  await page.goBack();
  await waitForSends((s) => s.some((m) => m.payload.type === 'url-update' && m.payload.url === `${site.origin}/tools/`));
});

test('no URL report once the page has begun to unload', async () => {
  await page.click('#slow-link', { noWaitAfter: true });
  await sleep(1200);  // the pending 500 ms report has come and gone; /slow still loads
  assert.equal(new URL(page.url()).pathname, '/tools/', 'still on the old page');
  assert.deepEqual(payloads().filter((p) => p.type === 'url-update'), []);
});

test('ui-to-content requests steer the page; anything else is ignored', async () => {
  await page.evaluate(() => window.__listeners['ui-to-content'](' go-back'));
  await page.evaluate(() => window.__listeners['ui-to-content']({ type: 'navigate', url: 5 }));
  await sleep(200);
  assert.equal(new URL(page.url()).pathname, '/tools/');
  await page.evaluate(() => window.__listeners['ui-to-content']({ type: 'navigate', url: '/tools/page2.html?nav=1' }));
  await page.waitForURL(/nav=1/);
  await page.evaluate(() => window.__listeners['ui-to-content']('go-back'));
  await page.waitForURL((url) => url.pathname === '/tools/');
});
