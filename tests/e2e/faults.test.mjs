// The real application under faults: killed with SIGKILL while three
// downloads run, it comes back with all three paused and resumes them to
// whole files; started over a damaged downloads.db, it says so in a dialog
// and leaves the file exactly as it was.
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { after, before, test } from 'node:test';
import { invokeIn, launchApp, releaseAll, waitFor } from '../support/app.mjs';
import { serveFolder } from '../support/static_server.mjs';

const fixtures = new URL('../fixtures', import.meta.url).pathname;
const SIZE = 4 << 20; // 64 pieces of 64 KiB, 100 ms apart: about 6.5 s per file

// Byte i of every file the fixture server sends.
function servedBytes(size) {
  const bytes = Buffer.alloc(size);
  for (let i = 0; i < size; i++) bytes[i] = ((i % 65521) * 31) & 0xff;
  return bytes;
}

let site;
let files; // the fixture file server: { process, origin }
const homes = [];
const apps = [];

async function startFileServer() {
  const server = spawn('node', [join(fixtures, 'http_server.mjs')], { stdio: ['pipe', 'pipe', 'inherit'] });
  const [line] = await waitForLine(server.stdout);
  const port = line.split(' ')[1];
  return { process: server, origin: `http://127.0.0.1:${port}` };
}

async function waitForLine(stream) {
  for await (const line of createInterface({ input: stream })) {
    if (line.startsWith('PORTS ')) return [line];
  }
  throw new Error('the file server did not start');
}

function freshHome() {
  const home = mkdtempSync(join(tmpdir(), 'korvalinde-faults-'));
  homes.push(home);
  return home;
}

async function launch(options) {
  const app = await launchApp({ siteUrl: `${site.origin}/tools/`, ...options });
  apps.push(app);
  return app;
}

before(async () => {
  site = await serveFolder(join(fixtures, 'site'));
  files = await startFileServer();
});

after(() =>
  releaseAll(
    ...apps,
    () => files?.process.stdin.end(),
    site,
    ...homes.map((home) => () => rmSync(home, { recursive: true, force: true })),
  ),
);

async function history(top) {
  const listed = await invokeIn(top, 'get_history');
  assert.equal(listed.ok, true, listed.error);
  return listed.value;
}

test('killed during three downloads, the next start pauses them and resumes them whole', async () => {
  const home = freshHome();
  const folder = join(home, 'downloads');
  mkdirSync(folder);
  const first = await launch({ dataHome: home });
  let top = await first.view('top');
  const ids = [];
  for (const name of ['one.bin', 'two.bin', 'three.bin']) {
    const started = await invokeIn(top, 'start_download', {
      url: `${files.origin}/file/${SIZE}/${name}?slow=100`,
      path: join(folder, name),
    });
    assert.equal(started.ok, true, started.error);
    ids.push(started.value);
  }
  const running = async () => {
    const rows = (await history(top)).filter((row) => ids.includes(row.id));
    return rows.length === 3 && rows.every((row) => row.status === '下载中' && statSync(row.path).size > 0) && rows;
  };
  const rows = await waitFor(running, { what: 'three running downloads with bytes on disk' });

  process.kill(-first.child.pid, 'SIGKILL');
  await first.exited;
  await first.close();
  for (const row of rows) assert.ok(statSync(row.path).size < SIZE, `${row.filename} was still running`);

  const second = await launch({ dataHome: home });
  top = await second.view('top');
  const after = (await history(top)).filter((row) => ids.includes(row.id));
  assert.deepEqual(
    after.map((row) => row.status),
    ['已暂停', '已暂停', '已暂停'],
  );
  for (const id of ids) assert.deepEqual(await invokeIn(top, 'resume_download', { id }), { ok: true, value: null });
  const done = await waitFor(
    async () => {
      const finished = (await history(top)).filter((row) => ids.includes(row.id) && row.status === '已完成');
      return finished.length === 3 && finished;
    },
    { what: 'three resumed downloads to finish', timeout: 60000 },
  );
  const whole = servedBytes(SIZE);
  for (const row of done) {
    assert.ok(readFileSync(row.path).equals(whole), `${row.filename} is not byte-identical`);
    assert.equal(row.downloaded_size, SIZE);
  }
});

test('a damaged downloads.db stops the start with a dialog and stays as it was', async () => {
  const home = freshHome();
  const dataDir = join(home, 'data', 'com.korvalinde.toolkit');
  mkdirSync(dataDir, { recursive: true });
  const database = join(dataDir, 'downloads.db');
  const damaged = Buffer.alloc(3000, 0x5a);
  writeFileSync(database, damaged);

  const app = await launch({ dataHome: home, connect: false });
  await waitFor(() => app.errors.includes('初始化数据库失败: file is not a database'), {
    what: 'the start-up message on standard error',
  });
  const windows = () => execFileSync('xwininfo', ['-root', '-tree', '-display', app.display], { encoding: 'utf8' });
  await waitFor(() => windows().includes('"Korvalinde Toolkit"'), { what: 'the dialog' });
  assert.equal(app.child.exitCode, null, 'the dialog waits for the user');
  assert.ok(readFileSync(database).equals(damaged), 'the damaged file was changed');
});
