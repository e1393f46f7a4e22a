// Browser tests of the five pages: against the application's loopback mode (the real native
// side) and against the built page alone (the demo library). Each page is opened, its main
// controls are used, a screenshot is saved under ui/test-results/, and no console error or
// content-security-policy violation may appear.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { join } from "node:path";
import { launchBrowser, makeWorkspace, nativeHas, openPage, repoRoot, screenshotPath, startNative, startStatic, uiRoot, writeNote } from "./harness.mjs";

const binary = process.env.PELQUORA_BIN ?? join(repoRoot, "build/release/app/pelquora");
const WAIT = { timeout: 15000 };
const seen = { visionSetupSeen: true };

let browser;
let workspace;
before(async () => {
  browser = await launchBrowser();
  workspace = makeWorkspace();
});
after(async () => {
  await browser?.close();
  workspace?.cleanup();
});

async function expectClean(session, label) {
  const violations = await session.cspViolations();
  assert.deepEqual(violations, [], `${label}: content-security-policy violations`);
  assert.deepEqual(session.problems, [], `${label}: console errors`);
}

/** Waits until the notice on screen reads the expected text (a string, or a pattern). */
async function expectToast(page, expected) {
  const arg = typeof expected === "string" ? { exact: expected, src: "", flags: "" } : { exact: null, src: expected.source, flags: expected.flags };
  try {
    await page.waitForFunction(
      ({ exact, src, flags }) => {
        const text = document.querySelector('[data-testid="toast"]')?.textContent ?? "";
        return exact !== null ? text === exact : new RegExp(src, flags).test(text);
      },
      arg,
      WAIT,
    );
  } catch (error) {
    const shown = await page.getByTestId("toast").textContent().catch(() => null);
    throw new Error(`the notice never read ${expected}; it reads ${JSON.stringify(shown)}`, { cause: error });
  }
}

async function go(page, tabName) {
  await page.getByRole("navigation", { name: "Workflow steps" }).getByRole("link", { name: new RegExp(tabName) }).click();
}

