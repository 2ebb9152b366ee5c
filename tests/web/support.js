// Shared fixture of the real-browser tests: a fresh kelvane_desktop server
// (with its embedded local portal) on a private HOME, state folder,
// temporary folder, workspace and a free port, and Debian's Chromium driven
// through playwright-core. Nothing is downloaded; nothing touches the real
// HOME or the network beyond 127.0.0.1.
"use strict";

const { spawn, execFileSync } = require("node:child_process");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { chromium } = require("playwright-core");

const REPO = path.resolve(__dirname, "..", "..");
const BIN = path.resolve(process.env.KELVANE_BIN_DIR || path.join(REPO, "build-asan", "bin"));

// Chromium from PATH (Debian's package), or KELVANE_CHROMIUM.
function chromiumPath() {
  if (process.env.KELVANE_CHROMIUM) return process.env.KELVANE_CHROMIUM;
  for (const name of ["chromium", "chromium-browser", "google-chrome"]) {
    for (const dir of (process.env.PATH || "").split(path.delimiter)) {
      const candidate = path.join(dir, name);
      try {
        fs.accessSync(candidate, fs.constants.X_OK);
        return candidate;
      } catch (error) {
        // not here
      }
    }
  }
  throw new Error("Chromium not found on PATH (install Debian's chromium: scripts/bootstrap.sh)");
}

// A fresh world: folders, environment, the server and its address.
async function startDesktop() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), "kelvane-web-"));
  const dirs = {
    root,
    home: path.join(root, "home"),
    state: path.join(root, "state"),
    tmp: path.join(root, "tmp"),
    workspace: path.join(root, "workspace")
  };
  for (const dir of [dirs.home, dirs.state, dirs.tmp, dirs.workspace]) fs.mkdirSync(dir, { recursive: true });
  const env = {};
  for (const [key, value] of Object.entries(process.env)) {
    // No provider keys, portal address or other KELVANE setting of the host.
    if (key.startsWith("KELVANE_") || /(_KEY|_TOKEN|_SECRET|_PASSWORD)$/.test(key)) continue;
    env[key] = value;
  }
  Object.assign(env, {
    HOME: dirs.home,
    XDG_STATE_HOME: dirs.state,
    TMPDIR: dirs.tmp,
    OLLAMA_HOST: "127.0.0.1:9",
    ASAN_OPTIONS: "detect_leaks=0:abort_on_error=1",
    UBSAN_OPTIONS: "print_stacktrace=1:halt_on_error=1"
  });
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  // Launch files go to the private state folder; a fake opener records
  // what kelvane_desktop --open asks the browser to open.
  delete env.XDG_RUNTIME_DIR;
  const bin = path.join(root, "bin");
  fs.mkdirSync(bin);
  dirs.opened = path.join(root, "opened.txt");
  fs.writeFileSync(path.join(bin, "xdg-open"), "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + dirs.opened + "'\n", { mode: 0o700 });
  env.PATH = bin + path.delimiter + (env.PATH || "");
  const server = spawn(path.join(BIN, "kelvane_desktop"), ["--no-browser", "--port", "0", "--workspace", dirs.workspace], {
    cwd: dirs.workspace,
    env,
    stdio: ["ignore", "pipe", "pipe"]
  });
  let output = "";
  let token = "";
  const address = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("kelvane_desktop did not start:\n" + output)), 30000);
    const onData = (chunk) => {
      output += chunk.toString();
      const match = /KELVANE Desktop at (http:\/\/127\.0\.0\.1:\d+)\/\nLaunch token: ([0-9a-f]{64})\n/.exec(output);
      if (match) {
        token = match[2];
        clearTimeout(timer);
        resolve(match[1]);
      }
    };
    server.stdout.on("data", onData);
    server.stderr.on("data", onData);
    server.on("error", (error) => {
      clearTimeout(timer);
      reject(new Error("kelvane_desktop could not start (" + error.message + "); build it first"));
    });
    server.on("exit", (code) => {
      clearTimeout(timer);
      reject(new Error("kelvane_desktop exited with " + code + ":\n" + output));
    });
  });
  server.removeAllListeners("exit");
  return { server, address, token, dirs, env };
}

