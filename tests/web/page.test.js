// The desktop page in a real browser against the real kelvane_desktop
// server and its embedded local portal; each test on a fresh data folder,
// workspace and port.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { execFileSync } = require("node:child_process");
const { startDesktop, stopDesktop, outbox, openPage, openedByLauncher, register, runMission } = require("./support");

const PASSWORD = "right password";

// One world per test: the server, a browser and its page.
async function withPage(t, fn, viewport) {
  const world = await startDesktop();
  let session;
  try {
    session = await openPage(world, viewport);
    await fn({ world, ...session });
    const cspErrors = session.problems.console.filter((text) => /Content Security Policy/i.test(text));
    assert.deepEqual(cspErrors, [], "the page breaks its own policy");
    assert.deepEqual(session.problems.pageErrors, [], "uncaught script errors");
  } finally {
    if (session) await session.browser.close();
    await stopDesktop(world);
  }
}

const text = (page, selector) => page.textContent(selector);
const waitText = (page, selector, expected) =>
  page.waitForFunction(([s, e]) => (document.querySelector(s).textContent || "").includes(e), [selector, expected]);

test("signed out: locked console, login required, Ctrl+Enter does nothing, security headers", async (t) => {
  await withPage(t, async ({ world, page }) => {
    const reply = await fetch(world.address + "/");
    const policy = reply.headers.get("content-security-policy");
    assert.match(policy, /^default-src 'none'; script-src 'sha256-[A-Za-z0-9+/]+=*'; style-src 'sha256-[A-Za-z0-9+/]+=*'; connect-src 'self'; img-src 'self' data:; frame-ancestors 'none'$/);
    assert.equal(reply.headers.get("x-content-type-options"), "nosniff");
    assert.equal(reply.headers.get("referrer-policy"), "no-referrer");

    assert.equal(await page.title(), "KELVANE Desktop");
    assert.equal(await page.isDisabled("#run-btn"), true);
    assert.equal(await text(page, "#active-root"), "Login required");
    assert.equal(await text(page, "#account-status"), "Login required before missions can run.");
    assert.equal(await text(page, "#boot-runtime"), "Login");
    assert.equal(await text(page, "#validation-value"), "Idle");
    assert.equal(await page.isVisible("#admin-card"), false);
    assert.equal(await page.getAttribute("#project-folder", "placeholder"), "~/projects/your-repo");

    const operations = [];
    page.on("request", (request) => { if (request.url().includes("/api/operate")) operations.push(request.url()); });
    await page.fill("#prompt", "Inspect this computer and report the OS, RAM, and CPU");
    await page.press("#prompt", "Control+Enter");
    await page.waitForTimeout(300);
    assert.deepEqual(operations, []);
    assert.equal(await page.inputValue("#prompt"), "Inspect this computer and report the OS, RAM, and CPU");
  });
});

test("register as the first account (Manager), admin card, logout, sign in again, wrong password", async (t) => {
  await withPage(t, async ({ page }) => {
    await register(page, "ann@example.com", PASSWORD);
    assert.equal(await text(page, "#acct-email"), "ann@example.com");
    assert.equal(await text(page, "#acct-role"), "Manager");
    assert.equal(await text(page, "#acct-gate"), "Open");
    assert.equal(await text(page, "#acct-verified"), "Pending");
    assert.match(await text(page, "#account-status"), /^Verification queued\.\ndelivery=\S+\nemail=ann@example\.com$/);
    assert.equal(await page.isDisabled("#run-btn"), false);
    await page.waitForSelector("#admin-card:not(.hidden)");
    await waitText(page, "#admin-users", "ann@example.com | manager");
    await waitText(page, "#admin-summary", "users=1");
    await page.waitForFunction(() => document.getElementById("active-root").textContent !== "Login required");

    await page.click("#logout-btn");
    await waitText(page, "#account-status", "Logged out.");
    assert.equal(await page.isVisible("#signed-out"), true);
    assert.equal(await page.isVisible("#admin-card"), false);
    assert.equal(await page.isDisabled("#run-btn"), true);
    assert.equal(await text(page, "#active-root"), "Login required");

    await page.fill("#email", "ann@example.com");
    await page.fill("#password", "wrong password");
    await page.click("#login-btn");
    await page.waitForSelector(".bubble.error");
    const refusal = await text(page, "#account-status");
    assert.notEqual(refusal, "Authentication request failed.");
    assert.match(refusal, /password|invalid|incorrect/i);
    assert.equal(await page.isVisible("#signed-out"), true);

    await page.fill("#password", PASSWORD);
    await page.click("#login-btn");
    await page.waitForSelector("#signed-in:not(.hidden)");
    assert.equal(await text(page, "#account-status"), "Signed in as ann@example.com");
  });
});

