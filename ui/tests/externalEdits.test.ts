import { afterEach, describe, expect, it, vi } from "vitest";
import { picturesLoaded } from "../src/lib/externalEdits";

// Images whose loads the test settles by hand, by URL.
const made: HTMLImageElement[] = [];
class HeldImage {
  onload: (() => void) | null = null;
  onerror: (() => void) | null = null;
  src = "";
  constructor() {
    made.push(this as unknown as HTMLImageElement);
  }
}

describe("picturesLoaded", () => {
  afterEach(() => {
    made.length = 0;
    vi.useRealTimers();
    vi.unstubAllGlobals();
  });

  it("waits for every picture, loaded or refused, and no longer", async () => {
    vi.stubGlobal("Image", HeldImage);
    let done = false;
    const wait = picturesLoaded(["a", "b"], 60_000).then(() => (done = true));
    expect(made.map((img) => img.src)).toEqual(["a", "b"]);
    made[0].onload?.(new Event("load"));
    await Promise.resolve();
    expect(done).toBe(false);
    made[1].onerror?.(new Event("error"));
    await wait;
    expect(done).toBe(true);
  });

  it("gives up at its time limit, so that what waits on it is never lost", async () => {
    vi.useFakeTimers();
    vi.stubGlobal("Image", HeldImage);
    let done = false;
    void picturesLoaded(["never"], 3000).then(() => (done = true));
    await vi.advanceTimersByTimeAsync(2999);
    expect(done).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(done).toBe(true);
  });
});
