// Browser tests of the five pages: against the application's loopback mode (the real native
// side) and against the built page alone (the demo library). Each page is opened, its main
// controls are used, a screenshot is saved under ui/test-results/, and no console error or
// content-security-policy violation may appear.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { join } from "node:path";
import {
  binary,
  launchBrowser,
  makeJpeg,
  makeWorkspace,
  openPage,
  screenshotPath,
  startNative,
  startStatic,
  uiRoot,
} from "./harness.mjs";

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
  const arg =
    typeof expected === "string"
      ? { exact: expected, src: "", flags: "" }
      : { exact: null, src: expected.source, flags: expected.flags };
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
    const shown = await page
      .getByTestId("toast")
      .textContent()
      .catch(() => null);
    throw new Error(`the notice never read ${expected}; it reads ${JSON.stringify(shown)}`, {
      cause: error,
    });
  }
}

/** Waits until the notice reads the expected text and has the expected tone. */
async function expectNotice(page, expected, tone) {
  await expectToast(page, expected);
  assert.equal(
    await page.getByTestId("toast").getAttribute("data-tone"),
    tone,
    `the tone of the notice ${expected}`,
  );
}

/** Counts the page's requests of native commands, by command name. */
function countCommands(page) {
  const counts = new Map();
  page.on("request", (request) => {
    const match = /\/ipc\/([^/?]+)$/.exec(new URL(request.url()).pathname);
    if (match)
      counts.set(decodeURIComponent(match[1]), (counts.get(decodeURIComponent(match[1])) ?? 0) + 1);
  });
  return (command) => counts.get(command) ?? 0;
}

/** Makes the native side refuse a command with an error answer, as a failing command does. */
async function refuse(page, command, text) {
  await page.route(`**/ipc/${command}`, (route) =>
    route.fulfill({ status: 400, contentType: "text/plain; charset=utf-8", body: text }),
  );
}

const viewerName = (page) =>
  page.getByTestId("photo-viewer").locator(".truncate.font-medium").textContent();
const viewButton = (page, name) =>
  page.getByTestId("cull-filter-bar").getByRole("button", { name, exact: true });
const card = (page, name) =>
  page.getByTestId("cull-grid").locator("[data-photo-id]").filter({ hasText: name });

async function go(page, tabName) {
  await page
    .getByRole("navigation", { name: "Workflow steps" })
    .getByRole("link", { name: new RegExp(tabName) })
    .click();
}

