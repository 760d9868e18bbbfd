// The site asks for thousands of downloads at once: the application keeps a
// bounded number of threads and connections, answers throughout, and every
// row ends complete.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { after, before, test } from 'node:test';
import { invokeIn, launchApp, sleep, waitFor } from '../support/app.mjs';
import { serveFolder } from '../support/static_server.mjs';

const ITEMS = 3000;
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

after(async () => {
  await app?.close();
  await files?.close();
  await site?.close();
});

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

  // A cheap command, again and again while the batch runs: how long each answer takes.
  let maxAnswerMs = 0;
  let answers = 0;
  let rows = [];
  const settled = (row) => row.status === '已完成' || row.status === '失败';
  const deadline = Date.now() + 150000;
  for (;;) {
    const timed = await top.evaluate(async () => {
      const began = performance.now();
      await window.__KORVALINDE__.invoke('get_download_dir', {});
      return performance.now() - began;
    });
    maxAnswerMs = Math.max(maxAnswerMs, timed);
    answers += 1;
    if (answers % 10 === 0) {
      const history = await invokeIn(top, 'get_history', {});
      assert.ok(history.ok, history.error);
      rows = history.value;
      if (rows.length === ITEMS && rows.every(settled)) break;
    }
    assert.ok(Date.now() < deadline, `batch unfinished: ${rows.filter(settled).length} of ${ITEMS} rows settled`);
    await sleep(50);
  }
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
