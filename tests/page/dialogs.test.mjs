// The overlay's dialogs: download settings (load, picker, save and its
// failure), maintenance (cache wipe and restart) and the about panel.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { PageHarness } from '../support/page_harness.mjs';
import { held, openWithAnswers, release, setAnswers, settle } from '../support/panel_page.mjs';

const harness = PageHarness.forFile();

const isOpen = (view, id) => view.page.$eval(`#${id}`, (element) => element.classList.contains('open'));
const settingsFields = (view) =>
  view.page.evaluate(() => ({
    folder: document.getElementById('settings-download-dir').value,
    images: document.getElementById('settings-workshop-image').checked,
  }));

// The commands the settings dialog sent, in order, without the frame's own.
const settingsCalls = async (view) =>
  (await view.calls()).filter((call) => !['set_overlay_visible', 'set_overlay_region', 'get_history', 'bridge_message'].includes(call.name));

// Opens the panel and the dialog, each after its 0.2 s transition (also the
// fade of a dialog just closed).
async function openSettings(view) {
  await view.page.evaluate(() => document.getElementById('download-manager').classList.add('open'));
  await view.page.waitForTimeout(250);
  await view.page.click('#dm-settings-btn');
  await settle(view);
  await view.page.waitForTimeout(250);
}

test('the settings dialog shows the stored folder and option, latest opening winning', async () => {
  const view = await openWithAnswers(harness, 'overlay', {
    answers: { get_download_dir: '/home/user/下载/<mods>', get_workshop_image_download: false },
  });
  await openSettings(view);
  assert.equal(await isOpen(view, 'settings-modal'), true);
  assert.deepEqual(await settingsFields(view), { folder: '/home/user/下载/<mods>', images: false });

  // Nothing stored: the field empties so that the placeholder shows.
  await setAnswers(view, { get_download_dir: null, get_workshop_image_download: true });
  await view.page.click('#settings-cancel');
  await openSettings(view);
  assert.deepEqual(await settingsFields(view), { folder: '', images: true });

  // Two openings whose answers cross: the later one's answers stay.
  await setAnswers(view, { get_download_dir: 'hold' });
  await view.page.evaluate(() => {
    document.getElementById('dm-settings-btn').click();
    document.getElementById('dm-settings-btn').click();
  });
  await view.page.evaluate(() => {
    const [first, second] = window.__held.splice(0, 2);
    second.resolve('/second');
    setTimeout(() => first.resolve('/first'), 10);
  });
  await view.page.waitForTimeout(50);
  assert.equal((await settingsFields(view)).folder, '/second');

  // A failed load leaves the dialog open with what it showed.
  await setAnswers(view, { get_download_dir: { reject: 'database is locked' } });
  await view.page.click('#settings-cancel');
  await openSettings(view);
  assert.deepEqual([await isOpen(view, 'settings-modal'), (await settingsFields(view)).folder], [true, '/second']);
  await view.close();
});

test('the folder picker fills the field; cancelled or failed, the field keeps its value', async () => {
  const view = await openWithAnswers(harness, 'overlay', { answers: { get_download_dir: '/old' } });
  await openSettings(view);
  for (const [answer, expected] of [[null, '/old'], ['', '/old'], [{ reject: 'no dialog' }, '/old'], ['/chosen', '/chosen']]) {
    await setAnswers(view, { pick_folder: answer });
    await view.page.click('#settings-select-dir');
    await settle(view);
    assert.equal((await settingsFields(view)).folder, expected, JSON.stringify(answer));
  }
  await view.close();
});

test('saving sends the folder only when one is set, then the option, and closes', async () => {
  const cases = [
    [null, false, [{ name: 'set_workshop_image_download', args: { enable: false } }]],
    [
      '/picked',
      true,
      [
        { name: 'set_download_dir', args: { path: '/picked' } },
        { name: 'set_workshop_image_download', args: { enable: true } },
      ],
    ],
  ];
  for (const [picked, images, expected] of cases) {
    const view = await openWithAnswers(harness, 'overlay', { answers: { get_workshop_image_download: true, pick_folder: picked } });
    await openSettings(view);
    if (picked) await view.page.click('#settings-select-dir');
    if (!images) await view.page.click('label[for="settings-workshop-image"]');
    await view.clearCalls();
    await view.page.click('#settings-save');
    await settle(view);
    assert.deepEqual(await settingsCalls(view), expected, `folder ${picked}`);
    assert.equal(await isOpen(view, 'settings-modal'), false);
    await view.close();
  }
});

