// The Linux self-update of the real application. The build's package of this
// version is installed per user with scripts/install-per-user; a local HTTPS
// server offers the next version, packaged from that installation with the
// program built as the next version (korvalinde-toolkit-next) and signed with
// scripts/sign-release (minisign, with the release's claim as its trusted
// comment). An update killed during the download, or inside tar while it
// unpacks, leaves the installed version whole and running, and the next start
// clears what it left; then the update through the status bar's notice and
// the question restarts the installation into the next version.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import {
  cpSync,
  existsSync,
  mkdirSync,
  mkdtempSync,
  readdirSync,
  readFileSync,
  readlinkSync,
  rmSync,
  statSync,
  writeFileSync,
} from 'node:fs';
import { tmpdir } from 'node:os';
import { join, relative } from 'node:path';
import { after, before, test } from 'node:test';
import { invokeIn, launchApp, releaseAll, waitFor } from '../support/app.mjs';
import { serveFolder } from '../support/static_server.mjs';

const source = new URL('../..', import.meta.url).pathname;
const buildDir = process.env.KORVALINDE_BUILD_DIR;
const nextProgram = process.env.KORVALINDE_NEXT_APP;
const work = mkdtempSync(join(tmpdir(), 'korvalinde-update-'));
const home = join(work, 'home');
const root = join(home, '.local', 'opt', 'korvalinde-toolkit');
const launcher = join(home, '.local', 'bin', 'korvalinde-toolkit');
const versionsDir = join(root, 'versions');
const serverDir = join(work, 'server');
const served = join(serverDir, 'served');
const stallingTarLog = join(work, 'stalling-tar.log');
const STALL_BYTES = 200000;

const run = (program, args, options = {}) => execFileSync(program, args, { encoding: 'utf8', ...options });
const reportedVersion = () => run(launcher, ['--version']).trim();

let site;
let server;
let app;
let installed;  // { version, files: path → sha256 }
let next;  // { version, files: path → sha256 }
let common;  // the environment of every start

function filesOf(folder) {
  const files = {};
  for (const entry of readdirSync(folder, { recursive: true, withFileTypes: true })) {
    if (!entry.isFile()) continue;
    const path = join(entry.parentPath ?? entry.path, entry.name);
    files[relative(folder, path)] = createHash('sha256').update(readFileSync(path)).digest('hex');
  }
  return files;
}

async function startServer() {
  mkdirSync(served, { recursive: true });
  const [cert, key] = [join(serverDir, 'cert.pem'), join(serverDir, 'key.pem')];
  const certificate = ['-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes', '-days', '2'];
  const subject = ['-subj', '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1'];
  run('openssl', ['req', ...certificate, ...subject, '-keyout', key, '-out', cert], { stdio: 'ignore' });
  const script = join(source, 'tests/fixtures/http_server.mjs');
  const child = spawn('node', [script, '--cert', cert, '--key', key], { stdio: ['pipe', 'pipe', 'inherit'] });
  let text = '';
  for await (const chunk of child.stdout) {
    text += chunk;
    if (text.includes('\n')) break;
  }
  const [, , httpsPort] = text.trim().split(' ');
  return { child, url: (path) => `https://127.0.0.1:${httpsPort}${path}` };
}

// The build's own package of this version, installed as a user would.
function installPackagedVersion() {
  const packages = join(work, 'packages');
  run('cpack', ['-G', 'TGZ', '-B', packages, '--config', join(buildDir, 'CPackConfig.cmake')], { stdio: 'ignore' });
  const name = readdirSync(packages).find((file) => /^korvalinde-toolkit-.*-linux-x86_64\.tar\.gz$/.test(file));
  const script = join(source, 'scripts/install-per-user');
  run('bash', [script, join(packages, name)], { env: { ...process.env, HOME: home } });
  const version = readlinkSync(join(root, 'current')).replace('versions/', '');
  return { version, files: filesOf(join(versionsDir, version)) };
}

