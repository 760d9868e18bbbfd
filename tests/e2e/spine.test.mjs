// The running application: views and their bounds, the overlay, the page
// interface and who may use it.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { invokeIn, launchApp, releaseAll, waitFor } from '../support/app.mjs';
import { serveFolder } from '../support/static_server.mjs';

const fixtures = new URL('../fixtures/site', import.meta.url).pathname;
let site;
let app;

before(async () => {
  site = await serveFolder(fixtures);
  app = await launchApp({ siteUrl: `${site.origin}/tools` });
});

after(() => releaseAll(app, site));

function lastBounds(label) {
  const lines = app.output.filter((line) => line.startsWith(`view-bounds ${label} `));
  return lines.at(-1)?.split(' ').slice(2).map(Number);
}

test('the four views are tiled at scale 1', async () => {
  const expected = {
    content: [0, 35, 1500, 863],
    ui_top: [0, 0, 1500, 35],
    ui_bottom: [0, 898, 1500, 22],
    ui_overlay: [0, 0, 1500, 920],
  };
  await waitFor(() => Object.keys(expected).every((label) => lastBounds(label)), { what: 'bounds' });
  for (const [label, bounds] of Object.entries(expected)) assert.deepEqual(lastBounds(label), bounds, label);
  // What the pages themselves see agrees.
  const content = await app.view('content');
  assert.deepEqual(await content.evaluate(() => [innerWidth, innerHeight]), [1500, 863]);
  const bottom = await app.view('bottom');
  assert.deepEqual(await bottom.evaluate(() => [innerWidth, innerHeight]), [1500, 22]);
});

test('set_overlay_visible shows and hides the overlay', async () => {
  const overlay = await app.view('overlay');
  const top = await app.view('top');
  const visibility = () => overlay.evaluate(() => document.visibilityState);
  // The overlay page hides it once the content view has reported its address.
  await waitFor(async () => (await visibility()) === 'hidden', { what: 'overlay hidden by its page' });

  assert.deepEqual(await invokeIn(top, 'set_overlay_visible', { visible: true }), { ok: true, value: null });
  await waitFor(async () => (await visibility()) === 'visible', { what: 'overlay shown' });
  assert.deepEqual(await invokeIn(top, 'set_overlay_visible', { visible: false }), { ok: true, value: null });
  await waitFor(async () => (await visibility()) === 'hidden', { what: 'overlay hidden' });
});

test('invoke resolves with the result and rejects with the command text', async () => {
  const top = await app.view('top');
  assert.deepEqual(await invokeIn(top, 'clear_cache'), { ok: true, value: null });
  assert.ok(existsSync(join(app.dataDir, '.clear_cache_flag')));

  // A folder where the flag goes makes the write fail with the system's text.
  const flag = join(app.dataDir, '.clear_cache_flag');
  const { rmSync } = await import('node:fs');
  rmSync(flag);
  mkdirSync(flag);
  assert.deepEqual(await invokeIn(top, 'clear_cache'), { ok: false, error: 'Is a directory (os error 21)' });
  rmSync(flag, { recursive: true });

  const bad = await invokeIn(top, 'set_overlay_visible', { visible: 'yes' });
  assert.equal(bad.ok, false);
  assert.match(bad.error, /`visible`/);
  assert.deepEqual(await invokeIn(top, 'Clear_cache'), { ok: false, error: 'command Clear_cache not found' });
});

test('the browser profile lives in EBWebView with its cache in Default/Cache, and nothing lands beside it', async () => {
  await waitFor(() => existsSync(join(app.dataDir, 'EBWebView', 'Default', 'Cache')), { what: 'cache folder' });
  assert.deepEqual(readdirSync(join(app.home, 'data')), ['com.korvalinde.toolkit']);
});

test('our pages have the updater, and a build without an update key offers no update', async () => {
  const bottom = await app.view('bottom');
  assert.equal(await bottom.evaluate(() => window.__KORVALINDE__.updater.check()), null);
  assert.equal(await bottom.evaluate(() => getComputedStyle(document.getElementById('update-btn')).display), 'none');
  const content = await app.view('content');
  assert.equal(await content.evaluate(() => typeof window.__KORVALINDE__.updater), 'undefined');
  const refused = await invokeIn(content, 'check_update', {});
  assert.equal(refused.ok, false);
});

test('the content view gets bridge_message only, and other origins get nothing', async () => {
  const content = await app.view('content');
  const overlay = await app.view('overlay');
  const members = await content.evaluate(() => Object.keys(window.__KORVALINDE__ ?? {}).sort());
  assert.deepEqual(members, ['invoke', 'listen']);
  const refused = await invokeIn(content, 'set_overlay_visible', { visible: false });
  assert.equal(refused.ok, false);

  // Same server, other origin: no page interface at all ...
  const otherOrigin = site.origin.replace('127.0.0.1', 'localhost');
  await content.goto(`${otherOrigin}/tools/page2.html`);
  assert.equal(await content.evaluate(() => typeof window.__KORVALINDE__), 'undefined');

  // ... and a call forged on the raw channel is ignored by the native side.
  const forgeHide = () =>
      new Promise((resolve) => {
        const transport = qt.webChannelTransport;
        transport.onmessage = (message) => {
          const data = JSON.parse(message.data);
          if (data.id === 1) {
            const invoke = data.data.korvalinde.methods.find(([name]) => name === 'invoke')[1];
            const args = [7, 'set_overlay_visible', '{"visible":false}'];
            transport.send(JSON.stringify({ type: 6, object: 'korvalinde', method: invoke, args, id: 2 }));
            setTimeout(() => resolve('sent'), 500);
          }
        };
        transport.send(JSON.stringify({ type: 3, id: 1 }));
      });
  // Once the overlay page has let go of the overlay after that load, show it
  // so that a hide would be seen.
  const overlayState = () => overlay.evaluate(() => document.visibilityState);
  await waitFor(async () => (await overlayState()) === 'hidden', { what: 'overlay hidden after the load' });
  await invokeIn(await app.view('top'), 'set_overlay_visible', { visible: true });
  await waitFor(async () => (await overlayState()) === 'visible', { what: 'overlay shown' });
  assert.equal(await content.evaluate(forgeHide), 'sent');
  assert.equal(await overlay.evaluate(() => document.visibilityState), 'visible');

  // The same forged call from a trusted page does go through, so the refusal
  // above came from the origin check.
  const top = await app.view('top');
  assert.equal(await top.evaluate(forgeHide), 'sent');
  await waitFor(async () => (await overlay.evaluate(() => document.visibilityState)) === 'hidden', {
    what: 'overlay hidden by the trusted page',
  });
});
