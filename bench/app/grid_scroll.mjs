#!/usr/bin/env node
// A real scroll through a big shoot's grid: `pelquora --serve` on temporary data and cache
// folders with a shoot folder of links to real photos (the Canon EOS 30D raw of rawtran-doc, the
// camera files of ../shared/rawsamples that decode, the mate-backgrounds and libjxl-testdata
// JPEGs, as bench/app/thumbnail_throughput.py builds it), the cull page in Debian's Chromium
// (playwright-core of ui/node_modules, through the e2e harness), the folder opened, then the grid
// scrolled from top to bottom a screenful at a time (every `--step-ms`, as a quick flick of the
// wheel does) and back at the top. Prints the resident memory of the application all through
// (peak) and after, the wall time of the scroll, the thumbnails the page asked for and those it
// left (aborted), how many of the last screen's pictures were shown when the scroll reached the
// bottom, and the load average.
//   node bench/app/grid_scroll.mjs --binary build/release/app/pelquora [--photos 5000]
//        [--step-ms 120] [--settle-ms 3000]
import { spawn } from "node:child_process";
import {
  mkdirSync,
  mkdtempSync,
  readFileSync,
  readdirSync,
  rmSync,
  existsSync,
  symlinkSync,
  realpathSync,
} from "node:fs";
import { loadavg, tmpdir } from "node:os";
import { extname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { launchBrowser, openPage } from "../../ui/e2e/harness.mjs";

const args = Object.fromEntries(
  process.argv.slice(2).reduce((pairs, a, i, all) => {
    if (a.startsWith("--")) pairs.push([a.slice(2), all[i + 1]]);
    return pairs;
  }, []),
);
const binary = args.binary;
const photos = Number(args.photos ?? 5000);
const stepMs = Number(args["step-ms"] ?? 120);
const settleMs = Number(args["settle-ms"] ?? 3000);
if (!binary) {
  console.error(
    "usage: grid_scroll.mjs --binary PATH [--photos N] [--step-ms MS]",
  );
  process.exit(2);
}

// The sample folders beside the source tree (../shared).
const samples = fileURLToPath(
  new URL("../../../shared/rawsamples/", import.meta.url),
);

function sources() {
  const found = [];
  for (const s of [
    "/usr/share/doc/rawtran/IMG_5952.CR2",
    join(samples, "Canon_EOS-D30.CRW"),
    join(samples, "Blackmagic_PocketCinema4K_12bit.dng"),
  ]) {
    if (existsSync(s) && !found.includes(realpathSync(s)))
      found.push(realpathSync(s));
  }
  for (const folder of [
    "/usr/share/backgrounds/mate/nature",
    "/usr/share/libjxl-testdata/jxl/flower",
  ]) {
    if (!existsSync(folder)) continue;
    for (const n of readdirSync(folder).sort()) {
      if (n.toLowerCase().endsWith(".jpg")) found.push(join(folder, n));
    }
  }
  return found;
}

function rssMib(pid) {
  try {
    const line = readFileSync(`/proc/${pid}/status`, "utf8")
      .split("\n")
      .find((l) => l.startsWith("VmRSS:"));
    return line ? Number(line.split(/\s+/)[1]) / 1024 : 0;
  } catch {
    return 0;
  }
}

function startNative(base) {
  return new Promise((resolve, reject) => {
    const child = spawn(binary, ["--serve"], {
      env: {
        ...process.env,
        PELQUORA_SERVE_TOKEN: "grid-scroll-token-0123456789",
        XDG_DATA_HOME: join(base, "data"),
        XDG_CACHE_HOME: join(base, "cache"),
      },
      stdio: ["ignore", "pipe", "ignore"],
    });
    let out = "";
    child.stdout.on("data", (chunk) => {
      out += chunk;
      const m = /serving at (http:\/\/127\.0\.0\.1:\d+\/#token=\S+)/.exec(out);
      if (m) resolve({ child, url: m[1], origin: new URL(m[1]).origin });
    });
    child.on("exit", () => reject(new Error(`pelquora --serve ended: ${out}`)));
  });
}

const files = sources();
if (files.length === 0) {
  console.error("skipped: no photos");
  process.exit(77);
}
const base = mkdtempSync(join(tmpdir(), "pelquora-grid-scroll-"));
const shoot = join(base, "Shoot");
mkdirSync(shoot, { recursive: true });
for (let i = 0; i < photos; i += 1) {
  const src = files[i % files.length];
  symlinkSync(
    src,
    join(shoot, `P${String(i).padStart(5, "0")}${extname(src)}`),
  );
}
const native = await startNative(base);
const pid = native.child.pid;
const browser = await launchBrowser();
try {
  const token = "grid-scroll-token-0123456789";
  const opened = await fetch(`${native.origin}/ipc/open_folder`, {
    method: "POST",
    headers: {
      Authorization: `Bearer ${token}`,
      Origin: native.origin,
      "Content-Type": "application/json",
    },
    body: JSON.stringify({ path: shoot }),
  });
  if (!opened.ok) throw new Error(`open_folder: ${await opened.text()}`);
  const idle = rssMib(pid);
  const s = await openPage(
    browser,
    native.url.replace(/\/#token=/, "/cull#token="),
    { visionSetupSeen: true },
  );
  const { page } = s;
  let asked = 0;
  let left = 0;
  page.on("request", (r) => {
    if (r.url().includes("/pelquora-img/thumb/")) asked += 1;
  });
  page.on("requestfailed", (r) => {
    if (r.url().includes("/pelquora-img/thumb/")) left += 1;
  });
  const grid = page.getByTestId("cull-grid");
  await grid.waitFor({ timeout: 60000 }).catch(async (e) => {
    await page.screenshot({ path: join(tmpdir(), "grid-scroll-failed.png") });
    throw e;
  });
  let peak = idle;
  const sampler = setInterval(() => (peak = Math.max(peak, rssMib(pid))), 50);
  const t0 = Date.now();
  for (;;) {
    const done = await grid.evaluate((el) => {
      el.scrollTop += el.clientHeight;
      return el.scrollTop + el.clientHeight >= el.scrollHeight - 2;
    });
    await page.waitForTimeout(stepMs);
    if (done) break;
  }
  const scrollSeconds = (Date.now() - t0) / 1000;
  // How many of the last screen's pictures are shown at once, and a moment later.
  const shown = () =>
    grid.evaluate((el) => {
      const imgs = [...el.querySelectorAll("img")];
      return {
        shown: imgs.filter((i) => i.complete && i.naturalWidth > 0).length,
        of: imgs.length,
      };
    });
  const atBottom = await shown();
  await page.waitForTimeout(1000);
  const second = await shown();
  await grid.evaluate((el) => (el.scrollTop = 0));
  await page.waitForTimeout(settleMs);
  clearInterval(sampler);
  const settled = rssMib(pid);
  console.log(
    JSON.stringify({
      binary,
      photos,
      step_ms: stepMs,
      scroll_s: scrollSeconds,
      thumbnails_asked: asked,
      thumbnails_left: left,
      shown_at_bottom: atBottom,
      shown_a_second_later: second,
      idle_mib: Math.round(idle),
      peak_mib: Math.round(peak),
      settled_mib: Math.round(settled),
      load: loadavg()[0].toFixed(1),
    }),
  );
  await s.context.close();
} finally {
  await browser.close();
  native.child.kill("SIGTERM");
  await new Promise((done) =>
    native.child.exitCode !== null ? done() : native.child.on("exit", done),
  );
  rmSync(base, { recursive: true, force: true });
}
