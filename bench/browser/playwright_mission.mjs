// The Playwright side of bench/browser_vs_playwright.sh, in Debian's Chromium.
// Usage: node playwright_mission.mjs mission PAGES_DIR    -> one JSON line:
//          the same three actions as our mission (navigate, fill "Name",
//          click "Go") plus an aria snapshot of the result page, launch to
//          close, timed inside this process;
//        node playwright_mission.mjs snapshots PAGES_DIR  -> one JSON line:
//          median times of ariaSnapshot of big.html and huge.html and of
//          Chromium's own Accessibility.getFullAXTree of big.html.
import { chromium } from 'playwright-core';
import { pathToFileURL } from 'node:url';
import path from 'node:path';
import process from 'node:process';

const [mode, pagesDir] = process.argv.slice(2);
const executablePath = process.env.CHROMIUM || '/usr/bin/chromium';
// Chromium's own sandbox refuses root; Playwright has no other way there.
const args = process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : [];
const pageUrl = (name) => pathToFileURL(path.join(pagesDir, name)).href;
const median = (values) => values.sort((a, b) => a - b)[Math.floor(values.length / 2)];

if (mode === 'mission') {
  const start = performance.now();
  const browser = await chromium.launch({ executablePath, headless: true, args });
  const page = await browser.newPage();
  await page.goto(pageUrl('mission.html'), { waitUntil: 'load' });
  await page.getByLabel('Name').fill('Ada');
  await page.getByText('Go', { exact: true }).click();
  await page.waitForURL(/result\.html/, { waitUntil: 'load' });
  const snapshot = await page.locator('body').ariaSnapshot();
  if (!snapshot.includes('Result')) throw new Error('the mission did not reach the result page');
  await browser.close();
  console.log(JSON.stringify({ mission_ms: performance.now() - start }));
} else {
  const browser = await chromium.launch({ executablePath, headless: true, args });
  const out = {};
  for (const name of ['big.html', 'huge.html']) {
    const page = await browser.newPage();
    await page.goto(pageUrl(name), { waitUntil: 'load' });
    const times = [];
    for (let i = 0; i < 5; i++) {
      const start = performance.now();
      await page.locator('body').ariaSnapshot();
      times.push(performance.now() - start);
    }
    out[`aria_${name.replace('.html', '')}_ms`] = median(times);
    if (name === 'big.html') {
      const cdp = await page.context().newCDPSession(page);
      await cdp.send('Accessibility.enable');
      const treeTimes = [];
      for (let i = 0; i < 5; i++) {
        const start = performance.now();
        const tree = await cdp.send('Accessibility.getFullAXTree');
        treeTimes.push(performance.now() - start);
        out.ax_tree_nodes = tree.nodes.length;
      }
      out.ax_tree_big_ms = median(treeTimes);
    }
    await page.close();
  }
  await browser.close();
  console.log(JSON.stringify(out));
}
