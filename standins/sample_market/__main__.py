"""python -m sample_market <info_path> [--seed N] [--start DATE] [--end DATE]"""
import argparse
import time

from sample_market import generate


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python -m sample_market",
                                     description="Write the sample data set into INFO_PATH/stock.")
    parser.add_argument("info_path")
    parser.add_argument("--seed", type=int, default=7)
    parser.add_argument("--start", default="2021-01-04")
    parser.add_argument("--end", default="2023-12-29")
    args = parser.parse_args(argv)
    t0 = time.perf_counter()
    root = generate(args.info_path, seed=args.seed, start=args.start, end=args.end)
    print("{} ({:.2f} s)".format(root, time.perf_counter() - t0))


if __name__ == "__main__":
    main()