describe("against pelquora --serve", { skip: !existsSync(binary) && `no application binary at ${binary}` }, () => {
  let native;
  let has = {};
  before(async () => {
    native = await startNative(binary, workspace);
    // Probed with no arguments: a command that exists refuses them with its own message, one
    // that does not exist yet answers "unknown command NAME"; neither changes anything.
    for (const command of ["list_collections", "create_collection", "open_folder", "list_profiles", "create_profile"]) {
      has[command] = await nativeHas(native.origin, command);
    }
    writeNote("native-commands.json", JSON.stringify(has, null, 2));
  });
  after(() => native?.stop());
  // A fresh browser context has no session cookie yet: every first load carries the token.
  const at = (path) => native.url.replace(/\/#token=/, `${path}#token=`);

  it("serves the page under its policy; the library page renders and answers its controls", async () => {
    const s = await openPage(browser, native.url, seen);
    const { page } = s;
    await page.getByTestId("library-page").waitFor(WAIT);
    await page.getByRole("heading", { name: "Collections", exact: true }).waitFor(WAIT);
    const response = await page.request.get(`${native.origin}/`);
    assert.match(response.headers()["content-security-policy"] ?? "", /script-src[^;]*'self'/);
    if (has.list_collections && has.create_collection) {
      await page.getByRole("button", { name: "New Collection" }).first().click();
      await page.getByRole("dialog", { name: "New Collection" }).waitFor(WAIT);
      s.answerNextPrompt(workspace.shoot);
      await page.getByRole("button", { name: "Choose Folder…" }).click();
      await page.getByTestId("collection-folder").waitFor(WAIT);
      assert.equal(await page.locator("#collection-name").inputValue(), "Beach Engagement Final");
      await page.getByRole("button", { name: "Create & Open Collection" }).click();
      await page.waitForURL(/\/cull$/, WAIT);
      await page.goto(`${native.origin}/`);
      await page.getByTestId("collection-card").first().waitFor(WAIT);
    } else {
      // Without the collection commands the grid stays empty without a message, and the header
      // still works: Quick Edit opens the folder, or shows the native side's error.
      await page.getByRole("button", { name: /Quick Edit Folder/ }).waitFor(WAIT);
      s.answerNextPrompt(workspace.shoot);
      await page.getByRole("button", { name: /Quick Edit Folder/ }).first().click();
      if (has.open_folder) await page.waitForURL(/\/cull$/, WAIT);
      else await expectToast(page, /open_folder/);
    }
    await page.screenshot({ path: screenshotPath("native-library") });
    await expectClean(s, "library");
    await s.context.close();
  });

  it("opens the shoot folder in the cull page and shows its thumbnails", async () => {
    const s = await openPage(browser, at("/cull"), seen);
    const { page } = s;
    if (has.open_folder) {
      // The page shows its empty state until the session's answer arrives; an earlier test may
      // have left a folder open, and then the page fills from the session without the button.
      const session = await s.firstAnswer("get_session");
      if (!session?.photos?.length) {
        s.answerNextPrompt(workspace.shoot);
        await page.getByRole("button", { name: "Open Shoot Folder" }).click();
      }
      await page.getByTestId("cull-grid").waitFor(WAIT);
      await page.waitForFunction(() => [...document.querySelectorAll('[data-testid="cull-grid"] img')].some((img) => img.complete && img.naturalWidth > 0), null, WAIT);
      await page.getByRole("button", { name: /^Run AI Cull/ }).waitFor(WAIT);
    } else {
      await page.getByTestId("cull-empty").waitFor(WAIT);
      s.answerNextPrompt(workspace.shoot);
      await page.getByRole("button", { name: "Open Shoot Folder" }).click();
      await expectToast(page, /open_folder/);
    }
    await page.screenshot({ path: screenshotPath("native-cull") });
    await expectClean(s, "cull");
    await s.context.close();
  });

  it("renders the edit, deliver and profiles pages and their main controls", async () => {
    const s = await openPage(browser, at("/edit"), seen);
    const { page } = s;
    await Promise.race([page.getByTestId("edit-empty").waitFor(WAIT), page.getByTestId("edit-page").waitFor(WAIT)]);
    await page.screenshot({ path: screenshotPath("native-edit") });

    await go(page, "Deliver");
    await Promise.race([page.getByTestId("deliver-empty").waitFor(WAIT), page.getByTestId("deliver-page").waitFor(WAIT)]);
    await page.screenshot({ path: screenshotPath("native-deliver") });

    await page.getByRole("link", { name: /Profiles/ }).click();
    await page.getByTestId("profiles-page").waitFor(WAIT);
    // Checked on the page before any command: a blank name is refused.
    await page.getByRole("button", { name: "Create Personal Profile" }).click();
    await expectToast(page, "Enter a name for your personal AI profile.");
    await page.getByLabel("New profile name").fill("  E2E Look  ");
    await page.getByRole("button", { name: "Create Personal Profile" }).click();
    if (has.list_profiles && has.create_profile) {
      await page.getByTestId("personal-profile").first().waitFor(WAIT);
    } else if (!has.create_profile) {
      await expectToast(page, /create_profile/);
    }
    await page.screenshot({ path: screenshotPath("native-profiles") });

    await page.getByRole("button", { name: "Help" }).click();
    await page.getByRole("menuitem", { name: "Keyboard Shortcuts" }).click();
    await page.getByRole("cell", { name: "Ctrl+Shift+Z" }).waitFor(WAIT);
    await page.keyboard.press("Escape");
    await expectClean(s, "edit/deliver/profiles");
    await s.context.close();
  });
});

describe("the built page alone (demo library)", { skip: !existsSync(join(uiRoot, "dist/index.html")) && "ui/dist is not built" }, () => {
  let server;
  before(async () => {
    server = await startStatic(join(uiRoot, "dist"));
  });
  after(() => server?.stop());

  it("lists, searches and creates collections, then culls and edits the opened folder", async () => {
    const s = await openPage(browser, server.url);
    const { page } = s;
    // First start on a supported computer: the vision setup opens by itself once.
    await page.getByRole("dialog", { name: "Recommended: Download Full Local AI Model" }).waitFor(WAIT);
    await page.getByRole("button", { name: "Skip for now" }).click();
    assert.equal(await page.evaluate(() => localStorage.getItem("pelquora_editor_ai_setup_dismissed_v1")), "1");

    await page.getByTestId("collection-card").first().waitFor(WAIT);
    assert.equal(await page.getByTestId("collection-card").count(), 3);
    await page.getByLabel("Search collections").fill("  PORTRAIT ");
    assert.equal(await page.getByTestId("collection-card").count(), 1);
    await page.getByLabel("Search collections").fill("zzz");
    await page.getByText('No collections match "zzz".').waitFor(WAIT);
    await page.getByRole("button", { name: "Clear search" }).click();
    await page.screenshot({ path: screenshotPath("demo-library") });

    await page.getByRole("button", { name: "New Collection" }).first().click();
    await page.getByRole("button", { name: "Choose Folder…" }).click();
    assert.equal(await page.locator("#collection-name").inputValue(), "2026 10 04 Beach Engagement");
    await page.getByRole("button", { name: "+ Wedding" }).click();
    assert.equal(await page.locator("#collection-tags").inputValue(), "Wedding");
    await page.getByRole("button", { name: "Create & Open Collection" }).click();
    await page.waitForURL(/\/cull$/, WAIT);
    await expectToast(page, /^Collection "2026 10 04 Beach Engagement" ready \(10 photos\)$/);

    // Cull: grid with thumbnails, a run, filters and keys.
    await page.getByTestId("cull-grid").waitFor(WAIT);
    await page.waitForFunction(() => document.querySelectorAll('[data-testid="cull-grid"] img').length >= 8, null, WAIT);
    await page.getByRole("button", { name: "Run AI Cull (10)" }).click();
    await expectToast(page, /^AI Cull finished: 7 keepers \(1 romantic kept\), 1 blurry, 1 closed eyes, 1 duplicate\. Saved automatically to 10 files\.$/);
    await page.getByTestId("cull-results").waitFor(WAIT);
    await page.getByTestId("cull-filter-bar").getByRole("button", { name: /^Blurry/ }).click();
    assert.equal(await page.locator('[data-testid="cull-grid"] [data-photo-id]').count(), 1);
    await page.getByTestId("cull-filter-bar").getByRole("button", { name: /^All/ }).click();
    await page.getByRole("button", { name: "Loupe" }).click();
    await page.getByTestId("photo-viewer").waitFor(WAIT);
    const viewerName = () => page.getByTestId("photo-viewer").locator(".truncate.font-medium").textContent();
    const first = await viewerName();
    await page.locator("body").press("ArrowRight");
    await page.waitForFunction((name) => document.querySelector('[data-testid="photo-viewer"] .truncate.font-medium')?.textContent !== name, first, WAIT);
    await page.locator("body").press("2");
    await page.waitForFunction(() => document.querySelectorAll('[aria-label="Star rating"] svg.fill-amber-400').length === 2, null, WAIT);
    // The info icon inside a switch's label opens its tip and leaves the switch alone.
    const romantic = page.getByRole("checkbox").first();
    const was = await romantic.isChecked();
    await page.getByRole("button", { name: /^When two faces are close together/ }).click();
    await page.getByRole("tooltip").waitFor(WAIT);
    assert.equal(await romantic.isChecked(), was);
    await page.getByRole("button", { name: "Grid" }).click();
    await page.screenshot({ path: screenshotPath("demo-cull") });

    // Edit: a slider change, auto-adjust with its saved dialog, undo.
    await page.getByRole("button", { name: /^Continue to Edit/ }).click();
    await page.waitForURL(/\/edit$/, WAIT);
    await page.getByTestId("edit-page").waitFor(WAIT);
    const exposure = page.locator("#sl-exposure");
    await exposure.focus();
    await page.keyboard.press("ArrowRight");
    await page.keyboard.press("ArrowRight");
    await page.waitForFunction(() => document.querySelector("#sl-exposure")?.closest("div")?.parentElement?.textContent?.includes("+0.10"), null, WAIT);
    await page.getByTestId("auto-adjust").click();
    await page.getByRole("dialog", { name: "Adjustments Saved to Metadata" }).waitFor(WAIT);
    await page.getByRole("button", { name: "OK" }).click();
    await page.getByText("AI Edit already run").waitFor(WAIT);
    await page.locator("body").click({ position: { x: 700, y: 300 } });
    await page.keyboard.press("Control+z");
    await page.screenshot({ path: screenshotPath("demo-edit") });

    // Deliver: export through the folder dialog, publish with a blank title refused.
    await go(page, "Deliver");
    await page.getByTestId("deliver-page").waitFor(WAIT);
    await page.getByRole("button", { name: /^Export \d+ JPEGs?…$/ }).click();
    await expectToast(page, /^Exported \d+ JPEGs? to 2026-10-04 Beach Engagement\.$/);
    await page.getByLabel("Gallery Title").fill("   ");
    await page.getByRole("button", { name: /^Publish \d+ Photos?$/ }).click();
    await expectToast(page, "Enter a gallery title first.");
    await page.screenshot({ path: screenshotPath("demo-deliver") });

    // Profiles: create, train from the current shoot.
    await page.getByRole("link", { name: /Profiles/ }).click();
    await page.getByTestId("profiles-page").waitFor(WAIT);
    await page.getByLabel("New profile name").fill("My Wedding Look");
    await page.getByRole("button", { name: "Create Personal Profile" }).click();
    await page.getByText("Created “My Wedding Look”.", { exact: false }).waitFor(WAIT);
    await page.getByRole("button", { name: /^From Current Shoot \(\d+ edited\)$/ }).click();
    await expectToast(page, /^Trained "My Wedding Look" \(\+\d+ new, 0 updated · \d+ total edits\)\.$/);
    await page.screenshot({ path: screenshotPath("demo-profiles") });

    await expectClean(s, "demo");
    await s.context.close();
  });

  it("opens a shoot folder from the empty cull, edit and deliver pages", async () => {
    const s = await openPage(browser, server.url, seen);
    const { page } = s;
    const pages = [
      ["cull", "Open a shoot folder to start culling"],
      ["edit", "Open a shoot folder to start editing"],
      ["deliver", "Open a shoot folder first"],
    ];
    for (const [name, heading] of pages) {
      // Every load starts a fresh demo library with no folder open.
      await page.goto(`${server.url}${name}`);
      const empty = page.getByTestId(`${name}-empty`);
      await empty.getByRole("heading", { name: heading, exact: true }).waitFor(WAIT);
      await empty.getByRole("button", { name: "Open Shoot Folder" }).click();
      await expectToast(page, "Quick Edit: loaded 10 photos from 2026-10-04 Beach Engagement");
      await page.getByTestId(`${name}-page`).waitFor(WAIT);
      assert.equal(await empty.count(), 0, `${name}: the empty state stays after the folder opened`);
    }
    await expectClean(s, "empty pages");
    await s.context.close();
  });

  it("archives, restores and removes collections, refuses an offline one, and sets up the vision model", async () => {
    const s = await openPage(browser, server.url, seen);
    const { page } = s;
    const card = (name) => page.getByTestId("collection-card").filter({ hasText: name });
    await card("Studio Headshots").waitFor(WAIT);

    await card("Studio Headshots").getByRole("button", { name: /96 photos/ }).click();
    await expectToast(page, /^Folder offline \(\/media\/demo\/External\/2026-08-02 Studio Headshots\)\. Connect the drive or click "Relocate Folder…" on the card\.$/);
    assert.equal(await card("Studio Headshots").getByRole("menuitem", { name: "Show in File Manager" }).count(), 0);

    await page.getByRole("button", { name: "Collection actions for Harbor Wedding" }).click();
    await page.getByRole("menuitem", { name: "Archive" }).click();
    await expectToast(page, 'Archived "Harbor Wedding".');
    await page.getByRole("button", { name: "Archived (1)" }).click();
    await page.getByRole("button", { name: "Collection actions for Harbor Wedding" }).click();
    await page.getByRole("menuitem", { name: "Restore to Active" }).click();
    await expectToast(page, 'Restored "Harbor Wedding" to Active Collections.');
    await page.getByRole("button", { name: "Active (3)" }).click();

    await page.getByRole("button", { name: "Collection actions for Family Portraits" }).click();
    await page.getByRole("menuitem", { name: "Remove from Library" }).click();
    const confirm = page.getByRole("dialog", { name: "Remove from Library?" });
    await confirm.waitFor(WAIT);
    await page.keyboard.press("Escape");
    await confirm.waitFor({ state: "hidden", ...WAIT });
    await page.getByRole("button", { name: "Collection actions for Family Portraits" }).click();
    await page.getByRole("menuitem", { name: "Remove from Library" }).click();
    await confirm.getByRole("button", { name: "Remove from Library" }).click();
    await expectToast(page, 'Removed "Family Portraits" from Library. Your photo files on disk were not touched.');
    await page.waitForFunction(() => document.querySelectorAll('[data-testid="collection-card"]').length === 2, null, WAIT);

    // Vision model: the top-bar button opens the setup, the demo download installs at once.
    await page.getByRole("button", { name: "AI Model" }).click();
    await page.getByRole("button", { name: "Download Full AI Model (~2.8 GB)" }).click();
    await expectToast(page, "Full Local AI Model (Qwen3-VL 4B) installed and enabled.");
    await page.getByRole("button", { name: "Help" }).click();
    await page.getByRole("menuitem", { name: /Local Vision AI Model/ }).getByText("Installed").waitFor(WAIT);
    await page.getByRole("menuitem", { name: /Local Vision AI Model/ }).click();
    await page.getByRole("dialog", { name: "Full Local Vision AI Ready" }).getByText("Installed (2.77 GB on disk)").waitFor(WAIT);
    await page.getByRole("button", { name: "Done" }).click();

    // The training guide closes on Escape; the help dialog opens the Lightroom guide.
    await page.getByRole("button", { name: "Help" }).click();
    await page.getByRole("menuitem", { name: "AI Profile Training Guide" }).click();
    await page.getByRole("dialog", { name: "How to Train Your Own AI Editing Profile" }).waitFor(WAIT);
    await page.keyboard.press("Escape");
    await page.getByRole("button", { name: "Help" }).click();
    await page.getByRole("menuitem", { name: "Quick Start Guide" }).click();
    await page.getByRole("button", { name: "Lightroom Classic Guide" }).click();
    await page.getByRole("dialog", { name: "How to Use Pelquora AI Editor with Lightroom Classic" }).waitFor(WAIT);
    assert.equal(await page.getByRole("dialog", { name: "Pelquora AI Editor Help" }).count(), 0);
    await page.screenshot({ path: screenshotPath("demo-lightroom-guide") });
    await page.getByRole("button", { name: "Got It" }).click();

    await expectClean(s, "demo library actions");
    await s.context.close();
  });
});
