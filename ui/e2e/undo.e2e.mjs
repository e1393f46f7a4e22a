// Browser test of the Edit page's undo and redo against `pelquora --serve` when another program
// (exiftool) writes the files after the step: three copies of the Canon EOS 30D raw of
// rawtran-doc with their sidecars and the Blackmagic DNG of ../shared/rawsamples holding its own
// XMP. Neither the undo nor the redo writes over what that program wrote, whether the file watch
// has taken it up or not: the photos whose value it changed keep it and are named, and the rest
// goes back (a sidecar that only got a keyword gets the step's exposure back and keeps it). A
// setting the step never touched stays at its redo too; a photo put back but for that program's
// setting is a success with its notice, so the redo and the earlier steps stay reachable. Two
// photos sharing one Lightroom sidecar (a CR2 and a DNG with DNG marks in sidecars): the undo of
// the DNG's Reset gives the sidecar back.
import { before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { chmodSync, copyFileSync, existsSync } from "node:fs";
import { join } from "node:path";
import {
  DNG_SAMPLE as DNG,
  editPageActions,
  exiftool,
  ipcOf,
  RAW_SAMPLE as RAW,
  repoRoot,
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

/** Sets XMP tags of a file as another program would. */
const otherProgramSets = (file, ...tags) =>
  exiftool(["-q", "-overwrite_original", ...tags.map((t) => `-XMP-${t}`), file]);

/** The Edit page of a served shoot, and what its tests do on it. */
async function editPageOf(served) {
  const s = await served.open("/edit");
  const { page } = s;
  await page.getByTestId("edit-page").waitFor(WAIT);
  const { show, sliderShows, raise } = editPageActions(page, WAIT);
  const key = async (combo) => {
    await page.locator("body").click({ position: { x: 5, y: 5 } });
    await page.keyboard.press(combo);
  };
  /** One step of a slider: a single nudge up. */
  const nudge = async (id) => {
    await page.locator(`#${id}`).focus();
    await page.keyboard.press("ArrowRight");
  };
  await recordNotices(page);
  return { s, page, show, sliderShows, raise, key, nudge };
}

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

  const editPage = () => editPageOf(served);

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

describe(
  "the redo of a step after another program's change, and the steps before it",
  { skip },
  () => {
    const served = servedShoot("Replay_Shoot", (shoot) => {
      for (const name of ["IMG_E.CR2", "IMG_F.CR2"]) copyFileSync(RAW, join(shoot, name));
    });
    const file = (name) => join(served.shoot, name);

    it("keeps at the redo a setting the step never touched that another program set", async () => {
      const { s, page, show, key, nudge } = await editPageOf(served);
      const sidecar = file("IMG_E.xmp");
      await show("IMG_E.CR2");
      const was = exposureOf(sidecar);
      await nudge("sl-exposure");
      await until(page, () => exposureOf(sidecar) !== was, "the step is written");
      const stepped = exposureOf(sidecar);
      // The other program sets the Clarity, and the page takes it up.
      otherProgramSets(sidecar, "crs:Clarity2012=+33");
      await noticeLike(page, /Reloaded the marks and edits of IMG_E\.CR2/);

      await key("Control+z");
      await until(page, () => exposureOf(sidecar) === was, "the undo gives the exposure back");
      assert.equal(tagOf(sidecar, "crs:Clarity2012"), "+33", "the undo keeps the Clarity");
      await key("Control+Shift+z");
      await until(page, () => exposureOf(sidecar) === stepped, "the redo sets the exposure again");
      assert.equal(tagOf(sidecar, "crs:Clarity2012"), "+33", "the redo keeps the Clarity");
      const notices = await page.evaluate(() => window.__notices);
      assert.ok(!notices.some((n) => /not restored/.test(n)), notices.join("; "));
      await s.context.close();
    });

    it("moves a Paste kept in part to the redo, and the undo then reaches the step before it", async () => {
      const { s, page, show, sliderShows, key, nudge } = await editPageOf(served);
      const sidecar = file("IMG_F.xmp");
      const contrastOf = () => Number(tagOf(sidecar, "crs:Contrast2012") || 0);
      // The look of IMG_E is copied; IMG_F gets a Contrast step, then the Paste.
      await show("IMG_E.CR2");
      await page.getByRole("button", { name: "Copy", exact: true }).click();
      await show("IMG_F.CR2");
      await nudge("sl-contrast");
      await until(page, () => contrastOf() === 1, "the Contrast step is written");
      await page.getByRole("button", { name: "Paste", exact: true }).click();
      await noticeLike(page, /Pasted edits onto 1 photo/);
      await until(page, () => contrastOf() === 0, "the Paste sets IMG_E's Contrast");
      const pasted = exposureOf(sidecar);
      assert.notEqual(pasted, 2);
      // The other program sets the exposure the Paste set, and the page shows it.
      otherProgramSets(sidecar, "crs:Exposure2012=+2.00");
      await sliderShows("sl-exposure", "+2.00");
      await page.evaluate(() => (window.__notices = []));

      const kept = async (step, contrast) => {
        const notice = await noticeLike(page, /IMG_F\.CR2 was not restored/);
        assert.match(notice, /changed by another program/, `${step}: ${notice}`);
        await until(page, () => contrastOf() === contrast, `${step}: the Contrast is ${contrast}`);
        assert.equal(exposureOf(sidecar), 2, `${step}: the other program's exposure stays`);
        await page.evaluate(() => (window.__notices = []));
      };
      await key("Control+z");
      await kept("undo", 1);
      await key("Control+Shift+z");
      await kept("redo", 0);
      await key("Control+z");
      await kept("undo again", 1);
      // The step before the Paste: its Contrast goes back.
      await key("Control+z");
      await until(page, () => contrastOf() === 0, "the Contrast step is undone");
      assert.equal(exposureOf(sidecar), 2);
      await page.screenshot({ path: screenshotPath("undo-paste-kept-in-part") });
      await s.context.close();
    });
  },
);

describe("the undo of a Reset of a DNG that shares its sidecar with a CR2", { skip }, () => {
  const SIDECAR = join(repoRoot, "../shared/xmpsamples/sidecars/el_DSC_8346_lens_splittone.xmp");
  const served = servedShoot("Shared_Undo_Shoot", (shoot) => {
    copyFileSync(RAW, join(shoot, "IMG_1.CR2"));
    copyFileSync(DNG, join(shoot, "IMG_1.DNG"));
    copyFileSync(SIDECAR, join(shoot, "IMG_1.xmp"));
    chmodSync(join(shoot, "IMG_1.xmp"), 0o644);
    otherProgramSets(
      join(shoot, "IMG_1.xmp"),
      "crs:RawFileName=IMG_1.CR2",
      "crs:WhiteBalance=Custom",
      "crs:ColorTemperature=3310",
      "crs:Tint=+8",
    );
  });
  const sidecar = () => join(served.shoot, "IMG_1.xmp");
  const whiteBalance = () =>
    ["WhiteBalance", "ColorTemperature", "Tint"].map((t) => tagOf(sidecar(), `crs:${t}`)).join(" ");
  before(async () => {
    await ipcOf(served.native, "set_dng_metadata_mode", { mode: "sidecar" });
    served.opened = await ipcOf(served.native, "open_folder", { path: served.shoot });
  });

  it("gives the shared sidecar its Custom white balance back", async () => {
    const { s, page, key } = await editPageOf(served);
    assert.equal(whiteBalance(), "Custom 3310 +8");
    const dng = served.opened.photos.find((p) => p.filename === "IMG_1.DNG");
    await page.getByLabel("Photo filmstrip").locator(`[data-photo-id="${dng.id}"]`).click();
    await page.getByRole("button", { name: "Reset", exact: true }).click();
    await noticeLike(page, /Reset IMG_1\.DNG to original/);
    await until(page, () => tagOf(sidecar(), "crs:WhiteBalance") === "As Shot", whiteBalance);
    await key("Control+z");
    await until(page, () => whiteBalance() === "Custom 3310 +8", whiteBalance);
    const notices = await page.evaluate(() => window.__notices);
    assert.ok(!notices.some((n) => /another program|not restored/.test(n)), notices.join("; "));
    await s.context.close();
  });
});
