// The loupe's notice and the grid's placeholder for a photo the image protocol refuses, rendered
// in jsdom against a shell whose pictures and reason requests are scripted.
import { act, createElement } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { PhotoViewer } from "../src/components/PhotoViewer";
import { PhotoPicture } from "../src/components/widgets";
import { GRID_THUMBNAIL_EDGE, thumbnailUrl } from "../src/lib/bridge";
import { neutralEdits } from "../src/lib/demo";
import type { PhotoEntry } from "../src/lib/types";

const REASON = "open /shoot/Kodak_DC50_DC0008L.KDC: Unsupported RAW variant: Kodak KDC";
const BASE = "http://127.0.0.1:41234/pelquora-img";

const photo = {
  id: "kdc01",
  filename: "Kodak_DC50_DC0008L.KDC",
  rev: 3,
  flag: 0,
  rating: 0,
  edited: false,
  cull: null,
  edits: neutralEdits(),
} as unknown as PhotoEntry;

// How the off-screen pictures of the viewer end: "error" as a refused render does, "load" as a
// picture whose bytes came in (and that may still fail where it is painted).
let pictures: "error" | "load" = "error";
class ScriptedImage {
  onload: (() => void) | null = null;
  onerror: (() => void) | null = null;
  private url = "";
  get src() {
    return this.url;
  }
  set src(url: string) {
    this.url = url;
    setTimeout(() => (pictures === "load" ? this.onload?.() : this.onerror?.()), 0);
  }
  removeAttribute() {}
  decode() {
    return Promise.resolve();
  }
}

let root: Root | null = null;
let host: HTMLElement;
let reasonRequests: string[];

beforeEach(() => {
  (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
  window.__PELQUORA__ = {
    transport: "http",
    version: 1,
    imageBase: BASE,
    invoke: () => Promise.resolve(null),
    listen: () => () => {},
    imageUrl: (route, id, query) => `${BASE}/${route}/${id}${query ? `?${query}` : ""}`,
  };
  vi.stubGlobal("Image", ScriptedImage);
  reasonRequests = [];
  // The loopback server's placeholder answer to a refused picture, a moment after it is asked.
  vi.stubGlobal("fetch", (url: string) => {
    reasonRequests.push(url);
    const answer = new Response(REASON, {
      status: 200,
      headers: { "X-Pelquora-Status": "415", "X-Pelquora-Reason": encodeURIComponent(REASON) },
    });
    return new Promise((resolve) => setTimeout(() => resolve(answer), 5));
  });
  host = document.createElement("div");
  document.body.append(host);
});

afterEach(() => {
  act(() => root?.unmount());
  root = null;
  host.remove();
  delete window.__PELQUORA__;
  vi.unstubAllGlobals();
});

/** Every text the element of the test id shows, in order, from the moment it appears. */
function recordTexts(testId: string): string[] {
  const texts: string[] = [];
  new MutationObserver(() => {
    const text = host.querySelector(`[data-testid="${testId}"]`)?.textContent;
    if (text && texts.at(-1) !== text) texts.push(text);
  }).observe(host, { subtree: true, childList: true, characterData: true });
  return texts;
}

/** Shows the viewer on the photo; resolves with every text its failure notice shows, in order. */
async function showViewer(): Promise<string[]> {
  const texts = recordTexts("preview-failure");
  const noop = () => {};
  await act(async () => {
    root = createRoot(host);
    root.render(
      createElement(PhotoViewer, {
        photo,
        showBefore: false,
        canPrev: false,
        canNext: false,
        onToggleBefore: noop,
        onPrev: noop,
        onNext: noop,
        onFlag: noop,
        onRating: noop,
      }),
    );
  });
  return texts;
}

// Lets the scripted answers come in, a millisecond at a time, each step's renders on the page.
const settle = async () => {
  for (let i = 0; i < 20; i += 1) {
    await act(() => new Promise((resolve) => setTimeout(resolve, 1)));
  }
};
const notice = `Could not render preview for ${photo.filename}: ${REASON}`;

describe("the loupe's notice for a photo it cannot render", () => {
  it("says why from the moment it shows, and asks why without naming the loupe's view", async () => {
    const texts = await showViewer();
    await settle();
    expect(texts).toEqual([notice]);
    expect(reasonRequests).toHaveLength(1);
    // A request naming the view would supersede the view's own render, or be superseded by it.
    expect(reasonRequests[0]).not.toMatch(/[?&]view=/);
    expect(reasonRequests[0]).toMatch(
      /^http:\/\/127\.0\.0\.1:41234\/pelquora-img\/preview\/kdc01\?/,
    );
  });

  it("says why when the picture fails where it is painted", async () => {
    pictures = "load";
    try {
      const texts = await showViewer();
      await settle();
      const shown = host.querySelector('[data-testid="preview-image"]');
      expect(shown).not.toBeNull();
      await act(async () => {
        shown!.dispatchEvent(new Event("error"));
      });
      await settle();
      expect(texts).toEqual([notice]);
    } finally {
      pictures = "error";
    }
  });
});

describe("the grid's placeholder for a photo whose thumbnail is refused", () => {
  /** Shows the grid's picture of the photo, which fails to load; resolves with its texts. */
  async function showRefusedThumbnail(): Promise<string[]> {
    const texts = recordTexts("photo-placeholder");
    await act(async () => {
      root = createRoot(host);
      root.render(
        createElement(PhotoPicture, {
          src: thumbnailUrl(photo, GRID_THUMBNAIL_EDGE),
          alt: photo.filename,
        }),
      );
    });
    await act(async () => {
      host.querySelector("img")!.dispatchEvent(new Event("error"));
    });
    await settle();
    return texts;
  }

  it("says why from the moment it shows", async () => {
    expect(await showRefusedThumbnail()).toEqual([REASON]);
    expect(reasonRequests).toHaveLength(1);
    expect(reasonRequests[0]).toMatch(/^http:\/\/127\.0\.0\.1:41234\/pelquora-img\/thumb\/kdc01\?/);
  });

  it("says the picture could not be made when the reason cannot be had", async () => {
    vi.stubGlobal("fetch", () => Promise.reject(new TypeError("Failed to fetch")));
    expect(await showRefusedThumbnail()).toEqual(["The picture could not be made"]);
  });
});
