// Downloads through the running application: a Workshop item invoked by the
// page, a plain link download taken over from the browser, and a page-made
// (blob:) download that the browser saves and the history records.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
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

// A Downloads folder that nothing may be created in (immutable, which binds
// root too) makes the browser's own save fail.
test('a page-made file the browser cannot write ends failed with its reason, not finished', async (t) => {
  const home = mkdtempSync(join(tmpdir(), 'korvalinde-e2e-'));
  const locked = join(home, 'Downloads');
  mkdirSync(locked);
  if (spawnSync('chattr', ['+i', locked]).status !== 0) {
    rmSync(home, { recursive: true, force: true });
    t.skip('chattr +i is not allowed here');
    return;
  }
  let failing;
  try {
    failing = await launchApp({ siteUrl: `${site.origin}/tools/`, dataHome: home });
    const [failingTop, failingContent] = [await failing.view('top'), await failing.view('content')];
    await failingTop.evaluate(() => {
      window.__downloadErrors = [];
      return window.__KORVALINDE__.listen('download-error', (payload) => window.__downloadErrors.push(payload));
    });
    await failingContent.click('#blob-download');
    const row = await waitFor(
      async () => {
        const history = await invokeIn(failingTop, 'get_history');
        assert.equal(history.ok, true, history.error);
        return history.value.find((r) => r.url.startsWith('blob:') && r.status === '失败');
      },
      { what: 'the blob: row to say 失败', timeout: 20000 },
    );
    assert.equal(existsSync(row.path), false);
    const [[id, reason]] = await waitFor(
      async () => {
        const heard = await failingTop.evaluate(() => window.__downloadErrors);
        return heard.length > 0 && heard;
      },
      { what: 'download-error' },
    );
    assert.equal(id, row.id);
    assert.match(reason, /\S/, 'the browser gives its reason');
  } finally {
    spawnSync('chattr', ['-i', locked]);
    await releaseAll(failing, () => rmSync(home, { recursive: true, force: true }));
  }
});
