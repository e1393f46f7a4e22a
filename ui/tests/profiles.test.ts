import { describe, expect, it } from "vitest";

import { starterProfileLabel } from "../src/lib/profiles";

describe("starterProfileLabel", () => {
  it.each([
    ["Natural & Clean (Starter)", "Natural & Clean (Starter)"],
    ["Warm Film", "Warm Film (Starter)"],
    ["(Starter)", "(Starter) (Starter)"],
    ["Moody(Starter)", "Moody(Starter) (Starter)"],
  ])("labels %j as %j", (name, label) => {
    expect(starterProfileLabel(name)).toBe(label);
  });
});