test("e-mail verification with the outbox token, then a password reset", async (t) => {
  await withPage(t, async ({ world, page }) => {
    await register(page, "ann@example.com", PASSWORD);
    const verification = outbox(world).find((m) => m.kind === "email_verification");
    assert.ok(verification && verification.token, "a verification message in the outbox");
    await page.fill("#token", verification.token);
    await page.click("#verify-btn");
    await waitText(page, "#acct-verified", "Verified");

    await page.click("#reset-request-btn");
    await waitText(page, "#account-status", "Password reset requested.");
    const reset = outbox(world).find((m) => m.kind !== "email_verification");
    assert.ok(reset && reset.token, "a reset message in the outbox");
    await page.fill("#token", reset.token);
    await page.fill("#new-password", "a brand new password");
    await page.click("#apply-reset-btn");
    await page.waitForFunction(() => document.getElementById("token").value === "");
    assert.equal(await page.inputValue("#new-password"), "");
    assert.doesNotMatch(await text(page, "#account-status"), /failed/i);

    await page.click("#logout-btn");
    await waitText(page, "#account-status", "Logged out.");
    await page.fill("#email", "ann@example.com");
    await page.fill("#password", "a brand new password");
    await page.click("#login-btn");
    await page.waitForSelector("#signed-in:not(.hidden)");
  });
});

test("device sign-in approved on the portal's page in a second tab", async (t) => {
  await withPage(t, async ({ context, page }) => {
    // The account exists already (made through the API, as another device would).
    const reply = await page.evaluate(async () => {
      const headers = { "Content-Type": "application/json", "Authorization": "Bearer " + localStorage.getItem("kelvane.launch_token") };
      const r = await fetch("/api/auth/register", { method: "POST", headers,
        body: JSON.stringify({ email: "dev@example.com", password: "device password", display_name: "Dev" }) });
      await fetch("/api/auth/logout", { method: "POST", headers, body: "{}" });
      return r.status;
    });
    assert.equal(reply, 200);
    await page.reload();
    await page.waitForFunction(() => performance.getEntriesByName("kelvane-interactive").length > 0);

    const tabPromise = context.waitForEvent("page");
    await page.click("#browser-btn");
    const tab = await tabPromise;
    await waitText(page, "#account-status", "Secure browser setup opened.");
    await tab.waitForURL(/\/portal\/device/);
    await tab.waitForSelector("#email");
    // The page shows the code the portal's page asks to compare.
    const shown = /Code to compare: ([A-Z0-9]{4}-[A-Z0-9]{4})/.exec(await text(page, "#account-status"));
    assert.ok(shown, "the desktop shows the code");
    assert.equal(await tab.inputValue("#user_code"), shown[1]);
    await tab.fill("#email", "dev@example.com");
    await tab.fill("#password", "device password");
    await tab.click("button[value=approve]");
    await waitText(page, "#account-status", "Browser sign-in completed. Desktop session is active.");
    assert.equal(await text(page, "#acct-email"), "dev@example.com");
    await waitText(page, "#conversation", "Desktop onboarding completed.");
  });
});

test("a cloudflare key with four fields is stored with its field names and shown masked; deleting removes it", async (t) => {
  await withPage(t, async ({ page }) => {
    await register(page, "ann@example.com", PASSWORD);
    await page.selectOption("#key-provider", "cloudflare");
    await page.fill("#key-api", "cf-token-1234567890");
    await page.fill("#key-account", "acct-0042");
    await page.fill("#key-org", "ops@example.com");
    await page.fill("#key-project", "global-key-abcdef987654");
    const sent = page.waitForRequest((r) => r.url().endsWith("/api/user/keys") && r.method() === "POST");
    await page.click("#save-key-btn");
    assert.deepEqual(JSON.parse((await sent).postData()), {
      provider: "cloudflare", api_key: "cf-token-1234567890", account_id: "acct-0042",
      email: "ops@example.com", global_key: "global-key-abcdef987654"
    });
    await waitText(page, "#key-status", "Saved key set for cloudflare.");
    // What the portal stored, as it reports it back: the four field names and masked previews.
    const listed = await page.evaluate(async () => (await fetch("/api/user/keys", { headers: {
      "Authorization": "Bearer " + localStorage.getItem("kelvane.launch_token"),
      "X-Kelvane-Session": localStorage.getItem("kelvane.session_id") } })).json());
    const saved = listed.saved.find((entry) => entry.provider === "cloudflare");
    assert.deepEqual([...saved.fields].sort(), ["account_id", "api_key", "email", "global_key"]);
    const shown = await text(page, "#key-list");
    assert.match(shown, /cloudflare/);
    assert.doesNotMatch(shown, /cf-token-1234567890|global-key-abcdef987654/);
    assert.match(shown, /api_key: /);
    for (const id of ["#key-api", "#key-account", "#key-org", "#key-project"]) assert.equal(await page.inputValue(id), "");

    await page.click("#key-list button[data-provider=cloudflare]");
    await waitText(page, "#key-status", "Deleted key set for cloudflare.");
    await waitText(page, "#key-list", "No provider keys saved yet.");
  });
});

