import { describe, expect, it } from "vitest";
import { LatestWins } from "../src/lib/latestWins";

/** A queue whose jobs finish when the test says, with what ran, was dropped and was aborted. */
function harness(preempts?: (next: string, running: string) => boolean) {
  const started: string[] = [];
  const dropped: string[] = [];
  const aborted: string[] = [];
  const finish = new Map<string, () => void>();
  const queue = new LatestWins<string>(
    (job, signal) =>
      new Promise<void>((resolve, reject) => {
        started.push(job);
        signal.addEventListener("abort", () => aborted.push(job));
        finish.set(job, resolve);
        if (job.startsWith("fail")) reject(new Error(job));
      }),
    { onDrop: (job) => dropped.push(job), preempts },
  );
  const settle = () => new Promise((r) => setTimeout(r, 0));
  const done = async (job: string) => {
    finish.get(job)!();
    await settle();
  };
  return { queue, started, dropped, aborted, done, settle };
}

describe("latest wins", () => {
  it("runs one job at a time and only the newest waiting one after it", async () => {
    const { queue, started, dropped, done } = harness();
    queue.submit("a");
    for (const job of ["b", "c", "d"]) queue.submit(job);
    expect(started).toEqual(["a"]);
    expect(queue.running).toBe("a");
    expect(queue.pending).toBe("d");
    expect(dropped).toEqual(["b", "c"]);
    await done("a");
    expect(started).toEqual(["a", "d"]);
    expect(queue.pending).toBeNull();
    await done("d");
    expect(queue.running).toBeNull();
    // Idle again: the next job starts at once.
    queue.submit("e");
    expect(started).toEqual(["a", "d", "e"]);
  });

  it("a failed or throwing job lets the waiting one run", async () => {
    const { queue, started, settle } = harness();
    queue.submit("fail-1");
    queue.submit("b");
    await settle();
    expect(started).toEqual(["fail-1", "b"]);
    const throwing = new LatestWins<string>((job) => {
      if (job === "x") throw new Error("x");
      started.push(job);
      return Promise.resolve();
    });
    throwing.submit("x");
    throwing.submit("y");
    await settle();
    expect(throwing.running).toBeNull();
    throwing.submit("z");
    expect(started).toContain("z");
  });

  it("a preempting job aborts the running one and starts at once; the late finish changes nothing", async () => {
    const { queue, started, aborted, dropped, done } = harness(
      (next, running) => next[0] !== running[0],
    );
    queue.submit("a1");
    queue.submit("a2");
    queue.submit("b1");
    expect(aborted).toEqual(["a1"]);
    expect(dropped).toEqual(["a2"]);
    expect(started).toEqual(["a1", "b1"]);
    queue.submit("b2");
    await done("a1");
    expect(queue.running).toBe("b1");
    expect(started).toEqual(["a1", "b1"]);
    await done("b1");
    expect(started).toEqual(["a1", "b1", "b2"]);
  });

  it("close aborts the running job, drops the waiting one and ignores later ones", async () => {
    const { queue, started, aborted, dropped, done } = harness();
    queue.submit("a");
    queue.submit("b");
    queue.close();
    expect(aborted).toEqual(["a"]);
    expect(dropped).toEqual(["b"]);
    queue.submit("c");
    await done("a");
    expect(started).toEqual(["a"]);
  });
});
