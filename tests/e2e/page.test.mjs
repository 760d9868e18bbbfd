// The local page in the running application: the overlay's loading cover at
// start, the title bar steering the content view, the theme broadcast, and
// the context menu that the content view asks the overlay for.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { launchApp, releaseAll, sleep, waitFor } from '../support/app.mjs';
import { serveFolder } from '../support/static_server.mjs';

let site;
let app;
let views;

// The first page of the site answers late, so that the start state can be seen.
const START_DELAY_MS = 4000;

before(async () => {
  site = await serveFolder(new URL('../fixtures/site', import.meta.url).pathname, {
    routes: {
      '/late-start': (request, response) =>
        setTimeout(() => {
          response.writeHead(302, { location: '/tools/' });
          response.end();
        }, START_DELAY_MS),
    },
  });
  app = await launchApp({ siteUrl: `${site.origin}/late-start` });
  views = {};
  for (const part of ['content', 'top', 'bottom', 'overlay']) views[part] = await app.view(part);
});

after(() => releaseAll(app, site));

const visibility = () => views.overlay.evaluate(() => document.visibilityState);
const coverDisplay = () =>
  views.overlay.evaluate(() => getComputedStyle(document.getElementById('loading-overlay')).display);
const contentUrl = () => views.content.evaluate(() => location.href);

test('the overlay covers the content with the loading cover until the content view reports', async () => {
  assert.equal(await visibility(), 'visible');
  assert.equal(await coverDisplay(), 'flex');
  const box = await views.overlay.evaluate(() => {
    const { top, bottom } = document.getElementById('loading-overlay').getBoundingClientRect();
    return { top, bottomGap: innerHeight - bottom };
  });
  assert.deepEqual(box, { top: 35, bottomGap: 22 });

  await waitFor(async () => (await contentUrl()) === `${site.origin}/tools/`, { what: 'the site', timeout: 20000 });
  await waitFor(async () => (await coverDisplay()) === 'none', { what: 'cover gone' });
  await waitFor(async () => (await visibility()) === 'hidden', { what: 'overlay hidden' });
});

test('back and forward in the title bar step the content view through its history', async () => {
  await views.content.click('#other-page');
  await waitFor(async () => (await contentUrl()).endsWith('/tools/page2.html'), { what: 'page 2' });
  await sleep(600);
  const forwardShown = () => views.top.evaluate(() => getComputedStyle(document.getElementById('nav-forward')).display);
  assert.equal(await forwardShown(), 'none');

  await views.top.click('#nav-back');
  await waitFor(async () => (await contentUrl()) === `${site.origin}/tools/`, { what: 'back' });
  assert.equal(await forwardShown(), 'flex');
  await sleep(1000); // the step settles 800 ms after the last report
  await views.top.click('#nav-forward');
  await waitFor(async () => (await contentUrl()).endsWith('/tools/page2.html'), { what: 'forward' });
  assert.equal(await forwardShown(), 'none');
  await sleep(1000);
  // The steps were reported to every part and remembered for a reload.
  for (const part of ['top', 'bottom', 'overlay']) {
    assert.equal(await views[part].evaluate(() => sessionStorage.getItem('last_url')), await contentUrl(), part);
  }
});

test('the theme button of the title bar switches every part', async () => {
  const themes = () =>
    Promise.all(['top', 'bottom', 'overlay'].map((part) => views[part].evaluate(() => document.documentElement.dataset.theme ?? 'dark')));
  const [before] = await themes();
  const after = before === 'dark' ? 'light' : 'dark';
  await views.top.click('#theme-btn');
  await waitFor(async () => (await themes()).every((theme) => theme === after), { what: 'theme everywhere' });
  await views.top.click('#theme-btn');
  await waitFor(async () => (await themes()).every((theme) => theme === before), { what: 'theme back' });
});

test('a right-click in the content view opens the menu in the overlay; reload acts on the content view', async () => {
  await views.content.mouse.click(200, 100, { button: 'right' });
  await waitFor(async () => (await visibility()) === 'visible', { what: 'overlay shown for the menu' });
  const place = await views.overlay.evaluate(() => {
    const menu = document.getElementById('context-menu');
    return [menu.style.display, menu.style.left, menu.style.top];
  });
  assert.deepEqual(place, ['block', '200px', '135px']);

  await views.content.evaluate(() => (window.__beforeReload = true));
  await views.overlay.click('#cm-reload');
  await waitFor(async () => (await views.content.evaluate(() => window.__beforeReload)) === undefined, {
    what: 'content reloaded',
  });
  await waitFor(async () => (await visibility()) === 'hidden', { what: 'overlay hidden again' });
});