test('a failed save shows "保存设置失败。" with the reason and keeps the dialog open; cancel and backdrop close without saving', async () => {
  const view = await openWithAnswers(harness, 'overlay', {
    answers: { get_download_dir: '/d', set_download_dir: { reject: 'disk I/O error' } },
  });
  await openSettings(view);
  await view.clearCalls();
  await view.page.click('#settings-save');
  await settle(view);
  assert.deepEqual(await view.calls('message'), [{ text: '保存设置失败。disk I/O error' }]);
  assert.deepEqual(await view.calls('set_workshop_image_download'), [], 'stops at the first failure');
  assert.equal(await isOpen(view, 'settings-modal'), true);

  await view.page.click('#settings-cancel');
  assert.equal(await isOpen(view, 'settings-modal'), false);
  await openSettings(view);
  await view.page.mouse.click(20, 400); // the backdrop, outside the box
  assert.equal(await isOpen(view, 'settings-modal'), false);
  await openSettings(view);
  await view.page.click('.settings-desc'); // inside the box
  assert.equal(await isOpen(view, 'settings-modal'), true);
  assert.deepEqual(await view.calls('set_download_dir'), [{ path: '/d' }], 'only the one failed save');
  await view.close();
});

const cacheButton = (view) =>
  view.page.$eval('#cache-clear-btn', (button) => ({ disabled: button.disabled, label: button.textContent }));

test('"清理并重启" is disabled while the wipe runs, then restarts the application', async () => {
  const view = await openWithAnswers(harness, 'overlay', { answers: { clear_cache: 'hold' } });
  await view.message({ type: 'toggle-cache-modal' });
  await view.message({ type: 'toggle-cache-modal' });
  assert.equal(await isOpen(view, 'cache-modal'), true, 'the message only opens it');
  await view.page.waitForTimeout(250);
  await view.page.click('#cache-clear-btn');
  assert.deepEqual(await cacheButton(view), { disabled: true, label: '清理中...' });
  await view.page.click('#cache-clear-btn', { force: true });
  assert.deepEqual((await held(view)).map(({ command }) => command), ['clear_cache'], 'a second click does nothing');
  await release(view);
  assert.deepEqual(await view.calls('restart_app'), [{}]);
  await view.close();
});

test('a failed wipe or restart shows "清理缓存失败: …" and enables the button again', async () => {
  for (const answers of [{ clear_cache: { reject: 'Permission denied (os error 13)' } }, { restart_app: { reject: 'Permission denied (os error 13)' } }]) {
    const view = await openWithAnswers(harness, 'overlay', { answers });
    await view.message({ type: 'toggle-cache-modal' });
    await view.page.waitForTimeout(250);
    await view.page.click('#cache-clear-btn');
    await settle(view);
    assert.deepEqual(await view.calls('message'), [{ text: '清理缓存失败: Permission denied (os error 13)' }], Object.keys(answers)[0]);
    assert.deepEqual(await cacheButton(view), { disabled: false, label: '清理并重启' });
    assert.equal(await isOpen(view, 'cache-modal'), true);
    await view.page.click('#cache-cancel');
    assert.equal(await isOpen(view, 'cache-modal'), false);
    await view.close();
  }
});

test('the about panel toggles, closes by its button or backdrop, and its link opens the tools site', async () => {
  const view = await openWithAnswers(harness, 'overlay');
  const changelog = await view.page.$$eval('.changelog-item strong', (headings) => headings.map((heading) => heading.textContent));
  assert.deepEqual(changelog, ['Version 1.0.9 (2025-12-28) :', 'Version 1.0.8 (2025-12-27) :', 'Version 1.0.7 (2025-12-24) :']);
  await view.message({ type: 'toggle-about' });
  assert.equal(await view.display('#about-panel'), 'flex');
  await view.message({ type: 'toggle-about' });
  assert.equal(await view.display('#about-panel'), 'none');

  await view.message({ type: 'url-update', url: 'https://tools.example.invalid/tools/item?id=5' });
  await view.message({ type: 'url-update', url: 'not an address' });
  await view.message({ type: 'toggle-about' });
  await view.page.click('#about-link');
  assert.deepEqual(await view.calls('openUrl'), [{ url: 'https://tools.example.invalid/' }]);
  assert.equal(await isOpen(view, 'about-panel'), true, 'the link leaves the panel open');
  await view.page.click('#about-close');
  assert.equal(await isOpen(view, 'about-panel'), false);
  await view.message({ type: 'toggle-about' });
  await view.page.mouse.click(20, 400);
  assert.equal(await isOpen(view, 'about-panel'), false);
  await view.close();
});

test('the about link opens the configured site root, also before the site has reported an address', async () => {
  // [site root given by the shell, address reported by the site or none, address opened]
  const cases = [
    ['https://tools.example.invalid/some/path?q=1', null, 'https://tools.example.invalid/'],
    ['https://tools.example.invalid', 'https://mirror.example.invalid/x', 'https://tools.example.invalid/'],
    [undefined, 'https://mirror.example.invalid/x', 'https://mirror.example.invalid/'],
    ['javascript:alert(1)', null, null],
  ];
  for (const [root, reported, opened] of cases) {
    const initScripts = root === undefined ? [] : [`window.__SITE_ROOT__ = ${JSON.stringify(root)};`];
    const view = await harness.open('overlay', { initScripts });
    if (reported) await view.message({ type: 'url-update', url: reported });
    await view.message({ type: 'toggle-about' });
    await view.page.click('#about-link');
    assert.deepEqual(await view.calls('openUrl'), opened ? [{ url: opened }] : [], String(root));
    await view.close();
  }
});
