import { describe, expect, it } from "vitest";
import { isServicePage, signInDeadline } from "../src/pages/DeliverPage";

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
