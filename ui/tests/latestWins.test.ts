import { describe, expect, it } from "vitest";
import { neutralEdits } from "../src/lib/demo";
import { LatestWins } from "../src/lib/latestWins";
import type { PhotoEntry } from "../src/lib/types";
import { EditSession } from "../src/pages/editLogic";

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

/**
 * A queue of frames fetched and then decoded, as the loupe's previews are: each job's fetch and
 * decode finish when the test says; the picture is shown through the frame's guard.
 */
function framesHarness(inFlight = 2) {
  const fetching: string[] = [];
  const decoding: string[] = [];
  const shown: string[] = [];
  const aborted: string[] = [];
  const fetched = new Map<string, () => void>();
  const decoded = new Map<string, () => void>();
  let mostUnderWay = 0;
  const queue: LatestWins<string> = new LatestWins<string>(
    async (job, signal, frame) => {
      mostUnderWay = Math.max(mostUnderWay, queue.active);
      signal.addEventListener("abort", () => aborted.push(job));
      fetching.push(job);
      await new Promise<void>((r) => fetched.set(job, r));
      if (signal.aborted) return;
      decoding.push(job);
      const rest = new Promise<void>((r) => decoded.set(job, r)).then(() => {
        frame.show(() => shown.push(job));
      });
      return { rest };
    },
    { inFlight },
  );
  const settle = () => new Promise((r) => setTimeout(r, 0));
  const fetch = async (job: string) => {
    fetched.get(job)!();
    await settle();
  };
  const decode = async (job: string) => {
    decoded.get(job)!();
    await settle();
  };
  return {
    queue,
    fetching,
    decoding,
    shown,
    aborted,
    fetch,
    decode,
    mostUnderWay: () => mostUnderWay,
  };
}

describe("latest wins with a decode after each fetch", () => {
  it("asks for the next frame while the one before decodes, never more than two under way", async () => {
    const { queue, fetching, decoding, shown, fetch, decode, mostUnderWay } = framesHarness();
    queue.submit("f1");
    queue.submit("f2");
    queue.submit("f3");
    expect(fetching).toEqual(["f1"]);
    await fetch("f1");
    // f1's bytes are in: f3, the newest waiting, is fetched while f1 decodes; f2 never is.
    expect(decoding).toEqual(["f1"]);
    expect(fetching).toEqual(["f1", "f3"]);
    expect(queue.active).toBe(2);
    await fetch("f3");
    queue.submit("f4");
    // Two under way (f1 and f3 decoding): f4 waits for room.
    expect(fetching).toEqual(["f1", "f3"]);
    expect(queue.pending).toBe("f4");
    await decode("f1");
    expect(shown).toEqual(["f1"]);
    expect(fetching).toEqual(["f1", "f3", "f4"]);
    await decode("f3");
    await fetch("f4");
    await decode("f4");
    expect(shown).toEqual(["f1", "f3", "f4"]);
    expect(queue.active).toBe(0);
    expect(mostUnderWay()).toBeLessThanOrEqual(2);
  });

  it("never shows a frame over a newer one, and aborts the older ones once a newer one shows", async () => {
    const { queue, shown, aborted, fetch, decode } = framesHarness(3);
    queue.submit("f1");
    await fetch("f1");
    queue.submit("f2");
    await fetch("f2");
    queue.submit("f3");
    // f2 decodes first: f1 still decoding can never show, so it is aborted.
    await decode("f2");
    expect(shown).toEqual(["f2"]);
    expect(aborted).toEqual(["f1"]);
    await decode("f1");
    expect(shown).toEqual(["f2"]);
    await fetch("f3");
    await decode("f3");
    expect(shown).toEqual(["f2", "f3"]);
  });

  it("with room for one, a job's decode holds the next fetch back", async () => {
    const { queue, fetching, fetch, decode } = framesHarness(1);
    queue.submit("f1");
    queue.submit("f2");
    await fetch("f1");
    expect(fetching).toEqual(["f1"]);
    await decode("f1");
    expect(fetching).toEqual(["f1", "f2"]);
  });
});

