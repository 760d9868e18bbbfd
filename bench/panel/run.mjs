// Download panel benchmark, in headless Chromium with the page test
// interface: the overlay loads a history of 1000 downloads, then 50 of them
// receive a download-progress event every 500 ms for 30 s while the panel is
// open. Prints, measured in one run:
//   - the history load: loadHistory's own time, and until the next frame is
//     drawn (style, layout and paint included);
//   - the main-thread time of one progress event (its handler);
//   - per 500 ms round of 50 events: the whole script time;
//   - the work of each frame (from the frame's start until the main thread
//     is free again: a round's script if it fell there, style, layout,
//     paint), for the frames within 250 ms of a round and for the others;
//   - the longest interval between two drawn frames while events arrive,
//     and the tasks over 50 ms the browser reports (long tasks).
//
//   node bench/panel/run.mjs [seconds] [items] [reporting]
import { PageHarness } from '../../tests/support/page_harness.mjs';
import { answerScript } from '../../tests/support/panel_page.mjs';

const seconds = Number(process.argv[2] ?? 30);
const itemCount = Number(process.argv[3] ?? 1000);
const reporting = Number(process.argv[4] ?? 50);
const MIB = 1048576;

const STATUSES = ['已完成', '已完成', '已暂停', '失败', '文件已删除', '下载中'];
const history = Array.from({ length: itemCount }, (_, index) => ({
  id: itemCount - index,
  url: `http://127.0.0.1/files/${index}.vpk`,
  filename: `Workshop item number ${index}_${2900000 + index}.vpk`,
  path: `/home/player/Downloads/Workshop item number ${index}_${2900000 + index}.vpk`,
  total_size: 40 * MIB,
  downloaded_size: (index % 40) * MIB,
  status: index < reporting ? '下载中' : STATUSES[index % STATUSES.length],
  created_at: '2026-12-16 17:00:00',
}));

const harness = await PageHarness.start();
try {
  const view = await harness.open('overlay', {
    size: { width: 1500, height: 920 },
    initScripts: [answerScript({ get_history: [] })],
  });
  const { page } = view;
  await page.evaluate(() => {
    document.getElementById('loading-overlay').style.display = 'none';
    document.getElementById('download-manager').classList.add('open');
  });
  await page.waitForTimeout(500);

  // The history load, as at page start.
  const load = await page.evaluate(async (records) => {
    window.__answers.get_history = records;
    const start = performance.now();
    await loadHistory();
    const script = performance.now() - start;
    const drawn = await new Promise((resolve) =>
      requestAnimationFrame(() => setTimeout(() => resolve(performance.now() - start), 0)),
    );
    return { script, drawn, listed: document.querySelectorAll('#dm-list .dm-item').length };
  }, history);

  // Progress rounds.
  const progress = await page.evaluate(
    async ({ seconds, reporting, MIB }) => {
      const longTasks = [];
      new PerformanceObserver((list) => longTasks.push(...list.getEntries().map((entry) => entry.duration))).observe({
        type: 'longtask',
      });
      const eventTimes = [];
      const roundScript = [];
      // Frames within 250 ms of a round (its events and the bars' 0.2 s
      // transitions) and the quiet frames between, kept apart.
      const frameWork = { progress: [], quiet: [] };
      const frameGaps = [];
      let running = true;
      let lastFrame = null;
      let lastRoundAt = -Infinity;
      (function watchFrames(time) {
        if (lastFrame !== null) frameGaps.push(time - lastFrame);
        lastFrame = time;
        const frameStart = performance.now();
        // Runs once the frame's rendering work is done.
        setTimeout(() => {
          const end = performance.now();
          frameWork[end - lastRoundAt <= 250 ? 'progress' : 'quiet'].push(end - frameStart);
        }, 0);
        if (running) requestAnimationFrame(watchFrames);
      })(performance.now());
      await new Promise((resolve) => requestAnimationFrame(resolve));
      lastFrame = null;

      let round = 0;
      const rounds = Math.round((seconds * 1000) / 500);
      await new Promise((resolve) => {
        const timer = setInterval(() => {
          round += 1;
          const roundStart = performance.now();
          lastRoundAt = roundStart;
          for (let id = 1000; id > 1000 - reporting; id -= 1) {
            const start = performance.now();
            window.__deliver('download-progress', {
              id,
              total: 40 * MIB,
              downloaded: Math.min(40 * MIB, round * 65536 * (1 + (id % 7))),
              status: '下载中',
              filename: null,
              path: null,
              url: null,
              speed: 131072 * (1 + (id % 7)) + round,
            });
            eventTimes.push(performance.now() - start);
          }
          roundScript.push(performance.now() - roundStart);
          if (round >= rounds) {
            clearInterval(timer);
            resolve();
          }
        }, 500);
      });
      running = false;
      await new Promise((resolve) => setTimeout(resolve, 300));
      const stats = (values) => {
        const sorted = [...values].sort((a, b) => a - b);
        const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
        return { count: sorted.length, median: at(0.5), p99: at(0.99), max: sorted.at(-1) };
      };
      return {
        event: stats(eventTimes),
        round: stats(roundScript),
        progressFrames: stats(frameWork.progress),
        quietFrames: stats(frameWork.quiet),
        frameGap: stats(frameGaps),
        progressFramesOver16: frameWork.progress.filter((ms) => ms > 16).length,
        quietFramesOver16: frameWork.quiet.filter((ms) => ms > 16).length,
        longTasks,
      };
    },
    { seconds, reporting, MIB },
  );

  const ms = (value) => `${value.toFixed(3)} ms`;
  const line = (name, { count, median, p99, max }) =>
    console.log(`${name.padEnd(34)} n=${String(count).padStart(5)}  median ${ms(median)}  p99 ${ms(p99)}  max ${ms(max)}`);
  console.log(`chromium ${harness.browser.version()}, ${itemCount} items, ${reporting} reporting every 500 ms for ${seconds} s`);
  console.log(`history load (${load.listed} listed)        loadHistory ${ms(load.script)}, until drawn ${ms(load.drawn)}`);
  line('one progress event (handler)', progress.event);
  line(`one round of ${reporting} events (script)`, progress.round);
  line('frame work, within 250 ms of a round', progress.progressFrames);
  line('frame work, quiet frames', progress.quietFrames);
  line('interval between drawn frames', progress.frameGap);
  console.log(
    `frames with over 16 ms of work: ${progress.progressFramesOver16} near a round, ${progress.quietFramesOver16} quiet; ` +
      `long tasks (>50 ms): ${progress.longTasks.length}`,
  );
  await view.close();
} finally {
  await harness.close();
}
