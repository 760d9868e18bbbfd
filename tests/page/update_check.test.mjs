// The update notice of the status bar: hidden, offered, installing, and
// offered again after a failed installation.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { PageHarness } from '../support/page_harness.mjs';

const harness = PageHarness.forFile();

// A fake updater whose check answers as `check` says ('none', 'fails' or a
// version), and whose installation the test settles by hand.
const fakeUpdater = (check) => `
  window.__askAnswer = false;
  window.__KORVALINDE__.ask = (text) => {
    window.__calls.push({ name: 'ask', args: { text } });
    return Promise.resolve(window.__askAnswer);
  };
  window.__KORVALINDE__.updater = {
    check: () => {
      window.__calls.push({ name: 'updater.check', args: {} });
      const check = ${JSON.stringify(check)};
      if (check === 'none') return Promise.resolve(null);
      if (check === 'fails') return Promise.reject('manifest unreachable');
      return Promise.resolve({ version: check, notes: '' });
    },
    downloadAndInstall: () => {
      window.__calls.push({ name: 'updater.downloadAndInstall', args: {} });
      return new Promise((resolve, reject) => (window.__installing = { resolve, reject }));
    },
  };`;

const notice = (view) =>
  view.page.$eval('#update-btn', (element) => ({
    display: getComputedStyle(element).display,
    text: element.textContent.trim(),
    spinner: element.querySelector('.update-spinner') !== null,
    input: getComputedStyle(element).pointerEvents,
  }));

const until = async (view, predicate) => {
  for (let i = 0; i < 100; i++) {
    if (predicate(await notice(view))) return notice(view);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  return notice(view);
};

test('no newer version, a failed check or no updater: the notice never shows, and each start checks once', async () => {
  for (const check of ['none', 'fails', null]) {
    const view = await harness.open('bottom', { initScripts: check ? [fakeUpdater(check)] : [] });
    await view.page.waitForTimeout(200);
    assert.equal((await notice(view)).display, 'none', String(check));
    assert.equal((await view.calls('updater.check')).length, check ? 1 : 0);
    await view.close();
  }
});

test('the notice asks, keeps its offer on no, installs on yes and offers again after a failure', async () => {
  const view = await harness.open('bottom', { initScripts: [fakeUpdater('1.1.0')] });
  const offered = await until(view, (state) => state.display === 'flex');
  assert.deepEqual(offered, { display: 'flex', text: '有可用更新', spinner: false, input: 'auto' });

  await view.page.click('#update-btn');
  await view.page.waitForTimeout(100);
  assert.deepEqual(await view.calls('ask'), [{ text: '检测到新版本 1.1.0。现在更新吗？' }]);
  assert.equal((await view.calls('updater.downloadAndInstall')).length, 0, 'no: nothing installs');
  assert.deepEqual(await notice(view), offered, 'no: still offered');

  await view.page.evaluate(() => (window.__askAnswer = true));
  await view.page.click('#update-btn');
  const installing = await until(view, (state) => state.spinner);
  assert.deepEqual(installing, { display: 'flex', text: '更新中...', spinner: true, input: 'none' });
  assert.equal((await view.calls('updater.downloadAndInstall')).length, 1);

  await view.page.evaluate(() => window.__installing.reject('signature mismatch'));
  const again = await until(view, (state) => !state.spinner);
  assert.deepEqual(again, offered, 'offered again after the failure');
  assert.deepEqual(await view.calls('message'), [{ text: '更新失败: signature mismatch' }]);

  await view.page.click('#update-btn');
  await until(view, (state) => state.spinner);
  assert.equal((await view.calls('updater.downloadAndInstall')).length, 2, 'the retry installs again');
  await view.close();
});

test('a failed installation offers the notice again at once, while its message box is still up', async () => {
  // The native message box does not hold the page: its promise may settle
  // only when the user closes it, long after.
  const view = await harness.open('bottom', {
    initScripts: [fakeUpdater('1.1.0'), 'window.__KORVALINDE__.message = (text) => { window.__calls.push({ name: "message", args: { text } }); return new Promise(() => {}); };'],
  });
  await until(view, (state) => state.display === 'flex');
  await view.page.evaluate(() => (window.__askAnswer = true));
  await view.page.click('#update-btn');
  await until(view, (state) => state.spinner);
  await view.page.evaluate(() => window.__installing.reject('disk full'));
  assert.deepEqual(await until(view, (state) => !state.spinner), { display: 'flex', text: '有可用更新', spinner: false, input: 'auto' });
  assert.deepEqual(await view.calls('message'), [{ text: '更新失败: disk full' }]);
  await view.close();
});
