// Browser test of what another program (exiftool) writes into the sidecar of a photo of the open
// shoot, against `pelquora --serve`: the Canon EOS 30D raw of rawtran-doc beside a real Lightroom
// sidecar. Within a few seconds the cull grid's card shows the file's stars and the Edit page's
// Contrast slider the file's value, each with the notice that the photo's marks and edits were
// reloaded from its XMP; the next nudges of the slider start from that value.
import { before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { chmodSync, copyFileSync, existsSync } from "node:fs";
import { join } from "node:path";
import {
  binary,
  exiftool,
  ipcOf,
  recordNotices,
  repoRoot,
  screenshotPath,
  servedShoot,
  tool,
} from "./harness.mjs";

const RAW = "/usr/share/doc/rawtran/IMG_5952.CR2";
const SIDECAR = join(repoRoot, "../shared/xmpsamples/sidecars/el_DSC_8346_lens_splittone.xmp");
// The watch looks every 1.2 s and takes a change once it has settled: a few seconds on a machine
// at rest. The waits below are guards against a hang, long enough for a loaded one.
const WAIT = { timeout: 20000 };
const FEW_SECONDS = WAIT;
const NOTICE =
  "Reloaded the marks and edits of IMG_1.CR2 from its XMP, which another program changed";

const skip =
  (!existsSync(binary) && `no application binary at ${binary}`) ||
  (!existsSync(RAW) && "rawtran-doc is not installed") ||
  (!existsSync(SIDECAR) && "no shared XMP samples") ||
  (!tool("exiftool") && "exiftool is missing");

const noticeShown = (page, text) =>
  page.waitForFunction((want) => window.__notices.includes(want), text, FEW_SECONDS);

describe("a sidecar another program changes while its shoot is open", { skip }, () => {
  const served = servedShoot("Reloaded_Shoot", (shoot) => {
    copyFileSync(RAW, join(shoot, "IMG_1.CR2"));
    copyFileSync(SIDECAR, join(shoot, "IMG_1.xmp"));
    chmodSync(join(shoot, "IMG_1.xmp"), 0o644); // the samples are read-only
  });
  const sidecar = () => join(served.shoot, "IMG_1.xmp");
  before(async () => {
    const ids = served.opened.photos.map((p) => p.id);
    await ipcOf(served.native, "set_photo_rating", { ids, rating: 5 });
  });

  it("shows the file's stars on the card with the notice", async () => {
    const s = await served.open("/cull");
    const { page } = s;
    const card = page.getByTestId("cull-grid").locator('[data-photo-id][aria-label="IMG_1.CR2"]');
    await card.waitFor(WAIT);
    const stars = () =>
      card.evaluate((el) => el.lastElementChild?.querySelector(".text-amber-300")?.textContent);
    assert.equal(await stars(), "5");
    await recordNotices(page);

    exiftool(["-q", "-overwrite_original_in_place", "-XMP-xmp:Rating=1", sidecar()]);
    await noticeShown(page, NOTICE);
    await page.waitForFunction(
      (el) => el.lastElementChild?.querySelector(".text-amber-300")?.textContent === "1",
      await card.elementHandle(),
      FEW_SECONDS,
    );
    await page.screenshot({ path: screenshotPath("reloaded-xmp-card") });
    assert.deepEqual(s.problems, []);
    await s.context.close();
  });

  it("shows the file's value on the slider, which the next nudges start from", async () => {
    const s = await served.open("/edit");
    const { page } = s;
    await page.getByTestId("edit-page").waitFor(WAIT);
    const contrastSelector = "#sl-contrast";
    const sliderText = () =>
      page.evaluate(
        (sel) => document.querySelector(sel)?.parentElement?.querySelector("button")?.textContent,
        contrastSelector,
      );
    /** Waits until the Contrast slider reads `text`. */
    const contrastShows = (text, wait) =>
      page.waitForFunction(
        ([sel, want]) =>
          document.querySelector(sel)?.parentElement?.querySelector("button")?.textContent === want,
        [contrastSelector, text],
        wait,
      );
    await contrastShows("+40", WAIT);
    await recordNotices(page);

    exiftool(["-q", "-overwrite_original_in_place", "-XMP-crs:Contrast2012=-20", sidecar()]);
    await noticeShown(page, NOTICE);
    await contrastShows("-20", FEW_SECONDS);
    // Four nudges from the file's value.
    await page.locator(contrastSelector).focus();
    for (let i = 0; i < 4; i += 1) await page.keyboard.press("ArrowRight");
    const contrastOf = () => exiftool(["-s3", "-XMP-crs:Contrast2012", sidecar()]).trim();
    const deadline = Date.now() + 15000;
    while (contrastOf() !== "-16" && Date.now() < deadline) await page.waitForTimeout(100);
    assert.equal(contrastOf(), "-16", `the slider shows ${await sliderText()}`);
    assert.equal(exiftool(["-s3", "-XMP-xmp:Rating", sidecar()]).trim(), "1");
    await page.screenshot({ path: screenshotPath("reloaded-xmp-slider") });
    assert.deepEqual(s.problems, []);
    await s.context.close();
  });

  it("keeps every nudge when a nudge's saving send is slow to reach the application", async () => {
    const s = await served.open("/edit");
    const { page } = s;
    await page.getByTestId("edit-page").waitFor(WAIT);
    const slider = page.locator("#sl-contrast");
    const sliderText = () =>
      slider.evaluate((el) => el.parentElement?.querySelector("button")?.textContent);
    const contrastOf = () => Number(exiftool(["-s3", "-XMP-crs:Contrast2012", sidecar()]).trim());
    const from = contrastOf();
    // The first send that saves a nudge reaches the application a second and a half late, as
    // a request can on a loaded machine; every request's answer is awaited below.
    let delayed = null;
    let asked = 0;
    let answered = 0;
    await page.route("**/ipc/update_photo_edits", async (route) => {
      asked += 1;
      const late = !delayed && route.request().postData()?.includes('"persist":true');
      if (late) {
        delayed = "sent";
        await new Promise((r) => setTimeout(r, 1500));
      }
      const response = await route.fetch();
      await route.fulfill({ response });
      answered += 1;
      if (late) delayed = "answered";
    });
    const want = from + 4;
    const wantText = `${want > 0 ? "+" : ""}${want}`;
    await slider.focus();
    // At a photographer's pace: each nudge once an answer has come since the one before.
    for (let i = 0; i < 4; i += 1) {
      const answer = page.waitForResponse((r) => r.url().endsWith("/ipc/update_photo_edits"), WAIT);
      await page.keyboard.press("ArrowRight");
      await answer;
    }
    // Until the late send is answered, every send made is answered and the file holds the
    // fourth nudge.
    const done = () => delayed === "answered" && answered === asked && contrastOf() === want;
    const deadline = Date.now() + WAIT.timeout;
    while (!done() && Date.now() < deadline) await page.waitForTimeout(100);
    assert.equal(delayed, "answered");
    assert.equal(answered, asked);
    assert.equal(contrastOf(), want, `the slider shows ${await sliderText()}`);
    assert.equal(await sliderText(), wantText);
    assert.deepEqual(s.problems, []);
    await s.context.close();
  });
});
