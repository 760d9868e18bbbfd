// The download panel in the running application: a Workshop button on the
// site opens the panel, the item shows progress and speed, pauses and
// resumes, opens and reveals the finished file (through recording doubles of
// xdg-open and dbus-send on PATH, so no real window opens), deletes it with
// its file, and the next download goes to the folder chosen in the settings;
// the about panel opens the tools site with the default browser.
import assert from 'node:assert/strict';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';
import { after, before, test } from 'node:test';
import { invokeIn, launchApp, releaseAll, sleep, waitFor } from '../support/app.mjs';
import { startDemoSite } from '../../scripts/demo-site.mjs';

// The demo site's pace: slow enough to see progress and to pause.
const PACE = 512 * 1024;
const ranges = [];

// Recording stand-ins for the desktop's file manager and default application.
function installDoubles(home) {
  const bin = join(home, 'doubles');
  mkdirSync(bin, { recursive: true });
  for (const program of ['xdg-open', 'dbus-send']) {
    const script = join(bin, program);
    writeFileSync(script, `#!/bin/sh\nprintf '%s\\n' "$*" >> "${join(home, program)}.log"\n`);
    chmodSync(script, 0o755);
  }
  return bin;
}

const recorded = (home, program) => {
  const file = join(home, `${program}.log`);
  return existsSync(file) ? readFileSync(file, 'utf8').split('\n').filter(Boolean) : [];
};

let site;
let app;
let home;
let overlay;
let content;

before(async () => {
  home = mkdtempSync(join(tmpdir(), 'korvalinde-panel-'));
  const doubles = installDoubles(home);
  site = await startDemoSite({ bytesPerSecond: PACE, onRequest: (request) => ranges.push(request.headers.range ?? null) });
  app = await launchApp({ siteUrl: `${site.origin}/tools/`, env: { PATH: `${doubles}:${process.env.PATH}` } });
  [overlay, content] = [await app.view('overlay'), await app.view('content')];
  await waitFor(() => content.evaluate(() => document.readyState === 'complete' && Boolean(document.querySelector('[data-id="2900001"]'))), {
    what: 'the site',
  });
  // The loading cover has gone: the overlay shows nothing yet.
  await waitFor(() => overlay.evaluate(() => document.getElementById('loading-overlay').style.display === 'none'), {
    what: 'the loading cover to go',
  });
});

after(() => releaseAll(app, site, () => home && rmSync(home, { recursive: true, force: true })));

// Chooses `folder` in the settings dialog and saves, Workshop images off.
// The native folder picker cannot be driven here: the field is filled as the
// picker would fill it.
async function chooseFolderInSettings(folder) {
  await overlay.evaluate(() => document.getElementById('download-manager').classList.add('open'));
  await sleep(300);
  await overlay.click('#dm-settings-btn');
  await waitFor(() => overlay.evaluate(() => document.getElementById('settings-modal').classList.contains('open')));
  await sleep(300);
  await overlay.evaluate((folder) => (document.getElementById('settings-download-dir').value = folder), folder);
  if (await overlay.evaluate(() => document.getElementById('settings-workshop-image').checked)) {
    await overlay.click('label[for="settings-workshop-image"]');
  }
  await overlay.click('#settings-save');
  await waitFor(() => overlay.evaluate(() => !document.getElementById('settings-modal').classList.contains('open')), {
    what: 'the settings to be saved',
  });
  await sleep(300);
  await overlay.click('#dm-close');
  await sleep(300);
}

const itemNamed = (name) =>
  overlay.evaluate((name) => {
    const element = [...document.querySelectorAll('#dm-list .dm-item')].find((item) => item.querySelector('.dm-name').textContent === name);
    if (!element) return null;
    return {
      id: Number(element.dataset.id),
      status: element.querySelector('.dm-status').textContent,
      speed: element.querySelector('.dm-speed').textContent,
      width: parseFloat(element.querySelector('.dm-progress-bar').style.width),
      pause: element.querySelector('.action-pause').style.display === 'none' ? null : element.querySelector('.dm-pause-label').textContent,
      fileEnabled: !element.querySelector('.action-file').classList.contains('disabled'),
    };
  }, name);

const clickItemButton = async (id, selector) => {
  await overlay.hover(`.dm-item[data-id="${id}"]`);
  await overlay.click(`.dm-item[data-id="${id}"] ${selector}`);
};

