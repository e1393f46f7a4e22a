// Latest wins: one job runs at a time and, while it runs, only the newest job submitted waits;
// a job that a newer one replaces before it starts is dropped, never run. The preview of a
// view goes through one of these, so a slider drag keeps at most one render in flight and the
// render that follows it is always of the newest value.

export interface LatestWinsOptions<T> {
  /** Told of each job dropped before it started. */
  onDrop?: (job: T) => void;
  /**
   * Whether `next` should not wait for `running` (another photo, say): the running job is then
   * aborted through its signal and `next` starts at once.
   */
  preempts?: (next: T, running: T) => boolean;
}

export class LatestWins<T> {
  private current: { job: T; abort: AbortController } | null = null;
  private waiting: { job: T } | null = null;
  private closed = false;

  constructor(
    private readonly run: (job: T, signal: AbortSignal) => Promise<void>,
    private readonly options: LatestWinsOptions<T> = {},
  ) {}

  /** Runs the job now when nothing runs, else keeps it as the one waiting (dropping any other). */
  submit(job: T): void {
    if (this.closed) return;
    if (this.current && this.options.preempts?.(job, this.current.job)) {
      this.current.abort.abort();
      this.current = null;
    }
    if (this.current) {
      if (this.waiting) this.options.onDrop?.(this.waiting.job);
      this.waiting = { job };
      return;
    }
    if (this.waiting) {
      this.options.onDrop?.(this.waiting.job);
      this.waiting = null;
    }
    this.start(job);
  }

  /** The job running, if any. */
  get running(): T | null {
    return this.current ? this.current.job : null;
  }

  /** The job waiting for the running one, if any. */
  get pending(): T | null {
    return this.waiting ? this.waiting.job : null;
  }

  /** Aborts the running job and drops the waiting one; later submissions are ignored. */
  close(): void {
    this.closed = true;
    this.current?.abort.abort();
    this.current = null;
    if (this.waiting) this.options.onDrop?.(this.waiting.job);
    this.waiting = null;
  }

  private start(job: T) {
    const entry = { job, abort: new AbortController() };
    this.current = entry;
    const done = () => {
      // A preempted job finishing late leaves the one that replaced it alone.
      if (this.current !== entry) return;
      this.current = null;
      const next = this.waiting;
      this.waiting = null;
      if (next && !this.closed) this.start(next.job);
    };
    let promise: Promise<void>;
    try {
      promise = this.run(job, entry.abort.signal);
    } catch {
      promise = Promise.resolve();
    }
    promise.then(done, done);
  }
}
