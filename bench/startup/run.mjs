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

// What a process of the tree is: the application itself, or a browser
// process by its --type (and a utility process by its service).
function processKind(pid, root) {
  if (pid === root) return 'app (main process)';
  let args = [];
  try {
    args = readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0');
  } catch {}
  const value = (name) => args.find((a) => a.startsWith(`--${name}=`))?.slice(name.length + 3);
  const type = value('type');
  if (!type) return 'other';
  if (type === 'utility') return `utility (${value('utility-sub-type') ?? '?'})`;
  if (type === 'zygote') return args.includes('--no-zygote-sandbox') ? 'zygote (unsandboxed)' : 'zygote';
  if (type === 'renderer') return 'renderer';
  return type;
}

// PSS of every process under `root` (itself included), by kind.
function treePss(root) {
  const parents = children();
  const inTree = (pid) => {
    for (let p = pid; p > 1; p = parents.get(p)) if (p === root) return true;
    return false;
  };
  let total = 0;
  const byKind = new Map();
  const pids = [];
  for (const pid of parents.keys()) {
    if (!inTree(pid)) continue;
    pids.push(pid);
    try {
      const rollup = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
      const kib = Number(/^Pss:\s+(\d+)/m.exec(rollup)[1]);
      const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+)`, 'm').exec(rollup)?.[1] ?? 0);
      total += kib;
      let kind = processKind(pid, root);
      // Renderers are forked from a zygote and keep its command line.
      if (kind.startsWith('zygote') && processKind(parents.get(pid), root).startsWith('zygote')) kind = 'renderer';
      const entry = byKind.get(kind) ?? { kib: 0, count: 0, anon: 0, file: 0 };
      entry.kib += kib;
      entry.anon += field('Pss_Anon');
      entry.file += field('Pss_File') + field('Pss_Shmem');
      entry.count += 1;
      byKind.set(kind, entry);
    } catch {}
  }
  return { total, byKind, pids };
}

// PSS by mapping (the heap, anonymous memory, each library) of the given
// processes together: where their memory lies.
function mappingsPssKiB(pids) {
  const byName = new Map();
  let name = '';
  const lines = pids.flatMap((pid) => {
    try {
      return readFileSync(`/proc/${pid}/smaps`, 'utf8').split('\n');
    } catch {
      return [];
    }
  });
  for (const line of lines) {
    const header = /^[0-9a-f]+-[0-9a-f]+ \S+ \S+ \S+ \S+\s*(.*)$/.exec(line);
    if (header) {
      name = header[1] ? header[1].replace(/^.*\//, '') : '[anonymous]';
      continue;
    }
    const pss = /^Pss:\s+(\d+)/.exec(line);
    if (pss) byName.set(name, (byName.get(name) ?? 0) + Number(pss[1]));
  }
  return byName;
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
  const pss = treePss(child.pid);
  const pssMiB = pss.total / 1024;
  const mappings = mappingsPssKiB([child.pid]);
  const treeMappings = mappingsPssKiB(pss.pids);
  child.kill('SIGKILL');
  await new Promise((resolve) => child.once('exit', resolve));
  rmSync(home, { recursive: true, force: true });
  return { paintedMs, pssMiB, byKind: pss.byKind, mappings, treeMappings };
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
// Each kind of process: the median over the runs of its PSS (all processes
// of that kind together) and how many there were.
const kinds = [...new Set(results.flatMap((r) => [...r.byKind.keys()]))].sort();
for (const kind of kinds) {
  const mib = median(results.map((r) => (r.byKind.get(kind)?.kib ?? 0) / 1024));
  const count = median(results.map((r) => r.byKind.get(kind)?.count ?? 0));
  const anon = median(results.map((r) => (r.byKind.get(kind)?.anon ?? 0) / 1024));
  const file = median(results.map((r) => (r.byKind.get(kind)?.file ?? 0) / 1024));
  console.log(
    `  ${kind.padEnd(28)} ${mib.toFixed(1).padStart(6)} MiB PSS in ${count} process(es): ` +
      `${anon.toFixed(1)} MiB anonymous, ${file.toFixed(1)} MiB files and shared memory`,
  );
}
// The largest mappings, medians over the runs.
function printMappings(title, field, count) {
  const names = [...new Set(results.flatMap((r) => [...r[field].keys()]))];
  const mappingMiB = names.map((n) => [n, median(results.map((r) => (r[field].get(n) ?? 0) / 1024))]);
  mappingMiB.sort((a, b) => b[1] - a[1]);
  console.log(title);
  for (const [n, mib] of mappingMiB.slice(0, count)) console.log(`    ${n.padEnd(38)} ${mib.toFixed(1).padStart(6)} MiB`);
}
printMappings('  main process by mapping:', 'mappings', 10);
// The engine's own library is mapped by every browser process; its pages in
// memory are most of the files' share, and no setting of ours changes them.
printMappings('  all processes by mapping:', 'treeMappings', 5);
const anonTotal = median(results.map((r) => [...r.byKind.values()].reduce((sum, e) => sum + e.anon, 0) / 1024));
console.log(
  `  anonymous memory of all processes: ${anonTotal.toFixed(1)} MiB (the files' share depends on other ` +
    'programs that map the same libraries)',
);
const paint = median(results.map((r) => r.paintedMs));
const pss = median(results.map((r) => r.pssMiB));
console.log(`median: ${paint.toFixed(0)} ms to the first paint of all four views (goal <= 500 ms, ratio ${(paint / 500).toFixed(2)})`);
console.log(`median: ${pss.toFixed(0)} MiB PSS for the app and its browser processes (goal <= 160 MiB, ratio ${(pss / 160).toFixed(2)})`);
