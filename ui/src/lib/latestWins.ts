// Latest wins: one job holds the slot at a time and, while it holds it, only the newest job
// submitted waits; a job that a newer one replaces before it starts is dropped, never run. The
// preview of a view goes through one of these, so a slider drag keeps at most one render of
// the view asked for at once and the render that follows is always of the newest value.
//
// A job may give the slot back before it is done: its run resolves with the rest of its work
// (`{ rest }`, a picture's decode and paint, say), which goes on while the next job takes the
// slot (its fetch). At most `inFlight` jobs are under way at once, slot holder and rests
// together. Jobs are numbered as they are submitted, and `frame.show` puts a job's result on
// screen only while no newer job's result is there: a late rest never paints an older picture
// over a newer one, and once a job has shown, the older jobs still under way are aborted.

export interface LatestWinsOptions<T> {
  /** Told of each job dropped before it started. */
  onDrop?: (job: T) => void;
  /**
   * Whether `next` should not wait for `running` (another photo, say): every job under way is
   * then aborted through its signal and `next` starts at once.
   */
  preempts?: (next: T, running: T) => boolean;
  /** How many jobs may be under way at once (the slot holder and the rests); 1 when not given. */
  inFlight?: number;
}

/** What a running job is handed besides its signal. */
export interface LatestWinsFrame {
  /**
   * Runs `put` (which shows the job's result) unless a newer job's result is already shown;
   * says whether it ran. The older jobs still under way are then aborted.
   */
  show(put: () => void): boolean;
}

/** What a job's run resolves with: nothing when it is done, or the rest of its work. */
export type LatestWinsRun<T> = (
  job: T,
  signal: AbortSignal,
  frame: LatestWinsFrame,
) => Promise<void | { rest: Promise<void> }>;

interface Entry<T> {
  job: T;
  number: number;
  abort: AbortController;
}

export class LatestWins<T> {
  // The job holding the slot, and every job under way (the slot holder among them).
  private holder: Entry<T> | null = null;
  private readonly underWay = new Set<Entry<T>>();
  private waiting: { job: T } | null = null;
  private closed = false;
  private submitted = 0;
  private shownNumber = 0;
  private readonly limit: number;

  constructor(
    private readonly run: LatestWinsRun<T>,
    private readonly options: LatestWinsOptions<T> = {},
  ) {
    this.limit = Math.max(1, Math.floor(options.inFlight ?? 1));
  }

  /** Starts the job when the slot is free and there is room, else keeps it as the one waiting. */
  submit(job: T): void {
    if (this.closed) return;
    const newest = this.newestUnderWay();
    if (newest && this.options.preempts?.(job, newest.job)) {
      for (const entry of this.underWay) entry.abort.abort();
      this.underWay.clear();
      this.holder = null;
    }
    if (this.waiting) this.options.onDrop?.(this.waiting.job);
    this.waiting = { job };
    this.pump();
  }

  /** The job holding the slot, if any. */
  get running(): T | null {
    return this.holder ? this.holder.job : null;
  }

  /** The job waiting for the slot, if any. */
  get pending(): T | null {
    return this.waiting ? this.waiting.job : null;
  }

  /** How many jobs are under way: the slot holder and the rests still running. */
  get active(): number {
    return this.underWay.size;
  }

  /** Aborts every job under way and drops the waiting one; later submissions are ignored. */
  close(): void {
    this.closed = true;
    for (const entry of this.underWay) entry.abort.abort();
    this.underWay.clear();
    this.holder = null;
    if (this.waiting) this.options.onDrop?.(this.waiting.job);
    this.waiting = null;
  }

  private newestUnderWay(): Entry<T> | null {
    let newest: Entry<T> | null = null;
    for (const entry of this.underWay) if (!newest || entry.number > newest.number) newest = entry;
    return newest;
  }

  private pump() {
    if (this.closed || this.holder || this.underWay.size >= this.limit || !this.waiting) return;
    const { job } = this.waiting;
    this.waiting = null;
    this.start(job);
  }

  private start(job: T) {
    this.submitted += 1;
    const entry: Entry<T> = { job, number: this.submitted, abort: new AbortController() };
    this.holder = entry;
    this.underWay.add(entry);
    const frame: LatestWinsFrame = {
      show: (put) => {
        if (entry.abort.signal.aborted || entry.number < this.shownNumber) return false;
        this.shownNumber = entry.number;
        put();
        const older = [...this.underWay].filter((other) => other.number < entry.number);
        for (const other of older) {
          other.abort.abort();
          this.finish(other);
        }
        return true;
      },
    };
    // A preempted or aborted job finishing late leaves the ones that replaced it alone.
    const done = () => this.finish(entry);
    const slotFree = (result: void | { rest: Promise<void> }) => {
      if (!result || !this.underWay.has(entry)) {
        done();
        return;
      }
      if (this.holder === entry) this.holder = null;
      result.rest.then(done, done);
      this.pump();
    };
    let promise: Promise<void | { rest: Promise<void> }>;
    try {
      promise = this.run(job, entry.abort.signal, frame);
    } catch {
      promise = Promise.resolve();
    }
    promise.then(slotFree, done);
  }

  private finish(entry: Entry<T>) {
    if (!this.underWay.delete(entry)) return;
    if (this.holder === entry) this.holder = null;
    this.pump();
  }
}