describe("a slider drag through the edit session and the loupe's frames", () => {
  it("keeps one edit and one picture in flight, drops stale values, and ends on the last value", async () => {
    // A fake native side: each edit gets the next rev, and the picture of a rev is asked for
    // once the edit's answer names it; every send and fetch finishes when the test says.
    const edits: { contrast: number; persist: boolean; answer: () => void }[] = [];
    const pictures: { rev: number; arrive: () => void; decoded: () => void }[] = [];
    const shown: number[] = [];
    let held = 0;
    let rev = 0;
    let editsInFlight = 0;
    let mostEdits = 0;
    let mostPictures = 0;
    const frames: LatestWins<number> = new LatestWins<number>(
      async (frameRev, signal, frame) => {
        mostPictures = Math.max(mostPictures, frames.active);
        const entry = { rev: frameRev, arrive: () => {}, decoded: () => {} };
        await new Promise<void>((arrive) => {
          entry.arrive = arrive;
          pictures.push(entry);
        });
        if (signal.aborted) return;
        const rest = new Promise<void>((r) => (entry.decoded = r)).then(() => {
          frame.show(() => shown.push(frameRev));
        });
        return { rest };
      },
      { inFlight: 2 },
    );
    const session = new EditSession({
      send: (_id, sliders, persist) => {
        editsInFlight += 1;
        mostEdits = Math.max(mostEdits, editsInFlight);
        return new Promise<PhotoEntry>((resolve) =>
          edits.push({
            contrast: sliders.contrast,
            persist,
            answer: () => {
              editsInFlight -= 1;
              held = sliders.contrast;
              rev += 1;
              resolve({ id: "p1", rev, edits: sliders } as unknown as PhotoEntry);
            },
          }),
        );
      },
      merge: (photo) => frames.submit(photo.rev),
      pushUndo: () => 0,
      onError: () => {},
      dngMode: () => "embed",
      currentPhotoId: () => "p1",
      storedEdits: () => neutralEdits(5000, 0),
      // The page: each reply's rev becomes the loupe's frame.
      onLiveChange: () => {
        if (session.dragFrame) frames.submit(session.dragFrame.rev);
      },
    });
    const settle = () => new Promise((r) => setTimeout(r, 0));
    // Every picture asked for arrives; decodes wait until the test lets them finish, newest first.
    const decodes: (() => void)[] = [];
    const arrive = async () => {
      for (let p = pictures.shift(); p; p = pictures.shift()) {
        p.arrive();
        await settle();
        decodes.unshift(() => p.decoded());
      }
    };
    const decodeNewestFirst = async () => {
      for (const decode of decodes.splice(0)) {
        decode();
        await settle();
      }
    };
    session.gestureStart();
    let value = 0;
    // A burst of values, three between each answer of the native side.
    for (let round = 0; round < 6; round += 1) {
      for (let i = 0; i < 3; i += 1) session.change("contrast", (value += 1));
      for (const e of edits.filter((e) => e.answer)) {
        const answer = e.answer;
        e.answer = () => {};
        answer();
      }
      await settle();
      await arrive();
      if (round % 2 === 1) await decodeNewestFirst();
    }
    session.change("contrast", (value += 1));
    session.gestureEnd();
    for (let round = 0; round < 4; round += 1) {
      for (const e of edits) {
        const answer = e.answer;
        e.answer = () => {};
        answer();
      }
      await settle();
      await arrive();
      await decodeNewestFirst();
    }
    expect(mostEdits).toBe(1);
    expect(mostPictures).toBeLessThanOrEqual(2);
    // Stale values were dropped, not queued: far fewer sends than values.
    expect(edits.length).toBeLessThan(value / 2);
    // The last value reached the native side, in the release's send, and its frame is shown last.
    expect(edits[edits.length - 1]).toMatchObject({ contrast: value, persist: true });
    expect(held).toBe(value);
    expect(shown[shown.length - 1]).toBe(rev);
    expect([...shown].sort((a, b) => a - b)).toEqual(shown);
    // Frames whose decode a newer frame overtook were never shown.
    expect(shown.length).toBeLessThan(rev);
  });
});
