// The Playwright side of bench/browser_vs_playwright.sh: the same three
// actions as our mission (navigate, fill "Name", click "Go") plus an aria
// snapshot of the result page, launch to close, in Debian's Chromium.
// Usage: node playwright_mission.mjs PAGES_DIR RUNS   -> two lines of JSON
import { chromium } from 'playwright-core';
import { pathToFileURL } from 'node:url';
import path from 'node:path';
import process from 'node:process';

const [pagesDir, runsText] = process.argv.slice(2);
const runs = Number(runsText || 10);
const url = pathToFileURL(path.join(pagesDir, 'mission.html')).href;
const args = process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : [];
const times = [];
for (let i = 0; i < runs; i++) {
  const start = performance.now();
  const browser = await chromium.launch({ executablePath: process.env.CHROMIUM || '/usr/bin/chromium', headless: true, args });
  const page = await browser.newPage();
  await page.goto(url, { waitUntil: 'load' });
  await page.getByLabel('Name').fill('Ada');
  await page.getByText('Go', { exact: true }).click();
  await page.waitForURL(/result\.html/, { waitUntil: 'load' });
  const snapshot = await page.locator('body').ariaSnapshot();
  if (!snapshot.includes('Result')) throw new Error('the mission did not reach the result page');
  await browser.close();
  times.push(performance.now() - start);
}
times.sort((a, b) => a - b);
const mean = times.reduce((a, b) => a + b, 0) / times.length;
console.log(JSON.stringify({ runs, mean_ms: mean, median_ms: times[Math.floor(times.length / 2)], min_ms: times[0], max_ms: times[times.length - 1] }));

// The accessibility tree of big.html as Chromium hands it over
// (Accessibility.getFullAXTree), written to PAGES_DIR/ax_tree.json for our
// snapshot-building benchmark, with the browser's own time for it.
{
  const browser = await chromium.launch({ executablePath: process.env.CHROMIUM || '/usr/bin/chromium', headless: true, args });
  const page = await browser.newPage();
  await page.goto(pathToFileURL(path.join(pagesDir, 'big.html')).href, { waitUntil: 'load' });
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Accessibility.enable');
  const treeTimes = [];
  let tree;
  for (let i = 0; i < 5; i++) {
    const start = performance.now();
    tree = await cdp.send('Accessibility.getFullAXTree');
    treeTimes.push(performance.now() - start);
  }
  treeTimes.sort((a, b) => a - b);
  const { writeFileSync } = await import('node:fs');
  writeFileSync(path.join(pagesDir, 'ax_tree.json'), JSON.stringify(tree));
  console.log(JSON.stringify({ ax_tree_nodes: tree.nodes.length, ax_tree_median_ms: treeTimes[2] }));
  await browser.close();
}
