// Browser-test harness: a fixture shoot folder of JPEGs made with cjpeg, the application in its
// loopback mode (`pelquora --serve`) on temporary data and cache folders, a static server for the
// built page alone (the demo library), and Debian's Chromium driven by playwright-core; the
// set-up of a describe on a served shoot folder of its own, a command asked over loopback, and
// an opt-in CPU throttle of every page (PELQUORA_E2E_CPU_THROTTLE).
import { spawn, spawnSync } from "node:child_process";
import { after, before } from "node:test";
import { createServer } from "node:http";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, existsSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { extname, join, normalize, resolve } from "node:path";
import { chromium } from "playwright-core";

export const uiRoot = resolve(import.meta.dirname, "..");
export const repoRoot = resolve(uiRoot, "..");
export const resultsDir = join(uiRoot, "test-results");
export const CHROMIUM = process.env.PELQUORA_CHROMIUM ?? "/usr/bin/chromium";
/** The application the loopback tests run, and the token it is started with. */
export const binary = process.env.PELQUORA_BIN ?? join(repoRoot, "build/release/app/pelquora");
export const TOKEN = "e2e-token-0123456789";

/** Whether the program `name` is on the PATH. */
export const tool = (name) => spawnSync("sh", ["-c", `command -v ${name}`]).status === 0;

/** Runs a program and answers what it printed; a failed run throws with its error output. */
export function run(command, args, input) {
  const r = spawnSync(command, args, { input, maxBuffer: 1 << 28 });
  if (r.status !== 0) throw new Error(`${command} ${args.join(" ")}: ${r.stderr}`);
  return r.stdout;
}

/** A P6 PPM of a smooth gradient, turned into a JPEG by cjpeg (an independent encoder). */
export function makeJpeg(path, width, height, seed) {
  const header = Buffer.from(`P6\n${width} ${height}\n255\n`, "ascii");
  const pixels = Buffer.alloc(width * height * 3);
  for (let y = 0; y < height; y += 1) {
    for (let x = 0; x < width; x += 1) {
      const i = (y * width + x) * 3;
      pixels[i] = (x * 255) / width;
      pixels[i + 1] = (y * 255) / height;
      pixels[i + 2] = (seed * 53 + x + y) % 256;
    }
  }
  const result = spawnSync("cjpeg", ["-quality", "85", "-outfile", path], {
    input: Buffer.concat([header, pixels]),
  });
  if (result.status !== 0) throw new Error(`cjpeg failed: ${result.stderr}`);
}

export function makeWorkspace() {
  const base = mkdtempSync(join(tmpdir(), "pelquora-ui-e2e-"));
  const shoot = join(base, "Beach_Engagement--Final");
  mkdirSync(join(base, "data"), { recursive: true });
  mkdirSync(join(base, "cache"), { recursive: true });
  mkdirSync(shoot, { recursive: true });
  for (let i = 0; i < 4; i += 1) makeJpeg(join(shoot, `IMG_${1001 + i}.jpg`), 96 + i * 8, 64, i);
  return { base, shoot, cleanup: () => rmSync(base, { recursive: true, force: true }) };
}

/** Starts `pelquora --serve` and resolves with the URL it prints. */
export function startNative(binary, workspace, { port = null, token = null, env = {} } = {}) {
  return new Promise((resolvePromise, reject) => {
    const args = port ? ["--serve", "--port", String(port)] : ["--serve"];
    const child = spawn(binary, args, {
      env: {
        ...process.env,
        PELQUORA_SERVE_TOKEN: token ?? TOKEN,
        XDG_DATA_HOME: join(workspace.base, "data"),
        XDG_CACHE_HOME: join(workspace.base, "cache"),
        ...env,
      },
      stdio: ["ignore", "pipe", "pipe"],
    });
    let out = "";
    let err = "";
    const timer = setTimeout(() => {
      child.kill("SIGTERM");
      reject(new Error(`pelquora --serve printed no URL within 20 s: ${out}${err}`));
    }, 20000);
    child.stdout.on("data", (chunk) => {
      out += chunk;
      const m = /Pelquora Editor is serving at (http:\/\/127\.0\.0\.1:\d+\/#token=\S+)/.exec(out);
      if (m) {
        clearTimeout(timer);
        resolvePromise({
          url: m[1],
          origin: new URL(m[1]).origin,
          stop: () => child.kill("SIGTERM"),
          exited: () =>
            new Promise((done) => (child.exitCode !== null ? done() : child.on("exit", done))),
          stderr: () => err,
        });
      }
    });
    child.stderr.on("data", (chunk) => (err += chunk));
    child.on("exit", (code) => {
      clearTimeout(timer);
      reject(new Error(`pelquora --serve exited with ${code}: ${err}`));
    });
  });
}

/** A command's JSON answer from the native side, as the page's bridge would ask for it. */
export async function ipcOf(native, command, args) {
  const r = await fetch(`${native.origin}/ipc/${command}`, {
    method: "POST",
    headers: {
      Authorization: `Bearer ${TOKEN}`,
      Origin: native.origin,
      "Content-Type": "application/json",
    },
    body: JSON.stringify(args),
  });
  if (!r.ok) throw new Error(`${command}: ${await r.text()}`);
  return r.json();
}

const MIME = {
  ".html": "text/html",
  ".js": "text/javascript",
  ".css": "text/css",
  ".svg": "image/svg+xml",
};

/** Serves ui/dist on a loopback port with the start page as the fallback (no native side). */
export function startStatic(dist) {
  const server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url, "http://x").pathname);
    let file = normalize(join(dist, path));
    if (!file.startsWith(dist) || !existsSync(file) || path === "/")
      file = join(dist, "index.html");
    try {
      const body = readFileSync(file);
      res.writeHead(200, { "Content-Type": MIME[extname(file)] ?? "application/octet-stream" });
      res.end(body);
    } catch {
      res.writeHead(404);
      res.end();
    }
  });
  return new Promise((resolvePromise) => {
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      resolvePromise({
        url: `http://127.0.0.1:${port}/`,
        origin: `http://127.0.0.1:${port}`,
        stop: () => server.close(),
      });
    });
  });
}

