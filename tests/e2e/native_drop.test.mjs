// Files and folders dragged from outside the application (a small X drag
// source standing in for the file manager, moved by real pointer input over
// XDND) and dropped onto the VPK tool reach the overlay's page with their
// real paths in the native-drop event, and no other view hears of them.
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { mkdirSync, writeFileSync, existsSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { launchApp, releaseAll, sleep, waitFor } from '../support/app.mjs';
import { serveFolder } from '../support/static_server.mjs';

const dragSource =
  process.env.KORVALINDE_DRAG_SOURCE ?? new URL('../../build/test/tests/e2e/drag_source', import.meta.url).pathname;

let site;
let app;
let views;
let source;
let folder;
let archive;

function xdotool(...args) {
  execFileSync('xdotool', args.map(String), { env: { ...process.env, DISPLAY: app.display } });
}

// Starts the drag source at (x, y) with `paths`; resolves once its window is up.
async function startDragSource(x, y, paths) {
  const child = spawn(dragSource, [String(x), String(y), ...paths], {
    env: { ...process.env, DISPLAY: app.display, QT_XCB_GL_INTEGRATION: 'none', XDG_RUNTIME_DIR: app.home },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const lines = [];
  child.stdout.setEncoding('utf8').on('data', (chunk) => lines.push(...chunk.split('\n').filter(Boolean)));
  await waitFor(() => lines.includes('ready'), { what: 'the drag source window' });
  return { child, lines };
}

// Presses on the source, moves the pointer in steps to (x, y) and lets go there.
async function dragTo(from, to) {
  xdotool('mousemove', from.x, from.y);
  await sleep(200);
  xdotool('mousedown', 1);
  await sleep(300);
  const steps = 12;
  for (let i = 1; i <= steps; i++) {
    xdotool('mousemove', Math.round(from.x + ((to.x - from.x) * i) / steps), Math.round(from.y + ((to.y - from.y) * i) / steps));
    await sleep(60);
  }
  // A hand comes to rest with a few small moves; the page answers the drag
  // over its target only from the move after the one that entered it.
  for (const dx of [2, 0]) {
    await sleep(150);
    xdotool('mousemove', to.x + dx, to.y);
  }
  await sleep(300);
  xdotool('mouseup', 1);
}

before(async () => {
  site = await serveFolder(new URL('../fixtures/site', import.meta.url).pathname);
  app = await launchApp({ siteUrl: `${site.origin}/tools/` });
  views = {};
  for (const part of ['content', 'top', 'bottom', 'overlay']) views[part] = await app.view(part);
  await waitFor(() => views.overlay.evaluate(() => !overlayHasSomethingOpen()), { what: 'the loading cover to go' });
  for (const part of ['top', 'bottom', 'overlay']) {
    await views[part].evaluate(() => {
      window.__drops = [];
      return window.__KORVALINDE__.listen('native-drop', (payload) => window.__drops.push(payload));
    });
  }
  folder = join(app.home, 'work', '我的 模组');
  mkdirSync(join(folder, 'models'), { recursive: true });
  writeFileSync(join(folder, 'addoninfo.txt'), '"AddonInfo" {}\n');
  writeFileSync(join(folder, 'models', 'crate.mdl'), 'MDL'.repeat(100));
  archive = join(app.home, 'work', 'other.vpk');
  writeFileSync(archive, 'not really an archive');
});

after(() => releaseAll(() => source?.child.kill('SIGKILL'), app, site));

test('a folder and a file dropped on the VPK tool arrive with their paths, at the overlay only', async () => {
  await views.top.click('#plugin-btn');
  await waitFor(() => views.overlay.$eval('#plugin-area', (area) => area.classList.contains('visible')), { what: 'the plugin area' });
  await sleep(800);  // the area slides in
  const zone = await views.overlay.$eval('#vpk-drop-zone', (element) => {
    element.scrollIntoView({ block: 'center' });
    const { x, y, width, height } = element.getBoundingClientRect();
    return { x: Math.round(x + width / 2), y: Math.round(y + height / 4) };
  });

  source = await startDragSource(1530, 930, [folder, archive]);
  await dragTo({ x: 1560, y: 960 }, zone);
  await waitFor(() => source.lines.some((line) => line.startsWith('dropped ')), { what: 'the drag to end' });

  const drops = await waitFor(async () => {
    const got = await views.overlay.evaluate(() => window.__drops);
    return got.length ? got : null;
  }, { what: 'the native-drop event' });
  assert.equal(drops.length, 1);
  assert.deepEqual(drops[0].items, [
    { path: folder, isFolder: true },
    { path: archive, isFolder: false },
  ]);
  assert.ok(Math.abs(drops[0].x - zone.x) <= 2 && Math.abs(drops[0].y - zone.y) <= 2, `dropped where the pointer was: ${JSON.stringify(drops[0])}`);
  for (const part of ['top', 'bottom']) assert.deepEqual(await views[part].evaluate(() => window.__drops), [], `${part} heard nothing`);
});

test('the VPK tool packs the dropped folder', async () => {
  await waitFor(() => existsSync(`${folder}.vpk`), { what: 'the archive packed from the dropped folder', timeout: 30000 });
});
