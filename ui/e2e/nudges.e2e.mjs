// Browser test of quick nudges on a slow page, against `pelquora --serve`: with Chromium's CPU
// throttled, keys pressed on the Edit page's sliders one after another without waiting each move
// the slider one step from what it last showed, and the photo's sidecar (read by exiftool) ends
// with the value the slider shows.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { join } from "node:path";
import {
  binary,
  CPU_THROTTLE,
  exiftool,
  makeJpeg,
  screenshotPath,
  servedShoot,
  tool,
} from "./harness.mjs";

const WAIT = { timeout: 20000 };
// At least eight times slower than the machine, more when the whole run is throttled further.
const SLOW = Math.max(CPU_THROTTLE, 8);

const skip =
  (!existsSync(binary) && `no application binary at ${binary}`) ||
  (!tool("cjpeg") && "cjpeg is missing") ||
  (!tool("exiftool") && "exiftool is missing");

// Each slider's keys, pressed in this order without waiting, what the slider then shows and what
// the sidecar holds.
const NUDGES = [
  {
    id: "sl-contrast",
    keys: [...Array(10).fill("ArrowRight"), ...Array(3).fill("ArrowLeft")],
    shows: "+7",
    tag: "XMP-crs:Contrast2012",
    holds: "+7",
  },
  {
    id: "sl-exposure",
    keys: Array(6).fill("ArrowUp"),
    shows: "+0.30",
    tag: "XMP-crs:Exposure2012",
    holds: "+0.30",
  },
  {
    id: "sl-straighten",
    keys: Array(7).fill("ArrowLeft"),
    shows: "-0.7°",
    // Camera Raw's crop angle turns the other way.
    tag: "XMP-crs:CropAngle",
    holds: "+0.70",
  },
];

describe("quick nudges on a slow page", { skip }, () => {
  const served = servedShoot("Nudged_Shoot", (shoot) =>
    makeJpeg(join(shoot, "IMG_2001.jpg"), 120, 80, 3),
  );
  const sidecar = () => join(served.shoot, "IMG_2001.jpg.xmp");
  const held = (tag) =>
    existsSync(sidecar()) ? exiftool(["-s3", `-${tag}`, sidecar()]).trim() : "";

  it("moves each slider one step a key, from what it last showed, into the file", async () => {
    const s = await served.open("/edit");
    const { page } = s;
    await page.getByTestId("edit-page").waitFor(WAIT);
    const cdp = await s.context.newCDPSession(page);
    await cdp.send("Emulation.setCPUThrottlingRate", { rate: SLOW });
    const text = (id) =>
      page.evaluate(
        (sel) => document.querySelector(sel)?.parentElement?.querySelector("button")?.textContent,
        `#${id}`,
      );
    for (const { id, keys, shows, tag, holds } of NUDGES) {
      await page.locator(`#${id}`).focus();
      for (const key of keys) await page.keyboard.press(key);
      await page
        .waitForFunction(
          ([sel, want]) =>
            document.querySelector(sel)?.parentElement?.querySelector("button")?.textContent ===
            want,
          [`#${id}`, shows],
          WAIT,
        )
        .catch(async () => assert.fail(`${id}: the slider shows ${await text(id)}, not ${shows}`));
      // The saving send of the last key reaches the file once the page and the application
      // have answered: a guard against a hang, long enough for a loaded machine.
      const deadline = Date.now() + WAIT.timeout;
      while (held(tag) !== holds && Date.now() < deadline) await page.waitForTimeout(100);
      assert.equal(held(tag), holds, `${id}: the slider shows ${await text(id)}`);
      assert.equal(await text(id), shows, id);
    }
    await page.screenshot({ path: screenshotPath("nudges-slow-page") });
    assert.deepEqual(s.problems, []);
    await s.context.close();
  });
});
