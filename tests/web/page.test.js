// The desktop page in a real browser against the real kelvane_desktop
// server and its embedded local portal; each test on a fresh data folder,
// workspace and port.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const http = require("node:http");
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
// Picks a provider once the server's provider table has filled the choices.
async function chooseProvider(page, name) {
  await page.waitForSelector("#key-provider option[value=" + name + "]", { state: "attached" });
  await page.selectOption("#key-provider", name);
}
// Waits for a condition of this process (a dialog seen, a file written).
async function until(condition, timeout = 30000) {
  const end = Date.now() + timeout;
  while (!condition()) {
    if (Date.now() > end) throw new Error("timed out waiting for " + condition);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}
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
    // The key's handler has run once the press returns; a request sent after
    // it is seen only after any request the handler sent.
    const sentinel = page.waitForRequest((r) => r.url().endsWith("/sentinel-after-the-key"));
    await page.evaluate(() => { fetch("/sentinel-after-the-key").catch(() => {}); });
    await sentinel;
    assert.deepEqual(operations, []);
    assert.equal(await page.inputValue("#prompt"), "Inspect this computer and report the OS, RAM, and CPU");
  });
});

test("with no key and Ollama not running the boot card says no model is available and links to the keys", async (t) => {
  await withPage(t, async ({ page }) => {
    assert.equal(await page.isVisible("#boot-advice"), false, "signed out: no advice yet");
    await register(page, "ann@example.com", PASSWORD);
    await page.waitForSelector("#boot-advice:not(.hidden)");
    assert.equal(await text(page, "#boot-runtime"), "Not ready");
    assert.equal(await text(page, "#boot-advice"), "No model available: add a key or start Ollama");
    assert.equal(await text(page, "#boot-models"), "0");
    assert.equal(await page.getAttribute("#boot-advice-link", "href"), "#keys-card");
    await page.click("#boot-advice-link");
    assert.equal(await page.evaluate(() => location.hash), "#keys-card");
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
    assert.match(await text(page, "#admin-users"), /created_at=today \d\d:\d\d/, "times are local and readable");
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

test("accounts: Forgot password? mails a reset, no Google on the local portal, a spinner while the portal works, an offline banner", async (t) => {
  await withPage(t, async ({ world, page }) => {
    assert.equal(await page.isVisible("#google-btn"), false, "the local portal has no Google sign-in");
    await register(page, "ann@example.com", PASSWORD);
    await page.click("#logout-btn");
    await waitText(page, "#account-status", "Logged out.");
    await page.fill("#email", "ann@example.com");
    await page.click("#forgot-btn");
    await waitText(page, "#account-status", "Password reset requested.");
    assert.match(await text(page, "#account-status"), /Apply Reset/);
    assert.ok(outbox(world).some((m) => m.kind === "password_reset" && m.to === "ann@example.com"));

    // A slow portal call shows the spinner until it ends.
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    await page.route("**/api/auth/login", async (route) => { await held; await route.continue(); });
    await page.fill("#password", PASSWORD);
    await page.click("#login-btn");
    await page.waitForSelector("#portal-busy:not(.hidden)");
    release();
    await page.waitForSelector("#signed-in:not(.hidden)");
    // The loads after sign-in ask the portal too; the spinner goes once they end.
    await page.waitForSelector("#portal-busy.hidden", { state: "attached" });
    await page.unroute("**/api/auth/login");

    // A portal that stops answering shows the banner; an answer clears it.
    assert.equal(await page.isVisible("#offline-banner"), false);
    await page.route("**/api/auth/me", (route) => route.fulfill({ status: 502, contentType: "application/json",
      body: JSON.stringify({ error: "Portal connection failed: connection refused" }) }));
    await page.click("#refresh-btn");
    await page.waitForSelector("#offline-banner:not(.hidden)");
    assert.equal(await text(page, "#offline-banner"), "Offline: the account portal is not answering");
    await page.unroute("**/api/auth/me");
    await page.click("#refresh-btn");
    await page.waitForSelector("#offline-banner.hidden", { state: "attached" });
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

test("a cloudflare key with four fields is stored with its field names and shown masked; deleting asks, then removes it", async (t) => {
  await withPage(t, async ({ page, problems }) => {
    await register(page, "ann@example.com", PASSWORD);
    await chooseProvider(page, "cloudflare");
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

    // Deleting asks first: dismissed, the key stays; accepted, it goes.
    await page.click("#key-list button[data-provider=cloudflare]");
    await until(() => problems.dialogs.length === 1);
    assert.match(problems.dialogs.at(-1), /^Delete the saved key set for cloudflare\?/);
    assert.match(await text(page, "#key-list"), /api_key: /);
    problems.acceptDialogs = true;
    await page.click("#key-list button[data-provider=cloudflare]");
    await waitText(page, "#key-status", "Deleted key set for cloudflare.");
    await waitText(page, "#key-list", "No provider keys saved yet.");
  });
});

// A stand-in Ollama on a loopback port: one installed model that answers "OK".
async function ollamaStandIn() {
  const http = require("node:http");
  const seen = [];
  const server = http.createServer((request, response) => {
    seen.push(request.method + " " + request.url);
    let body = "";
    request.on("data", (chunk) => { body += chunk; });
    request.on("end", () => {
      response.setHeader("Content-Type", "application/json");
      if (request.url === "/api/tags") {
        response.end(JSON.stringify({ models: [{ name: "tiny:1b", size: 1000000 }] }));
      } else if (request.url === "/api/chat") {
        response.end(JSON.stringify({ message: { role: "assistant", content: "OK" }, done: true, prompt_eval_count: 6, eval_count: 1 }));
      } else {
        response.statusCode = 404;
        response.end("{}");
      }
    });
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return { server, seen, url: "http://127.0.0.1:" + server.address().port };
}

test("providers: a host is refused unless https or local, Ollama's host is saved in clear and Test asks it", async (t) => {
  const ollama = await ollamaStandIn();
  try {
    await withPage(t, async ({ page }) => {
      await register(page, "ann@example.com", PASSWORD);
      // Ollama is listed before any key is saved, at its default host.
      await waitText(page, "#key-list", "ollama");
      assert.match(await text(page, "#key-list .item[data-provider=ollama]"), /Host: http:\/\/127\.0\.0\.1:9|Host: http:\/\/127\.0\.0\.1:11434/);

      await chooseProvider(page, "groq");
      await page.fill("#key-api", "gsk-test-1234567890");
      await page.fill("#key-host", "http://api.example.com");
      await page.click("#save-key-btn");
      await waitText(page, "#key-status", "api_base must use https");
      assert.doesNotMatch(await text(page, "#key-list"), /groq/);

      await chooseProvider(page, "ollama");
      assert.match(await page.getAttribute("#key-host", "placeholder"), /^Default: http:\/\/127\.0\.0\.1:11434 /);
      await page.fill("#key-api", "");
      await page.fill("#key-host", ollama.url);
      await page.click("#save-key-btn");
      await waitText(page, "#key-status", "Saved key set for ollama.");
      // The host is no secret: shown as saved.
      await waitText(page, "#key-list", "api_base: " + ollama.url);
      // Its entry lists the installed models without asking one.
      await waitText(page, "#key-list .item[data-provider=ollama] .ollama-models", "Local models: tiny:1b");

      await page.locator("#key-list .item[data-provider=ollama] button", { hasText: "Test" }).click();
      await waitText(page, "#key-status", "ollama test passed.");
      const result = await text(page, "#key-list .item[data-provider=ollama] .test-result");
      assert.match(result, /Local models: tiny:1b/);
      assert.match(result, /Asked: ollama\/tiny:1b/);
      assert.match(result, /Answer: OK/);
      assert.ok(ollama.seen.includes("POST /api/chat"), ollama.seen.join(", "));

      // A provider with no key says so.
      await chooseProvider(page, "mistral");
      await page.click("#test-key-btn");
      await waitText(page, "#key-status", "mistral test failed.");
      assert.match(await text(page, "#key-status"), /No key for mistral: save one first\./);
    });
  } finally {
    ollama.server.close();
  }
});

test("results: Apply this preview runs the dry run for real after asking; Undo rolls it back and names what it left", async (t) => {
  await withPage(t, async ({ world, page, problems }) => {
    await register(page, "ann@example.com", PASSWORD);
    const ws = world.dirs.workspace;
    const notes = path.join(ws, "notes.md");
    problems.acceptDialogs = true;

    const preview = await runMission(page, "Create notes.md with content: hello");
    assert.equal(await text(page, "#validation-value"), "Preview");
    assert.equal(fs.existsSync(notes), false);
    // One result block: the result shows once, not again in a second bubble.
    const shown = await page.$$eval(".bubble-body", (nodes, result) => nodes.filter((n) => n.textContent.includes(result)).length,
      preview.result.split("\n")[0]);
    assert.equal(shown, 1);

    const applied = page.waitForResponse((r) => r.url().endsWith("/api/missions/resume"), { timeout: 240000 });
    await page.locator(".result-actions button", { hasText: "Apply this preview" }).click();
    const result = await (await applied).json();
    await page.waitForFunction(() => document.getElementById("run-btn").textContent === "Run Mission");
    assert.match(problems.dialogs.at(-1), /^Apply this preview\?/);
    assert.equal(result.mission_id, preview.mission_id);
    assert.equal(fs.readFileSync(notes, "utf8"), "hello");
    assert.notEqual(await text(page, "#validation-value"), "Preview");

    const undone = page.waitForResponse((r) => r.url().endsWith("/api/missions/undo"));
    await page.locator(".result-actions button", { hasText: "Undo" }).click();
    assert.equal((await undone).status(), 200);
    await page.waitForSelector(".undo-report");
    assert.match(await text(page, ".undo-report"), /^Undid 1 file edit\(s\) of mission /);
    assert.equal(fs.existsSync(notes), false);
    assert.equal(await page.locator(".result-actions button", { hasText: "Undo" }).count(), 0);

    // A file changed after the mission is named and left alone.
    await runMission(page, "Create later.md with content: mine", { confirmed: true });
    fs.appendFileSync(path.join(ws, "later.md"), " and mine too");
    await page.locator(".result-actions button", { hasText: "Undo" }).click();
    await page.waitForSelector(".undo-report");
    assert.match(await text(page, ".undo-report"), /Could not undo:\n- later\.md: it changed after the mission wrote it/);
    assert.equal(fs.readFileSync(path.join(ws, "later.md"), "utf8"), "mine and mine too");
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
    // A map output is a table that folds: one row per field, folded at first.
    const table = page.locator("#step-list details.output").first();
    assert.equal(await table.getAttribute("open"), null);
    await table.locator("summary").click();
    assert.ok(await table.locator("table.output tr").count() > 1);
    assert.ok(await table.locator("th", { hasText: "status" }).count() >= 1);

    // The pictures of the README: the signed-in console after a mission.
    if (process.env.KELVANE_WEB_SCREENSHOTS) {
      const out = process.env.KELVANE_WEB_SCREENSHOTS;
      await page.evaluate(() => window.scrollTo(0, 0));
      await page.screenshot({ path: path.join(out, "desktop-wide.png") });
      await page.setViewportSize({ width: 800, height: 1400 });
      await page.evaluate(() => document.getElementById("console").scrollIntoView());
      await page.screenshot({ path: path.join(out, "desktop-narrow.png") });
      await page.setViewportSize({ width: 1440, height: 1000 });
    }

    const notes = path.join(ws, "notes.md");
    const preview = await runMission(page, "Create notes.md with content: hello");
    assert.equal(fs.existsSync(notes), false, "without Allow Real Changes it is a dry run");
    assert.equal(preview.validation_status, "finished", "the record keeps its status");
    assert.equal(await text(page, "#validation-value"), "Preview");
    assert.equal(await page.getAttribute("#validation-value", "class"), "value neutral");
    await runMission(page, "Create notes.md with content: hello", { confirmed: true });
    assert.equal(fs.readFileSync(notes, "utf8").trim(), "hello");

    const waiting = await runMission(page, "run `git status` and then create secrets.md with content: hello");
    assert.equal(fs.existsSync(path.join(ws, "secrets.md")), false);
    await waitText(page, "#approval-list", "sensitive_file_write");
    const item = page.locator("#approval-list .item", { hasText: "sensitive_file_write" });
    // The card shows the exact change it approves: the file, its content and the diff.
    assert.equal(await item.locator(".action-target-path").textContent(), "secrets.md");
    assert.equal(await item.locator(".action-content").textContent(), "hello");
    assert.equal(await item.locator("pre.diff .add").first().textContent(), "+hello\n");
    await page.fill("#approval-notes", "ok from the page");
    await item.locator("button", { hasText: "Approve" }).click();
    await waitText(page, "#approval-list", "Status: approved");
    const decided = page.locator("#approval-list .item", { hasText: "sensitive_file_write" });
    assert.match(await decided.locator(".decision").textContent(), /^Approved by ann@example\.com, today \d\d:\d\d/);
    assert.ok(await decided.locator(".decision .time").getAttribute("title"), "the full time on hover");
    assert.equal(await decided.locator(".decision-notes").textContent(), "Notes: ok from the page");
    const resumed = page.waitForResponse((r) => r.url().endsWith("/api/missions/resume"), { timeout: 240000 });
    await page.setChecked("#confirmed", true);
    await page.locator("#approval-list .item", { hasText: "sensitive_file_write" }).locator("button", { hasText: "Resume" }).click();
    const result = await (await resumed).json();
    assert.equal(result.mission_id, waiting.mission_id);
    await page.waitForFunction(() => document.getElementById("run-btn").textContent === "Run Mission");
    assert.equal(fs.readFileSync(path.join(ws, "secrets.md"), "utf8").trim(), "hello");
    // Once the step ran, its approval offers nothing more to press.
    await waitText(page, "#approval-list", "(step ran)");
    const used = page.locator("#approval-list .item", { hasText: "sensitive_file_write" });
    assert.equal(await used.locator("button").count(), 0);

    // The mission list shows every mission; one click shows it in the console.
    await waitText(page, "#mission-list", waiting.mission_id);
    await page.locator("#mission-list .item", { hasText: inspect.mission_id }).locator("button", { hasText: "Show" }).click();
    await waitText(page, "#step-list", "Linux");

  });
});

test("the Arabic wordings of creating a file create it", async (t) => {
  await withPage(t, async ({ world, page }) => {
    await register(page, "ann@example.com", PASSWORD);
    const ws = world.dirs.workspace;
    await runMission(page, "أنشئ ملف salam.md بالمحتوى: مرحبا", { confirmed: true });
    assert.equal(fs.readFileSync(path.join(ws, "salam.md"), "utf8").trim(), "مرحبا");
    await runMission(page, "أنشئ ملف note.md يحتوي على\n```\nسطر أول\n```", { confirmed: true });
    assert.equal(fs.readFileSync(path.join(ws, "note.md"), "utf8").trim(), "سطر أول");
  });
});

// A unittest module whose one test writes started.txt and then waits 30 s:
// a mission step that runs until something stops it.
function writeSlowTest(ws) {
  fs.writeFileSync(path.join(ws, "test_slow.py"),
    "import time, unittest\n\nclass Slow(unittest.TestCase):\n    def test_wait(self):\n" +
    "        open('started.txt', 'w').write('started')\n        time.sleep(30)\n");
}

test("a running mission is cancelled from the page and shows Cancelled, its record failed", async (t) => {
  await withPage(t, async ({ world, page }) => {
    await register(page, "ann@example.com", PASSWORD);
    const ws = world.dirs.workspace;
    writeSlowTest(ws);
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
    await waitText(page, "#validation-value", "Cancelled");
    assert.equal(await page.getAttribute("#validation-value", "class"), "value neutral");
    await waitText(page, "#validation-note", "Mission cancelled by the user.");
    assert.equal(await text(page, "#next-value"), "Run the mission again when you are ready.");
    await page.waitForSelector("#cancel-btn.hidden", { state: "attached" });
    assert.equal(await page.isVisible("#cancel-btn"), false);
  });
});

// A unittest module whose one test writes started.txt and then waits until
// release.txt exists (at most a minute): a step the test lets finish.
function writeHeldTest(ws) {
  fs.writeFileSync(path.join(ws, "test_held.py"),
    "import os, time, unittest\n\nclass Held(unittest.TestCase):\n    def test_wait(self):\n" +
    "        open('started.txt', 'w').write('started')\n" +
    "        for _ in range(1200):\n            if os.path.exists('release.txt'):\n                break\n" +
    "            time.sleep(0.05)\n        print('released')\n");
}

// A loopback page whose answer waits until the test releases it.
async function heldPage() {
  let release;
  const released = new Promise((resolve) => { release = resolve; });
  const server = http.createServer(async (request, response) => {
    await released;
    response.writeHead(200, { "Content-Type": "text/html" });
    response.end("<html><head><title>Stand-in</title></head><body><h1>Held page</h1></body></html>");
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return { url: "http://127.0.0.1:" + server.address().port + "/page", release, close: () => server.close() };
}

const stepState = (page, step) => page.getAttribute('#plan-list [data-step="' + step + '"]', "data-state");
const waitStep = (page, step, state) =>
  page.waitForSelector('#plan-list [data-step="' + step + '"][data-state="' + state + '"]', { timeout: 60000 });

test("the live plan shows each step of a three-step mission running, then done, while it runs", async (t) => {
  const held = await heldPage();
  try {
    await withPage(t, async ({ world, page }) => {
      await register(page, "ann@example.com", PASSWORD);
      const ws = world.dirs.workspace;
      writeHeldTest(ws);
      // Every state each step's row had in the page, in order.
      await page.evaluate(() => {
        window.seenStates = {};
        const note = (node) => {
          if (!(node instanceof Element) || !node.hasAttribute("data-step")) return;
          const list = (window.seenStates[node.getAttribute("data-step")] ||= []);
          const state = node.getAttribute("data-state");
          if (list[list.length - 1] !== state) list.push(state);
        };
        new MutationObserver((records) => { for (const r of records) r.addedNodes.forEach(note); })
          .observe(document.getElementById("plan-list"), { childList: true });
      });
      let ended = false;
      await page.setChecked("#confirmed", true);
      await page.fill("#prompt", "open " + held.url + ", then run `python -m unittest test_held`, then create live.md with content: done");
      const reply = page.waitForResponse((r) => r.url().endsWith("/api/operate"), { timeout: 240000 });
      reply.then(() => { ended = true; });
      await page.click("#run-btn");

      await waitStep(page, "step_1", "running");
      assert.equal(await page.textContent('#plan-list [data-step="step_1"] .step-state'), "running");
      assert.equal(await stepState(page, "step_2"), "pending");
      assert.equal(await stepState(page, "step_3"), "pending");
      held.release();
      await waitStep(page, "step_2", "running");
      assert.equal(await stepState(page, "step_1"), "done");
      assert.equal(ended, false, "the mission is still going on");
      if (process.env.KELVANE_WEB_SCREENSHOTS) {
        await page.evaluate(() => document.getElementById("plan-panel").scrollIntoView());
        await page.screenshot({ path: path.join(process.env.KELVANE_WEB_SCREENSHOTS, "desktop-live.png") });
      }
      fs.writeFileSync(path.join(ws, "release.txt"), "go");
      const result = await (await reply).json();
      assert.equal(result.validation_status, "finished", JSON.stringify(result).slice(0, 600));
      await waitStep(page, "step_3", "done");
      await waitStep(page, "step_2", "done");
      assert.match(await page.textContent('#plan-list [data-step="step_2"] pre.tail'), /released/);
      const seen = await page.evaluate(() => window.seenStates);
      for (const step of ["step_1", "step_2", "step_3"]) {
        assert.ok(seen[step].includes("running"), step + " was shown running: " + JSON.stringify(seen));
        assert.equal(seen[step][seen[step].length - 1], "done", JSON.stringify(seen));
      }
      assert.ok(fs.existsSync(path.join(ws, "live.md")));
    });
  } finally {
    held.close();
  }
});

test("after a reload a running mission is listed with Follow and Cancel; following shows it live and Cancel stops it", async (t) => {
  await withPage(t, async ({ world, page }) => {
    await register(page, "ann@example.com", PASSWORD);
    const ws = world.dirs.workspace;
    writeHeldTest(ws);
    await page.setChecked("#confirmed", true);
    await page.fill("#prompt", "run `python -m unittest test_held`");
    await page.click("#run-btn");
    await waitStep(page, "step_1", "running");

    await page.reload();
    await page.waitForSelector("#runs-panel:not(.hidden)");
    const row = page.locator("#run-list [data-run]");
    assert.equal(await row.count(), 1);
    assert.match(await row.textContent(), /python -m unittest test_held/);
    assert.equal(await page.isVisible("#cancel-btn"), false, "nothing is followed yet");
    await row.locator("button", { hasText: "Follow" }).click();
    await waitStep(page, "step_1", "running");
    await page.waitForSelector("#cancel-btn:not(.hidden)");
    assert.equal(await page.isDisabled("#run-btn"), true);

    const cancel = page.waitForResponse((r) => r.url().endsWith("/api/missions/cancel"));
    await page.click("#cancel-btn");
    assert.equal((await cancel).status(), 200);
    await waitStep(page, "step_1", "failed");
    await waitText(page, "#validation-value", "Cancelled");
    await page.waitForSelector("#cancel-btn.hidden", { state: "attached" });
    await page.waitForSelector("#runs-panel.hidden", { state: "attached" });
    assert.equal(await page.isDisabled("#run-btn"), false);
    assert.equal(fs.existsSync(path.join(ws, "release.txt")), false, "the step was stopped, not released");
  });
});

test("server text is shown as text: markup in an answer runs no script", async (t) => {
  await withPage(t, async ({ page, problems }) => {
    await register(page, "ann@example.com", PASSWORD);
    const payload = "<img src=x onerror=alert(1)>";
    await page.evaluate(() => { window.__xss = 0; });
    const reply = await runMission(page, "Create xss.md with content: " + payload);
    assert.ok(JSON.stringify(reply).includes("onerror"), "the reply carries the markup");
    // runMission returns once the run button is reset, which the page does
    // right after drawing the answer: markup in it would already be an
    // element, and without one no handler can fire later.
    assert.equal(await page.locator("#console img").count(), 0);
    assert.deepEqual(problems.dialogs, []);
    const texts = await page.$$eval(".bubble-body", (nodes) => nodes.map((n) => n.textContent).join("\n"));
    assert.ok(texts.includes(payload), "the markup appears as text");
  });
});

test("below 1080 px the console comes first and the cards fold into a menu", async (t) => {
  await withPage(t, async ({ page }) => {
    const box = async (selector) => page.locator(selector).boundingBox();
    let sidebar = await box("#sidebar");
    let consoleBox = await box("#console");
    assert.ok(consoleBox.x >= sidebar.x + sidebar.width, "wide: the console is beside the sidebar");
    assert.ok(Math.abs(sidebar.width - 360) < 1, "wide: the sidebar is 360 px");
    assert.equal(await page.isVisible("#menu-btn"), false, "wide: no menu");

    await page.setViewportSize({ width: 1000, height: 900 });
    // Signed out, the menu is open: sign-in is in it.
    assert.equal(await page.isVisible("#register-btn"), true);
    await register(page, "ann@example.com", PASSWORD);
    assert.equal(await page.isVisible("#sidebar"), false, "signed in: the cards fold away");
    const prompt = await box("#prompt");
    const run = await box("#run-btn");
    const plan = await box("#plan-panel");
    const objective = await box("#card-objective");
    assert.ok(run.y >= prompt.y + prompt.height, "the buttons are below the prompt");
    assert.ok(plan.y >= run.y + run.height, "the plan follows the prompt");
    assert.ok(objective.y >= plan.y, "the report cards come after the plan");
    const validation = await box("#card-validation");
    assert.ok(validation.y >= objective.y + objective.height, "one report card per row");
    await page.click("#menu-btn");
    await page.waitForSelector("#sidebar", { state: "visible" });
    sidebar = await box("#sidebar");
    consoleBox = await box("#console");
    assert.ok(consoleBox.y >= sidebar.y + sidebar.height, "the open menu comes before the console");
    await page.click("#menu-btn");
    assert.equal(await page.isVisible("#sidebar"), false);
  }, { width: 1440, height: 900 });
});

test("at 800 px the prompt and Cancel stay on the first screen while a mission runs; statuses wrap at word boundaries", async (t) => {
  await withPage(t, async ({ world, page }) => {
    await register(page, "ann@example.com", PASSWORD);
    const ws = world.dirs.workspace;
    writeSlowTest(ws);
    const onScreen = async (selector) => {
      const b = await page.locator(selector).boundingBox();
      return b !== null && b.y >= 0 && b.y + b.height <= 900;
    };
    assert.ok(await onScreen("#prompt"), "the prompt is on the first screen");
    assert.ok(await onScreen("#run-btn"), "Run is on the first screen");
    // The switches sit in the menu, as the rest of the cards.
    await page.click("#menu-btn");
    await page.setChecked("#confirmed", true);
    await page.click("#menu-btn");
    await page.fill("#prompt", "run `python -m unittest test_slow`");
    const reply = page.waitForResponse((r) => r.url().endsWith("/api/operate"), { timeout: 120000 });
    await page.click("#run-btn");
    await page.waitForSelector("#cancel-btn:not(.hidden)");
    assert.ok(await onScreen("#cancel-btn"), "Cancel is on the first screen");
    await page.mouse.wheel(0, 2000);
    await page.waitForFunction(() => window.scrollY > 0);
    assert.ok(await onScreen("#cancel-btn"), "Cancel stays in view when the page scrolls");
    for (let i = 0; i < 600 && !fs.existsSync(path.join(ws, "started.txt")); ++i) await page.waitForTimeout(50);
    await page.click("#cancel-btn");
    await reply;
    await waitText(page, "#validation-value", "Cancelled");
    // A long status breaks between words, never inside one.
    const wrap = await page.$eval("#validation-value", (node) => getComputedStyle(node).overflowWrap);
    assert.equal(wrap, "break-word");
  }, { width: 800, height: 900 });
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

    // A folder typed but not applied changes nothing: the mission runs in the Active Root.
    await page.fill("#project-folder", world.dirs.workspace);
    const typed = await runMission(page, "Create typed.md with content: x", { confirmed: true });
    assert.equal(typed.workspace_root, fs.realpathSync(shared));
    assert.ok(fs.existsSync(path.join(shared, "typed.md")));
    assert.equal(fs.existsSync(path.join(world.dirs.workspace, "typed.md")), false);
    // Applying a folder not granted is refused.
    await page.fill("#project-folder", world.dirs.workspace);
    await page.click("#apply-path-btn");
    await waitText(page, "#conversation", "Folder not granted.");
    assert.equal(await text(page, "#active-root"), path.basename(fs.realpathSync(shared)));
  });
});
