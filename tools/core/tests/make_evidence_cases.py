# SPDX-License-Identifier: MIT
"""Writes evidence_cases.tsv: the decision rule's evidence for a table of
scores and backgrounds, computed here independently of the C++ and Java code
(log-gamma probabilities summed term by term), so that both are checked
against the same figures.

    /usr/bin/python3 tools/core/tests/make_evidence_cases.py > tools/core/tests/evidence_cases.tsv
"""
import math

CASES = [
    # score, mean, variance, comparisons, what
    (0, 0.0, 0.0, 1.0, "no score, no background"),
    (5, 6.0, 9.0, 1e5, "below the mean: no evidence"),
    (6, 6.0, 6.0, 1.0, "at the mean"),
    (20, 5.0, 5.0, 1.0, "Poisson, one comparison"),
    (20, 5.0, 5.0, 1e4, "Poisson, a small library"),
    (20, 5.0, 5.0, 1e7, "Poisson, a large library: the same score says less"),
    (40, 5.0, 5.0, 1e6, "Poisson, far in the tail"),
    (20, 5.0, 15.0, 1e4, "overdispersed: a wide background says less"),
    (60, 12.0, 40.0, 100.0, "negative binomial"),
    (300, 30.0, 90.0, 2e5, "a clean 10 s match"),
    (1500, 100.0, 400.0, 1e6, "a long clean query"),
    (120, 90.0, 400.0, 2e5, "a dense reference: high, wide background"),
    (3, 0.0, 0.0, 1e5, "an empty background has the floor mean"),
    (2, 0.0, 0.0, 1.0, "two votes on a silent reference"),
    (25, 10.0, 10.01, 10.0, "variance a little above the mean"),
    (8, 1.5, 1.2, 10.0, "variance below the mean: Poisson"),
]

MEAN_FLOOR = 0.05


def log_pmf(k, m, v):
    if v <= m:
        return -m + k * math.log(m) - math.lgamma(k + 1)
    r = m * m / (v - m)
    p = m / v
    return math.lgamma(k + r) - math.lgamma(r) - math.lgamma(k + 1) + r * math.log(p) + k * math.log1p(-p)


def log10_tail(score, mean, var):
    m = max(mean, MEAN_FLOOR)
    if score <= m:
        return 0.0
    first = log_pmf(score, m, var)
    total, k = 0.0, score
    while True:
        t = math.exp(log_pmf(k, m, var) - first)
        total += t
        if t < 1e-18 * total:
            break
        k += 1
    return min(0.0, (first + math.log(total)) / math.log(10))


def main():
    print("# score\tmean\tvariance\tcomparisons\tlog10_tail\tevidence\twhat")
    for score, mean, var, n, what in CASES:
        t = log10_tail(score, mean, var)
        e = max(0.0, -(math.log10(max(n, 1.0)) + t))
        print(f"{score}\t{mean!r}\t{var!r}\t{n!r}\t{t!r}\t{e!r}\t{what}")


if __name__ == "__main__":
    main()
