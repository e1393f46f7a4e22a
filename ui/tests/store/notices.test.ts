// The store's rules for the notice on screen.
import { describe, expect, it, vi } from "vitest";
import { showToast } from "../../src/store/appStore";
import { state } from "./fixtures";

describe("notices", () => {
  it("a later notice lasts its own 5200 ms", () => {
    vi.useFakeTimers();
    showToast("first");
    vi.advanceTimersByTime(3000);
    showToast("second", "success");
    vi.advanceTimersByTime(2500);
    expect(state().toast?.text).toBe("second");
    vi.advanceTimersByTime(2700);
    expect(state().toast).toBeNull();
  });
});
