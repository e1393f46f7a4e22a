// An edit slider rendered in jsdom under a page that draws its edits late, as a busy page does:
// the change redraws the page in a transition, which may come after the next key press, or
// after a redraw of the slider alone. Each press must step from what the slider last showed.
import { act, createElement, useState } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { EditSlider } from "../src/pages/edit/EditSlider";

let root: Root | null = null;
let host: HTMLElement;

beforeEach(() => {
  (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
  host = document.createElement("div");
  document.body.append(host);
});

afterEach(() => {
  act(() => root?.unmount());
  root = null;
  host.remove();
});

/** What the page drew: a value, and the number of the edits it was read from. */
interface Drawn {
  value: number;
  drawn: number;
}

/**
 * The slider under a page whose edits move on only when the test draws them. Each change gets
 * the next number, as the session numbers its live copies.
 */
function mount(start: number) {
  const changes: number[] = [];
  let numbered = 0;
  let draw: (d: Drawn) => void = () => {};
  function Page() {
    const [page, setPage] = useState<Drawn>({ value: start, drawn: 0 });
    draw = setPage;
    return createElement(EditSlider, {
      id: "sl-contrast",
      label: "Contrast",
      value: page.value,
      drawn: page.drawn,
      scale: { min: -100, max: 100, step: 1, text: "signed" },
      def: 0,
      track: "plain",
      onChange: (v: number) => {
        changes.push(v);
        numbered += 1;
        return numbered;
      },
      onReset: () => {},
      onGestureStart: () => {},
      onGestureEnd: () => {},
    });
  }
  act(() => {
    root = createRoot(host);
    root.render(createElement(Page));
  });
  const input = host.querySelector("input") as HTMLInputElement;
  const setValue = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
  /** A press of ArrowRight as the browser makes it: key down, one step from the shown value, key up. */
  const press = () =>
    act(() => {
      input.dispatchEvent(new KeyboardEvent("keydown", { key: "ArrowRight", bubbles: true }));
      setValue.call(input, String(Number(input.value) + 1));
      input.dispatchEvent(new Event("input", { bubbles: true }));
      input.dispatchEvent(new KeyboardEvent("keyup", { key: "ArrowRight", bubbles: true }));
    });
  const text = () => host.querySelector("button")?.textContent;
  return {
    changes,
    press,
    shows: () => ({ input: input.value, text: text() }),
    draw: (d: Drawn) => act(() => draw(d)),
    numbered: () => numbered,
  };
}

describe("an edit slider on a page that draws late", () => {
  it("steps each press from what it showed, until the page draws the change or a newer one", () => {
    const s = mount(-20);
    s.press();
    // The press's own redraws are done; the page's is still to come.
    expect(s.shows()).toEqual({ input: "-19", text: "-19" });
    s.press();
    s.press();
    expect(s.changes).toEqual([-19, -18, -17]);
    // The page draws an older change than the slider's last: the slider keeps its own.
    s.draw({ value: -19, drawn: 1 });
    expect(s.shows()).toEqual({ input: "-17", text: "-17" });
    s.press();
    expect(s.changes).toEqual([-19, -18, -17, -16]);
    s.draw({ value: -16, drawn: 4 });
    expect(s.shows()).toEqual({ input: "-16", text: "-16" });
  });

  it("shows the page's value once the page drew edits newer than its change, whatever it is", () => {
    const s = mount(10);
    s.press();
    s.press();
    // A refusal of the last change put the stored value back after it, or another program's
    // change came: the page's value is newer than the slider's own, though it is an older one.
    s.draw({ value: 10, drawn: s.numbered() + 1 });
    expect(s.shows()).toEqual({ input: "10", text: "+10" });
    s.press();
    expect(s.changes).toEqual([11, 12, 11]);
  });
});
