// Browser and loopback tests of the engine bridge, against `pelquora --serve` on a shoot folder of
// real files: the Canon EOS 30D raw of rawtran-doc, real camera files of ../shared/rawsamples,
// and JPEG, PNG, TIFF and HEIC files made by independent tools (exiftool, ppm2tiff, heif-enc).
// Every thumbnail and preview the image protocol serves is decoded by djpeg and compared, at
// small size, with the file's own embedded preview (exiftool) or a djpeg decode of the original;
// a corrupt file answers its error text and the rest of the folder still loads; the Edit page's
// Exposure slider changes the preview, and its preview follows a Contrast drag. On a second small
// shoot, the viewer names the white balance a raw without an as-shot record starts from, and the
// notice after an export names why a photo failed. On shoots with the real Kodak raws, the loupe's
// notice and the grid's placeholders say why they cannot be pictured from their first text. On a
// shoot of DNGs, Auto-Adjust adjusts the DNG the engine renders and its notice names the truncated
// one it skipped, with why. A JPEG another program rewrites in place shows its new picture in the
// loupe, under a new URL, when the user pages back to it.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import {
  chmodSync,
  copyFileSync,
  existsSync,
  mkdirSync,
  readdirSync,
  readFileSync,
  statSync,
  writeFileSync,
} from "node:fs";
import { join } from "node:path";
import { isDeepStrictEqual } from "node:util";
import {
  binary,
  CPU_THROTTLE,
  ipcOf,
  launchBrowser,
  makeJpeg,
  makeWorkspace,
  openPage,
  repoRoot,
  run,
  screenshotPath,
  servedShoot,
  startNative,
  tool,
  TOKEN,
} from "./harness.mjs";

const RAW = "/usr/share/doc/rawtran/IMG_5952.CR2";
const FLOWER = "/usr/share/libjxl-testdata/jxl/flower/flower.png.im_q85_420.jpg";
const FLOWER_PNG = "/usr/share/libjxl-testdata/jxl/flower/flower.png";
const SAMPLES = join(repoRoot, "../shared/rawsamples");
const WAIT = { timeout: 20000 };
// The loupe renders the neighbours of the photo on screen once it has stayed this long.
const RENDER_AHEAD_DELAY_MS = 800;

const peers = ["djpeg", "exiftool", "ppm2tiff", "heif-enc"].every(tool);
const skip =
  (!existsSync(binary) && `no application binary at ${binary}`) ||
  (!existsSync(RAW) && "rawtran-doc is not installed") ||
  (!existsSync(FLOWER) && "libjxl-testdata is not installed") ||
  (!peers && "djpeg, exiftool, ppm2tiff or heif-enc is missing");

/** A binary PPM as { width, height, data } (RGB bytes). */
function parsePpm(buffer) {
  const text = buffer.subarray(0, 64).toString("latin1");
  const m = /^P6\s+(\d+)\s+(\d+)\s+255\s/.exec(text);
  if (!m) throw new Error("not a PPM");
  const width = Number(m[1]);
  const height = Number(m[2]);
  return { width, height, data: buffer.subarray(m[0].length, m[0].length + width * height * 3) };
}
const djpeg = (jpeg) => parsePpm(run("djpeg", ["-pnm"], jpeg));

/** The image turned as EXIF orientation 6 (90° clockwise) shows it. */
function turnClockwise(im) {
  const out = Buffer.alloc(im.data.length);
  const w = im.height;
  for (let y = 0; y < im.height; y += 1)
    for (let x = 0; x < im.width; x += 1)
      im.data.copy(
        out,
        (x * w + (im.height - 1 - y)) * 3,
        (y * im.width + x) * 3,
        (y * im.width + x) * 3 + 3,
      );
  return { width: im.height, height: im.width, data: out };
}

/** Mean absolute difference of grey levels on a 24 × 16 grid of cell means. */
function gridDifference(a, b) {
  const cells = (im) => {
    const sum = new Float64Array(384);
    const n = new Float64Array(384);
    for (let y = 0; y < im.height; y += 1)
      for (let x = 0; x < im.width; x += 1) {
        const i = (y * im.width + x) * 3;
        const c = Math.floor((x * 24) / im.width) + 24 * Math.floor((y * 16) / im.height);
        sum[c] += (im.data[i] + im.data[i + 1] + im.data[i + 2]) / 3;
        n[c] += 1;
      }
    return sum.map((s, i) => s / Math.max(1, n[i]));
  };
  const ca = cells(a);
  const cb = cells(b);
  let d = 0;
  for (let i = 0; i < ca.length; i += 1) d += Math.abs(ca[i] - cb[i]);
  return d / ca.length;
}

/** The shoot folder: real raws, then rendered files made by independent tools. */
function makeShoot(base) {
  const shoot = join(base, "Real_Shoot");
  mkdirSync(shoot, { recursive: true });
  copyFileSync(RAW, join(shoot, "IMG_5952.CR2"));
  // The same raw marked portrait (rotate 90° clockwise): its landscape preview must be turned.
  copyFileSync(RAW, join(shoot, "IMG_5952_portrait.CR2"));
  run("exiftool", [
    "-q",
    "-overwrite_original",
    "-IFD0:Orientation#=6",
    join(shoot, "IMG_5952_portrait.CR2"),
  ]);
  if (existsSync(SAMPLES))
    for (const name of readdirSync(SAMPLES))
      if (/\.(dng|gpr)$/i.test(name)) copyFileSync(join(SAMPLES, name), join(shoot, name));
  copyFileSync(FLOWER, join(shoot, "flower.jpg"));
  copyFileSync(FLOWER, join(shoot, "portrait.jpg"));
  run("exiftool", ["-q", "-overwrite_original", "-Orientation#=6", join(shoot, "portrait.jpg")]);
  const ppm = run("djpeg", ["-pnm", FLOWER]);
  writeFileSync(join(base, "flower.ppm"), ppm);
  run("ppm2tiff", [join(base, "flower.ppm"), join(shoot, "scan.tif")]);
  if (existsSync(FLOWER_PNG)) {
    copyFileSync(FLOWER_PNG, join(shoot, "flower.png"));
    run("heif-enc", ["-o", join(shoot, "photo.heic"), FLOWER_PNG]);
    if (tool("cjxl")) run("cjxl", ["-q", "90", FLOWER_PNG, join(shoot, "photo.jxl")]);
  }
  writeFileSync(join(shoot, "notes.txt"), "shot list");
  writeFileSync(join(shoot, "broken.nef"), "this is no raw file");
  return { shoot, reference: parsePpm(ppm) };
}

