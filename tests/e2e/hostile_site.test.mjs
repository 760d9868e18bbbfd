// A page of the site that turns against the application: it may neither
// crash it nor drive the local page, and the app:// pages stay out of reach.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { invokeIn, launchApp, recordContentMessages, releaseAll, sleep, waitFor } from '../support/app.mjs';
import { serveFolder } from '../support/static_server.mjs';

let site;
let app;
let content;
let top;
let overlay;
let hostileUrl;

before(async () => {
  site = await serveFolder(new URL('../fixtures/site', import.meta.url).pathname);
  app = await launchApp({ siteUrl: `${site.origin}/tools/` });
  [content, top, overlay] = [await app.view('content'), await app.view('top'), await app.view('overlay')];
  await recordContentMessages([top, overlay]);
  hostileUrl = `${site.origin}/tools/hostile.html`;
  await invokeIn(top, 'bridge_message', { target: 'content', payload: { type: 'navigate', url: hostileUrl } });
  await waitFor(async () => (await content.evaluate(() => location.href)) === hostileUrl, { what: 'hostile page' });
  await waitFor(() => content.evaluate(() => typeof window.__KORVALINDE__ === 'object' && !!window.hostile), {
    what: 'page interface on the hostile page',
  });
  await waitFor(async () => (await overlayState()).visibility === 'hidden', { what: 'overlay hidden after load' });
});

after(() => releaseAll(app, site));

const overlayState = () =>
  overlay.evaluate(() => ({
    visibility: document.visibilityState,
    cover: getComputedStyle(document.getElementById('loading-overlay')).display,
    menu: document.getElementById('context-menu').style.display,
  }));
const received = (view) => view.evaluate(() => window.__received);
const clearReceived = () => Promise.all([top, overlay].map((view) => view.evaluate(() => (window.__received = []))));
const forge = (target, payload) => content.evaluate((t, p) => window.hostile.forge(t, p), target, payload);
const alive = () => app.child.exitCode === null && app.child.signalCode === null;

test('calls nested 60 000 levels deep on the raw channel are refused and the application stays up', async () => {
  for (const where of ['arguments', 'message']) {
    assert.equal(await content.evaluate((where) => window.hostile.sendDeepJson(60000, where), where), 'sent');
  }
  await sleep(1000);
  assert.ok(alive(), `the application exited: ${app.child.exitCode ?? app.child.signalCode}`);
  // It still answers, and the refused call printed nothing.
  assert.deepEqual(await invokeIn(top, 'get_download_dir'), { ok: true, value: null });
  assert.equal(app.output.some((line) => line.startsWith('Bridge Message: target=ui, type=array')), false);
});

test('messages the site forges never reach the local page, and the overlay stays hidden', async () => {
  await clearReceived();
  const forgeries = [
    ['ui', { type: 'loading-start' }],
    ['ui', { type: 'toggle-download-manager' }],
    ['ui', { type: 'theme-sync', isDark: false }],
    ['ui', { type: 'url-update', url: 'https://evil.example/' }],
    ['content', { type: 'navigate', url: 'https://evil.example/' }],
  ];
  for (const [target, payload] of forgeries) {
    const result = await forge(target, payload);
    assert.equal(result.ok, false, JSON.stringify(payload));
    assert.match(result.error, /^message refused: /);
  }
  await sleep(500);
  assert.deepEqual(await received(overlay), []);
  assert.deepEqual(await received(top), []);
  assert.deepEqual(await overlayState(), { visibility: 'hidden', cover: 'none', menu: 'none' });
  assert.equal(await content.evaluate(() => location.href), hostileUrl);
  for (const view of [top, overlay]) {
    assert.notEqual(await view.evaluate(() => sessionStorage.getItem('last_url')), 'https://evil.example/');
  }
});

test('the site cannot open the context menu, by message or by a right-click of its own making', async () => {
  await clearReceived();
  const menu = { type: 'context-menu', x: 5, y: 6, linkUrl: 'https://x.example/', source: 'top' };
  const forged = await forge('ui', menu);
  assert.equal(forged.ok, false);
  assert.match(forged.error, /^message refused: context-menu may not come from content/);
  await content.evaluate(() =>
    document.body.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: 50, clientY: 50 })),
  );
  // What the bridge script may still send arrives signed by the content view.
  assert.deepEqual(await forge('ui', { type: 'hide-context-menu', source: 'top' }), { ok: true, value: null });
  await waitFor(async () => (await received(overlay)).length > 0, { what: 'the hide message' });
  await sleep(500);
  assert.deepEqual(await received(overlay), [{ type: 'hide-context-menu', source: 'content' }]);
  assert.deepEqual(await overlayState(), { visibility: 'hidden', cover: 'none', menu: 'none' });
});

test('the app:// pages are out of reach of the site and serve nothing outside public/', async () => {
  assert.deepEqual(await content.evaluate(() => window.hostile.embedLocalPage()), {
    script: 'refused',
    fetch: 'refused',
  });
  await sleep(500);
  const framed = content.frames().find((frame) => frame !== content.mainFrame());
  assert.ok(framed, 'the frame exists');
  // A frame the engine blocked has no document to run script in: no answer.
  const title = await Promise.race([framed.evaluate(() => document.title), sleep(2000).then(() => null)]).catch(
    () => null,
  );
  assert.notEqual(title, 'D4O2 varoz', `the local page loaded in the site's frame (${framed.url()})`);

  // From our own page (as a script: the scheme serves no fetch): its files
  // load, nothing beside public/ does.
  const loadScriptIn = (view, address) =>
    view.evaluate(
      (address) =>
        new Promise((resolve) => {
          const script = document.createElement('script');
          script.onload = () => resolve('loaded');
          script.onerror = () => resolve('refused');
          script.src = address;
          document.head.appendChild(script);
        }),
      address,
    );
  assert.equal(await loadScriptIn(top, 'app://localhost/js/part-class.js'), 'loaded');
  for (const address of [
    'app://localhost/x/..%2f..%2fshell%2fcontent_bridge.js',
    'app://localhost/..%2fshell/content_bridge.js',
    'app://localhost/%2e%2e/shell/page_interface.js',
    'app://localhost/js/..%5c..%5cshell%5ccontent_bridge.js',
  ]) {
    assert.equal(await loadScriptIn(top, address), 'refused', address);
  }
  assert.ok(alive());
});
