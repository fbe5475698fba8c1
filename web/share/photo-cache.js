class PhotoCache {
  constructor(limit = 67108864) {
    this.limit = limit;
    this.perImage = Math.min(33554432, limit);
    this.generation = 0;
    this.wanted = [];
    this.cached = new Map();
    this.pending = new Map();
    this.queue = [];
    this.running = 0;
    this.total = 0;
  }

  rank(url) {
    const index = this.wanted.indexOf(url);
    return index < 0 ? Infinity : index;
  }

  prepare(rows, index) {
    const images = [];
    const isImage = (row) => row && row.dataset.media === "image";
    if (isImage(rows[index])) images.push(rows[index]);
    for (let i = index + 1, n = 0; i < rows.length && n < 3; i++) {
      if (isImage(rows[i])) { images.push(rows[i]); n++; }
    }
    for (let i = index - 1, n = 0; i >= 0 && n < 2; i--) {
      if (isImage(rows[i])) { images.push(rows[i]); n++; }
    }
    this.wanted = images.map((row) => row.dataset.src);
    for (const url of [...this.cached.keys()]) {
      if (this.rank(url) === Infinity) this.drop(url);
    }
    for (const [url, entry] of this.pending) {
      if (this.rank(url) === Infinity && entry.controller) entry.controller.abort();
    }
    for (const row of images) this.load(row.dataset.src, Number(row.dataset.bytes) || 0);
  }

  drop(url) {
    const entry = this.cached.get(url);
    if (!entry) return;
    URL.revokeObjectURL(entry.objectUrl);
    this.total -= entry.size;
    this.cached.delete(url);
  }

  load(url, bytes) {
    const cached = this.cached.get(url);
    if (cached) return Promise.resolve(cached.objectUrl);
    const pending = this.pending.get(url);
    if (pending) return pending.promise;
    if (bytes > this.perImage) return Promise.resolve(null);
    const entry = { controller: null, generation: this.generation };
    entry.promise = new Promise((resolve) => {
      this.queue.push({ url, entry, resolve });
    });
    this.pending.set(url, entry);
    this.pump();
    return entry.promise;
  }

  pump() {
    while (this.running < 2 && this.queue.length > 0) {
      const job = this.queue.shift();
      if (job.entry.generation !== this.generation || this.rank(job.url) === Infinity) {
        this.pending.delete(job.url);
        job.resolve(null);
        continue;
      }
      this.running++;
      this.fetchOne(job).finally(() => {
        this.running--;
        this.pump();
      });
    }
  }

  async fetchOne(job) {
    const controller = new AbortController();
    job.entry.controller = controller;
    const timer = setTimeout(() => controller.abort(), 10000);
    let objectUrl = null;
    try {
      const response = await fetch(job.url, { cache: "no-store", credentials: "same-origin", signal: controller.signal });
      const type = response.headers.get("content-type") || "";
      const length = Number(response.headers.get("content-length"));
      if (response.ok && type.startsWith("image/") && length > 0 && length <= this.perImage) {
        const blob = await response.blob();
        if (blob.size <= this.limit && job.entry.generation === this.generation && this.rank(job.url) !== Infinity) {
          objectUrl = this.keep(job.url, blob);
        }
      }
    } catch (error) {
      objectUrl = null;
    } finally {
      clearTimeout(timer);
      this.pending.delete(job.url);
    }
    job.resolve(objectUrl);
  }

  keep(url, blob) {
    const rank = this.rank(url);
    while (this.total + blob.size > this.limit) {
      let latest = null;
      for (const cachedUrl of this.cached.keys()) {
        if (latest === null || this.rank(cachedUrl) > this.rank(latest)) latest = cachedUrl;
      }
      if (latest === null || this.rank(latest) < rank) return null;
      this.drop(latest);
    }
    const objectUrl = URL.createObjectURL(blob);
    this.cached.set(url, { objectUrl, size: blob.size });
    this.total += blob.size;
    return objectUrl;
  }

  clear() {
    this.generation++;
    this.wanted = [];
    for (const url of [...this.cached.keys()]) this.drop(url);
    for (const entry of this.pending.values()) {
      if (entry.controller) entry.controller.abort();
    }
    for (const job of this.queue) job.resolve(null);
    this.queue = [];
    this.pending.clear();
  }
}
