// The resident memory of a browser that puppeteer started, and of every
// process under it (Linux: read from /proc), for the page's test and its
// benchmark.
import { readFileSync, readdirSync } from 'node:fs';

// The total and the largest process's, in bytes.
export function chromiumRss(browser) {
  const children = new Map();
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const parent = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!children.has(parent)) children.set(parent, []);
      children.get(parent).push(Number(entry));
    } catch { /* gone */ }
  }
  let total = 0, largest = 0;
  const visit = (pid) => {
    try {
      const kb = Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))?.[1] ?? 0);
      total += kb * 1024;
      largest = Math.max(largest, kb * 1024);
    } catch { /* gone */ }
    for (const child of children.get(pid) ?? []) visit(child);
  };
  visit(browser.process().pid);
  return { total, largest };
}
