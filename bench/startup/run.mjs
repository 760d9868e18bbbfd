// Start-up benchmark: time from launching the application to the first
// painted frame of all four views, and the memory (PSS) of the application
// and its browser processes once they have painted. Runs under its own Xvfb
// with the GL-free setting; prints the median of several launches.
//
//   node bench/startup/run.mjs [path/to/korvalinde-toolkit] [runs]
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startXvfb } from '../../tests/support/app.mjs';
import { serveFolder } from '../../tests/support/static_server.mjs';

const app = process.argv[2] ?? 'build/bench/korvalinde-toolkit';
const runs = Number(process.argv[3] ?? 5);

function children() {
  const parents = new Map();
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      parents.set(Number(entry), ppid);
    } catch {}
  }
  return parents;
}

function treePssKiB(root) {
  const parents = children();
  const inTree = (pid) => {
    for (let p = pid; p > 1; p = parents.get(p)) if (p === root) return true;
    return false;
  };
  let total = 0;
  for (const pid of parents.keys()) {
    if (!inTree(pid)) continue;
    try {
      const rollup = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
      total += Number(/^Pss:\s+(\d+)/m.exec(rollup)[1]);
    } catch {}
  }
  return total;
}

async function launchOnce(siteUrl, display) {
  const home = mkdtempSync(join(tmpdir(), 'korvalinde-bench-'));
  const started = process.hrtime.bigint();
  const child = spawn(app, ['--site-url', siteUrl], {
    stdio: ['ignore', 'pipe', 'ignore'],
    env: {
      ...process.env,
      DISPLAY: display,
      HOME: home,
      XDG_DATA_HOME: join(home, 'data'),
      XDG_RUNTIME_DIR: home,
      QT_XCB_GL_INTEGRATION: 'none',
      QT_QUICK_BACKEND: 'software',
      KORVALINDE_REPORT_FIRST_PAINT: '1',
    },
  });
  const paintedMs = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('no first paint within 30 s')), 30000);
    child.stdout.setEncoding('utf8').on('data', (chunk) => {
      if (chunk.includes('all views painted')) {
        clearTimeout(timer);
        resolve(Number(process.hrtime.bigint() - started) / 1e6);
      }
    });
  });
  await new Promise((resolve) => setTimeout(resolve, 1000));  // let the browser processes settle
  const pssMiB = treePssKiB(child.pid) / 1024;
  child.kill('SIGKILL');
  await new Promise((resolve) => child.once('exit', resolve));
  rmSync(home, { recursive: true, force: true });
  return { paintedMs, pssMiB };
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

const site = await serveFolder(new URL('../../tests/fixtures/site', import.meta.url).pathname);
const { process: xvfb, display } = await startXvfb();
const results = [];
try {
  await launchOnce(`${site.origin}/tools`, display);  // warm the page cache of the binaries
  for (let i = 0; i < runs; i++) results.push(await launchOnce(`${site.origin}/tools`, display));
} finally {
  xvfb.kill('SIGKILL');
  await site.close();
}
for (const [i, r] of results.entries()) {
  console.log(`run ${i + 1}: first paint of all views ${r.paintedMs.toFixed(0)} ms, PSS ${r.pssMiB.toFixed(0)} MiB`);
}
const paint = median(results.map((r) => r.paintedMs));
const pss = median(results.map((r) => r.pssMiB));
console.log(`median: ${paint.toFixed(0)} ms to the first paint of all four views (goal 1000 ms, ratio ${(paint / 1000).toFixed(2)})`);
console.log(`median: ${pss.toFixed(0)} MiB PSS for the app and its browser processes (goal 260 MB, ratio ${((pss * 1048576) / 260e6).toFixed(2)})`);
