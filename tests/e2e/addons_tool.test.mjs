// The add-on tool in the real application, over a game laid out in the test's
// own home (found through its Steam library, never the machine's): it lists
// the add-ons and their conflict, a switch writes addonlist.txt, and
// "安装到游戏" on finished downloads puts them into addons/, replacing one of
// the same name only once confirmed.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { appPath, invokeIn, launchApp, releaseAll, waitFor } from '../support/app.mjs';
import { serveFolder } from '../support/static_server.mjs';

let site;
let files;
let app;
const home = mkdtempSync(join(tmpdir(), 'korvalinde-addons-'));
const steam = join(home, '.local', 'share', 'Steam');
const game = join(steam, 'steamapps', 'common', 'L4D2 Test', 'left4dead2');
const served = join(home, 'served');

// An archive of `entries` (path → text), packed by the application itself.
function packAddon(target, entries) {
  const folder = target.replace(/\.vpk$/, '');
  for (const [path, text] of Object.entries(entries)) {
    mkdirSync(join(folder, path, '..'), { recursive: true });
    writeFileSync(join(folder, path), text);
  }
  execFileSync(appPath, ['vpk', 'pack', folder], { stdio: 'ignore' });
  rmSync(folder, { recursive: true });
}

before(async () => {
  mkdirSync(join(steam, 'steamapps'), { recursive: true });
  writeFileSync(
    join(steam, 'steamapps', 'libraryfolders.vdf'),
    `"libraryfolders"\n{\n\t"0"\n\t{\n\t\t"path"\t\t"${steam}"\n\t\t"apps"\n\t\t{\n\t\t\t"550"\t\t"1"\n\t\t}\n\t}\n}\n`,
  );
  writeFileSync(join(steam, 'steamapps', 'appmanifest_550.acf'), '"AppState"\n{\n\t"installdir"\t\t"L4D2 Test"\n}\n');
  mkdirSync(join(game, 'addons'), { recursive: true });
  packAddon(join(game, 'addons', 'alpha.vpk'), {
    'addoninfo.txt': '"AddonInfo" { "addontitle" "<b>Alpha</b> coach" }\n',
    'models/survivors/coach.mdl': 'alpha skin',
  });
  packAddon(join(game, 'addons', 'beta.vpk'), { 'models/survivors/coach.mdl': 'beta skin' });
  writeFileSync(join(game, 'addonlist.txt'), '"AddonList"\r\n{\r\n\t"alpha.vpk"\t\t"1"\r\n}\r\n');

  mkdirSync(served, { recursive: true });
  packAddon(join(served, 'gamma.vpk'), { 'maps/gamma.bsp': 'a map' });
  packAddon(join(served, 'alpha.vpk'), { 'models/survivors/coach.mdl': 'alpha skin, newer' });

  site = await serveFolder(new URL('../fixtures/site', import.meta.url).pathname);
  files = await serveFolder(served);
  app = await launchApp({ siteUrl: `${site.origin}/tools/`, dataHome: home });
});

after(() => releaseAll(app, files, site, () => rmSync(home, { recursive: true, force: true })));

const rowTitles = (overlay) => overlay.$$eval('#addons-list .addon-row .addon-title', (titles) => titles.map((t) => t.textContent));

test('the tool lists the game found through Steam, switches an add-on and installs finished downloads', async () => {
  const overlay = await app.view('overlay');
  const top = await app.view('top');
  await waitFor(() => overlay.evaluate(() => !overlayHasSomethingOpen()), { what: 'the loading cover gone' });
  await waitFor(() => overlay.$('#addons-tool'), { what: 'the add-on tool' });
  await top.click('#plugin-btn');
  await waitFor(async () => (await rowTitles(overlay)).length === 2, { what: 'the add-ons listed' });

  assert.deepEqual(await rowTitles(overlay), ['<b>Alpha</b> coach', 'beta']);
  assert.equal(await overlay.$eval('#addons-game-path', (path) => path.textContent), game);
  assert.equal(await overlay.$eval('#addons-count', (count) => count.textContent), '2/2 已启用 · 1 组冲突');
  assert.equal(
    await overlay.$eval('#addons-conflicts summary', (summary) => summary.textContent),
    '<b>Alpha</b> coach ↔ beta (1 个文件)',
  );

  // Switching beta off writes its entry and ends the conflict.
  await overlay.click('#addons-list .addon-row[data-file="beta.vpk"] button.addon-switch');
  await waitFor(() => overlay.$eval('#addons-count', (count) => count.textContent === '1/2 已启用'), { what: 'the new count' });
  assert.equal(
    readFileSync(join(game, 'addonlist.txt'), 'utf8'),
    '"AddonList"\r\n{\r\n\t"alpha.vpk"\t\t"1"\r\n\t"beta.vpk"\t\t"0"\r\n}\r\n',
  );

  // Two downloads finish: a new add-on, and one named like an installed one.
  const downloads = join(home, 'downloads');
  mkdirSync(downloads, { recursive: true });
  const ids = {};
  for (const name of ['gamma.vpk', 'alpha.vpk']) {
    const started = await invokeIn(overlay, 'start_download', { url: `${files.origin}/${name}`, path: join(downloads, name) });
    assert.ok(started.ok, started.error);
    ids[name] = started.value;
  }
  const installButton = (id) => `#dm-list .dm-item[data-id="${id}"] .action-install`;
  for (const id of Object.values(ids)) {
    await waitFor(() => overlay.$eval(installButton(id), (button) => getComputedStyle(button).display !== 'none'), {
      what: `download ${id} finished`,
    });
  }

  // The panel slides in as the downloads start: a button is clicked once it
  // has come to rest inside the window.
  const clickWhenShown = async (selector) => {
    let last = '';
    await waitFor(
      async () => {
        const box = await overlay.$eval(selector, (button) => {
          button.scrollIntoView({ block: 'nearest' });
          const r = button.getBoundingClientRect();
          const inside = r.width > 0 && r.left >= 0 && r.top >= 0 && r.right <= innerWidth && r.bottom <= innerHeight;
          return inside ? `${r.left},${r.top}` : 'outside';
        });
        const resting = box !== 'outside' && box === last;
        last = box;
        return resting;
      },
      { what: `${selector} shown`, interval: 100 },
    );
    await overlay.click(selector);
  };
  await clickWhenShown(installButton(ids['gamma.vpk']));
  await waitFor(() => existsSync(join(game, 'addons', 'gamma.vpk')), { what: 'gamma.vpk installed' });
  assert.deepEqual(readFileSync(join(game, 'addons', 'gamma.vpk')), readFileSync(join(served, 'gamma.vpk')));

  const installedAlpha = readFileSync(join(game, 'addons', 'alpha.vpk'));
  await clickWhenShown(installButton(ids['alpha.vpk']));
  await waitFor(() => overlay.$('#question-dialog.open'), { what: 'the question before replacing' });
  assert.deepEqual(readFileSync(join(game, 'addons', 'alpha.vpk')), installedAlpha);
  await overlay.click('#question-confirm');
  await waitFor(() => readFileSync(join(game, 'addons', 'alpha.vpk')).equals(readFileSync(join(served, 'alpha.vpk'))), {
    what: 'alpha.vpk replaced',
  });
  // The tool reads the game again after an install.
  await waitFor(async () => (await rowTitles(overlay)).length === 3, { what: 'gamma listed' });
});
