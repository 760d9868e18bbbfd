// The bridge in the running application: the title-bar page steers the
// content view, the site's download buttons reach the overlay, loading
// notices reach the overlay, and other origins cannot use the bridge.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { invokeIn, launchApp, recordContentMessages, releaseAll, sleep, waitFor } from '../support/app.mjs';
import { serveFolder } from '../support/static_server.mjs';

let site;
let app;
let content;
let top;
let overlay;

before(async () => {
  site = await serveFolder(new URL('../fixtures/site', import.meta.url).pathname);
  app = await launchApp({ siteUrl: `${site.origin}/tools/` });
  [content, top, overlay] = [await app.view('content'), await app.view('top'), await app.view('overlay')];
  await recordContentMessages([top, overlay]);
});

after(() => releaseAll(app, site));

const received = (view) => view.evaluate(() => window.__received);
const clearReceived = () => Promise.all([top, overlay].map((view) => view.evaluate(() => (window.__received = []))));
const sendToContent = (payload) => invokeIn(top, 'bridge_message', { target: 'content', payload });
const contentUrl = () => content.evaluate(() => location.href);

test('the title bar steers the content view', async () => {
  const address = `${site.origin}/tools/page2.html?q="quoted"&b=\\back&s=</script>`;
  assert.deepEqual(await sendToContent({ type: 'navigate', url: address }), { ok: true, value: null });
  const expected = new URL(address).href;
  await waitFor(async () => (await contentUrl()) === expected, { what: 'navigation' });

  await sendToContent('go-back');
  await waitFor(async () => (await contentUrl()) === `${site.origin}/tools/`, { what: 'back' });
  await sendToContent('go-forward');
  await waitFor(async () => (await contentUrl()) === expected, { what: 'forward' });

  await content.evaluate(() => (window.__beforeReload = true));
  await sendToContent('reload');
  await waitFor(async () => (await content.evaluate(() => window.__beforeReload)) === undefined, { what: 'reload' });
  assert.equal(app.output.some((line) => line === 'Executing reload'), true);
});

test('page loads send loading notices to the overlay only, and url-update to all', async () => {
  await clearReceived();
  await sendToContent({ type: 'navigate', url: `${site.origin}/tools/` });
  await waitFor(async () => (await received(overlay)).some((p) => p.type === 'loading-stop'), { what: 'loading-stop' });
  const types = (await received(overlay)).map((p) => p.type);
  assert.ok(types.indexOf('loading-start') < types.indexOf('loading-stop'), types.join());
  await waitFor(async () => (await received(top)).some((p) => p.type === 'url-update'), { what: 'url-update in top' });
  assert.equal((await received(top)).some((p) => p.type.startsWith('loading-')), false);
});

test('a download button in the content view reaches the overlay as download_request', async () => {
  await clearReceived();
  await content.click('#single-full');
  await waitFor(async () => (await received(overlay)).some((p) => p.type === 'download_request'), {
    what: 'download_request',
  });
  const request = (await received(overlay)).find((p) => p.type === 'download_request');
  assert.deepEqual(request, {
    type: 'download_request',
    url: `${site.origin}/files/tank-skin.vpk`,
    title: 'Tank Skin',
    preview: `${site.origin}/files/tank-skin.png`,
    id: '123456',
  });
  await sleep(300);
  assert.equal((await received(top)).some((p) => p.type === 'download_request'), false, 'overlay only');
});

test('paste works in our own page and, when the menu asks, in the content view', async () => {
  const copied = `copied at ${Date.now()}`;
  const copiedInTop = await top.evaluate((text) => {
    const field = document.createElement('textarea');
    field.value = text;
    document.body.appendChild(field);
    field.select();
    const done = document.execCommand('copy');
    field.remove();
    return done;
  }, copied);
  assert.equal(copiedInTop, true);

  const pastedInTop = await top.evaluate(() => {
    const field = document.createElement('textarea');
    document.body.appendChild(field);
    field.focus();
    document.execCommand('paste');
    const text = field.value;
    field.remove();
    return text;
  });
  assert.equal(pastedInTop, copied);

  // The site itself cannot read the clipboard: its own paste command does nothing.
  const sitePasted = await content.evaluate(() => {
    const field = document.createElement('input');
    field.id = 'paste-target';
    document.body.appendChild(field);
    field.focus();
    document.execCommand('paste');
    return field.value;
  });
  assert.equal(sitePasted, '');
  assert.deepEqual(await sendToContent({ type: 'exec-paste' }), { ok: true, value: null });
  await waitFor(async () => (await content.evaluate(() => document.getElementById('paste-target').value)) === copied, {
    what: 'paste in the content view',
  });
});

test('a content page of another origin cannot call bridge_message', async () => {
  const otherOrigin = site.origin.replace('127.0.0.1', 'localhost');
  await content.goto(`${otherOrigin}/tools/page2.html`);
  assert.equal(await content.evaluate(() => typeof window.__KORVALINDE__), 'undefined');
  await clearReceived();
  const forged = await content.evaluate(
    () =>
      new Promise((resolve) => {
        const transport = qt.webChannelTransport;
        transport.onmessage = (message) => {
          const data = JSON.parse(message.data);
          if (data.id !== 1) return;
          const invoke = data.data.korvalinde.methods.find(([name]) => name === 'invoke')[1];
          const args = [1, 'bridge_message', JSON.stringify({ target: 'ui', payload: { type: 'forged' } })];
          transport.send(JSON.stringify({ type: 6, object: 'korvalinde', method: invoke, args, id: 2 }));
          setTimeout(() => resolve('sent'), 500);
        };
        transport.send(JSON.stringify({ type: 3, id: 1 }));
      }),
  );
  assert.equal(forged, 'sent');
  assert.equal((await received(top)).some((p) => p.type === 'forged'), false);
  assert.equal(app.output.some((line) => line.includes('forged')), false);
});
