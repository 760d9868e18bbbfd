// clear_cache then restart_app: the old process exits with status 0 and the
// new one starts with the same arguments, without the HTTP cache or the flag.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, test } from 'node:test';
import { invokeIn, launchApp, releaseAll, waitFor } from '../support/app.mjs';
import { serveFolder } from '../support/static_server.mjs';

let site;
let app;

after(() => releaseAll(app, site));

test('clear_cache followed by restart_app wipes the cache once', async () => {
  site = await serveFolder(new URL('../fixtures/site', import.meta.url).pathname);
  app = await launchApp({ siteUrl: `${site.origin}/tools` });
  const cache = join(app.dataDir, 'EBWebView', 'Default', 'Cache');
  await waitFor(() => existsSync(cache), { what: 'cache folder' });
  const stale = join(cache, 'stale-entry');
  writeFileSync(stale, 'old cache content');

  const top = await app.view('top');
  assert.deepEqual(await invokeIn(top, 'clear_cache'), { ok: true, value: null });
  assert.ok(existsSync(join(app.dataDir, '.clear_cache_flag')));
  // restart_app never settles: do not wait for it.
  top.evaluate(() => window.__KORVALINDE__.invoke('restart_app')).catch(() => {});

  const [code] = await app.exited;
  assert.equal(code, 0);
  await app.browser.disconnect().catch(() => {});
  await app.connect();
  const content = await app.view('content');
  // The new instance's content view starts on about:blank until its first load.
  const address = () => content.evaluate(() => location.href);
  await waitFor(async () => (await address()) !== 'about:blank', { what: 'the first load after the restart' });
  assert.equal(await address(), `${site.origin}/tools`, 'the same --site-url argument');
  assert.equal(existsSync(stale), false, 'the old cache is gone');
  assert.equal(existsSync(join(app.dataDir, '.clear_cache_flag')), false, 'the flag is gone');
});
