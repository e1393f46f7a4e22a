import { describe, expect, it } from "vitest";
import { exportedNotice, isServicePage, signInDeadline } from "../src/pages/DeliverPage";

describe("gallery service addresses", () => {
  const origin = "https://galleries.example.com";
  it("opens only https pages of the configured service", () => {
    expect(isServicePage("https://galleries.example.com/g/42", origin)).toBe(true);
    expect(isServicePage("https://galleries.example.com:443/admin/x?code=A", origin)).toBe(true);
    for (const url of [
      "http://galleries.example.com/g/42",
      "https://galleries.example.com.evil.test/g",
      "https://evil.test/?u=https://galleries.example.com",
      "javascript:alert(1)",
      "https://galleries.example.com:8443/g",
      "/g/42",
      "",
    ])
      expect(isServicePage(url, origin)).toBe(false);
    expect(isServicePage("https://galleries.example.com/g/42", "")).toBe(false);
    expect(isServicePage("http://127.0.0.1:9/g", "http://127.0.0.1:9")).toBe(false);
  });
});

describe("device sign-in lifetime", () => {
  it("ends expiresIn seconds after the start", () => {
    expect(signInDeadline(1000, 300)).toBe(301000);
    expect(signInDeadline(1000, 0)).toBe(1000);
    expect(signInDeadline(1000, -5)).toBe(1000);
  });
});

describe("export notice", () => {
  const reply = (exported: number, errors: string[]) => ({
    exported,
    failed: errors.length,
    destDir: "/out/Beach Engagement/",
    errors,
  });
  it("names the reasons of the failed photos, the first three and how many more", () => {
    const edge = (n: number) =>
      `export /shoot/IMG_${n}.CR2: Export edge must not exceed 30000 pixels`;
    expect(exportedNotice(reply(3, []))).toEqual([
      "Exported 3 JPEGs to Beach Engagement.",
      "success",
    ]);
    expect(exportedNotice(reply(1, [edge(2)]))).toEqual([
      `Exported 1 JPEG to Beach Engagement (1 failed): ${edge(2)}.`,
      "error",
    ]);
    expect(
      exportedNotice(reply(0, [edge(1), "export /shoot/b.nef: open /shoot/b.nef: truncated"])),
    ).toEqual([
      `Exported 0 JPEGs to Beach Engagement (2 failed): ${edge(1)}; export /shoot/b.nef: open /shoot/b.nef: truncated.`,
      "error",
    ]);
    expect(exportedNotice(reply(0, [1, 2, 3, 4, 5].map(edge)))).toEqual([
      `Exported 0 JPEGs to Beach Engagement (5 failed): ${edge(1)}; ${edge(2)}; ${edge(3)}, and 2 more.`,
      "error",
    ]);
  });
  it("keeps to the count when the reply gives no reasons", () => {
    expect(exportedNotice({ exported: 2, failed: 1, destDir: "/out/x", errors: [] })).toEqual([
      "Exported 2 JPEGs to x (1 failed).",
      "error",
    ]);
  });
});
