#!/usr/bin/env node
// The desktop page's size and its first paint to an interactive page,
// signed out and signed in (the page then also loads the boot card, keys,
// workspace, approvals and missions), measured by Chromium's own timing
// (paint entries and the page's "kelvane-interactive" mark) over repeated
// loads of a fresh kelvane_desktop.
//
//   node bench/desktop_page_speed.js [LOADS]      (default 20 loads)
//   KELVANE_BIN_DIR=build/bin (default; build-asan/bin also works)
// Targets: page at most 120 KB; first paint -> interactive under 300 ms.
"use strict";

const path = require("node:path");
const repo = path.resolve(__dirname, "..");
process.env.KELVANE_BIN_DIR = process.env.KELVANE_BIN_DIR || path.join(repo, "build", "bin");
const { startDesktop, stopDesktop, chromiumPath, enterLaunchToken, register } = require(path.join(repo, "tests", "web", "support.js"));
const { chromium } = require(path.join(repo, "tests", "web", "node_modules", "playwright-core"));

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

(async () => {
  const loads = Number(process.argv[2] || 20);
  const world = await startDesktop();
  let browser;
  try {
    const reply = await fetch(world.address + "/");
    const bytes = Buffer.byteLength(await reply.text());
    browser = await chromium.launch({ executablePath: chromiumPath(), headless: true });
    // A signed-in profile: the launch token and session in the page's storage.
    const first = await browser.newContext({ viewport: { width: 1440, height: 1000 } });
    const firstPage = await first.newPage();
    await enterLaunchToken(firstPage, world);
    await register(firstPage, "bench@example.com", "bench password");
    const signedIn = await first.storageState();
    await first.close();

    const measure = async (storageState) => {
      const samples = [];
      for (let i = 0; i < loads; i++) {
        const context = await browser.newContext({ viewport: { width: 1440, height: 1000 }, storageState });
        const page = await context.newPage();
        await page.goto(world.address + "/");
        // Headless Chromium may report the first paint after the page is
        // already interactive; wait for both entries.
        await page.waitForFunction(() => performance.getEntriesByName("kelvane-interactive").length > 0 &&
          performance.getEntriesByType("paint").length > 0);
        samples.push(await page.evaluate(() => {
          const paint = performance.getEntriesByType("paint")[0];
          const ready = performance.getEntriesByName("kelvane-interactive")[0].startTime;
          const nav = performance.getEntriesByType("navigation")[0];
          return { firstPaint: paint.startTime, interactive: ready, domContentLoaded: nav.domContentLoadedEventEnd };
        }));
        await context.close();
      }
      // How long a painted page stays not yet usable (0 when it is usable first).
      const gap = samples.map((s) => Math.max(0, s.interactive - s.firstPaint));
      return {
        first_paint_ms_median: +median(samples.map((s) => s.firstPaint)).toFixed(1),
        interactive_ms_median: +median(samples.map((s) => s.interactive)).toFixed(1),
        dom_content_loaded_ms_median: +median(samples.map((s) => s.domContentLoaded)).toFixed(1),
        first_paint_to_interactive_ms_median: +median(gap).toFixed(1),
        first_paint_to_interactive_ms_max: +Math.max(...gap).toFixed(1)
      };
    };
    const signedOut = await measure(undefined);
    const signedInRun = await measure(signedIn);
    const result = {
      page_bytes: bytes,
      page_kib: +(bytes / 1024).toFixed(1),
      loads,
      signed_out: signedOut,
      signed_in: signedInRun,
      within_targets: bytes <= 120 * 1024 && signedOut.first_paint_to_interactive_ms_max < 300 &&
        signedInRun.first_paint_to_interactive_ms_max < 300
    };
    console.log(JSON.stringify(result, null, 2));
    process.exitCode = result.within_targets ? 0 : 1;
  } finally {
    if (browser) await browser.close();
    await stopDesktop(world);
  }
})().catch((error) => { console.error(error); process.exit(1); });
