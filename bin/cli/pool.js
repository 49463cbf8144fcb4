'use strict';
// Runs fn over items with at most `limit` calls in flight; the add-on queues any
// number of calls, so the bound is what keeps memory flat on a large library.
async function forEachBounded(items, limit, fn) {
  let next = 0;
  async function lane() {
    while (next < items.length) {
      const index = next++;
      await fn(items[index], index);
    }
  }
  await Promise.all(Array.from({ length: Math.min(limit, items.length) }, lane));
}

module.exports = { forEachBounded };