async function stopDesktop(world) {
  if (!world) return;
  if (world.server.exitCode === null) {
    const exited = new Promise((resolve) => world.server.once("exit", resolve));
    world.server.kill("SIGTERM");
    const timer = setTimeout(() => world.server.kill("SIGKILL"), 15000);
    await exited;
    clearTimeout(timer);
  }
  fs.rmSync(world.dirs.root, { recursive: true, force: true });
}

// The messages the local portal would have mailed, newest first.
function outbox(world) {
  const text = execFileSync(path.join(BIN, "kelvane"), ["portal", "outbox"], { env: world.env, encoding: "utf8" });
  const parsed = JSON.parse(text);
  return Array.isArray(parsed) ? parsed : parsed.messages || [];
}

// Opens the page as the person who started the desktop does without a
// launcher: at the printed address, pasting the printed launch token.
async function enterLaunchToken(page, world) {
  await page.goto(world.address + "/");
  await page.waitForFunction(() => performance.getEntriesByName("kelvane-interactive").length > 0);
  await page.waitForSelector("#launch-card:not(.hidden)");
  await page.fill("#launch-token", world.token);
  await page.click("#launch-btn");
  await page.waitForSelector("#launch-card.hidden", { state: "attached" });
  await page.waitForFunction(() => /^(Login required before missions can run\.|Signed in as )/.test(document.getElementById("account-status").textContent));
}

// The redirect page `kelvane_desktop --open` hands the browser (through the
// fake opener), as a file:// address.
function openedByLauncher(world) {
  execFileSync(path.join(BIN, "kelvane_desktop"), ["--open"], { env: world.env });
  const lines = fs.readFileSync(world.dirs.opened, "utf8").trim().split("\n");
  return "file://" + lines[lines.length - 1];
}

// One browser and one page at the desktop's address, with the page's
// console errors, dialogs and failed requests collected.
async function openPage(world, viewport = { width: 1440, height: 1000 }) {
  const browser = await chromium.launch({ executablePath: chromiumPath(), headless: true });
  const context = await browser.newContext({ viewport });
  const page = await context.newPage();
  // Dialogs are dismissed unless a test sets problems.acceptDialogs.
  const problems = { console: [], dialogs: [], pageErrors: [], acceptDialogs: false };
  page.on("console", (message) => { if (message.type() === "error") problems.console.push(message.text()); });
  page.on("dialog", (dialog) => {
    problems.dialogs.push(dialog.message());
    (problems.acceptDialogs ? dialog.accept() : dialog.dismiss()).catch(() => {});
  });
  page.on("pageerror", (error) => problems.pageErrors.push(String(error)));
  await enterLaunchToken(page, world);
  return { browser, context, page, problems };
}

async function register(page, email, password, displayName = "Ann") {
  await page.fill("#display-name", displayName);
  await page.fill("#email", email);
  await page.fill("#password", password);
  await page.click("#register-btn");
  // Attached, not visible: a narrow window folds the account card away once signed in.
  await page.waitForSelector("#signed-in:not(.hidden)", { state: "attached" });
}

// Runs one mission from the page and waits for its reply.
async function runMission(page, prompt, { confirmed = false, dryRun = false } = {}) {
  await page.setChecked("#confirmed", confirmed);
  await page.setChecked("#dry-run", dryRun);
  await page.fill("#prompt", prompt);
  const reply = page.waitForResponse((r) => r.url().endsWith("/api/operate"), { timeout: 240000 });
  await page.click("#run-btn");
  const response = await reply;
  await page.waitForFunction(() => document.getElementById("run-btn").textContent === "Run Mission");
  return response.json();
}

module.exports = { startDesktop, stopDesktop, outbox, openPage, enterLaunchToken, openedByLauncher, register, runMission, chromiumPath, REPO };
