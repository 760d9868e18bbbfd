#!/usr/bin/env node
// Renders the keyboard focus ring of the page in headless Chromium (no
// application build needed): the title bar in both themes with a focused
// window control, and the overlay with the download panel and a focused item
// button. Writes docs/screenshots/focus-ring.png.
import { mkdirSync } from 'node:fs';
import { PageHarness } from '../tests/support/page_harness.mjs';
import { openWithAnswers, record } from '../tests/support/panel_page.mjs';

const out = new URL('../docs/screenshots/', import.meta.url).pathname;
mkdirSync(out, { recursive: true });

const harness = await PageHarness.start();
try {
  const view = await openWithAnswers(harness, 'overlay', {
    size: { width: 900, height: 420 },
    history: [
      record(1, '下载中', { total: 8 * 1048576, downloaded: 3 * 1048576, filename: 'coach_skin.vpk' }),
      record(2, '已完成', { total: 1048576, downloaded: 1048576, filename: 'better_hud.vpk' }),
    ],
  });
  await view.message({ type: 'loading-stop' });
  await view.page.waitForFunction(() => getComputedStyle(document.getElementById('loading-overlay')).display === 'none');
  await view.page.$eval('#download-manager', (panel) => panel.classList.add('open'));
  await view.page.waitForTimeout(300);
  // A keyboard user's way there: Tab moves the focus and shows the ring.
  await view.page.focus('.dm-item[data-id="1"] .action-pause');
  await view.page.keyboard.press('Tab');
  await view.page.keyboard.press('Shift+Tab');
  // The view is transparent: paint the window's background behind it.
  await view.page.evaluate(() => document.documentElement.style.setProperty('background', '#1e1e1e', 'important'));
  await view.page.screenshot({ path: `${out}focus-ring.png` });
  await view.close();
} finally {
  await harness.close();
}
console.log(`written: ${out}focus-ring.png`);
