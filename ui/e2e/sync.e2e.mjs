// Browser test of a Sync Batch of some groups against `pelquora --serve`, while another program
// (exiftool) writes the files of the open shoot: three copies of the Canon EOS 30D raw of
// rawtran-doc with their sidecars and the Blackmagic DNG of ../shared/rawsamples holding its own
// XMP, all picked and rated. Sync with Presence alone keeps each file's exposure; its undo gives
// the sidecars back byte for byte and the DNG every XMP value it held, and the Exposure slider
// shows what the file holds, which the next slider change keeps.
import { before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { chmodSync, copyFileSync, readFileSync } from "node:fs";
import { join } from "node:path";
import {
  DNG_SAMPLE as DNG,
  editPageActions,
  exiftool,
  ipcOf,
  RAW_SAMPLE as RAW,
  rawSamplesSkip,
  screenshotPath,
  servedShoot,
} from "./harness.mjs";

const WAIT = { timeout: 20000 };

const skip = rawSamplesSkip();

const exposureOf = (file) => exiftool(["-s3", "-XMP-crs:Exposure2012", file]).trim();
/** What a file holds of its XMP: a sidecar's bytes, every XMP tag of a DNG with its value. */
const heldBy = (file) =>
  file.endsWith(".xmp") ? readFileSync(file) : exiftool(["-s", "-G1", "-XMP:all", file]);

/** Waits until `done()` holds, 15 s at most. */
async function until(page, done) {
  const deadline = Date.now() + 15000;
  while (!done() && Date.now() < deadline) await page.waitForTimeout(100);
}

describe("a Sync Batch of Presence alone over files another program wrote", { skip }, () => {
  const served = servedShoot("Sync_Groups_Shoot", (shoot) => {
    for (const name of ["IMG_1.CR2", "IMG_2.CR2", "IMG_3.CR2"])
      copyFileSync(RAW, join(shoot, name));
    copyFileSync(DNG, join(shoot, "clip.dng"));
    chmodSync(join(shoot, "clip.dng"), 0o644);
  });
  const file = (name) => join(served.shoot, name);
  before(async () => {
    const ids = served.opened.photos.map((p) => p.id);
    await ipcOf(served.native, "set_photo_flag", { ids, flag: 1, dngMode: "embed" });
    await ipcOf(served.native, "set_photo_rating", { ids, rating: 3, dngMode: "embed" });
  });

  /** The Edit page of the shoot, and what its tests do on it. */
  async function editPage() {
    const s = await served.open("/edit");
    const { page } = s;
    await page.getByTestId("edit-page").waitFor(WAIT);
    const { show, sliderShows, raise } = editPageActions(page, WAIT);
    /** Raises the Vibrance of IMG_1 and syncs it to the four photos with Presence alone. */
    const syncVibrance = async () => {
      await show("IMG_1.CR2");
      await raise("sl-vibrance");
      await page.getByRole("button", { name: "Sync Batch", exact: true }).click();
      const dialog = page.getByRole("dialog", { name: "Sync Settings" });
      await dialog.waitFor(WAIT);
      for (const group of ["Light", "White Balance", "Texture, Clarity & Dehaze", "Color Mixer"])
        await dialog.getByLabel(group, { exact: true }).uncheck();
      await dialog.getByRole("button", { name: "Sync 4 Photos", exact: true }).click();
      await page.getByText("Synced current look to 4 photos").waitFor(WAIT);
    };
    return { s, page, show, sliderShows, raise, syncVibrance };
  }

  it("keeps each file's exposure, and its undo shows and keeps what the file holds", async () => {
    const { s, page, show, sliderShows, raise, syncVibrance } = await editPage();

    // Another program writes the exposure of two sidecars and of the DNG's own packet.
    const changed = { "IMG_2.xmp": "+1.10", "IMG_3.xmp": "-0.70", "clip.dng": "+0.50" };
    for (const [name, value] of Object.entries(changed))
      exiftool(["-q", "-overwrite_original", `-XMP-crs:Exposure2012=${value}`, file(name)]);
    const held = Object.fromEntries(Object.keys(changed).map((n) => [n, heldBy(file(n))]));

    await syncVibrance();
    for (const [name, value] of Object.entries(changed)) {
      assert.equal(exposureOf(file(name)), value, name);
      assert.notEqual(exiftool(["-s3", "-XMP-crs:Vibrance", file(name)]).trim(), "");
    }

    await page.locator("body").click({ position: { x: 5, y: 5 } });
    await page.keyboard.press("Control+z");
    await until(page, () =>
      Object.keys(changed).every((n) => {
        const now = heldBy(file(n));
        return typeof now === "string" ? now === held[n] : now.equals(held[n]);
      }),
    );
    for (const name of Object.keys(changed)) assert.deepEqual(heldBy(file(name)), held[name]);

    // The sliders show what the file holds, and a change of another slider keeps it.
    await show("IMG_2.CR2");
    await sliderShows("sl-exposure", "+1.10");
    const contrastOf = () => exiftool(["-s3", "-XMP-crs:Contrast2012", file("IMG_2.xmp")]).trim();
    const contrast = contrastOf();
    await raise("sl-contrast");
    await until(page, () => contrastOf() !== contrast);
    assert.notEqual(contrastOf(), contrast);
    assert.equal(exposureOf(file("IMG_2.xmp")), "+1.10");
    await page.screenshot({ path: screenshotPath("sync-groups-undo") });
    await s.context.close();
  });

  it("sets the group back at its undo after the photos' picks were taken back and made again", async () => {
    const { s, page, show, sliderShows, syncVibrance } = await editPage();
    await syncVibrance();
    const names = ["IMG_1.xmp", "IMG_2.xmp", "IMG_3.xmp", "clip.dng"];
    const tagOf = (name, tag) => exiftool(["-s3", `-XMP-${tag}`, file(name)]).trim();
    const waitFor = async (done) => {
      await until(page, done);
      assert.ok(done());
    };
    for (const name of names) assert.ok(!["", "0"].includes(tagOf(name, "crs:Vibrance")), name);

    // U then P on IMG_2 and the DNG: their files are written again by the application, with
    // the marks the batch left.
    for (const [name, alt] of [
      ["IMG_2.xmp", "IMG_2.CR2"],
      ["clip.dng", "clip.dng"],
    ]) {
      await show(alt);
      await page.locator("body").click({ position: { x: 5, y: 5 } });
      await page.keyboard.press("u");
      await waitFor(() => tagOf(name, "digiKam:PickLabel") !== "3");
      await page.keyboard.press("p");
      await waitFor(() => tagOf(name, "digiKam:PickLabel") === "3");
    }

    // The targets get their Vibrance back (IMG_1 its own, from before the batch), and the
    // current photo, the DNG, shows it.
    await page.keyboard.press("Control+z");
    const targets = names.slice(1);
    await waitFor(() => targets.every((n) => ["", "0"].includes(tagOf(n, "crs:Vibrance"))));
    await sliderShows("sl-vibrance", "0");
    assert.equal(await page.getByText(/was not restored/).count(), 0);
    for (const name of names) {
      assert.equal(tagOf(name, "digiKam:PickLabel"), "3", name);
      assert.equal(tagOf(name, "xmp:Rating"), "3", name);
    }
    assert.equal(exposureOf(file("IMG_2.xmp")), "+1.10");
    assert.equal(exposureOf(file("clip.dng")), "+0.50");
    await page.screenshot({ path: screenshotPath("sync-groups-undo-after-picks") });
    await s.context.close();
  });
});
