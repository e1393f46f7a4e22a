// Browser test of the Edit page's undo and redo against `pelquora --serve` when another program
// (exiftool) writes the files after the step: three copies of the Canon EOS 30D raw of
// rawtran-doc with their sidecars and the Blackmagic DNG of ../shared/rawsamples holding its own
// XMP. Neither the undo nor the redo writes over what that program wrote, whether the file watch
// has taken it up or not: the photos whose value it changed keep it and are named, and the rest
// goes back (a sidecar that only got a keyword gets the step's exposure back and keeps it).
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { chmodSync, copyFileSync, existsSync } from "node:fs";
import { join } from "node:path";
import {
  DNG_SAMPLE as DNG,
  editPageActions,
  exiftool,
  RAW_SAMPLE as RAW,
  rawSamplesSkip,
  recordNotices,
  screenshotPath,
  servedShoot,
} from "./harness.mjs";

const WAIT = { timeout: 20000 };

const skip = rawSamplesSkip();

const tagOf = (file, tag) =>
  existsSync(file) ? exiftool(["-s3", `-XMP-${tag}`, file]).trim() : "";
/** The exposure a file holds, 0 where it holds none (a sidecar not made yet among them). */
const exposureOf = (file) => Number(tagOf(file, "crs:Exposure2012") || 0);

/** Waits until the page has shown a notice that `test` accepts, and gives it. */
const noticeLike = async (page, test) => {
  const handle = await page.waitForFunction(
    (source) => window.__notices.find((n) => new RegExp(source).test(n)) ?? null,
    test.source,
    WAIT,
  );
  return handle.jsonValue();
};

/** Waits until `done()` holds, 15 s at most, and asserts it. */
async function until(page, done, what) {
  const deadline = Date.now() + 15000;
  while (!done() && Date.now() < deadline) await page.waitForTimeout(100);
  assert.ok(done(), typeof what === "function" ? what() : what);
}

describe("undo and redo over files another program wrote after the step", { skip }, () => {
  const served = servedShoot("Undo_Shoot", (shoot) => {
    for (const name of ["IMG_A.CR2", "IMG_B.CR2", "IMG_C.CR2"])
      copyFileSync(RAW, join(shoot, name));
    copyFileSync(DNG, join(shoot, "IMG_D.dng"));
    chmodSync(join(shoot, "IMG_D.dng"), 0o644);
  });
  const file = (name) => join(served.shoot, name);

  /** The Edit page of the shoot, and what its tests do on it. */
  async function editPage() {
    const s = await served.open("/edit");
    const { page } = s;
    await page.getByTestId("edit-page").waitFor(WAIT);
    const { show, sliderShows, raise } = editPageActions(page, WAIT);
    const key = async (combo) => {
      await page.locator("body").click({ position: { x: 5, y: 5 } });
      await page.keyboard.press(combo);
    };
    await recordNotices(page);
    return { s, page, show, sliderShows, raise, key };
  }

  it("keeps the other program's values at a Sync's undo and redo once the page shows them", async () => {
    const { s, page, show, sliderShows, raise, key } = await editPage();
    const names = ["IMG_A.xmp", "IMG_B.xmp", "IMG_C.xmp", "IMG_D.dng"];

    // A's Exposure raised, and the Light group synced to the four: the undo is the Sync's.
    await show("IMG_A.CR2");
    await raise("sl-exposure");
    await until(page, () => exposureOf(file("IMG_A.xmp")) !== 0, "A's exposure is written");
    const before = Object.fromEntries(names.map((n) => [n, exposureOf(file(n))]));
    await page.getByRole("button", { name: "Sync Batch", exact: true }).click();
    const dialog = page.getByRole("dialog", { name: "Sync Settings" });
    await dialog.waitFor(WAIT);
    for (const group of ["White Balance", "Presence", "Texture, Clarity & Dehaze", "Color Mixer"])
      await dialog.getByLabel(group, { exact: true }).uncheck();
    await dialog.getByRole("button", { name: "Sync 4 Photos", exact: true }).click();
    await page.getByText("Synced current look to 4 photos").waitFor(WAIT);
    const synced = exposureOf(file("IMG_A.xmp"));
    assert.notEqual(synced, before["IMG_C.xmp"]);
    for (const name of names) assert.equal(exposureOf(file(name)), synced, name);

    // The other program, then the page showing its values.
    exiftool(["-q", "-overwrite_original", "-XMP-crs:Exposure2012=+2.00", file("IMG_B.xmp")]);
    exiftool(["-q", "-overwrite_original", "-XMP-crs:Exposure2012=-1.30", file("IMG_D.dng")]);
    exiftool(["-q", "-overwrite_original", "-XMP-dc:Subject+=harbour", file("IMG_C.xmp")]);
    await show("IMG_B.CR2");
    await sliderShows("sl-exposure", "+2.00");
    await show("IMG_D.dng");
    await sliderShows("sl-exposure", "-1.30");

    const expectKept = async (step) => {
      const notice = await noticeLike(page, /IMG_B\.CR2 was not restored/);
      assert.match(notice, /IMG_D\.dng was not restored/, `${step}: ${notice}`);
      assert.doesNotMatch(notice, /IMG_[AC]\./, `${step}: ${notice}`);
      assert.equal(exposureOf(file("IMG_B.xmp")), 2, step);
      assert.equal(exposureOf(file("IMG_D.dng")), -1.3, step);
      assert.equal(tagOf(file("IMG_C.xmp"), "dc:Subject"), "harbour", step);
      await sliderShows("sl-exposure", "-1.30");
      await page.evaluate(() => (window.__notices = []));
    };
    await key("Control+z");
    await until(
      page,
      () => ["IMG_A.xmp", "IMG_C.xmp"].every((n) => exposureOf(file(n)) === before[n]),
      () =>
        `A and C get their exposure back: ${names.map((n) => `${n} ${exposureOf(file(n))}`)}, ` +
        `before ${JSON.stringify(before)}`,
    );
    await expectKept("undo");

    await key("Control+Shift+z");
    await until(
      page,
      () => ["IMG_A.xmp", "IMG_C.xmp"].every((n) => exposureOf(file(n)) === synced),
      "A and C get the synced exposure again",
    );
    await expectKept("redo");
    await page.screenshot({ path: screenshotPath("undo-over-another-programs-change") });
    await s.context.close();
  });

  it("keeps the other program's value at a slider's undo sent at once", async () => {
    const { s, page, show, raise, key } = await editPage();
    const sidecar = file("IMG_C.xmp");
    await show("IMG_C.CR2");
    const was = exposureOf(sidecar);
    await raise("sl-exposure");
    await until(page, () => exposureOf(sidecar) !== was, "the nudges are written");
    // The undo right after the other program's change, whether or not the watch has seen it.
    exiftool(["-q", "-overwrite_original", "-XMP-crs:Exposure2012=+1.70", sidecar]);
    await key("Control+z");
    const notice = await noticeLike(page, /IMG_C\.CR2 was not restored/);
    assert.match(notice, /changed by another program/);
    assert.equal(exposureOf(sidecar), 1.7);
    await s.context.close();
  });
});
