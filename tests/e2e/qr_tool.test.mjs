// The QR-code tool in the running application: an image given to the tool in
// the overlay is decoded by zxing-wasm (module worker and .wasm from the
// application's own resources, under its page's CSP) and sends the content
// view to the address it holds.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { launchApp, releaseAll, waitFor } from '../support/app.mjs';
import { serveFolder } from '../support/static_server.mjs';

let site;
let app;
let content;
let overlay;
let scratch;

before(async () => {
  scratch = mkdtempSync(join(tmpdir(), 'korvalinde-qr-'));
  site = await serveFolder(new URL('../fixtures/site', import.meta.url).pathname);
  app = await launchApp({ siteUrl: `${site.origin}/tools/` });
  [content, overlay] = [await app.view('content'), await app.view('overlay')];
  await waitFor(async () => (await content.evaluate(() => location.href)) === `${site.origin}/tools/`, { what: 'the site' });
  // The tool goes into the plugin area's slot; a page without the area gets one for it.
  await overlay.evaluate(() => {
    if (document.getElementById('plugin-content-slot')) return;
    const slot = document.createElement('div');
    slot.id = 'plugin-content-slot';
    document.body.append(slot);
  });
  await overlay.waitForSelector('#qr-file-input');
});

after(() => releaseAll(app, site, () => scratch && rmSync(scratch, { recursive: true, force: true })));

test('a QR code of an address sends the content view there', async () => {
  const address = `${site.origin}/tools/page2.html?from=qr`;
  const image = join(scratch, 'address.png');
  execFileSync('qrencode', ['-s', '6', '-o', image, address]);

  const input = await overlay.$('#qr-file-input');
  await input.uploadFile(image);
  await waitFor(async () => (await content.evaluate(() => location.href)) === address, { what: 'navigation', timeout: 20000 });
  const shown = await overlay.evaluate(() => ({
    result: document.getElementById('qr-result').textContent,
    error: getComputedStyle(document.getElementById('qr-error')).display,
  }));
  assert.deepEqual(shown, { result: address, error: 'none' });
});
