// Downloads through the running application: a Workshop item invoked by the
// page, a plain link download taken over from the browser, and a page-made
// (blob:) download that the browser saves and the history records.
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { invokeIn, launchApp, releaseAll, waitFor } from '../support/app.mjs';
import { serveFolder } from '../support/static_server.mjs';

const fixtures = new URL('../fixtures/site', import.meta.url).pathname;
let site;
let app;
let top;
let content;
let folder;

before(async () => {
  site = await serveFolder(fixtures);
  app = await launchApp({ siteUrl: `${site.origin}/tools/` });
  [top, content] = [await app.view('top'), await app.view('content')];
  folder = mkdtempSync(join(tmpdir(), 'korvalinde-downloads-'));
  assert.deepEqual(await invokeIn(top, 'set_download_dir', { path: folder }), { ok: true, value: null });
});

after(() => releaseAll(app, site, () => rmSync(folder, { recursive: true, force: true })));

async function finishedRow(match) {
  return waitFor(
    async () => {
      const history = await invokeIn(top, 'get_history');
      assert.equal(history.ok, true, history.error);
      return history.value.find((row) => match(row) && row.status === '已完成');
    },
    { what: 'a finished download', timeout: 20000 },
  );
}

test('download_workshop_item fetches the item and its preview into the chosen folder', async () => {
  assert.deepEqual(await invokeIn(top, 'set_workshop_image_download', { enable: true }), { ok: true, value: null });
  const started = await invokeIn(top, 'download_workshop_item', {
    url: `${site.origin}/files/tank-skin.vpk`,
    title: 'Tank Skin',
    previewUrl: `${site.origin}/files/tank-skin.png`,
    id: '123456',
  });
  assert.equal(started.ok, true, started.error);
  assert.equal(started.value.length, 2);
  const item = await finishedRow((r) => r.id === started.value[0]);
  assert.equal(item.path, join(folder, 'Tank Skin_123456.vpk'));
  assert.deepEqual(readFileSync(item.path), readFileSync(join(fixtures, 'files', 'tank-skin.vpk')));
  const image = await finishedRow((r) => r.id === started.value[1]);
  assert.equal(image.path, join(folder, 'Tank Skin_123456.jpg'));
  assert.deepEqual(readFileSync(image.path), readFileSync(join(fixtures, 'files', 'tank-skin.png')));
});

test('with images off the server names the item', async () => {
  assert.deepEqual(await invokeIn(top, 'set_workshop_image_download', { enable: false }), { ok: true, value: null });
  const started = await invokeIn(top, 'download_workshop_item', {
    url: `${site.origin}/files/tank-skin.vpk?again`,
    title: 'Tank Skin',
    id: '123456',
  });
  assert.equal(started.ok, true, started.error);
  assert.equal(started.value.length, 1);
  const row = await finishedRow((r) => r.id === started.value[0]);
  assert.equal(row.path, join(folder, 'tank-skin.vpk'));
});

test('a plain link download in the site is taken over by the download manager', async () => {
  await content.click('#plain-download');
  const row = await finishedRow((r) => r.url === `${site.origin}/files/readme.txt`);
  assert.equal(row.path, join(folder, 'readme.txt'));
  assert.deepEqual(readFileSync(row.path), readFileSync(join(fixtures, 'files', 'readme.txt')));
});

test('a page-made blob: download is saved by the browser and kept in the history', async () => {
  await content.click('#blob-download');
  const row = await finishedRow((r) => r.url.startsWith('blob:'));
  assert.equal(row.filename, 'page-made.txt');
  await waitFor(() => existsSync(row.path), { what: 'the browser-saved file' });
  assert.equal(readFileSync(row.path, 'utf8'), 'made by the page\n');
});
