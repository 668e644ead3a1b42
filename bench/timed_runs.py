"""Timing of repeated in-process runs for the Pillow reference programs, and
reading back what either side printed, so that both sides are measured and
reported alike (the C++ side is timed_runs.hpp)."""
import os
import resource
import statistics
import time


def time_runs(runs, fn):
    """Runs fn `runs` times, prints every sample and the peak resident
    memory as "key value" lines, and returns fn's last result."""
    samples, cpu, result = [], [], None
    for _ in range(runs):
        c0, t0 = time.process_time(), time.perf_counter()
        result = fn()
        samples.append((time.perf_counter() - t0) * 1000)
        cpu.append((time.process_time() - c0) * 1000)
    samples.sort()
    for v in samples:
        print(f"sample_ms {v:.1f}")
    for v in cpu:
        print(f"cpu_ms {v:.1f}")
    print(f"median_ms {samples[len(samples) // 2]:.1f}")
    print(f"peak_rss_kib {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss}")
    return result


class Report:
    """What one side printed over every round: median wall and CPU
    milliseconds, the largest peak memory in MiB, and its other keys."""

    def __init__(self, path):
        samples, cpu, rss, self.out = [], [], [], {}
        with open(path) as lines:
            for line in lines:
                key, value = line.split(maxsplit=1)
                value = value.strip()
                if key == "sample_ms":
                    samples.append(float(value))
                elif key == "cpu_ms":
                    cpu.append(float(value))
                elif key == "peak_rss_kib":
                    rss.append(int(value))
                else:
                    self.out[key] = value
        self.wall_ms = statistics.median(samples)
        self.cpu_ms = statistics.median(cpu)
        self.peak_mib = max(rss) / 1024


def load(work, name):
    return Report(os.path.join(work, name))