test('a Workshop download from the site: panel, progress, pause, resume, open, reveal, delete with the file', async () => {
  const folder = join(home, 'first');
  mkdirSync(folder);
  await chooseFolderInSettings(folder);
  assert.equal(await overlay.evaluate(() => document.getElementById('download-manager').classList.contains('open')), false);

  await content.click('.lf-download-btn[data-id="2900001"]');
  // Without Workshop images the file keeps the name from its address.
  const name = 'tank-skin.vpk';
  await waitFor(() => overlay.evaluate(() => document.getElementById('download-manager').classList.contains('open')), {
    what: 'the panel to open',
  });
  const running = await waitFor(
    async () => {
      const shown = await itemNamed(name);
      return shown && /\d B\/s|KB\/s|MB\/s/.test(shown.speed) && shown.width > 0 ? shown : null;
    },
    { what: 'progress and speed' },
  );
  assert.match(running.status, /^\d+\.\d MB \/ 2\.0 MB$/);
  assert.equal(running.pause, ' 暂停');

  await clickItemButton(running.id, '.action-pause');
  await waitFor(async () => (await itemNamed(name)).pause === ' 继续', { what: 'the paused look' });
  const target = join(folder, name);
  const sizeWhenPaused = statSync(target).size;
  await sleep(800);
  assert.equal(statSync(target).size, sizeWhenPaused, 'nothing is written while paused');
  assert.equal((await itemNamed(name)).speed, '');

  await clickItemButton(running.id, '.action-pause');
  const finished = await waitFor(
    async () => {
      const shown = await itemNamed(name);
      return shown.fileEnabled ? shown : null;
    },
    { what: 'the download to finish', timeout: 30000 },
  );
  assert.deepEqual([finished.status, finished.width, finished.pause], ['2.0 MB', 100, null]);
  assert.match(String(ranges.at(-1)), /^bytes=[1-9]\d*-$/, 'resumed with a byte range');
  const archive = await (await fetch(`${site.origin}/files/tank-skin.vpk`)).arrayBuffer();
  assert.deepEqual(readFileSync(target), Buffer.from(archive));

  await clickItemButton(finished.id, '.action-folder');
  await clickItemButton(finished.id, '.action-file');
  await waitFor(() => recorded(home, 'xdg-open').length > 0 && recorded(home, 'dbus-send').length > 0, {
    what: 'the file manager and the default application',
  });
  assert.deepEqual(recorded(home, 'xdg-open'), [target]);
  assert.ok(recorded(home, 'dbus-send')[0].includes(`array:string:${pathToFileURL(target).href}`), recorded(home, 'dbus-send')[0]);

  await clickItemButton(finished.id, '.dm-delete-btn');
  await sleep(300);
  assert.equal(await overlay.evaluate(() => document.getElementById('delete-file-checkbox').checked), true);
  await overlay.click('#confirm-delete');
  await waitFor(async () => (await itemNamed(name)) === null, { what: 'the item to go' });
  assert.equal(existsSync(target), false, 'the file is deleted too');
  const history = await invokeIn(overlay, 'get_history');
  assert.equal(history.value.some((row) => row.id === finished.id), false);
});

test('the folder chosen in the settings is used by the next download', async () => {
  const folder = join(home, 'second');
  mkdirSync(folder);
  await chooseFolderInSettings(folder);
  assert.deepEqual(await invokeIn(overlay, 'get_download_dir'), { ok: true, value: folder });
  assert.deepEqual(await invokeIn(overlay, 'get_workshop_image_download'), { ok: true, value: false });

  await content.click('.lf-download-btn[data-id="2900002"]');
  const name = 'rifle-sounds.vpk';
  await waitFor(async () => (await itemNamed(name))?.fileEnabled, { what: 'the second download', timeout: 30000 });
  assert.ok(statSync(join(folder, name)).size > 1000000);
  assert.equal(existsSync(join(home, 'first', name)), false);
});

test('the about panel link opens the tools site in the default browser', async () => {
  const before = recorded(home, 'xdg-open').length;
  await overlay.evaluate(() => document.getElementById('about-panel').classList.add('open'));
  await overlay.click('#about-link');
  await waitFor(() => recorded(home, 'xdg-open').length > before, { what: 'the default browser' });
  assert.deepEqual(recorded(home, 'xdg-open').slice(before), [`${site.origin}/`]);
  await overlay.click('#about-close');
});
