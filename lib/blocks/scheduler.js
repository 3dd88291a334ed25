// The ordered block scheduler: jobs that decode blocks run several at a time, and their results
// are taken in file order. The first job in file order that fails decides the outcome: the jobs
// after it are cancelled and no more start, and the failure is reported once every job before
// it has been delivered. A consumer that is full pauses the delivery; jobs go on being started
// meanwhile up to the window of jobs started and not yet delivered.
'use strict';

class BlockScheduler {
  // `next()` gives the next job in file order (any value the caller likes), or null when there
  // are no more. `start(job, done)` begins a job and returns a handle with cancel();
  // done(error, result) reports its outcome once, unless it was cancelled first. At most
  // `threads` jobs are running, and at most `window` are started and not yet delivered.
  // `deliver(job, result)` takes the results in order and returns false when the consumer
  // wants no more for now: delivery then waits for resume(). `end(error, job, result,
  // delivered)` runs once: with a null error once every job is delivered, or with the error of
  // the first failing job in file order, its job and partial result, once the jobs before it
  // are delivered; `delivered` says whether a job was delivered in the same turn just before.
  // `jobDone(job, error)`, when given, hears of each job that ends, in any order.
  // Nothing starts before the first resume().
  constructor({ next, start, deliver = () => true, end, jobDone, threads, window = threads }) {
    this.nextJob = next;
    this.startJob = start;
    this.deliverResult = deliver;
    this.endRun = end;
    this.jobDone = jobDone;
    this.threads = threads;
    this.window = window;
    // Jobs started and not yet delivered, in file order:
    // { job, handle, done, cancelled, error, result }.
    this.queue = [];
    this.running = 0;
    this.exhausted = false;
    this.failed = false;
    this.paused = true;
    this.ended = false;
    this.pumping = false;
    this.again = false;
  }

  // Lets delivery go on, after deliver() said that the consumer was full (or at first).
  resume() {
    if (this.ended) return;
    this.paused = false;
    this.pump();
  }

  // Cancels every job and ends the run without calling end().
  cancel() {
    this.ended = true;
    this.cancelFrom(0);
  }

  cancelFrom(at) {
    for (const entry of this.queue.splice(at)) {
      entry.cancelled = true;
      if (!entry.done && entry.handle !== null) entry.handle.cancel();
      entry.handle = null;
      entry.result = null;
    }
    this.running = this.queue.reduce((count, entry) => count + (entry.done ? 0 : 1), 0);
  }

  finish(error, job = null, result = null, delivered = false) {
    this.ended = true;
    this.endRun(error, job, result, delivered);
  }

  // Delivers what is done at the front while the consumer wants more, then starts jobs while
  // there is room. Calls made while it runs (a job that reports at once) run it again after.
  pump() {
    if (this.pumping) {
      this.again = true;
      return;
    }
    this.pumping = true;
    do {
      this.again = false;
      this.drain();
      if (!this.ended) this.fill();
    } while (this.again && !this.ended);
    this.pumping = false;
  }

  drain() {
    const { queue } = this;
    let delivered = false;
    while (!this.ended && !this.paused && queue.length > 0 && queue[0].done) {
      const entry = queue.shift();
      if (entry.error) {
        this.finish(entry.error, entry.job, entry.result, delivered);
        return;
      }
      const more = this.deliverResult(entry.job, entry.result);
      entry.result = null;
      delivered = true;
      if (more === false) this.paused = true;
    }
    if (!this.ended && !this.paused && queue.length === 0 && this.exhausted) {
      this.finish(null);
    }
  }

  fill() {
    while (!this.ended && !this.exhausted && !this.failed && this.running < this.threads &&
      this.queue.length < this.window) {
      const job = this.nextJob();
      if (job === null) {
        this.exhausted = true;
        // The last job may have been delivered already: the run is over.
        this.again = true;
        break;
      }
      const entry = { job, handle: null, done: false, cancelled: false, error: null, result: null };
      this.queue.push(entry);
      this.running++;
      const handle = this.startJob(job, (error, result) => this.onDone(entry, error, result));
      // A job that was cancelled while it started keeps no handle.
      if (entry.cancelled) {
        if (!entry.done) handle.cancel();
      } else if (!entry.done) {
        entry.handle = handle;
      }
    }
  }

  onDone(entry, error, result) {
    if (this.ended || entry.done || entry.cancelled) return;
    entry.done = true;
    entry.handle = null;
    this.running--;
    if (this.jobDone !== undefined) this.jobDone(entry.job, error);
    if (error) {
      entry.error = error;
      entry.result = result;
      // The jobs after the first failure are of no use now.
      this.failed = true;
      this.cancelFrom(this.queue.indexOf(entry) + 1);
    } else {
      entry.result = result;
    }
    this.pump();
  }
}

module.exports = { BlockScheduler };