/**
 * How many times slower than the machine every page of the tests runs (Chromium's CPU
 * throttle): PELQUORA_E2E_CPU_THROTTLE=6 runs the browser tests as on a slow or loaded computer.
 * Unset, empty or 1, the pages run at the machine's pace.
 */
export const CPU_THROTTLE = (() => {
  const text = process.env.PELQUORA_E2E_CPU_THROTTLE?.trim() ?? "";
  if (text === "") return 1;
  const rate = Number(text);
  if (!Number.isFinite(rate) || rate < 1 || rate > 100)
    throw new Error(`PELQUORA_E2E_CPU_THROTTLE=${text}: a rate from 1 to 100 is expected`);
  return rate;
})();

/** Slows a page's CPU by CPU_THROTTLE, through a CDP session of its own. */
async function throttle(page) {
  if (CPU_THROTTLE === 1) return;
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Emulation.setCPUThrottlingRate", { rate: CPU_THROTTLE });
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"],
  });
}

/**
 * Opens a page that records console errors, page errors and content-security-policy violations.
 * Failed IPC requests are the native side's error answers (HTTP 400 with the message) and are
 * not counted: the page shows them as notices, which the tests check.
 */
export async function openPage(browser, url, { visionSetupSeen = false } = {}) {
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
  // Another page a test opens in the context runs as slowly as this one.
  context.on("page", (other) => void throttle(other).catch(() => {}));
  const page = await context.newPage();
  await throttle(page);
  const problems = [];
  await page.addInitScript((seen) => {
    window.__cspViolations = [];
    document.addEventListener("securitypolicyviolation", (e) =>
      window.__cspViolations.push(`${e.violatedDirective} ${e.blockedURI}`),
    );
    // The first-run vision setup is tested on the demo page; elsewhere it has been seen before.
    if (seen) localStorage.setItem("pelquora_editor_ai_setup_dismissed_v1", "1");
  }, visionSetupSeen);
  page.on("console", (msg) => {
    if (msg.type() !== "error") return;
    const where = msg.location()?.url ?? "";
    if (/Failed to load resource/.test(msg.text()) && /\/ipc\//.test(where)) return;
    problems.push(`console: ${msg.text()} (${where})`);
  });
  page.on("pageerror", (error) => problems.push(`pageerror: ${error.message}`));
  page.on("requestfailed", (request) => {
    const text = request.failure()?.errorText ?? "";
    // Leaving a page (or replacing an image's source) cancels what it still loads: the event
    // stream, images in flight. That abort is the browser's own, not a failed request.
    if (text === "net::ERR_ABORTED") return;
    if (!/\/ipc\//.test(request.url()))
      problems.push(`requestfailed: ${request.url()} ${request.failure()?.errorText ?? ""}`);
  });
  // Every answer of the native side, by command, from the first request of the page on.
  const answers = new Map();
  const settle = new Map();
  const answerOf = (command) => {
    if (!answers.has(command))
      answers.set(command, new Promise((resolve) => settle.set(command, resolve)));
    return answers.get(command);
  };
  page.on("response", (response) => {
    const match = /^\/ipc\/([^/]+)$/.exec(new URL(response.url()).pathname);
    if (!match) return;
    const command = decodeURIComponent(match[1]);
    answerOf(command);
    settle.get(command)?.(response);
    settle.delete(command);
  });
  // Native folder dialogs do not exist in a browser: the page asks for a typed path instead.
  let nextPath = null;
  page.on("dialog", (dialog) => {
    if (dialog.type() === "prompt" && nextPath !== null) void dialog.accept(nextPath);
    else void dialog.dismiss();
  });
  await page.goto(url);
  return {
    page,
    context,
    problems,
    answerNextPrompt: (path) => (nextPath = path),
    /** The page's first answer to a native command: its JSON, or null for an error answer. */
    firstAnswer: async (command, timeout = 15000) => {
      let timer;
      const late = new Promise((_, reject) => {
        timer = setTimeout(
          () => reject(new Error(`the page had no answer to ${command} within ${timeout} ms`)),
          timeout,
        );
      });
      try {
        const response = await Promise.race([answerOf(command), late]);
        return response.ok() ? await response.json() : null;
      } finally {
        clearTimeout(timer);
      }
    },
    cspViolations: () => page.evaluate(() => window.__cspViolations ?? []),
  };
}

/**
 * The set-up of a describe on a shoot folder of its own: the folder `name`, filled by
 * `fill(path)`, open in `pelquora --serve` (`opened`: its session), and a browser; `open(route)`
 * opens a page of it.
 */
export function servedShoot(name, fill) {
  const served = {
    open: (route) =>
      openPage(served.browser, served.native.url.replace(/\/#token=/, `${route}#token=`), {
        visionSetupSeen: true,
      }),
  };
  before(async () => {
    served.workspace = makeWorkspace();
    served.shoot = join(served.workspace.base, name);
    mkdirSync(served.shoot, { recursive: true });
    fill(served.shoot);
    served.native = await startNative(binary, served.workspace);
    served.browser = await launchBrowser();
    served.opened = await ipcOf(served.native, "open_folder", { path: served.shoot });
  });
  after(async () => {
    await served.browser?.close();
    served.native?.stop();
    served.workspace?.cleanup();
  });
  return served;
}

export function screenshotPath(name) {
  mkdirSync(resultsDir, { recursive: true });
  return join(resultsDir, `${name}.png`);
}

export function writeNote(name, text) {
  mkdirSync(resultsDir, { recursive: true });
  writeFileSync(join(resultsDir, name), text);
}

/** The Canon EOS 30D raw of rawtran-doc, and the Blackmagic DNG of ../shared/rawsamples. */
export const RAW_SAMPLE = "/usr/share/doc/rawtran/IMG_5952.CR2";
export const DNG_SAMPLE = join(
  repoRoot,
  "../shared/rawsamples/Blackmagic_PocketCinema4K_12bit.dng",
);

/** What exiftool printed for `args`, as text. */
export const exiftool = (args) => run("exiftool", args).toString();

/** Records every notice the page shows from now on in `window.__notices`. */
export const recordNotices = (page) =>
  page.evaluate(() => {
    window.__notices = [];
    new MutationObserver(() => {
      const text = document.querySelector('[data-testid="toast"]')?.textContent?.trim();
      if (text && window.__notices.at(-1) !== text) window.__notices.push(text);
    }).observe(document.body, { subtree: true, childList: true, characterData: true });
  });

/**
 * What the tests of the Edit page do on it: make a photo current through the filmstrip, read a
 * slider's value, wait until it reads a text, and nudge it up three times, each waiting at most
 * `wait`.
 */
export function editPageActions(page, wait) {
  const strip = page.getByLabel("Photo filmstrip");
  const show = async (name) => {
    await strip
      .getByRole("button")
      .filter({ has: page.getByAltText(name) })
      .click();
    await page.waitForFunction(
      (alt) =>
        [...document.querySelectorAll('[aria-label="Photo filmstrip"] button')].some(
          (b) => b.querySelector(`img[alt="${alt}"]`) && b.className.includes("ring-2"),
        ),
      name,
      wait,
    );
  };
  const sliderText = (id) =>
    page.evaluate(
      (sel) => document.querySelector(sel)?.parentElement?.querySelector("button")?.textContent,
      `#${id}`,
    );
  const sliderShows = (id, text) =>
    page.waitForFunction(
      ([sel, want]) =>
        document.querySelector(sel)?.parentElement?.querySelector("button")?.textContent === want,
      [`#${id}`, text],
      wait,
    );
  const raise = async (id) => {
    const was = await sliderText(id);
    await page.locator(`#${id}`).focus();
    for (let i = 0; i < 3; i += 1) await page.keyboard.press("ArrowRight");
    await page.waitForFunction(
      ([sel, old]) =>
        document.querySelector(sel)?.parentElement?.querySelector("button")?.textContent !== old,
      [`#${id}`, was],
      wait,
    );
  };
  return { show, sliderText, sliderShows, raise };
}

/** Why the loopback tests of the two raw samples cannot run here, else false. */
export const rawSamplesSkip = () =>
  (!existsSync(binary) && `no application binary at ${binary}`) ||
  (!existsSync(RAW_SAMPLE) && "rawtran-doc is not installed") ||
  (!existsSync(DNG_SAMPLE) && "no DNG sample") ||
  (!tool("exiftool") && "exiftool is missing");
