// A page of the site cannot start a program on the desktop: links, new
// windows and scripted navigations to schemes that the desktop would hand to
// a program (foo-scheme:, ms-msdt:, file:) stay in the view and go nowhere.
// A recording stand-in for xdg-open comes first on the application's PATH.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { launchApp, releaseAll, sleep, waitFor } from '../support/app.mjs';
import { serveFolder } from '../support/static_server.mjs';

let site;
let app;
let content;
let home;
let launches;
let pageUrl;

// The content view starts below the title bar.
const TOP_BAR_HEIGHT = 35;

before(async () => {
  home = mkdtempSync(join(tmpdir(), 'korvalinde-schemes-'));
  const bin = join(home, 'doubles');
  mkdirSync(bin);
  launches = join(home, 'launched.log');
  for (const program of ['xdg-open', 'gio', 'kde-open5', 'gvfs-open']) {
    writeFileSync(join(bin, program), `#!/bin/sh\nprintf '%s %s\\n' "${program}" "$*" >> "${launches}"\n`);
    chmodSync(join(bin, program), 0o755);
  }
  site = await serveFolder(new URL('../fixtures/site', import.meta.url).pathname);
  pageUrl = `${site.origin}/tools/schemes.html`;
  app = await launchApp({ siteUrl: pageUrl, env: { PATH: `${bin}:${process.env.PATH}` } });
  content = await app.view('content');
  await waitFor(async () => (await content.evaluate(() => location.href)) === pageUrl && (await content.$('#scheme-link')) !== null, {
    what: 'the page with the links',
  });
});

after(() => releaseAll(app, site, () => home && rmSync(home, { recursive: true, force: true })));

const launched = () => (existsSync(launches) ? readFileSync(launches, 'utf8').split('\n').filter(Boolean) : []);

// Runs each case's action (a click that the page sees), gives a program the
// time to start and notes what was started and whether the page stayed.
async function outcomes(cases) {
  const results = [];
  for (const [what, action, pressed] of cases) {
    const before = launched().length;
    await action();
    await waitFor(async () => (await content.evaluate(() => window.__pressed.at(-1))) === pressed, { what: `the press on ${pressed}` });
    await waitFor(() => launched().length > before, { timeout: 3000 }).catch(() => {});
    const stayed = (await content.evaluate(() => location.href)) === pageUrl;
    results.push({ what, started: launched().slice(before), stayed });
  }
  return results;
}

const frame = () => content.frames().find((each) => each !== content.mainFrame());

test('links and scripts that name a scheme of the desktop start nothing', async () => {
  const cases = [
    // what, action, the element pressed
    ['a link to an unknown scheme', () => content.click('#scheme-link'), 'scheme-link'],
    ['a link to ms-msdt:', () => content.click('#msdt-link'), 'msdt-link'],
    ['a link to file:', () => content.click('#file-link'), 'file-link'],
    ['a scripted navigation', () => content.click('#scheme-location'), 'scheme-location'],
    ['a link in a frame', () => frame().click('#frame-link'), 'frame-link'],
    ['a target=_blank link', () => content.click('#scheme-blank'), 'scheme-blank'],
    ['window.open', () => content.click('#scheme-open'), 'scheme-open'],
  ];
  assert.deepEqual(await outcomes(cases), cases.map(([what]) => ({ what, started: [], stayed: true })));
});

// New windows with real X input: a DevTools client holds every new window
// the engine makes until it lets it run, so the client steps aside meanwhile.
test('new windows of such a scheme start nothing either', async () => {
  const frameBox = await content.$eval('#frame', (element) => element.getBoundingClientRect().toJSON());
  const middleOf = async (where, selector, offset = { x: 0, y: 0 }) => {
    const box = await where.$eval(selector, (element) => element.getBoundingClientRect().toJSON());
    return [Math.round(offset.x + box.x + box.width / 2), Math.round(offset.y + box.y + box.height / 2 + TOP_BAR_HEIGHT)];
  };
  const clicks = [
    ['window.open of a frame', await middleOf(content, '#frame-open'), '1'],
    ['a target=_blank link in a frame', await middleOf(frame(), '#frame-blank', frameBox), '1'],
    ['a middle click on a link', await middleOf(content, '#scheme-link'), '2'],
  ];
  await app.browser.disconnect();
  const display = { ...process.env, DISPLAY: app.display };
  const started = [];
  for (const [what, [x, y], button] of clicks) {
    const before = launched().length;
    execFileSync('xdotool', ['mousemove', String(x), String(y)], { env: display });
    await sleep(100);
    execFileSync('xdotool', ['click', button], { env: display });
    await sleep(1500);
    started.push({ what, started: launched().slice(before) });
  }
  await app.connect();
  content = await app.view('content');
  assert.deepEqual((await content.evaluate(() => window.__pressed)).slice(-3), ['frame-open', 'frame-blank', 'scheme-link']);
  assert.deepEqual(started, clicks.map(([what]) => ({ what, started: [] })));
  assert.equal(await content.evaluate(() => location.href), pageUrl);
});

test('links of the web still load in the view', async () => {
  await content.click('#other-page');
  await waitFor(async () => (await content.evaluate(() => location.pathname)) === '/tools/page2.html', { what: 'page 2' });
  assert.deepEqual(launched(), []);
});