describe(
  "against pelquora --serve",
  { skip: !existsSync(binary) && `no application binary at ${binary}` },
  () => {
    let native;
    let loupeShoot;
    let emptyShoot;
    before(async () => {
      // Twelve photos (three rows of the grid) named as a camera names them, and a folder without any.
      loupeShoot = join(workspace.base, "Loupe_Shoot");
      emptyShoot = join(workspace.base, "Empty_Shoot");
      mkdirSync(loupeShoot);
      mkdirSync(emptyShoot);
      for (let i = 0; i < 12; i += 1)
        makeJpeg(join(loupeShoot, `DSC_${1001 + i}.jpg`), 120, 80, i + 7);
      native = await startNative(binary, workspace);
    });
    after(() => native?.stop());
    // The page takes the token from the address's fragment and keeps it there as it navigates.
    const at = (path) => native.url.replace(/\/#token=/, `${path}#token=`);
    const onCull = /\/cull(#token=[^#]*)?$/;

    it("serves the page under its policy; the library page renders and answers its controls", async () => {
      const s = await openPage(browser, native.url, seen);
      const { page } = s;
      await page.getByTestId("library-page").waitFor(WAIT);
      await page.getByRole("heading", { name: "Collections", exact: true }).waitFor(WAIT);
      const response = await page.request.get(`${native.origin}/`);
      assert.match(response.headers()["content-security-policy"] ?? "", /script-src[^;]*'self'/);
      await page.getByRole("button", { name: "New Collection" }).first().click();
      await page.getByRole("dialog", { name: "New Collection" }).waitFor(WAIT);
      s.answerNextPrompt(workspace.shoot);
      await page.getByRole("button", { name: "Choose Folder…" }).click();
      await page.getByTestId("collection-folder").waitFor(WAIT);
      assert.equal(await page.locator("#collection-name").inputValue(), "Beach Engagement Final");
      await page.getByRole("button", { name: "Create & Open Collection" }).click();
      await page.waitForURL(onCull, WAIT);
      await page.goto(at("/"));
      await page.getByTestId("collection-card").first().waitFor(WAIT);
      await page.screenshot({ path: screenshotPath("native-library") });
      await expectClean(s, "library");
      await s.context.close();
    });

    it("opens the shoot folder in the cull page and shows its thumbnails", async () => {
      const s = await openPage(browser, at("/cull"), seen);
      const { page } = s;
      // The page shows its empty state until the session's answer arrives; an earlier test may
      // have left a folder open, and then the page fills from the session without the button.
      const session = await s.firstAnswer("get_session");
      if (!session?.photos?.length) {
        s.answerNextPrompt(workspace.shoot);
        await page.getByRole("button", { name: "Open Shoot Folder" }).click();
      }
      await page.getByTestId("cull-grid").waitFor(WAIT);
      await page.waitForFunction(
        () =>
          [...document.querySelectorAll('[data-testid="cull-grid"] img')].some(
            (img) => img.complete && img.naturalWidth > 0,
          ),
        null,
        WAIT,
      );
      await page.getByRole("button", { name: /^Run AI Cull/ }).waitFor(WAIT);
      await page.screenshot({ path: screenshotPath("native-cull") });

      // No vision model is set up here: the cull's engine choice and the model's dialog say what
      // sets it up, and neither offers a download.
      const download = page.getByRole("button", { name: /Download Full AI Model/ });
      await page.getByRole("button", { name: "Full Vision AI", exact: true }).click();
      await page
        .getByTestId("vision-not-set-up")
        .getByText(/local-vision\.json/)
        .waitFor(WAIT);
      assert.equal(await download.count(), 0);
      await page.getByRole("button", { name: "Help" }).click();
      await page.getByRole("menuitem", { name: /Local Vision AI Model/ }).click();
      const dialog = page.getByRole("dialog", { name: "The Local Vision AI Model Is Not Set Up" });
      await dialog.getByText(/local-vision\.json/).waitFor(WAIT);
      assert.equal(await download.count(), 0);
      await dialog.getByRole("button", { name: "Close", exact: true }).click();
      await page.getByRole("button", { name: "Fast Built-in", exact: true }).click();
      await expectClean(s, "cull");
      await s.context.close();
    });

    // The browser sends its cookies for 127.0.0.1 to every port of it, and pages of any port are
    // one site to it: nothing it sends by itself may open the server.
    it("a page on another port of 127.0.0.1 gets nothing that opens the server", async () => {
      const s = await openPage(browser, native.url, seen);
      const { page } = s;
      await quickOpen(s, loupeShoot);
      const shown = page.locator('[data-testid="cull-grid"] img').first();
      await shown.waitFor(WAIT);
      const src = await shown.getAttribute("src");
      assert.match(src, /[?&]key=[0-9a-f]+/, "the page's images carry its image key");
      assert.deepEqual(await s.context.cookies(), [], "no cookie is set");

      let sent = null;
      const other = createServer((req, res) => {
        sent ??= req.headers.cookie ?? "";
        res.writeHead(200, { "Content-Type": "text/html", "Cache-Control": "no-store" });
        res.end("<!doctype html><title>Another server</title>");
      });
      await new Promise((done) => other.listen(0, "127.0.0.1", done));
      try {
        const elsewhere = await s.context.newPage();
        await elsewhere.goto(`http://127.0.0.1:${other.address().port}/`);
        // A command from that page, with every credential the browser would add.
        const command = elsewhere.waitForResponse((r) => r.url().endsWith("/ipc/get_session"));
        await elsewhere.evaluate((origin) => {
          void fetch(`${origin}/ipc/get_session`, {
            method: "POST",
            mode: "no-cors",
            credentials: "include",
            headers: { "Content-Type": "text/plain" },
            body: "{}",
          }).catch(() => {});
        }, native.origin);
        assert.notEqual((await command).status(), 200);
        // The page's image without its key: an <img> sends no Origin, only what the browser holds.
        const bare = src.replace(/&key=[0-9a-f]+/, "");
        const picture = elsewhere.waitForResponse((r) => r.url() === bare);
        await elsewhere.evaluate((url) => {
          const img = document.createElement("img");
          img.src = url;
          document.body.append(img);
        }, bare);
        assert.equal((await picture).status(), 401);
        await elsewhere.close();
        // Whatever the browser sent the other server opens nothing, sent again without an Origin.
        const replay = await fetch(`${native.origin}/ipc/get_session`, {
          method: "POST",
          headers: { Cookie: sent ?? "", "Content-Type": "application/json" },
          body: "{}",
        });
        assert.equal(replay.status, 401);
      } finally {
        other.close();
      }
      await expectClean(s, "another port");
      await s.context.close();
    });

    it("renders the edit, deliver and profiles pages and their main controls", async () => {
      const s = await openPage(browser, at("/edit"), seen);
      const { page } = s;
      await Promise.race([
        page.getByTestId("edit-empty").waitFor(WAIT),
        page.getByTestId("edit-page").waitFor(WAIT),
      ]);
      await page.screenshot({ path: screenshotPath("native-edit") });

      await go(page, "Deliver");
      await Promise.race([
        page.getByTestId("deliver-empty").waitFor(WAIT),
        page.getByTestId("deliver-page").waitFor(WAIT),
      ]);
      await page.screenshot({ path: screenshotPath("native-deliver") });

      await page.getByRole("link", { name: /Profiles/ }).click();
      await page.getByTestId("profiles-page").waitFor(WAIT);
      // Checked on the page before any command: a blank name is refused.
      await page.getByRole("button", { name: "Create Personal Profile" }).click();
      await expectToast(page, "Enter a name for your personal AI profile.");
      await page.getByLabel("New profile name").fill("  E2E Look  ");
      await page.getByRole("button", { name: "Create Personal Profile" }).click();
      await page.getByTestId("personal-profile").first().waitFor(WAIT);
      await page.screenshot({ path: screenshotPath("native-profiles") });
      // The new profile is the active one and has learned nothing, so Auto-Adjust waits; the
      // built-in starter, made active, is trained and lets it run.
      await go(page, "Edit");
      await Promise.race([
        page.getByTestId("edit-empty").waitFor(WAIT),
        page.getByTestId("edit-page").waitFor(WAIT),
      ]);
      const adjust = page.getByTestId("auto-adjust");
      // The cull test left the shoot open.
      assert.equal(await adjust.isEnabled(), false);
      await page.getByRole("link", { name: /Profiles/ }).click();
      await page.getByTestId("profiles-page").waitFor(WAIT);
      const useStarter = page.getByRole("button", { name: "Use Starter Profile" });
      if ((await useStarter.count()) > 0) {
        await useStarter.first().click();
        await expectNotice(page, "Active AI editing profile updated.", "success");
        await go(page, "Edit");
        await page.waitForFunction(
          () => !document.querySelector('[data-testid="auto-adjust"]')?.disabled,
          null,
          WAIT,
        );
        await page.getByRole("link", { name: /Profiles/ }).click();
        await page.getByTestId("profiles-page").waitFor(WAIT);
      }
      await page.screenshot({ path: screenshotPath("native-profiles") });

      await page.getByRole("button", { name: "Help" }).click();
      await page.getByRole("menuitem", { name: "Keyboard Shortcuts" }).click();
      await page.getByRole("cell", { name: "Ctrl+Shift+Z" }).waitFor(WAIT);
      await page.keyboard.press("Escape");
      await expectClean(s, "edit/deliver/profiles");
      await s.context.close();
    });

    /** Opens a folder through the library page's Quick Edit button; resolves on the cull page. */
    async function quickOpen(s, folder) {
      const { page } = s;
      await page.getByTestId("library-page").waitFor(WAIT);
      await s.firstAnswer("get_session");
      s.answerNextPrompt(folder);
      await page
        .getByRole("button", { name: /Quick Edit Folder/ })
        .first()
        .click();
      await page.waitForURL(onCull, WAIT);
    }

    it("says plainly that an empty folder holds no photos", async () => {
      const s = await openPage(browser, native.url, seen);
      const { page } = s;
      await quickOpen(s, emptyShoot);
      await expectNotice(
        page,
        "Empty_Shoot holds no photos: choose a folder of RAW, DNG or JPEG files",
        "info",
      );
      await page
        .getByTestId("cull-empty")
        .getByRole("heading", { name: "Empty_Shoot holds no photos", exact: true })
        .waitFor(WAIT);
      await page.screenshot({ path: screenshotPath("native-empty-folder") });
      await expectClean(s, "empty folder");
      await s.context.close();
    });

    it("opens the loupe on the active photo after the arrow keys moved it", async () => {
      const s = await openPage(browser, native.url, seen);
      const { page } = s;
      await quickOpen(s, loupeShoot);
      await card(page, "DSC_1001.jpg").click();
      // Focus stays on the card clicked while the arrow keys move the active photo along.
      for (let i = 0; i < 3; i += 1) await page.keyboard.press("ArrowRight");
      await page.waitForFunction(
        () =>
          document
            .querySelector('[data-testid="cull-grid"] .ring-2')
            ?.getAttribute("aria-label") === "DSC_1004.jpg",
        null,
        WAIT,
      );
      const activeId = await card(page, "DSC_1004.jpg").getAttribute("data-photo-id");
      await page.keyboard.press("Enter");
      await page.getByTestId("photo-viewer").waitFor(WAIT);
      assert.equal(await viewerName(page), "DSC_1004.jpg");
      await page.waitForFunction(
        (id) =>
          document
            .querySelector('[data-testid="photo-viewer"] [data-testid="preview-image"]')
            ?.getAttribute("src")
            ?.includes(`/preview/${id}?`),
        activeId,
        WAIT,
      );

      // Into the next row, back to the grid with its button, then the loupe button.
      await viewButton(page, "Grid").click();
      for (let i = 0; i < 4; i += 1) await page.keyboard.press("ArrowRight");
      await viewButton(page, "Loupe").click();
      assert.equal(await viewerName(page), "DSC_1008.jpg");
      await viewButton(page, "Grid").click();
      // Across rows: focus keeps up with the active photo, row after row.
      await card(page, "DSC_1002.jpg").click();
      for (let i = 0; i < 7; i += 1) await page.keyboard.press("ArrowRight");
      await page.keyboard.press("Enter");
      assert.equal(await viewerName(page), "DSC_1009.jpg");
      await expectClean(s, "loupe");
      await s.context.close();
    });

    it("the loupe shows the thumbnail at once, renders its neighbours ahead and says if a photo is edited", async () => {
      const s = await openPage(browser, native.url, seen);
      const { page } = s;
      const previews = [];
      // Renders take their time, as large photos do: none comes before the test has seen the
      // thumbnail stand in, however slow the page is to show it.
      let standInSeen;
      const seenStandIn = new Promise((resolve) => (standInSeen = resolve));
      await page.route("**/pelquora-img/preview/**", async (route) => {
        previews.push(new URL(route.request().url()).pathname.split("/").pop());
        await seenStandIn;
        await new Promise((r) => setTimeout(r, 1500));
        await route.continue();
      });
      await quickOpen(s, loupeShoot);
      const ids = {};
      for (const n of ["DSC_1001.jpg", "DSC_1002.jpg", "DSC_1003.jpg"])
        ids[n] = await card(page, n).getAttribute("data-photo-id");
      await card(page, "DSC_1002.jpg").dblclick();
      await page.getByTestId("photo-viewer").waitFor(WAIT);
      const standIn = () =>
        page.evaluate(
          () =>
            document
              .querySelector('[data-testid="photo-viewer"] img:not([data-testid="preview-image"])')
              ?.getAttribute("src") ?? null,
        );
      // While the render is made, the thumbnail stands in.
      await page.waitForFunction(
        () =>
          /\/thumb\//.test(
            document
              .querySelector('[data-testid="photo-viewer"] img:not([data-testid="preview-image"])')
              ?.getAttribute("src") ?? "",
          ),
        null,
        WAIT,
      );
      assert.match((await standIn()) ?? "", /\/thumb\//);
      standInSeen();
      await page.getByTestId("preview-image").waitFor(WAIT);
      assert.equal(
        await page.getByTitle("Toggle Before / After (shortcut: \\)").textContent(),
        " After (Not Edited)",
      );
      // Once shown, the next and then the previous photo are rendered ahead, one at a time.
      const deadline = Date.now() + 10000;
      while (Date.now() < deadline && !previews.includes(ids["DSC_1001.jpg"]))
        await page.waitForTimeout(50);
      assert.ok(previews.includes(ids["DSC_1003.jpg"]), "the next photo renders ahead");
      assert.ok(previews.includes(ids["DSC_1001.jpg"]), "the previous photo renders ahead");
      assert.ok(
        previews.indexOf(ids["DSC_1003.jpg"]) < previews.indexOf(ids["DSC_1001.jpg"]),
        "the next photo first",
      );
      await page.unrouteAll();
      await expectClean(s, "loupe stand-in");
      await s.context.close();
    });

    it("counts picks one way everywhere and refuses P in Star Rating mode", async () => {
      const picksShoot = join(workspace.base, "Picks_Shoot");
      mkdirSync(picksShoot);
      for (let i = 0; i < 3; i += 1) makeJpeg(join(picksShoot, `P_${i + 1}.jpg`), 90, 60, i + 11);
      const s = await openPage(browser, native.url, seen);
      const { page } = s;
      await quickOpen(s, picksShoot);
      await card(page, "P_1.jpg").click();
      await page.keyboard.press("p");
      await card(page, "P_2.jpg").click();
      await page.keyboard.press("3");
      await card(page, "P_3.jpg").click();
      await page.keyboard.press("5");
      const picked = viewButton(page, "Picked");
      await page
        .waitForFunction(
          () =>
            [...document.querySelectorAll('[data-testid="cull-filter-bar"] button')].some((b) =>
              /^Picked\s*1$/.test(b.textContent.trim()),
            ),
          null,
          WAIT,
        )
        .catch(async (error) => {
          throw new Error(`the Picked chip reads ${await picked.textContent().catch(() => "?")}`, {
            cause: error,
          });
        });
      await go(page, "Deliver");
      await page.getByText("Picked (1)", { exact: false }).first().waitFor(WAIT);

      // Star Rating mode: P would set a pick the mode never shows.
      await go(page, "Cull");
      const markMode = (name) => page.locator("button[aria-pressed]").filter({ hasText: name });
      await markMode("Star Rating").click();
      const flags = countCommands(page);
      await card(page, "P_2.jpg").click();
      await page.keyboard.press("p");
      await expectNotice(
        page,
        "P picks only in Pick Flag mode: in Star Rating mode, mark keepers with the 1–5 keys",
        "info",
      );
      assert.equal(flags("set_photo_flag"), 0);
      await markMode("Pick Flag").click();
      await expectClean(s, "picks");
      await s.context.close();
    });

    /** Marks a photo: the page shows the lost connection and makes no call after it. */
    async function expectLostAndQuiet(page, name) {
      const count = countCommands(page);
      await card(page, name).click();
      await page.keyboard.press("3");
      const banner = page.getByTestId("connection-lost");
      await banner.waitFor(WAIT);
      assert.equal(
        (await banner.textContent()).trim(),
        "The connection to Pelquora Editor was lost: reopen the address it printed",
      );
      const made = count("set_photo_rating");
      await page.keyboard.press("4");
      await page.keyboard.press("p");
      await page.waitForTimeout(300);
      assert.equal(count("set_photo_rating"), made, "no call after the connection was lost");
      assert.equal(count("set_photo_flag"), 0);
    }

    it("after the application restarts, the open page says the connection is lost and stops calling; image URLs are new", async () => {
      const restartShoot = join(workspace.base, "Restart_Shoot");
      mkdirSync(restartShoot);
      for (let i = 0; i < 2; i += 1) makeJpeg(join(restartShoot, `R_${i + 1}.jpg`), 90, 60, i + 21);
      const own = { ...workspace, base: join(workspace.base, "restart-home") };
      mkdirSync(join(own.base, "data"), { recursive: true });
      mkdirSync(join(own.base, "cache"), { recursive: true });
      let first = await startNative(binary, own);
      // A failure stops the applications this test started, so the run reports it and ends.
      let second = null;
      try {
        const port = new URL(first.origin).port;
        const headers = (origin, token) => ({
          Authorization: `Bearer ${token}`,
          Origin: origin,
          "Content-Type": "application/json",
        });
        const open = async (native, token) => {
          const r = await fetch(`${native.origin}/ipc/open_folder`, {
            method: "POST",
            headers: headers(native.origin, token),
            body: JSON.stringify({ path: restartShoot }),
          });
          assert.equal(r.status, 200);
          return (await r.json()).photos;
        };
        const before = await open(first, "e2e-token-0123456789");
        const s = await openPage(browser, first.url, seen);
        const { page } = s;
        await quickOpen(s, restartShoot);
        await card(page, "R_1.jpg").waitFor(WAIT);
        first.stop();
        await first.exited();
        first = null;
        // Started again on the same port; it prints a new address with a new token.
        second = await startNative(binary, own, { port, token: "e2e-token-restarted-987" });
        const after = await open(second, "e2e-token-restarted-987");
        // The same photo's image URLs of the new run differ from those of the old one.
        assert.notEqual(after[0].rev, before[0].rev);
        await expectLostAndQuiet(page, "R_1.jpg");
        await page.screenshot({ path: screenshotPath("native-connection-lost") });
        await s.context.close();
      } finally {
        first?.stop();
        second?.stop();
      }
    });

    it("when the application has gone, the open page says so at once and stops calling", async () => {
      const goneShoot = join(workspace.base, "Gone_Shoot");
      mkdirSync(goneShoot);
      makeJpeg(join(goneShoot, "G_1.jpg"), 90, 60, 41);
      const own = { ...workspace, base: join(workspace.base, "gone-home") };
      mkdirSync(join(own.base, "data"), { recursive: true });
      mkdirSync(join(own.base, "cache"), { recursive: true });
      const native = await startNative(binary, own);
      // A failure stops the application this test started, so the run reports it and ends.
      try {
        const s = await openPage(browser, native.url, seen);
        const { page } = s;
        await quickOpen(s, goneShoot);
        await card(page, "G_1.jpg").waitFor(WAIT);
        native.stop();
        await native.exited();
        // Nothing comes back: the notice shows without waiting for a new server.
        await expectLostAndQuiet(page, "G_1.jpg");
        await s.context.close();
      } finally {
        native.stop();
      }
    });

    it("the DNG metadata mode is one setting of the application, the same in every window", async () => {
      const dngShoot = join(workspace.base, "Dng_Shoot");
      mkdirSync(dngShoot);
      makeJpeg(join(dngShoot, "D_1.jpg"), 90, 60, 31);
      // Only its name matters here: the page offers the DNG choice when a photo is a DNG.
      makeJpeg(join(dngShoot, "D_2.dng"), 90, 60, 32);
      const modeButton = (page, label) =>
        page.locator("button[aria-pressed]").filter({ hasText: label });
      const first = await openPage(browser, native.url, seen);
      await quickOpen(first, dngShoot);
      await go(first.page, "Deliver");
      await modeButton(first.page, ".XMP Sidecar").click();
      await first.page.waitForFunction(
        () =>
          [...document.querySelectorAll("button[aria-pressed=true]")].some((b) =>
            b.textContent.includes(".XMP Sidecar"),
          ),
        null,
        WAIT,
      );
      // Another window (another browser profile: nothing of the first one's storage).
      const second = await openPage(browser, native.url, seen);
      await quickOpen(second, dngShoot);
      await go(second.page, "Deliver");
      await second.page.waitForFunction(
        () =>
          [...document.querySelectorAll("button[aria-pressed=true]")].some((b) =>
            b.textContent.includes(".XMP Sidecar"),
          ),
        null,
        WAIT,
      );
      await modeButton(second.page, "Embed in .DNG").click();
      await second.page.waitForFunction(
        () =>
          [...document.querySelectorAll("button[aria-pressed=true]")].some((b) =>
            b.textContent.includes("Embed in .DNG"),
          ),
        null,
        WAIT,
      );
      await second.context.close();
      await first.context.close();
    });

    it("a refused flag or rating says so and the marks stay as the native side holds them", async () => {
      const s = await openPage(browser, native.url, seen);
      const { page } = s;
      await quickOpen(s, loupeShoot);
      await card(page, "DSC_1003.jpg").click();
      await viewButton(page, "Loupe").click();
      assert.equal(await viewerName(page), "DSC_1003.jpg");
      const pick = page.getByTestId("photo-viewer").getByRole("button", { name: "Pick" });
      const stars = () =>
        page.evaluate(
          () => document.querySelectorAll('[aria-label="Star rating"] svg.fill-amber-400').length,
        );

      // The commands refuse (forced by the test).
      await refuse(page, "set_photo_flag", "Failed saving flag metadata: the file is read-only");
      await refuse(
        page,
        "set_photo_rating",
        "Failed saving rating metadata: the file is read-only",
      );
      // The view mode is not kept across a load: the loupe opens again on the active photo.
      const loupeOn = async (name) => {
        await card(page, name).click();
        await viewButton(page, "Loupe").click();
        assert.equal(await viewerName(page), name);
      };
      await page.reload();
      await loupeOn("DSC_1003.jpg");
      const reread = page.waitForResponse((r) => r.url().endsWith("/ipc/get_session"), WAIT);
      await pick.click();
      await expectNotice(page, "Failed saving flag metadata: the file is read-only", "error");
      await reread;
      assert.doesNotMatch((await pick.getAttribute("class")) ?? "", /bg-emerald-600/);
      await page.locator("body").press("4");
      await expectNotice(page, "Failed saving rating metadata: the file is read-only", "error");
      assert.equal(await stars(), 0);

      // The native side holds no mark either: a fresh page shows none.
      await page.unrouteAll();
      await page.reload();
      await loupeOn("DSC_1003.jpg");
      assert.doesNotMatch((await pick.getAttribute("class")) ?? "", /bg-emerald-600/);
      assert.equal(await stars(), 0);
      await page.screenshot({ path: screenshotPath("native-refused-flag") });
      await expectClean(s, "refused marks");
      await s.context.close();
    });

    it("a refused slider, paste or reset says so and the sliders show what the native side holds", async () => {
      const s = await openPage(browser, native.url, seen);
      const { page } = s;
      await quickOpen(s, loupeShoot);
      await refuse(page, "update_photo_edits", "Failed saving edit metadata: the disk is full");
      await refuse(page, "apply_edits_batch", "Failed saving edit metadata: the disk is full");
      await refuse(page, "reset_photo_edits", "Failed saving edit metadata: the disk is full");
      await go(page, "Edit");
      await page.getByTestId("edit-page").waitFor(WAIT);
      const exposureText = () =>
        page.evaluate(
          () =>
            document.querySelector("#sl-exposure")?.parentElement?.querySelector("button")
              ?.textContent,
        );
      const contrastText = () =>
        page.evaluate(
          () =>
            document.querySelector("#sl-contrast")?.parentElement?.querySelector("button")
              ?.textContent,
        );
      assert.equal(await exposureText(), "0.00");

      await page.locator("#sl-exposure").focus();
      await page.keyboard.press("ArrowRight");
      await expectNotice(page, "Failed saving edit metadata: the disk is full", "error");
      await page.waitForFunction(
        () =>
          document.querySelector("#sl-exposure")?.parentElement?.querySelector("button")
            ?.textContent === "0.00",
        null,
        WAIT,
      );
      assert.equal(await page.locator("#sl-exposure").inputValue(), "0");

      // Paste: a contrast change still waiting for its send is dropped by the paste; the refusal
      // brings the slider back to the stored value.
      await page.getByRole("button", { name: "Copy", exact: true }).click();
      await page.locator("#sl-contrast").focus();
      await page.keyboard.down("ArrowRight");
      await page.getByRole("button", { name: "Paste", exact: true }).click();
      await page.keyboard.up("ArrowRight");
      await expectNotice(page, "Failed saving edit metadata: the disk is full", "error");
      await page.waitForFunction(
        () =>
          document.querySelector("#sl-contrast")?.parentElement?.querySelector("button")
            ?.textContent === "0",
        null,
        WAIT,
      );

      await page.getByRole("button", { name: "Reset", exact: true }).click();
      await expectNotice(page, "Failed saving edit metadata: the disk is full", "error");
      assert.equal(await exposureText(), "0.00");
      assert.equal(await contrastText(), "0");

      await page.unrouteAll();
      await page.reload();
      await page.getByTestId("edit-page").waitFor(WAIT);
      assert.equal(await exposureText(), "0.00");
      await page.screenshot({ path: screenshotPath("native-refused-edit") });
      await expectClean(s, "refused edits");
      await s.context.close();
    });

    it("a collection's new profile, now the active one, is the profile a new collection starts from", async () => {
      const folder = join(workspace.base, "Profile_Shoot");
      mkdirSync(folder);
      makeJpeg(join(folder, "P_1.jpg"), 90, 60, 5);
      const s = await openPage(browser, native.url, seen);
      const { page } = s;
      await page.getByTestId("library-page").waitFor(WAIT);
      const invoke = (command, args) =>
        page.evaluate(([c, a]) => window.__PELQUORA__.invoke(c, a), [command, args]);
      const listed = await invoke("create_profile", { name: "Studio Look" });
      const studio = listed.find((p) => p.name === "Studio Look");
      const starter = listed.find((p) => p.isStarter);
      await invoke("set_active_profile", { id: starter.id });
      await invoke("create_collection", {
        input: { name: "Profile Shoot", folderPath: folder, tags: [], profileId: starter.id },
      });
      await page.reload();
      await page.getByTestId("library-page").waitFor(WAIT);

      await page.getByRole("button", { name: "Collection actions for Profile Shoot" }).click();
      await page.getByRole("menuitem", { name: "Edit Details" }).click();
      const edit = page.getByRole("dialog", { name: "Edit Collection Details" });
      await edit.waitFor(WAIT);
      const choice = edit.getByLabel("AI Editing Profile");
      await page.waitForFunction(
        (id) =>
          [...document.querySelectorAll("#collection-profile option")].some((o) => o.value === id),
        studio.id,
        WAIT,
      );
      await choice.selectOption(studio.id);
      await edit.getByRole("button", { name: "Save Changes" }).click();
      await expectNotice(page, 'Updated "Profile Shoot".', "success");
      await edit.waitFor({ state: "detached", ...WAIT });
      // The open collection's profile became the active one on the native side.
      assert.equal((await invoke("list_profiles")).find((p) => p.isActive)?.id, studio.id);

      await page.getByRole("button", { name: "New Collection" }).first().click();
      const create = page.getByRole("dialog", { name: "New Collection" });
      await create.waitFor(WAIT);
      await page.waitForFunction(
        (id) => document.querySelector("#collection-profile")?.value === id,
        studio.id,
        WAIT,
      );
      await page.keyboard.press("Escape");
      await invoke("set_active_profile", { id: starter.id });
      await expectClean(s, "collection profile");
      await s.context.close();
    });

    it("Sync Batch asks first, copies the chosen groups and its undo puts every file back", async () => {
      const syncShoot = join(workspace.base, "Sync_Shoot");
      mkdirSync(syncShoot);
      for (let i = 0; i < 3; i += 1) makeJpeg(join(syncShoot, `S_${i + 1}.jpg`), 90, 60, i + 3);
      // Another tool's sidecar, with a value the sliders do not show.
      const foreign = join(syncShoot, "S_3.jpg.xmp");
      const lightroom = [
        '<x:xmpmeta xmlns:x="adobe:ns:meta/">',
        ' <rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">',
        '  <rdf:Description rdf:about=""',
        '    xmlns:crs="http://ns.adobe.com/camera-raw-settings/1.0/"',
        '   crs:ProcessVersion="6.7"',
        '   crs:Exposure2012="+0.35"',
        '   crs:HasSettings="True"/>',
        " </rdf:RDF>",
        "</x:xmpmeta>",
        "",
      ].join("\n");
      writeFileSync(foreign, lightroom);
      const s = await openPage(browser, native.url, seen);
      const { page } = s;
      const count = countCommands(page);
      await quickOpen(s, syncShoot);
      await card(page, "S_1.jpg").click();
      await go(page, "Edit");
      await page.getByTestId("edit-page").waitFor(WAIT);
      await page.locator("#sl-vibrance").focus();
      for (let i = 0; i < 3; i += 1) await page.keyboard.press("ArrowRight");
      await page.waitForFunction(
        () =>
          document.querySelector("#sl-vibrance")?.parentElement?.querySelector("button")
            ?.textContent !== "0",
        null,
        WAIT,
      );

      // Nothing changes before the photographer says so.
      await page.getByRole("button", { name: "Sync Batch", exact: true }).click();
      const dialog = page.getByRole("dialog", { name: "Sync Settings" });
      await dialog.waitFor(WAIT);
      await dialog.getByRole("button", { name: "Cancel", exact: true }).click();
      await dialog.waitFor({ state: "detached", ...WAIT });
      assert.equal(count("apply_edits_batch"), 0);
      assert.equal(readFileSync(foreign, "utf8"), lightroom);

      await page.getByRole("button", { name: "Sync Batch", exact: true }).click();
      await dialog.waitFor(WAIT);
      await dialog.getByLabel("Light", { exact: true }).uncheck();
      await dialog.getByRole("button", { name: "Sync 3 Photos", exact: true }).click();
      await expectNotice(page, "Synced current look to 3 photos (saved to metadata)", "success");
      const synced = readFileSync(foreign, "utf8");
      assert.notEqual(synced, lightroom);
      // Light was left out: the photo keeps its own exposure; the vibrance came along.
      assert.match(synced, /Exposure2012="\+0\.35"/);
      assert.match(synced, /Vibrance="\+\d+"/);

      await page.locator("body").click({ position: { x: 5, y: 5 } });
      await page.keyboard.press("Control+z");
      await page.waitForFunction(
        () =>
          document.querySelector('[data-testid="toast"]') === null ||
          !/Synced/.test(document.querySelector('[data-testid="toast"]')?.textContent ?? ""),
        null,
        WAIT,
      );
      const deadline = Date.now() + 10000;
      while (readFileSync(foreign, "utf8") !== lightroom && Date.now() < deadline)
        await page.waitForTimeout(100);
      assert.equal(readFileSync(foreign, "utf8"), lightroom);
      await page.screenshot({ path: screenshotPath("native-sync-batch") });
      await expectClean(s, "sync batch");
      await s.context.close();
    });
  },
);

describe(
  "the built page alone (demo library)",
  { skip: !existsSync(join(uiRoot, "dist/index.html")) && "ui/dist is not built" },
  () => {
    let server;
    before(async () => {
      server = await startStatic(join(uiRoot, "dist"));
    });
    after(() => server?.stop());

    it("lists, searches and creates collections, then culls and edits the opened folder", async () => {
      const s = await openPage(browser, server.url);
      const { page } = s;
      // First start on a supported computer: the vision setup opens by itself once.
      await page
        .getByRole("dialog", { name: "Recommended: Download Full Local AI Model" })
        .waitFor(WAIT);
      await page.getByRole("button", { name: "Skip for now" }).click();
      assert.equal(
        await page.evaluate(() => localStorage.getItem("pelquora_editor_ai_setup_dismissed_v1")),
        "1",
      );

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
      assert.equal(
        await page.locator("#collection-name").inputValue(),
        "2026 10 04 Beach Engagement",
      );
      await page.getByRole("button", { name: "+ Wedding" }).click();
      assert.equal(await page.locator("#collection-tags").inputValue(), "Wedding");
      await page.getByRole("button", { name: "Create & Open Collection" }).click();
      await page.waitForURL(/\/cull$/, WAIT);
      await expectToast(page, /^Collection "2026 10 04 Beach Engagement" ready \(10 photos\)$/);

      // Cull: grid with thumbnails, a run, filters and keys.
      await page.getByTestId("cull-grid").waitFor(WAIT);
      await page.waitForFunction(
        () => document.querySelectorAll('[data-testid="cull-grid"] img').length >= 8,
        null,
        WAIT,
      );
      await page.getByRole("button", { name: "Run AI Cull (10)" }).click();
      await expectToast(
        page,
        /^AI Cull finished: 7 keepers \(1 romantic kept\), 1 blurry, 1 closed eyes, 1 duplicate\. Saved automatically to 10 files\.$/,
      );
      await page.getByTestId("cull-results").waitFor(WAIT);
      await page
        .getByTestId("cull-filter-bar")
        .getByRole("button", { name: /^Blurry/ })
        .click();
      assert.equal(await page.locator('[data-testid="cull-grid"] [data-photo-id]').count(), 1);
      await page.getByTestId("cull-filter-bar").getByRole("button", { name: /^All/ }).click();
      await viewButton(page, "Loupe").click();
      await page.getByTestId("photo-viewer").waitFor(WAIT);
      const viewerName = () =>
        page.getByTestId("photo-viewer").locator(".truncate.font-medium").textContent();
      const first = await viewerName();
      await page.locator("body").press("ArrowRight");
      await page.waitForFunction(
        (name) =>
          document.querySelector('[data-testid="photo-viewer"] .truncate.font-medium')
            ?.textContent !== name,
        first,
        WAIT,
      );
      await page.locator("body").press("2");
      await page.waitForFunction(
        () =>
          document.querySelectorAll('[aria-label="Star rating"] svg.fill-amber-400').length === 2,
        null,
        WAIT,
      );
      // The info icon inside a switch's label opens its tip and leaves the switch alone.
      const romantic = page.getByRole("checkbox").first();
      const was = await romantic.isChecked();
      await page.getByRole("button", { name: /^When two faces are close together/ }).click();
      await page.getByRole("tooltip").waitFor(WAIT);
      assert.equal(await romantic.isChecked(), was);
      await viewButton(page, "Grid").click();
      await page.screenshot({ path: screenshotPath("demo-cull") });

      // Edit: a slider change, auto-adjust with its saved dialog, undo.
      await page.getByRole("button", { name: /^Continue to Edit/ }).click();
      await page.waitForURL(/\/edit$/, WAIT);
      await page.getByTestId("edit-page").waitFor(WAIT);
      const exposure = page.locator("#sl-exposure");
      await exposure.focus();
      await page.keyboard.press("ArrowRight");
      await page.keyboard.press("ArrowRight");
      await page.waitForFunction(
        () =>
          document
            .querySelector("#sl-exposure")
            ?.closest("div")
            ?.parentElement?.textContent?.includes("+0.10"),
        null,
        WAIT,
      );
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
      await expectToast(
        page,
        /^Trained "My Wedding Look" \(\+\d+ new, 0 updated · \d+ total edits\)\.$/,
      );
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
        assert.equal(
          await empty.count(),
          0,
          `${name}: the empty state stays after the folder opened`,
        );
      }
      await expectClean(s, "empty pages");
      await s.context.close();
    });

    it("archives, restores and removes collections, refuses an offline one, and sets up the vision model", async () => {
      const s = await openPage(browser, server.url, seen);
      const { page } = s;
      const card = (name) => page.getByTestId("collection-card").filter({ hasText: name });
      await card("Studio Headshots").waitFor(WAIT);

      await card("Studio Headshots")
        .getByRole("button", { name: /96 photos/ })
        .click();
      await expectToast(
        page,
        /^Folder offline \(\/media\/demo\/External\/2026-08-02 Studio Headshots\)\. Connect the drive or click "Relocate Folder…" on the card\.$/,
      );
      assert.equal(
        await card("Studio Headshots")
          .getByRole("menuitem", { name: "Show in File Manager" })
          .count(),
        0,
      );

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
      await expectToast(
        page,
        'Removed "Family Portraits" from Library. Your photo files on disk were not touched.',
      );
      await page.waitForFunction(
        () => document.querySelectorAll('[data-testid="collection-card"]').length === 2,
        null,
        WAIT,
      );

      // Vision model: the top-bar button opens the setup, the demo download installs at once.
      await page.getByRole("button", { name: "AI Model" }).click();
      await page.getByRole("button", { name: "Download Full AI Model (~2.8 GB)" }).click();
      await expectToast(page, "Full Local AI Model (Qwen3-VL 4B) installed and enabled.");
      await page.getByRole("button", { name: "Help" }).click();
      await page
        .getByRole("menuitem", { name: /Local Vision AI Model/ })
        .getByText("Installed")
        .waitFor(WAIT);
      await page.getByRole("menuitem", { name: /Local Vision AI Model/ }).click();
      await page
        .getByRole("dialog", { name: "Full Local Vision AI Ready" })
        .getByText("Installed (2.77 GB on disk)")
        .waitFor(WAIT);
      await page.getByRole("button", { name: "Done" }).click();

      // The training guide closes on Escape; the help dialog opens the Lightroom guide.
      await page.getByRole("button", { name: "Help" }).click();
      await page.getByRole("menuitem", { name: "AI Profile Training Guide" }).click();
      await page
        .getByRole("dialog", { name: "How to Train Your Own AI Editing Profile" })
        .waitFor(WAIT);
      await page.keyboard.press("Escape");
      await page.getByRole("button", { name: "Help" }).click();
      await page.getByRole("menuitem", { name: "Quick Start Guide" }).click();
      await page.getByRole("button", { name: "Lightroom Classic Guide" }).click();
      await page
        .getByRole("dialog", { name: "How to Use Pelquora AI Editor with Lightroom Classic" })
        .waitFor(WAIT);
      assert.equal(await page.getByRole("dialog", { name: "Pelquora AI Editor Help" }).count(), 0);
      await page.screenshot({ path: screenshotPath("demo-lightroom-guide") });
      await page.getByRole("button", { name: "Got It" }).click();

      await expectClean(s, "demo library actions");
      await s.context.close();
    });
  },
);