test("workspace: a missing folder is an error bubble, a real one lists its key files", async (t) => {
  await withPage(t, async ({ world, page }) => {
    await register(page, "ann@example.com", PASSWORD);
    await page.fill("#project-folder", path.join(world.dirs.root, "no-such-folder"));
    await page.click("#apply-path-btn");
    await page.waitForSelector(".bubble.error");
    assert.match(await text(page, ".bubble.error .bubble-body"), /^Workspace update failed: Workspace does not exist: /);

    const project = path.join(world.dirs.root, "project");
    fs.mkdirSync(project);
    fs.writeFileSync(path.join(project, "README.md"), "# project\n");
    fs.writeFileSync(path.join(project, "package.json"), "{}\n");
    await page.fill("#project-folder", project);
    await page.click("#apply-path-btn");
    await waitText(page, "#active-root", "project");
    const noteText = await text(page, "#workspace-note");
    assert.match(noteText, /Key files: .*(README\.md|package\.json)/);
    assert.match(noteText, /Files: 2/);
  });
});

test("missions: facts of this machine, dry run then a real write, an approval approved and resumed", async (t) => {
  await withPage(t, async ({ world, page }) => {
    await register(page, "ann@example.com", PASSWORD);
    const ws = world.dirs.workspace;
    execFileSync("git", ["init", "-q", ws]);
    await page.fill("#project-folder", ws);
    await page.click("#apply-path-btn");
    await waitText(page, "#boot-notes", "Workspace set to");

    const inspect = await runMission(page, "Inspect this computer and report the OS, RAM, and CPU");
    assert.ok(inspect.mission_id, JSON.stringify(inspect).slice(0, 400));
    assert.notEqual(await text(page, "#objective-value"), "No active objective.");
    assert.match(await text(page, "#steps-value"), /^\d+ \/ \d+$/);
    assert.notEqual(await text(page, "#validation-value"), "running");
    assert.notEqual(await text(page, "#next-value"), "Awaiting mission.");
    assert.doesNotMatch(await text(page, "#plan-list"), /No execution plan yet\./);
    const steps = await text(page, "#step-list");
    assert.match(steps, new RegExp(os.platform() === "linux" ? "Linux" : os.type()));
    assert.match(steps, new RegExp(String(os.cpus().length)));
    // A map output is indented JSON cut to 600 characters.
    const body = await page.$eval("#step-list .item-body", (node) => node.textContent);
    const output = body.split("\n").slice(1).join("\n");
    assert.match(output, /^\{\n  "/);
    if (output.length > 600) assert.ok(/\.\.\.(\n|$)/.test(output), "a long map output ends in ...");

    // The pictures of the README: the signed-in console after a mission.
    if (process.env.KELVANE_WEB_SCREENSHOTS) {
      const out = process.env.KELVANE_WEB_SCREENSHOTS;
      await page.evaluate(() => window.scrollTo(0, 0));
      await page.screenshot({ path: path.join(out, "desktop-wide.png") });
      await page.setViewportSize({ width: 760, height: 1400 });
      await page.evaluate(() => document.getElementById("console").scrollIntoView());
      await page.screenshot({ path: path.join(out, "desktop-narrow.png") });
      await page.setViewportSize({ width: 1440, height: 1000 });
    }

    const notes = path.join(ws, "notes.md");
    await runMission(page, "Create notes.md with content: hello");
    assert.equal(fs.existsSync(notes), false, "without Allow Real Changes it is a dry run");
    await runMission(page, "Create notes.md with content: hello", { confirmed: true });
    assert.equal(fs.readFileSync(notes, "utf8").trim(), "hello");

    const waiting = await runMission(page, "run `git status` and then create secrets.md with content: hello");
    assert.equal(fs.existsSync(path.join(ws, "secrets.md")), false);
    await waitText(page, "#approval-list", "sensitive_file_write");
    const item = page.locator("#approval-list .item", { hasText: "sensitive_file_write" });
    await page.fill("#approval-notes", "ok from the page");
    await item.locator("button", { hasText: "Approve" }).click();
    await waitText(page, "#approval-list", "Status: approved");
    const resumed = page.waitForResponse((r) => r.url().endsWith("/api/missions/resume"), { timeout: 240000 });
    await page.setChecked("#confirmed", true);
    await page.locator("#approval-list .item", { hasText: "sensitive_file_write" }).locator("button", { hasText: "Resume" }).click();
    const result = await (await resumed).json();
    assert.equal(result.mission_id, waiting.mission_id);
    await page.waitForFunction(() => document.getElementById("run-btn").textContent === "Run Mission");
    assert.equal(fs.readFileSync(path.join(ws, "secrets.md"), "utf8").trim(), "hello");

    // The mission list shows every mission; one click shows it in the console.
    await waitText(page, "#mission-list", waiting.mission_id);
    await page.locator("#mission-list .item", { hasText: inspect.mission_id }).locator("button", { hasText: "Show" }).click();
    await waitText(page, "#step-list", "Linux");

  });
});

test("a running mission is cancelled from the page and ends failed", async (t) => {
  await withPage(t, async ({ world, page }) => {
    await register(page, "ann@example.com", PASSWORD);
    const ws = world.dirs.workspace;
    fs.writeFileSync(path.join(ws, "test_slow.py"),
      "import time, unittest\n\nclass Slow(unittest.TestCase):\n    def test_wait(self):\n" +
      "        open('started.txt', 'w').write('started')\n        time.sleep(30)\n");
    assert.equal(await page.isVisible("#cancel-btn"), false, "no Cancel while nothing runs");
    await page.setChecked("#confirmed", true);
    await page.fill("#prompt", "run `python -m unittest test_slow`");
    const operate = page.waitForRequest((r) => r.url().endsWith("/api/operate"));
    const reply = page.waitForResponse((r) => r.url().endsWith("/api/operate"), { timeout: 120000 });
    await page.click("#run-btn");
    const runId = JSON.parse((await operate).postData()).run_id;
    assert.match(runId, /^run-[0-9a-f]{32}$/);
    await page.waitForSelector("#cancel-btn:not(.hidden)");
    assert.equal(await page.isDisabled("#run-btn"), true);
    for (let i = 0; i < 600 && !fs.existsSync(path.join(ws, "started.txt")); ++i) await page.waitForTimeout(50);
    assert.ok(fs.existsSync(path.join(ws, "started.txt")), "the slow step never ran");

    const cancel = page.waitForResponse((r) => r.url().endsWith("/api/missions/cancel"));
    const clicked = Date.now();
    await page.click("#cancel-btn");
    const cancelReply = await cancel;
    assert.equal(cancelReply.status(), 200);
    assert.equal(JSON.parse(cancelReply.request().postData()).run_id, runId);
    const result = await (await reply).json();
    assert.ok(Date.now() - clicked < 10000, "well under the step's 30 s");
    assert.equal(result.validation_status, "failed");
    await waitText(page, "#validation-value", "failed");
    await waitText(page, "#validation-note", "Mission cancelled by the user.");
    await page.waitForSelector("#cancel-btn.hidden", { state: "attached" });
    assert.equal(await page.isVisible("#cancel-btn"), false);
  });
});

test("server text is shown as text: markup in an answer runs no script", async (t) => {
  await withPage(t, async ({ page, problems }) => {
    await register(page, "ann@example.com", PASSWORD);
    const payload = "<img src=x onerror=alert(1)>";
    await page.evaluate(() => { window.__xss = 0; });
    const reply = await runMission(page, "Create xss.md with content: " + payload);
    assert.ok(JSON.stringify(reply).includes("onerror"), "the reply carries the markup");
    await page.waitForTimeout(200);
    assert.equal(await page.locator("#console img").count(), 0);
    assert.deepEqual(problems.dialogs, []);
    const texts = await page.$$eval(".bubble-body", (nodes) => nodes.map((n) => n.textContent).join("\n"));
    assert.ok(texts.includes(payload), "the markup appears as text");
  });
});

test("below 1080 px the layout stacks into one column", async (t) => {
  await withPage(t, async ({ page }) => {
    const box = async (selector) => page.locator(selector).boundingBox();
    let sidebar = await box("#sidebar");
    let consoleBox = await box("#console");
    assert.ok(consoleBox.x >= sidebar.x + sidebar.width, "wide: the console is beside the sidebar");
    assert.ok(Math.abs(sidebar.width - 360) < 1, "wide: the sidebar is 360 px");

    await page.setViewportSize({ width: 1000, height: 900 });
    sidebar = await box("#sidebar");
    consoleBox = await box("#console");
    assert.ok(consoleBox.y >= sidebar.y + sidebar.height, "narrow: the console is below the sidebar");
    const objective = await box("#card-objective");
    const validation = await box("#card-validation");
    assert.ok(validation.y >= objective.y + objective.height, "narrow: one report card per row");
    const plan = await box("#plan-panel");
    const stepsPanel = await box("#steps-panel");
    assert.ok(stepsPanel.y >= plan.y + plan.height, "narrow: one list panel per row");
    const prompt = await box("#prompt");
    const run = await box("#run-btn");
    assert.ok(run.y >= prompt.y + prompt.height, "narrow: the buttons are below the prompt");
  }, { width: 1440, height: 900 });
});

test("the launcher's page trades its code for the token and strips it; a tab without the token says how to open", async (t) => {
  await withPage(t, async ({ world, browser }) => {
    const context = await browser.newContext();
    const page = await context.newPage();
    const errors = [];
    page.on("pageerror", (error) => errors.push(String(error)));
    await page.goto(openedByLauncher(world));
    await page.waitForURL(world.address + "/");
    await page.waitForFunction(() => performance.getEntriesByName("kelvane-interactive").length > 0);
    assert.equal(page.url(), world.address + "/", "the launch code is gone from the address bar");
    assert.equal(await page.isVisible("#launch-card"), false);
    assert.equal(await page.evaluate(() => localStorage.getItem("kelvane.launch_token")), world.token);
    await register(page, "ann@example.com", PASSWORD);
    // The session id, never the portal's token, sits beside it.
    assert.match(await page.evaluate(() => localStorage.getItem("kelvane.session_id")), /^session-[0-9a-f]+$/);
    assert.deepEqual(await context.cookies(), []);

    // A fresh browser profile has no token: the page says how to get one and the API answers 401.
    const stranger = await (await browser.newContext()).newPage();
    await stranger.goto(world.address + "/");
    await stranger.waitForSelector("#launch-card:not(.hidden)");
    assert.match(await text(stranger, "#launch-note"), /kelvane_desktop --open/);
    const status = await stranger.evaluate(async () => (await fetch("/api/auth/me")).status);
    assert.equal(status, 401);
    assert.deepEqual(errors, []);
  });
});

test("the owner invites a second account with one folder; elsewhere its missions answer Folder not granted", async (t) => {
  await withPage(t, async ({ world, page }) => {
    await register(page, "ann@example.com", PASSWORD);
    await page.waitForSelector("#admin-card:not(.hidden)");
    const shared = fs.mkdtempSync(path.join(world.dirs.root, "shared-"));
    await page.fill("#access-email", "bob@example.com");
    await page.fill("#access-folders", shared);
    await page.click("#access-grant-btn");
    await waitText(page, "#access-status", "Access granted to bob@example.com.");
    await waitText(page, "#access-list", fs.realpathSync(shared));
    assert.match(await text(page, "#help-text"), /kelvane_desktop --open[\s\S]*Invite a user[\s\S]*curl /);

    await page.click("#logout-btn");
    await waitText(page, "#account-status", "Logged out.");
    await register(page, "bob@example.com", "bob password", "Bob");
    assert.equal(await text(page, "#acct-role"), "User");
    await page.waitForFunction((root) => document.getElementById("project-folder").value === root, fs.realpathSync(shared));
    const inside = await runMission(page, "Create note.md with content: hello", { confirmed: true });
    assert.equal(inside.workspace_root, fs.realpathSync(shared));
    assert.ok(fs.existsSync(path.join(shared, "note.md")));

    await page.fill("#project-folder", world.dirs.workspace);
    const outside = page.waitForResponse((r) => r.url().endsWith("/api/operate"));
    await page.fill("#prompt", "Create stolen.md with content: x");
    await page.click("#run-btn");
    assert.equal((await outside).status(), 403);
    await waitText(page, "#conversation", "Folder not granted.");
    assert.equal(fs.existsSync(path.join(world.dirs.workspace, "stolen.md")), false);
  });
});
