// CPU time and memory of process trees, read from /proc: what a user pays for
// a page is every process of the browser that shows it, not the one that
// serves it.
import fs from 'node:fs';

const HZ = 100; // CLK_TCK on Linux

// Fields of /proc/<pid>/stat after the command name, which may hold spaces
// and parentheses of its own.
function statFields(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return { comm: stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')')), f: stat.slice(stat.lastIndexOf(')') + 2).split(' ') };
  } catch {
    return null; // gone
  }
}

// Seconds of CPU (user + system) of one process or thread.
function cpuSeconds(fields) {
  return (Number(fields[11]) + Number(fields[12])) / HZ;
}

// The processes `parent` started itself, with their command names.
export function children(parent) {
  const out = [];
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    const s = statFields(name);
    if (s && Number(s.f[1]) === parent) out.push({ pid: Number(name), comm: s.comm });
  }
  return out;
}

// Every process below `root`, found through the parent links of the whole
// process table (a sandbox's own pid namespace still shows here).
export function descendants(root) {
  const children = new Map();
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    const s = statFields(name);
    if (!s) continue;
    const ppid = Number(s.f[1]);
    if (!children.has(ppid)) children.set(ppid, []);
    children.get(ppid).push(Number(name));
  }
  const out = [];
  const queue = [...(children.get(root) || [])];
  while (queue.length) {
    const pid = queue.shift();
    out.push(pid);
    queue.push(...(children.get(pid) || []));
  }
  return out;
}

// Proportional set size in KiB (shared pages split between the processes
// that map them, so a tree's figures add up); resident size when the
// rollup cannot be read.
function memoryKiB(pid) {
  try {
    const m = fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8').match(/^Pss:\s+(\d+)/m);
    if (m) return Number(m[1]);
  } catch {}
  try {
    return Number(fs.readFileSync(`/proc/${pid}/status`, 'utf8').match(/^VmRSS:\s+(\d+)/m)[1]);
  } catch {
    return 0;
  }
}

// One reading of a set of processes: CPU seconds so far and memory, keyed
// by pid, with the process name and its start time (so that a pid reused
// between two readings is not taken for the old process).
export function snapshot(pids) {
  const procs = new Map();
  for (const pid of pids) {
    const s = statFields(pid);
    if (!s) continue;
    procs.set(pid, { comm: s.comm, start: s.f[19], cpu: cpuSeconds(s.f), kib: memoryKiB(pid) });
  }
  return { at: performance.now(), procs };
}

// CPU seconds of one thread of a process (the main thread has the pid).
export function threadSeconds(pid, tid = pid) {
  const s = statFields(`${pid}/task/${tid}`);
  return s ? cpuSeconds(s.f) : 0;
}

// Between two readings of the same group: CPU as a percentage of one core
// over the wall time between them, and memory at the later one. A process
// that started in between counts from zero; one that ended is lost.
export function usage(before, after) {
  let cpu = 0;
  let kib = 0;
  for (const [pid, p] of after.procs) {
    const was = before.procs.get(pid);
    cpu += p.cpu - (was && was.start === p.start ? was.cpu : 0);
    kib += p.kib;
  }
  const seconds = (after.at - before.at) / 1000;
  return { percent: seconds > 0 ? (cpu / seconds) * 100 : 0, seconds, cpu, mib: kib / 1024, count: after.procs.size };
}

export const loadavg = () => fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
