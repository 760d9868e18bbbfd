// The site asks for thousands of downloads at once: the application keeps a
// bounded number of threads and connections, answers throughout, and every
// row ends complete.
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { after, before, test } from 'node:test';
import { invokeIn, launchApp, releaseAll, sleep, waitFor } from '../support/app.mjs';
import { serveFolder } from '../support/static_server.mjs';

// The full batch of 3000 takes about two minutes; with sanitizers, whose
// build runs several times slower, 500 show the same bounds. BATCH_ITEMS sets
// another size.
const SANITIZED = process.env.KORVALINDE_APP_SANITIZED === '1';
const ITEMS = Number(process.env.BATCH_ITEMS ?? (SANITIZED ? 500 : 3000));
const MAX_CONNECTIONS_PER_HOST = 8;

let site;
let files;
let app;
let content;
let top;

// Serves a few bytes per item and counts the connections and requests open at once.
async function serveCountedFiles() {
  const counts = { open: 0, peakOpen: 0, inFlight: 0, peakInFlight: 0, requests: 0 };
  const server = createServer((request, response) => {
    counts.requests += 1;
    counts.peakInFlight = Math.max(counts.peakInFlight, ++counts.inFlight);
    response.on('close', () => (counts.inFlight -= 1));
    const body = `item ${request.url}\n`;
    // A moment's delay, so that transfers overlap as they would on a network.
    setTimeout(() => response.end(body), 5);
    response.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': Buffer.byteLength(body) });
  });
  server.on('connection', (socket) => {
    counts.peakOpen = Math.max(counts.peakOpen, ++counts.open);
    socket.on('close', () => (counts.open -= 1));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    origin: `http://127.0.0.1:${server.address().port}`,
    counts,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

// Files the batch has finished: each item's file gets its name once complete
// (until then its bytes are in "<name>.part").
const finishedFiles = (folder) => readdirSync(folder).filter((name) => /^Item \d+_\d+\.vpk$/.test(name)).length;

const threadsOf = (pid) => Number(/^Threads:\s+(\d+)/m.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);

before(async () => {
  site = await serveFolder(new URL('../fixtures/site', import.meta.url).pathname);
  files = await serveCountedFiles();
  app = await launchApp({ siteUrl: `${site.origin}/tools/` });
  [content, top] = [await app.view('content'), await app.view('top')];
  await waitFor(() => content.evaluate(() => typeof window.__KORVALINDE__ === 'object'), {
    what: 'page interface on the site',
  });
  await waitFor(() => app.view('overlay'), { what: 'overlay' });
});

after(() => releaseAll(app, files, site));

test(`a batch of ${ITEMS} downloads from the site ends complete with bounded threads and connections`, async () => {
  const pid = app.child.pid;
  const threadsBefore = threadsOf(pid);
  let peakThreads = threadsBefore;
  const sampler = setInterval(() => {
    try {
      peakThreads = Math.max(peakThreads, threadsOf(pid));
    } catch {}
  }, 20);

  const items = Array.from({ length: ITEMS }, (_, i) => ({ url: `${files.origin}/f/${i}.bin`, title: `Item ${i}`, id: `${i}` }));
  const sent = await content.evaluate(
    (items) =>
      window.__KORVALINDE__.invoke('bridge_message', { target: 'ui', payload: { type: 'batch_download_request', items } }).then(
        () => 'sent',
        (error) => String(error),
      ),
    items,
  );
  assert.equal(sent, 'sent');

  // A cheap call, again and again while the batch runs: how long each answer
  // takes. The site's own bridge call (refused: the content view does not
  // send to itself) goes through the same queue as every background command,
  // and the site's page is not the one busy with the download list.
  let maxAnswerMs = 0;
  let answers = 0;
  let finished = 0;
  let checkedAt = 0;
  const deadline = Date.now() + 330000;
  for (;;) {
    const timed = await content.evaluate(async () => {
      const began = performance.now();
      await window.__KORVALINDE__.invoke('bridge_message', { target: 'content', payload: 'probe' }).catch(() => {});
      return performance.now() - began;
    });
    maxAnswerMs = Math.max(maxAnswerMs, timed);
    answers += 1;
    if (Date.now() - checkedAt > 2000) {
      checkedAt = Date.now();
      finished = finishedFiles(app.home);
      if (finished === ITEMS) break;
    }
    assert.ok(Date.now() < deadline, `batch unfinished: ${finished} of ${ITEMS} files complete`);
    await sleep(50);
  }
  // The application's own account of the rows: each ends complete or failed.
  const settled = (row) => row.status === '已完成' || row.status === '失败';
  let rows = [];
  await waitFor(
    async () => {
      const history = await invokeIn(top, 'get_history', {});
      rows = history.ok ? history.value : [];
      return rows.length === ITEMS && rows.every(settled);
    },
    { timeout: 30000, interval: 1000, what: 'every row settled' },
  );
  clearInterval(sampler);
  assert.ok(app.child.exitCode === null && app.child.signalCode === null, 'the application is still running');

  const complete = rows.filter((row) => row.status === '已完成').length;
  const figures = {
    threadsBefore,
    peakThreads,
    peakConnections: files.counts.peakOpen,
    peakRequestsInFlight: files.counts.peakInFlight,
    requests: files.counts.requests,
    maxAnswerMs: Math.round(maxAnswerMs),
    cheapAnswers: answers,
    rowsComplete: complete,
  };
  console.log(`batch figures: ${JSON.stringify(figures)}`);

  assert.equal(complete, ITEMS);
  assert.equal(new Set(rows.map((row) => row.url)).size, ITEMS, 'one row per item, none lost');
  assert.ok(peakThreads < 100, `peak threads ${peakThreads}`);
  assert.ok(files.counts.peakInFlight <= MAX_CONNECTIONS_PER_HOST, `peak requests in flight ${files.counts.peakInFlight}`);
  assert.ok(files.counts.peakOpen <= MAX_CONNECTIONS_PER_HOST, `peak connections ${files.counts.peakOpen}`);
});