describe("the engine bridge against pelquora --serve", { skip }, () => {
  let native;
  let browser;
  let workspace;
  let shoot;
  let photos;
  let opened;
  const headers = () => ({ Authorization: `Bearer ${TOKEN}`, Origin: native.origin });
  const ipc = (command, args) => ipcOf(native, command, args);
  const image = async (route, photo, query) => {
    const r = await fetch(
      `${native.origin}/pelquora-img/${route}/${photo.id}?rev=${photo.rev}&${query}`,
      {
        headers: headers(),
      },
    );
    const body = Buffer.from(await r.arrayBuffer());
    return { status: r.status, type: r.headers.get("content-type") ?? "", body };
  };
  const named = (name) => photos.find((p) => p.filename === name);
  /** The Edit page, opened on the folder's current photo. */
  const openEditPage = async () => {
    const s = await openPage(browser, native.url.replace(/\/#token=/, "/edit#token="), {
      visionSetupSeen: true,
    });
    await s.page.getByTestId("edit-page").waitFor(WAIT);
    return s;
  };
  /** Waits until the loupe shows a decoded picture. */
  const previewShown = (page) =>
    page.waitForFunction(
      () => {
        const img = document.querySelector('[data-testid="preview-image"]');
        return img && img.complete && img.naturalWidth > 0;
      },
      null,
      WAIT,
    );

  before(async () => {
    workspace = makeWorkspace();
    shoot = makeShoot(workspace.base);
    native = await startNative(binary, workspace);
    browser = await launchBrowser();
    opened = await ipc("open_folder", { path: shoot.shoot });
    photos = opened.photos;
  });
  after(async () => {
    await browser?.close();
    native?.stop();
    workspace?.cleanup();
  });

  it("lists the folder's photos with their facts, HEIC and JPEG XL among them", () => {
    const names = photos.map((p) => p.filename);
    for (const n of ["IMG_5952.CR2", "flower.jpg", "portrait.jpg", "scan.tif", "broken.nef"])
      assert.ok(names.includes(n), `${n} is listed`);
    if (existsSync(FLOWER_PNG)) assert.ok(names.includes("photo.heic"), "photo.heic is listed");
    if (tool("cjxl")) assert.ok(names.includes("photo.jxl"), "photo.jxl is listed");
    assert.deepEqual(
      opened.skippedFiles.map((f) => `${f.name}: ${f.reason}`),
      ["notes.txt: .txt is not a photo type Pelquora Editor opens"],
    );
    const raw = named("IMG_5952.CR2");
    assert.equal(raw.camera, "Canon EOS 30D");
    assert.ok(raw.width > raw.height && raw.height > 2000);
    assert.deepEqual([named("portrait.jpg").width, named("portrait.jpg").height], [1512, 2268]);
    const turned = named("IMG_5952_portrait.CR2");
    assert.deepEqual([turned.width, turned.height], [raw.height, raw.width]);
  });

  it("serves every thumbnail and preview as a real image of the right orientation and aspect", async () => {
    const embedded = djpeg(run("exiftool", ["-b", "-PreviewImage", RAW]));
    const expectations = {
      "IMG_5952.CR2": { thumb: embedded, preview: embedded, previewLimit: 30 },
      "IMG_5952_portrait.CR2": {
        thumb: turnClockwise(embedded),
        preview: turnClockwise(embedded),
        previewLimit: 30,
      },
      "flower.jpg": { thumb: shoot.reference, preview: shoot.reference, previewLimit: 8 },
      "flower.png": { thumb: shoot.reference, preview: shoot.reference, previewLimit: 8 },
      "photo.heic": { thumb: shoot.reference, preview: shoot.reference, previewLimit: 8 },
      "photo.jxl": { thumb: shoot.reference, preview: shoot.reference, previewLimit: 8 },
      "scan.tif": { thumb: shoot.reference, preview: shoot.reference, previewLimit: 8 },
      "portrait.jpg": {
        thumb: turnClockwise(shoot.reference),
        preview: turnClockwise(shoot.reference),
        previewLimit: 8,
      },
    };
    let served = 0;
    for (const photo of photos) {
      if (photo.filename === "broken.nef") continue;
      for (const [route, query, edge] of [
        ["thumb", "max=480", 480],
        ["preview", "before=0&max=1200", 1200],
      ]) {
        const answer = await image(route, photo, query);
        if (answer.status !== 200) {
          // A camera format the decoders do not read is the file's fault, not the server's: it
          // answers 415 with its reason as text.
          assert.equal(answer.status, 415, `${photo.filename} ${route}: ${answer.body}`);
          assert.match(answer.body.toString(), /^(open|decode) /);
          continue;
        }
        assert.equal(answer.type, "image/jpeg", `${photo.filename} ${route}`);
        const im = djpeg(answer.body);
        served += 1;
        assert.equal(Math.max(im.width, im.height), edge, `${photo.filename} ${route} long edge`);
        if (photo.width && photo.height) {
          assert.ok(
            Math.abs(im.width / im.height - photo.width / photo.height) < 0.02,
            `${photo.filename} ${route}: ${im.width}×${im.height} against ${photo.width}×${photo.height}`,
          );
        }
        const want = expectations[photo.filename];
        if (want) {
          const d = gridDifference(im, want[route]);
          const limit = route === "thumb" ? 6 : want.previewLimit;
          assert.ok(
            d < limit,
            `${photo.filename} ${route} differs by ${d.toFixed(1)} from its reference`,
          );
        }
      }
    }
    assert.ok(served >= 10, `${served} images served`);
  });

  it("answers a corrupt file with its error text while the rest of the folder loads", async () => {
    const broken = await image("thumb", named("broken.nef"), "max=480");
    assert.ok([415, 422].includes(broken.status), `status ${broken.status}`);
    assert.match(broken.body.toString(), /^open .*broken\.nef: /);
    const after = await image("thumb", named("flower.jpg"), "max=300");
    assert.equal(after.status, 200);
  });

  it("shows a placeholder with the reason for a photo it cannot picture, in the grid and the loupe", async () => {
    const s = await openPage(browser, native.url.replace(/\/#token=/, "/cull#token="), {
      visionSetupSeen: true,
    });
    const { page } = s;
    const card = page.getByTestId("cull-grid").locator("[data-photo-id]").filter({
      hasText: "broken.nef",
    });
    await card.waitFor(WAIT);
    const placeholder = card.getByTestId("photo-placeholder");
    await placeholder.waitFor(WAIT);
    await page.waitForFunction(
      () =>
        /broken\.nef: /.test(
          [...document.querySelectorAll('[data-testid="photo-placeholder"]')]
            .map((e) => e.getAttribute("title") ?? "")
            .join(" "),
        ),
      null,
      WAIT,
    );
    assert.equal(await card.locator("img").count(), 0, "no broken image icon");
    await card.dblclick();
    const failure = page.getByTestId("preview-failure");
    await failure.waitFor(WAIT);
    await page.waitForFunction(
      () =>
        /Could not render preview for broken\.nef: open .*broken\.nef: /.test(
          document.querySelector('[data-testid="preview-failure"]')?.textContent ?? "",
        ),
      null,
      WAIT,
    );
    // The refusals reach the page as placeholder answers: the browser logs none of them.
    assert.deepEqual(
      s.problems.filter((p) => /status of|pelquora-img/.test(p)),
      [],
      "refused pictures logged as errors",
    );
    await page.screenshot({ path: screenshotPath("engine-unpicturable") });
    await s.context.close();
  });

  it("moves Exposure on the Edit page and sees the preview change", async () => {
    const s = await openEditPage();
    const { page } = s;
    const pixels = async () => {
      await previewShown(page);
      return page.evaluate(() => {
        const img = document.querySelector('[data-testid="preview-image"]');
        const c = document.createElement("canvas");
        c.width = 64;
        c.height = 64;
        const g = c.getContext("2d");
        g.drawImage(img, 0, 0, 64, 64);
        const d = g.getImageData(0, 0, 64, 64).data;
        let sum = 0;
        for (let i = 0; i < d.length; i += 4) sum += d[i] + d[i + 1] + d[i + 2];
        return { src: img.src, mean: sum / (64 * 64 * 3), width: img.naturalWidth };
      });
    };
    const first = await pixels();
    assert.ok(first.width > 0 && first.mean > 5, "the preview is a real image");
    await page.screenshot({ path: screenshotPath("engine-edit-before") });
    const slider = page.locator("#sl-exposure");
    await slider.waitFor(WAIT);
    await slider.fill("1.5");
    await page.waitForFunction(
      (src) => document.querySelector('[data-testid="preview-image"]')?.src !== src,
      first.src,
      WAIT,
    );
    const second = await pixels();
    await page.screenshot({ path: screenshotPath("engine-edit-after") });
    assert.ok(
      second.mean > first.mean + 10,
      `brighter after +1.5 EV: ${first.mean} → ${second.mean}`,
    );
    await s.context.close();
  });

  it("follows a 2 s Contrast drag with new frames and shows the final value soon after release", async () => {
    const s = await openEditPage();
    const { page } = s;
    // The EOS 30D raw, the photo the preview's speed is measured on.
    const raw = named("IMG_5952.CR2");
    await page.locator(`[data-photo-id="${raw.id}"]`).first().click();
    await page.waitForFunction(
      (id) =>
        performance
          .getEntriesByName("pelquora-preview-frame")
          .some((m) => m.detail.photoId === id && m.detail.url.includes("max=1800")),
      raw.id,
      WAIT,
    );
    // The page's own paint marks of preview frames, and the moment the pointer is released.
    await page.evaluate(() => {
      // Every request of the drag is kept, to log how many values and pictures it asked for.
      performance.setResourceTimingBufferSize(100000);
      window.__released = null;
      document.addEventListener("pointerup", () => (window.__released = performance.now()), {
        capture: true,
      });
    });
    const frames = () =>
      page.evaluate(() =>
        performance.getEntriesByName("pelquora-preview-frame").map((m) => {
          const q = new URL(m.detail.url).searchParams;
          return {
            at: m.startTime,
            photoId: m.detail.photoId,
            rev: Number(q.get("rev")),
            max: Number(q.get("max")),
          };
        }),
      );
    const slider = page.locator("#sl-contrast");
    await slider.waitFor(WAIT);
    const box = await slider.boundingBox();
    const y = box.y + box.height / 2;
    const centre = box.x + box.width / 2;
    await page.mouse.move(centre, y);
    await page.mouse.down();
    const dragStart = await page.evaluate(() => performance.now());
    const began = Date.now();
    let x = centre;
    let moves = 0;
    for (let i = 0; Date.now() - began < 2000; i += 1, moves += 1) {
      // Back and forth over a third of the track, as a hand looking for the value does.
      x = centre + Math.sin(i / 6) * (box.width / 3);
      await page.mouse.move(x, y);
      await new Promise((r) => setTimeout(r, 25));
    }
    await page.mouse.up();
    const released = await page.evaluate(() => window.__released);
    assert.ok(released !== null, "the page saw the release");
    const finalValue = Number(await slider.inputValue());

    const during = (await frames()).filter(
      (f) => f.photoId === raw.id && f.at > dragStart && f.at <= released,
    );
    const asked = await page.evaluate(
      ([from, to]) => {
        const of = (pattern) =>
          performance
            .getEntriesByType("resource")
            .filter((e) => pattern.test(e.name) && e.startTime > from && e.startTime <= to).length;
        return {
          values: of(/\/ipc\/update_photo_edits$/),
          pictures: of(/\/pelquora-img\/preview\//),
        };
      },
      [dragStart, released],
    );
    const photoId = raw.id;
    // The final value is the one the native side holds for the photo after the release.
    let finalRev = null;
    let tookFinal = null;
    for (let waited = 0; waited < 20000 && finalRev === null; waited += 50) {
      const session = await page.evaluate(() => window.__PELQUORA__.invoke("get_session"));
      const photo = session.photos.find((p) => p.id === photoId);
      if (photo && Math.abs(photo.edits.contrast - finalValue) < 1e-6) {
        finalRev = photo.rev;
        tookFinal = await page.evaluate((at) => performance.now() - at, released);
      } else await new Promise((r) => setTimeout(r, 50));
    }
    assert.ok(finalRev !== null, `the native side took the final Contrast ${finalValue}`);
    // The final value shows at once at the drag's size, then in the full preview.
    await page.waitForFunction(
      (rev) =>
        performance.getEntriesByName("pelquora-preview-frame").some((m) => {
          const q = new URL(m.detail.url).searchParams;
          return q.get("rev") === String(rev) && q.get("max") === "1800";
        }),
      finalRev,
      WAIT,
    );
    const finals = (await frames()).filter((f) => f.photoId === raw.id && f.rev === finalRev);
    const shown = finals[0];
    const full = finals.find((f) => f.max === 1800);
    await page.screenshot({ path: screenshotPath("engine-edit-drag") });
    const seconds = (released - dragStart) / 1000;
    const after = (f) => Math.round(f.at - released);
    console.log(
      `drag on ${raw.filename}: ${during.length} frames in ${seconds.toFixed(2)} s ` +
        `(${(during.length / seconds).toFixed(1)}/s against a goal of 30/s, ` +
        `${during.filter((f) => f.max < 1800).length} reduced; ` +
        `${moves} pointer moves, ${asked.values} values sent, ${asked.pictures} pictures asked for); ` +
        `final value taken by ${Math.round(tookFinal)} ms, shown ${after(shown)} ms ` +
        `(${shown.max} px) and in the full preview ${after(full)} ms after release`,
    );
    assert.ok(during.length >= 1, "at least one new frame appeared during the drag");
    // The goal is 1 s (the log line above reports the figure: about 150 ms on a quiet machine);
    // the bound asserted is 3 s, so a loaded machine does not fail the test while a preview that
    // trails the hand by many seconds still does; a page run slower by the CPU throttle has as
    // many times longer.
    assert.ok(
      shown.at - released <= 3000 * CPU_THROTTLE,
      `the final value showed ${after(shown)} ms after release`,
    );
    await s.context.close();
  });
});

const D30 = join(SAMPLES, "Canon_EOS-D30.CRW");

describe(
  "what the photo's details and the export notice say",
  { skip: skip || (!existsSync(D30) && "no shared raw samples") },
  () => {
    const served = servedShoot("Notes_Shoot", (shoot) => {
      copyFileSync(D30, join(shoot, "Canon_EOS-D30.CRW"));
      copyFileSync(FLOWER, join(shoot, "flower.jpg"));
      writeFileSync(join(shoot, "broken.nef"), "this is no raw file");
    });

    it("shows in the viewer the white balance a raw without an as-shot record starts from", async () => {
      const s = await served.open("/cull");
      const { page } = s;
      const card = page.getByTestId("cull-grid").locator("[data-photo-id]").filter({
        hasText: "Canon_EOS-D30.CRW",
      });
      await card.waitFor(WAIT);
      await card.dblclick();
      const note = page.getByTestId("viewer-start-note");
      await note.waitFor(WAIT);
      assert.equal(
        (await note.textContent()).trim(),
        "White balance: Auto (the file records no as-shot white balance)",
      );
      await s.context.close();
    });

    it("names in the notice after an export why a photo failed", async () => {
      const s = await served.open("/deliver");
      const { page } = s;
      await page.getByTestId("deliver-page").waitFor(WAIT);
      const out = join(served.workspace.base, "out");
      mkdirSync(out, { recursive: true });
      s.answerNextPrompt(out);
      await page.getByRole("button", { name: /^Export 3 JPEGs…$/ }).click();
      await page.waitForFunction(
        () =>
          /\(1 failed\): /.test(document.querySelector('[data-testid="toast"]')?.textContent ?? ""),
        null,
        { timeout: 60000 },
      );
      const toast = page.getByTestId("toast");
      assert.match(
        (await toast.textContent()).trim(),
        /^Exported 2 JPEGs to out \(1 failed\): open .*broken\.nef: .+\.$/,
      );
      assert.equal(await toast.getAttribute("data-tone"), "error");
      await s.context.close();
    });
  },
);

const POCKET4K = join(SAMPLES, "Blackmagic_PocketCinema4K_12bit.dng");

describe(
  "what the Auto-Adjust notice says on a shoot of DNGs",
  { skip: skip || (!existsSync(POCKET4K) && "no shared raw samples") },
  () => {
    const served = servedShoot("Cinema_Shoot", (shoot) => {
      copyFileSync(POCKET4K, join(shoot, "Pocket4K.dng"));
      // The samples are read-only; the shoot's copy takes the new settings.
      chmodSync(join(shoot, "Pocket4K.dng"), 0o644);
      const whole = readFileSync(POCKET4K);
      writeFileSync(join(shoot, "cut.dng"), whole.subarray(0, whole.length >> 4));
    });

    it("adjusts the DNG the engine renders and names the one it could not analyse, with why", async () => {
      const s = await served.open("/edit");
      const { page } = s;
      await page.getByTestId("edit-page").waitFor(WAIT);
      await page.waitForFunction(
        () => !document.querySelector('[data-testid="auto-adjust"]')?.disabled,
        null,
        WAIT,
      );
      await page.getByTestId("auto-adjust").click();
      const saved = page.getByRole("dialog", { name: "Adjustments Saved to Metadata" });
      await saved.waitFor({ timeout: 60000 });
      assert.match(await saved.textContent(), /Applied .+ to 1 photo and .+ to 1 file /);
      assert.match(
        (await page.getByTestId("auto-adjust-skipped").textContent()).trim(),
        /^Skipped 1 photo: cut\.dng \(could not decode DNG cut\.dng \(.+\)\)$/,
      );
      await page.screenshot({ path: screenshotPath("engine-dng-auto-adjust-skipped") });
      await s.context.close();
    });
  },
);

const KODAKS = ["Kodak_DC50_DC0008L.KDC", "Kodak_DC120_P003908_uncompressed.KDC"];
const KODAK_REASON =
  /The image data of Kodak KDC files of the early DC series \(DC50, DC120\) is not read by this version/;

/**
 * Records in the page each text the elements of a test id show, in order, from the moment each
 * appears, with the file name of the grid card that holds it (null outside the grid). Run in the
 * page: by page.evaluate, or by page.addInitScript to see the first render too.
 */
function recordTexts(testId) {
  window.__texts = [];
  const last = new WeakMap();
  const record = () => {
    for (const el of document.querySelectorAll(`[data-testid="${testId}"]`)) {
      const text = el.textContent;
      if (last.get(el) === text) continue;
      last.set(el, text);
      const photo = el.closest("[data-photo-id]")?.getAttribute("aria-label") ?? null;
      window.__texts.push({ photo, text });
    }
  };
  new MutationObserver(record).observe(document, {
    subtree: true,
    childList: true,
    characterData: true,
  });
  record();
}
const recordedTexts = (page) => page.evaluate(() => window.__texts);
const kodakSkip =
  skip || (!KODAKS.every((n) => existsSync(join(SAMPLES, n))) && "no shared raw samples");

describe(
  "what the pages say is what happened, on a shoot with real Kodak raws",
  { skip: kodakSkip },
  () => {
    const served = servedShoot("Kodak_Shoot", (shoot) => {
      for (let i = 0; i < 4; i += 1) makeJpeg(join(shoot, `T_${i + 1}.jpg`), 160, 120, i + 2);
      for (const name of KODAKS) copyFileSync(join(SAMPLES, name), join(shoot, name));
    });
    const product = JSON.parse(readFileSync(join(repoRoot, "product.json"), "utf8"));
    const files = (pattern) => readdirSync(served.shoot).filter((n) => pattern.test(n));
    const notice = (page, pattern) =>
      page.waitForFunction(
        ({ src, flags }) =>
          new RegExp(src, flags).test(
            document.querySelector('[data-testid="toast"]')?.textContent ?? "",
          ),
        { src: pattern.source, flags: pattern.flags },
        { timeout: 60000 },
      );
    const open = served.open;

    const recordFailureTexts = (page) => page.evaluate(recordTexts, "preview-failure");
    const failureTexts = async (page) => (await recordedTexts(page)).map((r) => r.text);
    const failureFor = (name) => `Could not render preview for ${name}: `;

    it("gives on the first visit to the loupe why a Kodak raw cannot be pictured", async () => {
      const s = await open("/cull");
      const { page } = s;
      await recordFailureTexts(page);
      const card = page.getByTestId("cull-grid").locator("[data-photo-id]").filter({
        hasText: KODAKS[0],
      });
      await card.waitFor(WAIT);
      await card.dblclick();
      await page.getByTestId("preview-failure").waitFor(WAIT);
      // The notice comes with its reason: it never shows without it, not even for a moment.
      const [first] = await failureTexts(page);
      assert.ok(first.startsWith(failureFor(KODAKS[0])), first);
      assert.match(first, KODAK_REASON);
      await page.screenshot({ path: screenshotPath("engine-kodak-loupe") });
      await s.context.close();
    });

    it("gives the reason at once when the loupe pages onto a Kodak raw rendered ahead", async () => {
      const s = await open("/cull");
      const { page } = s;
      await recordFailureTexts(page);
      const cards = page.getByTestId("cull-grid").locator("[data-photo-id]");
      await cards.first().waitFor(WAIT);
      await cards.first().dblclick();
      const viewer = page.getByTestId("photo-viewer");
      await viewer.waitFor(WAIT);
      // At a photographer's pace each photo stays long enough for its neighbours to render
      // ahead, the Kodak raws among them, before the arrow key pages onto them.
      const seen = [];
      for (let i = 0; i < 6; i += 1) {
        const text = await viewer.textContent();
        const kodak = KODAKS.find((name) => text.includes(name));
        if (kodak) {
          await page.getByTestId("preview-failure").waitFor(WAIT);
          seen.push(kodak);
        }
        await page.waitForTimeout(RENDER_AHEAD_DELAY_MS + 400);
        await page.keyboard.press("ArrowRight");
      }
      assert.deepEqual(seen.toSorted(), [...KODAKS].sort());
      const texts = await failureTexts(page);
      assert.equal(texts.length, KODAKS.length, texts.join("\n"));
      for (const [i, name] of seen.entries()) {
        assert.ok(texts[i].startsWith(failureFor(name)), texts[i]);
      }
      await s.context.close();
    });

    it("counts in the cull's notice the sidecars written, none for a raw it cannot picture", async () => {
      const s = await open("/cull");
      const { page } = s;
      await page.getByRole("button", { name: "Run AI Cull (6)" }).click();
      await notice(page, /^AI Cull finished: /);
      const written = files(/\.xmp$/i);
      assert.deepEqual(
        written.filter((n) => /KDC/i.test(n)),
        [],
        "the Kodak raws, left to review, have no sidecar",
      );
      assert.equal(written.length, 4);
      assert.match(
        await page.getByTestId("toast").textContent(),
        / Saved automatically to 4 files\.$/,
      );
      await page.getByText("Auto-saved to 4 files.").waitFor(WAIT);
      // The sidecars are written by the product under its name and version.
      assert.match(
        readFileSync(join(served.shoot, written[0]), "utf8"),
        new RegExp(`xmp:CreatorTool="${product.name} ${product.version}"`),
      );
      await s.context.close();
    });

    it("takes back “AI Edit already run” and every file with the undo of a batch Auto-Adjust", async () => {
      // The shoot's sidecars, byte for byte; after the cull the JPEGs' sidecars hold marks only.
      const sidecars = () =>
        Object.fromEntries(
          files(/\.xmp$/i).map((n) => [n, readFileSync(join(served.shoot, n)).toString("latin1")]),
        );
      const settled = async (page, want) => {
        const deadline = Date.now() + 10000;
        while (!isDeepStrictEqual(sidecars(), want) && Date.now() < deadline)
          await page.waitForTimeout(100);
        assert.deepEqual(sidecars(), want);
      };
      const culled = sidecars();
      assert.ok(Object.keys(culled).length > 0);
      for (const text of Object.values(culled)) assert.doesNotMatch(text, /crs:/);
      const s = await open("/edit");
      const { page } = s;
      await page.getByTestId("edit-page").waitFor(WAIT);
      const adjust = page.getByTestId("auto-adjust");
      await page.waitForFunction(
        () => !document.querySelector('[data-testid="auto-adjust"]')?.disabled,
        null,
        WAIT,
      );
      assert.equal(await page.getByText("AI Edit already run").count(), 0);
      await adjust.click();
      const saved = page.getByRole("dialog", { name: "Adjustments Saved to Metadata" });
      await saved.waitFor({ timeout: 60000 });
      await page.getByRole("button", { name: "OK" }).click();
      await page.getByText("AI Edit already run").waitFor(WAIT);
      assert.match(await adjust.textContent(), /^Run AI Edit Again/);
      const adjusted = sidecars();
      assert.notDeepEqual(adjusted, culled);
      await page.locator("body").click({ position: { x: 5, y: 5 } });
      await page.keyboard.press("Control+z");
      await page.getByText("AI Edit already run").waitFor({ state: "detached", ...WAIT });
      assert.match(await adjust.textContent(), /^Auto-Adjust /);
      // No develop settings are left behind: each file is as the cull left it.
      await settled(page, culled);
      // Redo makes the run again what the panel shows and what the files hold.
      await page.keyboard.press("Control+Shift+z");
      await page.getByText("AI Edit already run").waitFor(WAIT);
      await settled(page, adjusted);
      await page.screenshot({ path: screenshotPath("engine-kodak-undo-adjust") });
      await s.context.close();
    });

    it("counts in the export notice the JPEGs written, which carry the product's name and version", async () => {
      const s = await open("/deliver");
      const { page } = s;
      await page.getByTestId("deliver-page").waitFor(WAIT);
      const out = join(served.workspace.base, "exported");
      mkdirSync(out, { recursive: true });
      s.answerNextPrompt(out);
      const button = page.getByRole("button", { name: /^Export \d+ JPEGs?…$/ });
      const asked = Number(/\d+/.exec(await button.textContent())[0]);
      await button.click();
      await notice(page, /^Exported \d+ JPEGs? to exported/);
      const text = (await page.getByTestId("toast").textContent()).trim();
      const jpegs = readdirSync(out).filter((n) => /\.jpg$/.test(n));
      const [, exported, failed] = /^Exported (\d+) JPEGs? to exported(?: \((\d+) failed\))?/.exec(
        text,
      );
      assert.equal(Number(exported), jpegs.length, text);
      assert.equal(Number(exported) + Number(failed ?? 0), asked, text);
      const software = run("exiftool", [
        "-s3",
        "-Software",
        "-XMP:CreatorTool",
        join(out, jpegs[0]),
      ])
        .toString()
        .trim()
        .split("\n");
      assert.deepEqual(software, [
        `${product.shortName} ${product.version}`,
        `${product.shortName} ${product.version}`,
      ]);
      // The page's title and the About dialog name the same product and version.
      assert.equal(await page.title(), product.name);
      await page.getByRole("button", { name: "Help" }).click();
      await page.getByRole("menuitem", { name: `About ${product.name}` }).click();
      const about = page.getByRole("dialog", { name: new RegExp(`^${product.name}`) });
      await about.waitFor(WAIT);
      assert.match(await about.textContent(), new RegExp(`Beta · v${product.version}`));
      await s.context.close();
    });
  },
);

describe(
  "the grid says why it cannot picture a real Kodak raw, from the start",
  { skip: kodakSkip },
  () => {
    const JPEG = "flower.jpg";
    const served = servedShoot("Kodak_Grid", (shoot) => {
      copyFileSync(FLOWER, join(shoot, JPEG));
      for (const name of KODAKS) copyFileSync(join(SAMPLES, name), join(shoot, name));
    });

    it("shows each Kodak raw's placeholder with its reason as its first text", async () => {
      const s = await served.open("/cull");
      const { page } = s;
      // From the page's first render on: the grid's first pictures are made as it opens.
      await page.addInitScript(recordTexts, "photo-placeholder");
      await page.reload();
      const grid = page.getByTestId("cull-grid");
      await page.waitForFunction(
        (count) =>
          document.querySelectorAll('[data-testid="cull-grid"] [data-testid="photo-placeholder"]')
            .length === count,
        KODAKS.length,
        WAIT,
      );
      const texts = await recordedTexts(page);
      for (const name of KODAKS) {
        const shown = texts.filter((r) => r.photo === name).map((r) => r.text);
        assert.ok(shown.length > 0, `${name}: ${JSON.stringify(texts)}`);
        // Never the bare "The picture could not be made", not even for a moment.
        assert.match(shown[0], KODAK_REASON, name);
        assert.ok(shown[0].includes(name), shown[0]);
        assert.deepEqual(shown, [shown[0]], name);
      }
      // The real JPEG beside them is pictured.
      const picture = grid.locator(`[data-photo-id][aria-label="${JPEG}"] img`);
      await picture.waitFor(WAIT);
      await page.waitForFunction(
        (name) =>
          document.querySelector(`[data-photo-id][aria-label="${name}"] img`)?.naturalWidth > 0,
        JPEG,
        WAIT,
      );
      assert.equal(texts.filter((r) => r.photo === JPEG).length, 0);
      await page.screenshot({ path: screenshotPath("engine-kodak-grid") });
      assert.deepEqual(s.problems, []);
      await s.context.close();
    });
  },
);

/**
 * The loupe's picture on screen, drawn at 96 × 64 as { width, height, data } (RGB bytes), with
 * the photo it shows and its URL; null while no decoded picture is shown.
 */
const loupePicture = (page) =>
  page.evaluate(() => {
    const img = document.querySelector('[data-testid="preview-image"]');
    if (!img || !img.complete || img.naturalWidth === 0) return null;
    const canvas = document.createElement("canvas");
    canvas.width = 96;
    canvas.height = 64;
    const g = canvas.getContext("2d");
    g.drawImage(img, 0, 0, 96, 64);
    const rgba = g.getImageData(0, 0, 96, 64).data;
    const rgb = [];
    for (let i = 0; i < rgba.length; i += 4) rgb.push(rgba[i], rgba[i + 1], rgba[i + 2]);
    return { photo: img.alt, url: img.getAttribute("src"), rgb };
  });
const picture = (shown) => ({ width: 96, height: 64, data: Buffer.from(shown.rgb) });

describe("a photo another program rewrites in place", { skip }, () => {
  const served = servedShoot("Rewritten_Shoot", (shoot) => {
    copyFileSync(FLOWER, join(shoot, "A.jpg"));
    makeJpeg(join(shoot, "B.jpg"), 320, 200, 3);
  });

  it("shows its new picture in the loupe when the user comes back to it", async () => {
    const s = await served.open("/cull");
    const { page } = s;
    const file = join(served.shoot, "A.jpg");
    const old = djpeg(readFileSync(file));
    const card = page.getByTestId("cull-grid").locator('[data-photo-id][aria-label="A.jpg"]');
    await card.waitFor(WAIT);
    await card.dblclick();
    await page.waitForFunction(
      () => document.querySelector('[data-testid="preview-image"]')?.alt === "A.jpg",
      null,
      WAIT,
    );
    let shown = await loupePicture(page);
    while (!shown) shown = await loupePicture(page);
    const first = shown;
    assert.ok(gridDifference(picture(first), old) < 12, "the loupe shows the file's picture");
    // Neighbours rendered ahead, as at a photographer's pace.
    await page.waitForTimeout(RENDER_AHEAD_DELAY_MS + 400);

    // The notices the page shows from now on.
    await page.evaluate(() => {
      window.__notices = [];
      new MutationObserver(() => {
        const text = document.querySelector('[data-testid="toast"]')?.textContent?.trim();
        if (text && window.__notices.at(-1) !== text) window.__notices.push(text);
      }).observe(document.body, { subtree: true, childList: true, characterData: true });
    });
    // Another program writes another picture over the file: the same file, a new time.
    const inode = statSync(file).ino;
    const replacement = join(served.workspace.base, "replacement.jpg");
    makeJpeg(replacement, 360, 240, 9);
    copyFileSync(replacement, file);
    assert.equal(statSync(file).ino, inode);
    const now = djpeg(readFileSync(file));
    assert.ok(gridDifference(now, old) > 30, "the new picture differs from the old");

    await page.keyboard.press("ArrowRight");
    await page.waitForFunction(
      () => document.querySelector('[data-testid="preview-image"]')?.alt === "B.jpg",
      null,
      WAIT,
    );
    await page.waitForTimeout(RENDER_AHEAD_DELAY_MS + 400);
    await page.keyboard.press("ArrowLeft");
    // Back on the photo: within a few seconds the loupe shows the file as it is now.
    const until = Date.now() + 15000;
    let last = null;
    for (;;) {
      last = await loupePicture(page);
      if (last?.photo === "A.jpg" && gridDifference(picture(last), now) < 12) break;
      assert.ok(
        Date.now() < until,
        `the loupe still shows ${last?.url}: ${last ? gridDifference(picture(last), now) : "nothing"} from the new picture, ${last ? gridDifference(picture(last), old) : "-"} from the old`,
      );
      await page.waitForTimeout(250);
    }
    const rev = (url) => new URL(url, served.native.origin).searchParams.get("rev");
    assert.notEqual(rev(last.url), rev(first.url), "the new picture has a new URL");
    // The grid card and the filmstrip ask for the new picture too.
    const thumbs = await page.evaluate(() =>
      [...document.querySelectorAll("img")]
        .map((img) => img.getAttribute("src") ?? "")
        .filter((src) => src.includes("/thumb/")),
    );
    const mine = thumbs.filter((src) =>
      src.includes(new URL(first.url, served.native.origin).pathname.split("/").pop()),
    );
    assert.ok(mine.length > 0, JSON.stringify(thumbs));
    for (const src of mine) assert.equal(rev(src), rev(last.url), src);
    // The page says what happened: the file changed on disk; no editor was handed it.
    await page.waitForFunction(
      () => window.__notices.some((t) => t.includes("its file changed on disk")),
      null,
      WAIT,
    );
    const notices = await page.evaluate(() => window.__notices);
    assert.ok(notices.includes("Reloaded A.jpg: its file changed on disk"), notices.join(" | "));
    assert.ok(!notices.some((t) => /external edit/i.test(t)), notices.join(" | "));
    assert.deepEqual(s.problems, []);
    await s.context.close();
  });
});

const NOT_WELL_FORMED = join(
  repoRoot,
  "../shared/xmpsamples/other-tools/odd_et_XMP2_not_wellformed.xmp",
);

describe(
  "a mark that could not be written, on the real raw beside a sidecar that is not well-formed",
  { skip: skip || (!existsSync(NOT_WELL_FORMED) && "no shared XMP samples") },
  () => {
    let native;
    let browser;
    let workspace;
    let shoot;
    let collection;
    const ipc = (command, args) => ipcOf(native, command, args);
    const toastText = (page) => page.getByTestId("toast").textContent();
    const card = (page, name) =>
      page.getByTestId("cull-grid").locator("[data-photo-id]").filter({ hasText: name });
    before(async () => {
      workspace = makeWorkspace();
      shoot = join(workspace.base, "Unsaved_Shoot");
      mkdirSync(shoot, { recursive: true });
      copyFileSync(RAW, join(shoot, "IMG_7001.CR2"));
      copyFileSync(NOT_WELL_FORMED, join(shoot, "IMG_7001.xmp"));
      chmodSync(join(shoot, "IMG_7001.xmp"), 0o644); // the samples are read-only
      copyFileSync(FLOWER, join(shoot, "flower.jpg"));
      native = await startNative(binary, workspace);
      browser = await launchBrowser();
      const created = await ipc("create_collection", {
        input: { name: "Unsaved marks", folderPath: shoot },
      });
      collection = created.collection;
    });
    after(async () => {
      await browser?.close();
      native?.stop();
      workspace?.cleanup();
    });

    it("marks the photo not saved on its card and in the loupe, and says which were saved", async () => {
      const sidecar = readFileSync(join(shoot, "IMG_7001.xmp"));
      const s = await openPage(browser, native.url.replace(/\/#token=/, "/cull#token="), {
        visionSetupSeen: true,
      });
      const { page } = s;
      await card(page, "IMG_7001.CR2").waitFor(WAIT);
      await card(page, "flower.jpg").waitFor(WAIT);
      await card(page, "IMG_7001.CR2").click();
      await card(page, "flower.jpg").click({ modifiers: ["Control"] });
      await page.keyboard.press("p");
      await page.waitForFunction(
        () => /not saved/.test(document.querySelector('[data-testid="toast"]')?.textContent ?? ""),
        null,
        WAIT,
      );
      assert.match(
        (await toastText(page)).trim(),
        /^1 of 2 photos saved; not saved: IMG_7001\.CR2 \(.+\)$/,
      );
      assert.equal(await page.getByTestId("toast").getAttribute("data-tone"), "error");
      // The sidecar that cannot be read is left as it was; the JPEG's pick went to its own.
      assert.ok(readFileSync(join(shoot, "IMG_7001.xmp")).equals(sidecar));
      assert.ok(existsSync(join(shoot, "flower.jpg.xmp")), "the JPEG's sidecar is written");
      const marker = card(page, "IMG_7001.CR2").getByTestId("not-saved");
      await marker.waitFor(WAIT);
      assert.equal((await marker.textContent()).trim(), "Not saved");
      const reason = await marker.getAttribute("title");
      assert.match(reason, /IMG_7001\.xmp/, "the marker names the reason");
      assert.equal(await card(page, "flower.jpg").getByTestId("not-saved").count(), 0);
      // A reload shows the same: the pick is the session's, still not saved.
      await page.reload();
      await card(page, "IMG_7001.CR2").getByTestId("not-saved").waitFor(WAIT);
      await card(page, "IMG_7001.CR2").dblclick();
      const note = page.getByTestId("viewer-not-saved");
      await note.waitFor(WAIT);
      assert.equal((await note.textContent()).trim(), `Not saved: ${reason}`);
      await page.screenshot({ path: screenshotPath("engine-not-saved") });
      await s.context.close();
    });

    it("says in the Auto-Adjust summary which photo was not saved, with the reply's reason", async () => {
      const sidecar = readFileSync(join(shoot, "IMG_7001.xmp"));
      const s = await openPage(browser, native.url.replace(/\/#token=/, "/edit#token="), {
        visionSetupSeen: true,
      });
      const { page } = s;
      await page.getByTestId("edit-page").waitFor(WAIT);
      await page.waitForFunction(
        () => !document.querySelector('[data-testid="auto-adjust"]')?.disabled,
        null,
        WAIT,
      );
      await page.getByTestId("auto-adjust").click();
      const dialog = page.getByRole("dialog", { name: "Some Adjustments Not Saved" });
      await dialog.waitFor({ timeout: 60000 });
      const text = await dialog.textContent();
      assert.match(
        await page.getByTestId("auto-adjust-applied").textContent(),
        /saved non-destructive metadata to 1 file \(1 \.xmp sidecar\); 1 photo was not saved\.$/,
      );
      const failures = (await page.getByTestId("auto-adjust-not-saved").textContent()).trim();
      assert.match(failures, /^Not saved: IMG_7001\.CR2 \(.*IMG_7001\.xmp.*\)\./);
      assert.doesNotMatch(text, /writable|locked|already saved to your files/);
      assert.ok(readFileSync(join(shoot, "IMG_7001.xmp")).equals(sidecar));
      assert.match(readFileSync(join(shoot, "flower.jpg.xmp"), "utf8"), /crs:/);
      await page.screenshot({ path: screenshotPath("engine-auto-adjust-not-saved") });
      await s.context.close();
    });

    it("counts on the library card what the files hold, across a restart", async () => {
      const listed = async () =>
        (await ipc("list_collections", {})).find((c) => c.id === collection.id);
      assert.equal((await listed()).pickedCount, 1);
      native.stop();
      await native.exited();
      native = await startNative(binary, workspace);
      assert.equal((await listed()).pickedCount, 1);
      const s = await openPage(browser, native.url, { visionSetupSeen: true });
      const { page } = s;
      await page.getByText("Unsaved marks").first().waitFor(WAIT);
      await page.getByText("1 picked").first().waitFor(WAIT);
      await s.context.close();
      const reopened = await ipc("open_collection", { id: collection.id });
      assert.equal(reopened.photos.filter((p) => p.flag === 1).length, 1);
      assert.equal((await listed()).pickedCount, 1);
    });
  },
);

const NEF = join(SAMPLES, "metadata-only/imagemeta_Nikon-D7100_NEF.exif.nef");
const OTHER_RDF_SIDECAR =
  '<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://example.com/rdf#">' +
  '<rdf:Description rdf:about="" xmlns:xmp="http://ns.adobe.com/xap/1.0/" xmp:Rating="3"/>' +
  "</rdf:RDF></x:xmpmeta>\n";

describe(
  "a NEF carrying the camera's empty packet, beside a raw whose sidecar binds rdf elsewhere",
  { skip: skip || (!existsSync(NEF) && "no shared raw samples") },
  () => {
    let native;
    let browser;
    let workspace;
    let shoot;
    const ipc = (command, args) => ipcOf(native, command, args);
    const card = (page, name) =>
      page.getByTestId("cull-grid").locator("[data-photo-id]").filter({ hasText: name });
    before(async () => {
      workspace = makeWorkspace();
      shoot = join(workspace.base, "Nikon_Shoot");
      mkdirSync(shoot, { recursive: true });
      copyFileSync(NEF, join(shoot, "DSC_7100.NEF"));
      copyFileSync(RAW, join(shoot, "IMG_5952.CR2"));
      writeFileSync(join(shoot, "IMG_5952.xmp"), OTHER_RDF_SIDECAR);
      native = await startNative(binary, workspace);
      browser = await launchBrowser();
      await ipc("create_collection", { input: { name: "Nikon", folderPath: shoot } });
    });
    after(async () => {
      await browser?.close();
      native?.stop();
      workspace?.cleanup();
    });

    it("shows why the sidecar is unreadable at the open, and saves the NEF's pick", async () => {
      const s = await openPage(browser, native.url.replace(/\/#token=/, "/cull#token="), {
        visionSetupSeen: true,
      });
      const { page } = s;
      const marker = card(page, "IMG_5952.CR2").getByTestId("xmp-error");
      await marker.waitFor(WAIT);
      assert.equal((await marker.textContent()).trim(), "XMP unreadable");
      assert.equal(
        await marker.getAttribute("title"),
        `XMP sidecar ${join(shoot, "IMG_5952.xmp")} cannot be read: ` +
          "The XMP packet binds the prefix rdf to another namespace than RDF's",
      );
      await card(page, "DSC_7100.NEF").click();
      await page.keyboard.press("p");
      const sidecar = join(shoot, "DSC_7100.xmp");
      const deadline = Date.now() + WAIT.timeout;
      while (!existsSync(sidecar) && Date.now() < deadline) {
        await new Promise((resolve) => setTimeout(resolve, 100));
      }
      assert.match(readFileSync(sidecar, "utf8"), /digiKam:PickLabel="3"/);
      assert.equal(await card(page, "DSC_7100.NEF").getByTestId("not-saved").count(), 0);
      assert.equal(await card(page, "DSC_7100.NEF").getByTestId("xmp-error").count(), 0);
      assert.equal(readFileSync(join(shoot, "IMG_5952.xmp"), "utf8"), OTHER_RDF_SIDECAR);
      await page.screenshot({ path: screenshotPath("engine-nef-and-other-rdf") });
      await s.context.close();
    });
  },
);

const SPLITTONE = join(repoRoot, "../shared/xmpsamples/sidecars/el_DSC_8346_lens_splittone.xmp");

describe(
  "what another program wrote to a sidecar while the folder is open",
  { skip: skip || (!existsSync(SPLITTONE) && "no shared XMP samples") },
  () => {
    const served = servedShoot("Taken_Up_Shoot", (shoot) => {
      copyFileSync(RAW, join(shoot, "IMG_5952.CR2"));
      copyFileSync(SPLITTONE, join(shoot, "IMG_5952.xmp"));
      chmodSync(join(shoot, "IMG_5952.xmp"), 0o644); // the samples are read-only
    });

    it("keeps the label and rating exiftool set when P picks the photo, and shows the rating", async () => {
      const sidecar = join(served.shoot, "IMG_5952.xmp");
      const s = await served.open("/cull");
      const { page } = s;
      const card = page.getByTestId("cull-grid").locator("[data-photo-id]").filter({
        hasText: "IMG_5952.CR2",
      });
      await card.waitFor(WAIT);
      assert.equal(await card.getByText("4", { exact: true }).count(), 0);
      run("exiftool", [
        "-q",
        "-overwrite_original",
        "-XMP-xmp:Label=Green",
        "-XMP-xmp:Rating=4",
        sidecar,
      ]);
      await card.click();
      await page.keyboard.press("p");
      await card.getByText("4", { exact: true }).waitFor(WAIT);
      const tags = run("exiftool", ["-s3", "-XMP-xmp:Label", "-XMP-xmp:Rating", sidecar])
        .toString()
        .trim()
        .split("\n");
      assert.deepEqual(tags, ["Green", "4"]);
      assert.match(readFileSync(sidecar, "utf8"), /PickLabel="3"/);
      await s.context.close();
    });
  },
);

const OTHER_LIGHTROOM = join(repoRoot, "../shared/xmpsamples/sidecars/el_DSC_0005_bw_curve.xmp");

describe(
  "the undo of a Sync Batch after another program wrote one photo's sidecar",
  { skip: skip || (!existsSync(OTHER_LIGHTROOM) && "no shared XMP samples") },
  () => {
    const served = servedShoot("Sync_Undo_Shoot", (shoot) => {
      // A is the photo whose look is synced; B has Lightroom's sidecar, C none.
      for (const [i, name] of ["A.jpg", "B.jpg", "C.jpg"].entries()) {
        makeJpeg(join(shoot, name), 90, 60, i + 3);
      }
      copyFileSync(SPLITTONE, join(shoot, "B.jpg.xmp"));
      chmodSync(join(shoot, "B.jpg.xmp"), 0o644); // the samples are read-only
    });

    it("puts back the sidecar the batch wrote and names the photo whose Vibrance another program set", async () => {
      const sidecarOf = (name) => join(served.shoot, `${name}.xmp`);
      const lightroom = readFileSync(sidecarOf("B.jpg"));
      const s = await served.open("/edit");
      const { page } = s;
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
      await page.getByRole("button", { name: "Sync Batch", exact: true }).click();
      const dialog = page.getByRole("dialog", { name: "Sync Settings" });
      await dialog.waitFor(WAIT);
      await dialog.getByRole("button", { name: "Sync 3 Photos", exact: true }).click();
      await page.getByText("Synced current look to 3 photos").waitFor(WAIT);
      assert.ok(existsSync(sidecarOf("C.jpg")));
      assert.notDeepEqual(readFileSync(sidecarOf("B.jpg")), lightroom);

      // Another program (Lightroom's "Save Metadata to File") writes C's sidecar, with a Vibrance
      // of its own.
      copyFileSync(OTHER_LIGHTROOM, sidecarOf("C.jpg"));
      run("exiftool", ["-q", "-overwrite_original", "-XMP-crs:Vibrance=+40", sidecarOf("C.jpg")]);
      const tagsOf = (file) =>
        run("exiftool", [
          "-s",
          "-XMP-crs:Vibrance",
          "-XMP-crs:ConvertToGrayscale",
          file,
        ]).toString();
      const other = tagsOf(sidecarOf("C.jpg"));
      await page.locator("body").click({ position: { x: 5, y: 5 } });
      await page.keyboard.press("Control+z");
      const toast = page.getByTestId("toast").filter({ hasText: "C.jpg was not restored" });
      await toast.waitFor(WAIT);
      assert.match(await toast.textContent(), /changed by another program/);
      assert.doesNotMatch(await toast.textContent(), /[AB]\.jpg/);
      const deadline = Date.now() + 10000;
      while (!readFileSync(sidecarOf("B.jpg")).equals(lightroom) && Date.now() < deadline)
        await page.waitForTimeout(100);
      assert.deepEqual(readFileSync(sidecarOf("B.jpg")), lightroom);
      // C keeps what that program wrote, its Vibrance among it.
      assert.equal(tagsOf(sidecarOf("C.jpg")), other);
      await page.screenshot({ path: screenshotPath("engine-sync-undo-changed-sidecar") });
      await s.context.close();
    });
  },
);

describe("Show in File Manager where the desktop cannot show the folder", { skip }, () => {
  let native;
  let browser;
  let workspace;
  let shoot;
  before(async () => {
    workspace = makeWorkspace();
    shoot = join(workspace.base, "Reveal Shoot");
    mkdirSync(shoot, { recursive: true });
    makeJpeg(join(shoot, "one.jpg"), 160, 120, 3);
    // The openers of a desktop with no file manager: xdg-open finds no method, GIO no handler.
    const bin = join(workspace.base, "bin");
    mkdirSync(bin, { recursive: true });
    for (const [name, text, status] of [
      ["xdg-open", "xdg-open: no method available for opening", 3],
      ["gio", "gio: Failed to find default application for content type", 2],
    ]) {
      writeFileSync(join(bin, name), `#!/bin/sh\necho "${text} '$*'" >&2\nexit ${status}\n`);
      chmodSync(join(bin, name), 0o755);
    }
    native = await startNative(binary, workspace, {
      env: { PATH: `${bin}:${process.env.PATH ?? "/usr/bin:/bin"}` },
    });
    browser = await launchBrowser();
    await ipcOf(native, "create_collection", {
      input: { name: "Reveal Shoot", folderPath: shoot },
    });
  });
  after(async () => {
    await browser?.close();
    native?.stop();
    workspace?.cleanup();
  });

  it("says the folder could not be shown, and gives its path", async () => {
    const s = await openPage(browser, native.url, {
      visionSetupSeen: true,
    });
    const { page } = s;
    await page.getByRole("button", { name: "Collection actions for Reveal Shoot" }).click();
    await page.getByRole("menuitem", { name: "Show in File Manager" }).click();
    const toast = page.getByTestId("toast");
    await page.waitForFunction(
      () =>
        /could not be shown/.test(
          document.querySelector('[data-testid="toast"]')?.textContent ?? "",
        ),
      null,
      WAIT,
    );
    assert.equal(
      (await toast.textContent()).trim(),
      `The folder could not be shown in the file manager: ${shoot} (Could not open the file ` +
        "manager: gio failed (exit status 2) (before it, xdg-open failed (exit status 3)))",
    );
    assert.equal(await toast.getAttribute("data-tone"), "error");
    assert.match(native.stderr(), /xdg-open: no method available/);
    await page.screenshot({ path: screenshotPath("engine-reveal-failed") });
    await s.context.close();
  });
});

describe("A library damaged inside", { skip }, () => {
  let native;
  let browser;
  let workspace;
  let dataDir;
  before(async () => {
    workspace = makeWorkspace();
    dataDir = join(workspace.base, "data", "pelquora-editor");
    // A library of 300 collections, made by the application.
    const first = await startNative(binary, workspace);
    for (let i = 0; i < 300; i += 1) {
      const folder = join(workspace.base, "shoots", `Shoot ${i}`);
      mkdirSync(folder, { recursive: true });
      await ipcOf(first, "create_collection", {
        input: { name: `Shoot ${i}`, folderPath: folder, notes: "n".repeat(200) },
      });
    }
    first.stop();
    await first.exited();
    // The stop left the library whole in its file.
    const file = join(dataDir, "library.sqlite");
    // Garbage over pages 2 to 4, the header intact.
    const pageSize = readFileSync(file).readUInt16BE(16);
    const garbage = join(workspace.base, "garbage.bin");
    let x = 2463534242;
    const bytes = Buffer.alloc(pageSize * 3);
    for (let i = 0; i < bytes.length; i += 1) {
      x ^= x << 13;
      x ^= x >>> 17;
      x ^= x << 5;
      bytes[i] = x & 0xff;
    }
    writeFileSync(garbage, bytes);
    run("dd", [
      `if=${garbage}`,
      `of=${file}`,
      `bs=${pageSize}`,
      "seek=1",
      "count=3",
      "conv=notrunc",
      "status=none",
    ]);
    native = await startNative(binary, workspace);
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    native?.stop();
    workspace?.cleanup();
  });

  it("says once, in the user's words, where the damaged file went; the new library makes collections", async () => {
    const s = await openPage(browser, native.url, { visionSetupSeen: true });
    const { page } = s;
    await page.getByTestId("library-page").waitFor(WAIT);
    await page.waitForFunction(
      () => /was damaged/.test(document.querySelector('[data-testid="toast"]')?.textContent ?? ""),
      null,
      WAIT,
    );
    const toast = page.getByTestId("toast");
    const aside = readdirSync(dataDir).filter((n) =>
      /^library\.sqlite\.damaged-\d{8}-\d{6}$/.test(n),
    );
    assert.equal(aside.length, 1, readdirSync(dataDir).join(", "));
    const recent = JSON.parse(readFileSync(join(dataDir, "recent.json"), "utf8"));
    assert.equal(
      (await toast.textContent()).trim(),
      "The library file was damaged and could not be read, so a new library was started with " +
        `your ${Math.min(recent.length, 12)} recent folders as collections. The damaged file was ` +
        `kept as ${join(dataDir, aside[0])}; the names, notes and tags of its collections are ` +
        "not in the new library",
    );
    assert.equal(await toast.getAttribute("data-tone"), "error");
    await page.screenshot({ path: screenshotPath("engine-library-damaged") });
    // The page loaded again is not told again.
    const asked = page.waitForResponse((r) => r.url().endsWith("/ipc/get_startup_notices"), WAIT);
    await page.reload();
    assert.deepEqual(await (await asked).json(), []);
    await page.getByTestId("library-page").waitFor(WAIT);
    await page.waitForTimeout(500);
    assert.equal(await page.getByText("was damaged").count(), 0);

    await page.getByRole("button", { name: "New Collection" }).first().click();
    await page.getByRole("dialog", { name: "New Collection" }).waitFor(WAIT);
    s.answerNextPrompt(workspace.shoot);
    await page.getByRole("button", { name: "Choose Folder…" }).click();
    await page.getByTestId("collection-folder").waitFor(WAIT);
    await page.getByRole("button", { name: "Create & Open Collection" }).click();
    await page.waitForURL(/\/cull(#token=[^#]*)?$/, WAIT);
    // The new collection, and the recent shoots the new library took up from "recent.json"
    // (its first 12, as at any start), none of the damaged file's other rows.
    const listed = (await ipcOf(native, "list_collections", {})).map((c) => c.folderPath);
    assert.equal(listed[0], workspace.shoot);
    assert.deepEqual(
      [...listed].sort(),
      [...new Set([workspace.shoot, ...recent.slice(0, 12)])].sort(),
    );
    await s.context.close();
  });
});
