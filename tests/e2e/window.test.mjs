// The window driven from the title-bar page with real X input: drag regions
// toggle maximise on a double press (once, also within a triple click), and
// the page's window controls minimise and close.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { after, before, test } from 'node:test';
import { invokeIn, launchApp, releaseAll, sleep, waitFor } from '../support/app.mjs';
import { serveFolder } from '../support/static_server.mjs';

let site;
let app;
let top;

before(async () => {
  site = await serveFolder(new URL('../fixtures/site', import.meta.url).pathname);
  app = await launchApp({ siteUrl: `${site.origin}/tools/` });
  top = await app.view('top');
  // The overlay covers the window while its loading cover is up: wait until
  // the site has loaded and the overlay page has nothing open, then make sure
  // the overlay is hidden.
  const overlay = await app.view('overlay');
  await waitFor(() => overlay.evaluate(() => !overlayHasSomethingOpen()), { what: 'the loading cover gone' });
  await invokeIn(top, 'set_overlay_visible', { visible: false });
  await sleep(300);
});

after(() => releaseAll(app, site));

const states = () => app.output.filter((line) => line.startsWith('window-state ')).map((line) => line.slice(13));

function clickTitleBar(repeat) {
  const display = { ...process.env, DISPLAY: app.display };
  execFileSync('xdotool', ['mousemove', '200', '17'], { env: display });
  execFileSync('xdotool', ['click', '--repeat', String(repeat), '--delay', '60', '1'], { env: display });
}

test('a double press on a drag region toggles maximise once', async () => {
  const before = states().length;
  clickTitleBar(2);
  await waitFor(() => states().length === before + 1, { what: 'one state change' });
  assert.equal(states().at(-1), 'maximized');
  clickTitleBar(3);
  await waitFor(() => states().length === before + 2, { what: 'second state change' });
  await sleep(500);
  assert.deepEqual(states().slice(before), ['maximized', 'normal'], 'a triple click toggles only once');
  clickTitleBar(1);
  await sleep(500);
  assert.equal(states().length, before + 2, 'a single press does not toggle');
});

test('the page minimises and closes the window', async () => {
  await top.evaluate(() => window.__KORVALINDE__.window.minimize());
  await waitFor(() => states().at(-1) === 'minimized', { what: 'minimized' });
  top.evaluate(() => window.__KORVALINDE__.window.close()).catch(() => {});
  const [code] = await app.exited;
  assert.equal(code, 0);
});