// The next version: the installed folder with the program built as the next
// version (stripped, as the packages are), packed, signed and published.
function publishNextVersion(keys) {
  const staging = join(work, 'next');
  cpSync(join(versionsDir, installed.version), staging, { recursive: true, verbatimSymlinks: true });
  const program = join(staging, 'bin', 'korvalinde-toolkit');
  rmSync(program);
  run('strip', ['-o', program, nextProgram]);
  const version = run(program, ['--version']).trim().replace('Korvalinde Toolkit ', '');
  const name = `korvalinde-toolkit-${version}-linux-x86_64.tar.gz`;
  const packagePath = join(served, name);
  run('tar', ['-czf', packagePath, '-C', staging, '.']);
  // The release's signed claim names the product, version, platform and file.
  const signing = ['--key', keys.secret, '--public-key', keys.public, '--version', version, '--platform', 'linux-x86_64'];
  const signature = run('bash', [join(source, 'scripts/sign-release'), ...signing, packagePath], {
    stdio: ['ignore', 'pipe', 'ignore'],
  }).trim();
  const claim = `trusted comment: korvalinde-toolkit ${version} linux-x86_64 ${name}`;
  assert.ok(readFileSync(`${packagePath}.minisig`, 'utf8').split('\n').includes(claim), claim);
  assert.equal(signature, readFileSync(`${packagePath}.minisig`).toString('base64'));
  const manifest = (url) =>
    JSON.stringify({ version, pub_date: '2026-12-01T12:00:00Z', platforms: { 'linux-x86_64': { url, signature } } });
  writeFileSync(join(served, 'update.json'), manifest(server.url(`/served/${name}`)));
  // Announces the whole package, sends its first bytes, then nothing.
  writeFileSync(join(served, 'update-stalling.json'), manifest(server.url(`/served/${name}?stall=${STALL_BYTES}`)));
  return { version, files: filesOf(staging) };
}

function makeKeys() {
  const keys = { public: join(work, 'update.pub'), secret: join(work, 'update.key') };
  run('minisign', ['-G', '-W', '-p', keys.public, '-s', keys.secret], { stdio: 'ignore' });
  return keys;
}

async function startInstalled({ manifest = 'update.json', env = {} } = {}) {
  await stopApp();  // one left by a failed step
  app = await launchApp({
    program: launcher,
    siteUrl: `${site.origin}/tools`,
    dataHome: home,
    env: { ...common, KORVALINDE_TEST_UPDATE_ENDPOINT: server.url(`/served/${manifest}`), ...env },
  });
  return app;
}

async function stopApp() {
  await app?.close();
  app = null;
}

// The notice of the bottom part, once the start's check has found the update.
async function offeredNotice() {
  const bottom = await app.view('bottom');
  await waitFor(() => bottom.$eval('#update-btn', (notice) => notice.style.display === 'flex'), {
    what: 'the update notice',
    timeout: 30000,
  });
  return bottom;
}

const versionEntries = () => readdirSync(versionsDir).sort();
const fileCount = (folder) =>
  readdirSync(folder, { recursive: true, withFileTypes: true }).filter((entry) => entry.isFile()).length;

function expectInstalledVersionWhole(what) {
  assert.equal(readlinkSync(join(root, 'current')), `versions/${installed.version}`, what);
  assert.deepEqual(filesOf(join(versionsDir, installed.version)), installed.files, what);
  assert.equal(reportedVersion(), `Korvalinde Toolkit ${installed.version}`, what);
}

before(async () => {
  site = await serveFolder(join(source, 'tests/fixtures/site'));
  server = await startServer();
  installed = installPackagedVersion();
  const keys = makeKeys();
  next = publishNextVersion(keys);
  common = {
    KORVALINDE_TEST_UPDATE_PUBKEY: readFileSync(keys.public).toString('base64'),
    KORVALINDE_TEST_UPDATE_CA_FILE: join(serverDir, 'cert.pem'),
    NO_PROXY: '127.0.0.1',
  };
});

after(() =>
  releaseAll(stopApp, () => server?.child.kill(), site, () => rmSync(work, { recursive: true, force: true })),
);

