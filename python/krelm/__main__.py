"""Command line: ``python -m krelm demo`` runs the demonstration fit, ``python -m krelm
version`` prints the package's version."""

from __future__ import annotations

import argparse
import sys


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="python -m krelm", description="Generalized additive models from Python."
    )
    commands = parser.add_subparsers(dest="command", metavar="command")
    demo = commands.add_parser(
        "demo",
        help="fit the bundled Mauna Loa CO2 record and draw its figures",
        description="Fits the bundled Mauna Loa CO2 record as a trend plus a yearly cycle, "
        "prints its summary and writes co2_effects.png and co2_check.png.",
    )
    demo.add_argument(
        "--output-dir", default=".", help="folder for co2_effects.png and co2_check.png"
    )
    commands.add_parser(
        "version", help="print krelm's version", description="Prints krelm's version."
    )
    return parser


def main(argv: list[str]) -> int:
    parser = _parser()
    if not argv:
        parser.print_usage(sys.stderr)
        return 2
    try:
        args = parser.parse_args(argv)
    except SystemExit as stop:  # --help exits 0, a usage error 2: both end here, not the caller
        return int(stop.code or 0)
    if args.command == "version":
        from . import __version__

        print(__version__)
        return 0
    from .demo import run_demo

    return run_demo(["--output-dir", args.output_dir])


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
