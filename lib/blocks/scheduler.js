// The ordered block scheduler: jobs that decode blocks run several at a time, and their results
// are taken in file order. The first job in file order that fails decides the outcome: the jobs
// after it are cancelled and no more start, and the failure is reported once every job before
// it has been delivered. A consumer that is full pauses the delivery; jobs go on being started
// meanwhile up to the window of jobs started and not yet delivered.
//
// The jobs come either from a list, pulled through next(), or from a caller that adds them as
// it finds them (add(), then end() when there are no more). A caller that adds its jobs may
// give each a memory cost: the scheduler counts the costs of the jobs not yet delivered against
// a bound, and fits() says whether another job fits, so that the caller holds one back until
// those before it are delivered. It may also keep the jobs after a failure: they are stopped
// rather than dropped, and takeBack() returns them so that the caller can do their work
// another way.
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
  //
  // Without `next`, jobs come from add(job, cost) and end(). `memoryLimit` bounds the sum of
  // the costs of the jobs added and not yet delivered, though one job always fits. With
  // `keepJobs`, the jobs after a failure are stopped and kept for takeBack().
  constructor({ next, start, deliver = () => true, end, jobDone, threads, window = threads,
    memoryLimit = Infinity, keepJobs = false }) {
    this.added = next === undefined ? [] : null;
    this.nextJob = next === undefined ? () => this.takeAdded() : next;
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
    this.memoryLimit = memoryLimit;
    this.memoryInUse = 0;
    this.keepJobs = keepJobs;
    this.closed = false;
  }

  // Adds a job after those added before, with its memory cost (which the caller has seen
  // fits()); it starts when there is room.
  add(job, cost = 0) {
    this.added.push({ job, cost });
    this.memoryInUse += cost;
    this.pump();
  }

  // Says that no more jobs will be added.
  end() {
    this.closed = true;
    this.pump();
  }

  // The next added job, or null after end(); undefined while none waits and more may come.
  takeAdded() {
    if (this.added.length === 0) return this.closed ? null : undefined;
    return this.added.shift();
  }

  // Jobs added and not yet delivered, started or not.
  get size() {
    return this.queue.length + (this.added === null ? 0 : this.added.length);
  }

  // Jobs added and not yet done, started or not.
  get busy() {
    return this.running + (this.added === null ? 0 : this.added.length);
  }

  // Whether a job of this cost fits beside those not yet delivered.
  fits(cost) {
    return this.size === 0 || this.memoryInUse + cost <= this.memoryLimit;
  }

  // The results of the jobs done and waiting for their turn to be delivered.
  held() {
    const results = [];
    for (const entry of this.queue) {
      if (entry.done && entry.result !== null) results.push(entry.result);
    }
    return results;
  }

  // The jobs added and not yet done, in file order, each as { job, handle }: the handle of one
  // that is running, null for one not started.
  *undone() {
    for (const entry of this.queue) {
      if (!entry.done && !entry.cancelled) yield entry;
    }
    if (this.added !== null) {
      for (const { job } of this.added) yield { job, handle: null };
    }
  }

  // Ends the run without calling end(): stops the jobs still running and returns every job not
  // delivered, in file order (after the failed one, which end() was given).
  takeBack() {
    this.ended = true;
    const jobs = [];
    for (const entry of this.queue) {
      if (!entry.done && !entry.cancelled && entry.handle !== null) entry.handle.cancel();
      jobs.push(entry.job);
    }
    this.queue = [];
    this.running = 0;
    if (this.added !== null) {
      for (const { job } of this.added) jobs.push(job);
      this.added = [];
    }
    this.memoryInUse = 0;
    return jobs;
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
      this.memoryInUse -= entry.cost;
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
      let job = this.nextJob();
      let cost = 0;
      if (this.added !== null) {
        // No job waits yet, while more may be added; an added job carries its cost.
        if (job === undefined) break;
        if (job !== null) ({ job, cost } = job);
      }
      if (job === null) {
        this.exhausted = true;
        // The last job may have been delivered already: the run is over.
        this.again = true;
        break;
      }
      const entry = { job, cost, handle: null, done: false, cancelled: false, error: null,
        result: null };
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

  // Takes a job's outcome; false when it came too late to count (the job was cancelled).
  onDone(entry, error, result) {
    if (this.ended || entry.done || entry.cancelled) return false;
    entry.done = true;
    entry.handle = null;
    this.running--;
    if (this.jobDone !== undefined) this.jobDone(entry.job, error);
    if (error) {
      entry.error = error;
      entry.result = result;
      // The jobs after the first failure are of no use now.
      this.failed = true;
      if (this.keepJobs) this.stopFrom(this.queue.indexOf(entry) + 1);
      else this.cancelFrom(this.queue.indexOf(entry) + 1);
    } else {
      entry.result = result;
    }
    this.pump();
    return true;
  }

  // Stops the jobs from `at` on but keeps them, for takeBack().
  stopFrom(at) {
    for (const entry of this.queue.slice(at)) {
      if (entry.done || entry.cancelled) continue;
      entry.cancelled = true;
      if (entry.handle !== null) entry.handle.cancel();
      entry.handle = null;
      this.running--;
    }
  }
}

module.exports = { BlockScheduler };