test('install-per-user puts the menu entry and its icons into ~/.local/share, starting the stable link', () => {
  const entry = join(home, '.local/share/applications/korvalinde-toolkit.desktop');
  const text = readFileSync(entry, 'utf8');
  assert.match(text, new RegExp(`^Exec="${launcher}"$`, 'm'));
  assert.match(text, /^Icon=korvalinde-toolkit$/m);
  run('desktop-file-validate', [entry]);
  for (const size of ['32x32', '48x48', '64x64', '128x128', '256x256']) {
    assert.ok(existsSync(join(home, `.local/share/icons/hicolor/${size}/apps/korvalinde-toolkit.png`)), size);
  }
});

test('an update killed during the download or inside tar leaves the installed version whole', async () => {
  // Each download has a file of its own: .<version>-XXXXXX.download.
  const downloadSize = () => {
    const name = readdirSync(versionsDir).find((entry) => entry.startsWith(`.${next.version}-`) && entry.endsWith('.download'));
    return name ? statSync(join(versionsDir, name)).size : 0;
  };
  const partial = join(versionsDir, `.${next.version}.partial`);
  const cases = [
    {
      what: 'killed during the download',
      manifest: 'update-stalling.json',
      env: {},
      halfWay: () => downloadSize() >= STALL_BYTES,
    },
    {
      what: 'killed inside tar',
      manifest: 'update.json',
      env: {
        PATH: `${join(source, 'tests/fixtures/stalling-tar')}:${process.env.PATH}`,
        STALLING_TAR_LOG: stallingTarLog,
      },
      halfWay: () => existsSync(stallingTarLog) && existsSync(partial) && fileCount(partial) > 0,
    },
  ];
  for (const { what, manifest, env, halfWay } of cases) {
    await startInstalled({ manifest, env });
    const bottom = await offeredNotice();
    // install_update settles only on failure: do not wait for it.
    bottom.evaluate(() => window.__KORVALINDE__.invoke('install_update')).catch(() => {});
    await waitFor(halfWay, { what: `${what}: half-way`, timeout: 30000 });
    if (existsSync(partial)) assert.notDeepEqual(filesOf(partial), next.files, `${what}: tar was still unpacking`);
    await stopApp();
    expectInstalledVersionWhole(what);
  }
});

test('the next start clears what killed updates left; the notice installs the next version and restarts', async () => {
  await startInstalled();
  await waitFor(() => versionEntries().join() === installed.version, { what: 'leftovers cleared at start' });

  const bottom = await offeredNotice();
  const windows = visibleWindows(app.display);
  await bottom.click('#update-btn');
  await answerTheQuestionYes(app.display, windows);
  const [code] = await app.exited;
  assert.equal(code, 0, 'the installing process ends');

  assert.equal(readlinkSync(join(root, 'current')), `versions/${next.version}`);
  assert.equal(reportedVersion(), `Korvalinde Toolkit ${next.version}`);
  // The process that runs now is the next version's program, and its page
  // interface finds nothing newer than itself on the same server.
  const pids = run('pgrep', ['-f', '--', app.marker]).split('\n').filter(Boolean);
  const programs = pids.map((pid) => readlinkSync(`/proc/${pid}/exe`));
  assert.ok(programs.includes(join(versionsDir, next.version, 'bin', 'korvalinde-toolkit')), programs.join());
  await app.browser.disconnect().catch(() => {});
  await app.connect();
  const restarted = await app.view('bottom');
  assert.deepEqual(await invokeIn(restarted, 'check_update'), { ok: true, value: null });
  await waitFor(() => versionEntries().join() === next.version, { what: 'the replaced version removed' });
});

const visibleWindows = (display) => {
  try {
    return run('xdotool', ['search', '--onlyvisible', '--name', '^Korvalinde Toolkit$'], {
      env: { ...process.env, DISPLAY: display },
    }).split('\n').filter(Boolean);
  } catch {
    return [];  // xdotool fails when nothing matches
  }
};

// The native question is a real message box: Return takes its default, Yes.
async function answerTheQuestionYes(display, windowsBefore) {
  const box = await waitFor(() => visibleWindows(display).find((id) => !windowsBefore.includes(id)), {
    what: 'the question',
  });
  const env = { ...process.env, DISPLAY: display };
  run('xdotool', ['windowfocus', box], { env });
  run('xdotool', ['key', '--clearmodifiers', 'Return'], { env });
}
