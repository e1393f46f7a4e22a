// Browser test of two photos of one name that share a sidecar, against `pelquora --serve`: the
// Canon EOS 30D raw of rawtran-doc as IMG_1.CR2 and a real DNG as IMG_1.DNG, with DNG marks in
// sidecars, beside the CR2's real Lightroom sidecar IMG_1.xmp. A nudge of the CR2's Contrast on the
// Edit page writes the sidecar both read: the DNG's Contrast slider shows the new value as soon
// as the page moves to it, with no notice of another program's change.
import { before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { chmodSync, copyFileSync, existsSync } from "node:fs";
import { join } from "node:path";
import { binary, ipcOf, repoRoot, run, screenshotPath, servedShoot, tool } from "./harness.mjs";

const RAW = "/usr/share/doc/rawtran/IMG_5952.CR2";
const DNG = join(repoRoot, "../shared/rawsamples/Blackmagic_PocketCinema4K_12bit.dng");
const SIDECAR = join(repoRoot, "../shared/xmpsamples/sidecars/el_DSC_8346_lens_splittone.xmp");
const WAIT = { timeout: 20000 };

const skip =
  (!existsSync(binary) && `no application binary at ${binary}`) ||
  (!existsSync(RAW) && "rawtran-doc is not installed") ||
  (!existsSync(DNG) && "no shared raw samples") ||
  (!existsSync(SIDECAR) && "no shared XMP samples") ||
  (!tool("exiftool") && "exiftool is missing");

const exiftool = (args) => run("exiftool", args).toString();

describe("two photos of one name sharing a sidecar", { skip }, () => {
  const served = servedShoot("Shared_Shoot", (shoot) => {
    copyFileSync(RAW, join(shoot, "IMG_1.CR2"));
    copyFileSync(DNG, join(shoot, "IMG_1.DNG"));
    copyFileSync(SIDECAR, join(shoot, "IMG_1.xmp"));
    chmodSync(join(shoot, "IMG_1.xmp"), 0o644); // the samples are read-only
    exiftool([
      "-q",
      "-overwrite_original",
      "-XMP-crs:RawFileName=IMG_1.CR2",
      join(shoot, "IMG_1.xmp"),
    ]);
  });
  const sidecar = () => join(served.shoot, "IMG_1.xmp");
  before(async () => {
    await ipcOf(served.native, "set_dng_metadata_mode", { mode: "sidecar" });
    served.opened = await ipcOf(served.native, "open_folder", { path: served.shoot });
  });

  it("shows an edit of one on the other at once", async () => {
    const s = await served.open("/edit");
    const { page } = s;
    await page.getByTestId("edit-page").waitFor(WAIT);
    const contrast = "#sl-contrast";
    const contrastShows = (text) =>
      page.waitForFunction(
        ([sel, want]) =>
          document.querySelector(sel)?.parentElement?.querySelector("button")?.textContent === want,
        [contrast, text],
        WAIT,
      );
    await contrastShows("+40");
    await page.locator(contrast).focus();
    await page.keyboard.press("ArrowRight");
    const contrastOf = () => exiftool(["-s3", "-XMP-crs:Contrast2012", sidecar()]).trim();
    const deadline = Date.now() + 15000;
    while (contrastOf() !== "+41" && Date.now() < deadline) await page.waitForTimeout(100);
    assert.equal(contrastOf(), "+41");

    const dng = served.opened.photos.find((p) => p.filename === "IMG_1.DNG");
    await page.getByLabel("Photo filmstrip").locator(`[data-photo-id="${dng.id}"]`).click();
    await contrastShows("+41");
    const notices = await page.getByTestId("toast").allTextContents();
    assert.ok(!notices.some((t) => t.includes("another program")), notices.join("; "));
    await page.screenshot({ path: screenshotPath("shared-sidecar-slider") });
    assert.deepEqual(s.problems, []);
    await s.context.close();
  });
});
