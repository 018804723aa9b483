"""Timing shared by the benchmarks that set a native path beside the same
steps written in Python: nanoseconds per call, the best of several repeats,
less the cost of the timing loop itself. Statements timed side by side are
timed in turns, so that load from elsewhere on the machine falls on all of
them alike."""
import timeit

NUMBER = 100_000
REPEAT = 21


def best_ns(statements, names, number=NUMBER, repeat=REPEAT):
    """Nanoseconds per run of each statement (texts evaluated over `names`)."""
    timers = [timeit.Timer(text, globals=names) for text in ["pass"] + list(statements)]
    best = [float("inf")] * len(timers)
    for _ in range(repeat):
        for i, timer in enumerate(timers):
            best[i] = min(best[i], timer.timeit(number))
    loop = best[0] / number * 1e9
    return [b / number * 1e9 - loop for b in best[1:]]


def compare(rows, number=NUMBER, repeat=REPEAT):
    """Prints one line per (label, native statement, Python statement, names):
    both figures in ns per call and their ratio, marked SLOWER where the
    native figure is above the Python one."""
    print(f"{'operation':<46}{'native':>10}{'python':>10}{'python/native':>15}")
    for label, native, python, names in rows:
        mine, theirs = best_ns([native, python], names, number, repeat)
        verdict = "  SLOWER" if mine > theirs else ""
        print(f"{label:<46}{mine:>8.1f}ns{theirs:>8.1f}ns{theirs / mine:>14.2f}x{verdict}")
