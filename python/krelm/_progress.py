"""Progress of long fits, for people watching them.

``verbose=0`` says nothing; ``verbose=1`` prints a line per outer iteration (or pass over the
data) with its score and change; ``verbose=2`` adds the smoothing parameters and the
line-search work. Every line also goes to ``logging.getLogger("krelm")``: INFO for level-1
lines, DEBUG for level-2 lines. A fit whose logger listens at INFO or DEBUG produces the
records even at ``verbose=0``; otherwise it asks the core for no reports at all.

Passes over data in pieces (``fit_chunked``, ``krelm.dask``) and fits predicted to run long
show a tqdm bar at ``verbose >= 1``. The prediction, and the one WARNING record that points a
slow non-Gaussian fit to ``method="fast"``, come from the native cost model (see
``bindings/progress.cpp``). The core computes every number shown here.
"""

from __future__ import annotations

import itertools
import logging
import math
import sys
import threading
import time
from collections.abc import Iterable, Iterator
from typing import Any

import numpy as np

logger = logging.getLogger("krelm")

# Open sessions by id: the native fit holds only the id, so a report that arrives after its
# session closed (a fit abandoned on Ctrl-C, finishing on its helper thread) finds nothing.
_sessions: dict[int, FitProgress] = {}
_session_ids = itertools.count(1)
_sessions_lock = threading.Lock()


def check_verbose(verbose: Any) -> int:
    """``verbose`` as an int in 0, 1, 2; TypeError or ValueError naming it otherwise."""
    if isinstance(verbose, (bool, np.bool_)) or not isinstance(verbose, (int, np.integer)):
        raise TypeError(
            "verbose must be an integer: 0 silent, 1 a line per iteration, 2 more; "
            f"got verbose={verbose!r}"
        )
    if not 0 <= verbose <= 2:
        raise ValueError(
            "verbose must be 0 (silent), 1 (a line per iteration) or 2 (more); "
            f"got verbose={verbose!r}"
        )
    return int(verbose)


def _level_wanted(verbose: int) -> int:
    """The most detailed level anyone receives: the printed one or the logger's."""
    if logger.isEnabledFor(logging.DEBUG):
        return 2
    if logger.isEnabledFor(logging.INFO):
        return max(verbose, 1)
    return verbose


def _number(value: float) -> str:
    return "nan" if value is None or math.isnan(value) else f"{value:.6g}"


class FitProgress:
    """The progress of one fit: its lines, its records and its bar.

    Parameters
    ----------
    entry : str
        The function the user called, at the head of every line ("krelm.gam").
    verbose : int
        0, 1 or 2 (see the module).
    """

    def __init__(self, entry: str, verbose: int) -> None:
        self.entry = entry
        self.verbose = check_verbose(verbose)
        self.level = _level_wanted(self.verbose)
        self.started = time.perf_counter()
        self.searches = 0
        self.bar = None
        self.session: int | None = None
        # Fits over passes print a line per pass themselves; the fast iterations above them
        # then go to level 2.
        self.passes_shown = False
        self.previous_deviance: float | None = None

    def __repr__(self) -> str:
        return f"FitProgress(entry={self.entry!r}, verbose={self.verbose})"

    def __enter__(self) -> FitProgress:
        if self.level > 0:
            with _sessions_lock:
                self.session = next(_session_ids)
                _sessions[self.session] = self
        return self

    def __exit__(self, *exc_info: Any) -> None:
        if self.session is not None:
            with _sessions_lock:
                _sessions.pop(self.session, None)
        self.close_bar()

    def line(self, level: int, message: str) -> None:
        """Logs ``message`` (INFO at level 1, DEBUG at 2) and prints it when verbose asks."""
        if level > self.level:
            return
        text = f"{self.entry}: {message}"
        logger.log(logging.INFO if level <= 1 else logging.DEBUG, text)
        if self.verbose >= level:
            if self.bar is not None:
                self.bar.write(text, file=sys.stderr)
            else:
                print(text, file=sys.stderr, flush=True)

    def open_bar(self, total: int | None, unit: str, description: str) -> None:
        """A tqdm bar on stderr while ``verbose >= 1`` (replacing one already open)."""
        self.close_bar()
        if self.verbose >= 1:
            from tqdm.auto import tqdm

            self.bar = tqdm(
                total=total,
                unit=unit,
                desc=f"{self.entry} {description}",
                file=sys.stderr,
                leave=False,
                dynamic_ncols=True,
            )

    def advance_bar(self, **postfix: str) -> None:
        if self.bar is not None:
            if postfix:
                self.bar.set_postfix(postfix, refresh=False)
            self.bar.update(1)

    def close_bar(self) -> None:
        if self.bar is not None:
            self.bar.close()
            self.bar = None

    def elapsed(self) -> float:
        return time.perf_counter() - self.started

    def iterate(self, items: Iterable, total: int | None, unit: str, description: str) -> Iterator:
        """``items`` with a bar over them (blocks or partitions of one pass)."""
        self.open_bar(total, unit, description)
        try:
            for item in items:
                yield item
                self.advance_bar()
        finally:
            self.close_bar()

    def outer(
        self,
        source: str,
        iteration: int,
        score: float,
        change: float,
        grad_norm: float,
        step: float,
        trials: int,
        lambdas: np.ndarray | None,
    ) -> None:
        """One record of the core's outer loop (see ``OuterProgress`` in the core)."""
        if iteration == 0:
            self.searches += 1
        search = f" (search {self.searches})" if self.searches > 1 else ""
        if source == "fast":
            head = f"iteration {iteration}{search}: penalised deviance {_number(score)}"
            changed = f", relative change {_number(change)}" if iteration else ""
            detail = f"passes {trials}, largest step in log λ {_number(step)}"
        else:
            head = f"outer {iteration}{search}: score {_number(score)}"
            changed = f", change {_number(change)}" if iteration else ""
            changed += f", |gradient| {_number(grad_norm)}"
            detail = f"line-search trials {trials}, largest step in log λ {_number(step)}"
        self.advance_bar(score=_number(score))
        level = 2 if source == "fast" and self.passes_shown else 1
        self.line(level, head + changed + f" ({self.elapsed():.1f} s)")
        if lambdas is not None and iteration > 0:
            shown = ", ".join(f"{value:.4g}" for value in np.asarray(lambdas))
            self.line(2, f"  {detail}; λ = [{shown}]")

    def pass_done(self, name: str, deviance: float | None = None) -> None:
        """The line of one pass over the data; fitting passes give their deviance."""
        self.passes_shown = True
        if deviance is None:
            self.line(1, f"{name} pass done ({self.elapsed():.1f} s)")
            return
        change = (
            ""
            if self.previous_deviance is None
            else f", change {_number(deviance - self.previous_deviance)}"
        )
        self.previous_deviance = deviance
        self.line(1, f"{name} pass: deviance {_number(deviance)}{change} ({self.elapsed():.1f} s)")

    def finished(self, fitted: Any) -> None:
        """The closing line: iterations, convergence and time."""
        self.close_bar()
        if self.level == 0:
            return
        state = "converged" if fitted.converged else "did not converge"
        unit = "passes" if fitted.method == "fast" else "outer iterations"
        self.line(
            1,
            f"{state} after {fitted.n_iters} {unit} in {self.elapsed():.1f} s "
            f"(score {_number(fitted.reml_value)})",
        )


def _report(session: int, *record: Any) -> None:
    """Called by the native fit for each outer iteration, with the interpreter lock held."""
    with _sessions_lock:
        progress = _sessions.get(session)
    if progress is not None:
        progress.outer(*record)


def _starting(
    session: int | None,
    family: str,
    rows: int,
    width: int,
    seconds: float,
    fast_seconds: float | None,
    long_fit: bool,
) -> None:
    """Called by the native fit before it starts when a session listens or the fit is slow.

    ``fast_seconds`` is given when ``method="fast"`` would fit the same model in a small
    part of the predicted time: one WARNING record says so, whatever ``verbose``.
    """
    with _sessions_lock:
        progress = None if session is None else _sessions.get(session)
    if fast_seconds is not None:
        # Named after no entry point: krelm.gam reaches the fit through krelm.fit_additive's.
        logger.warning(
            "krelm: a %s fit of %d rows and up to %d coefficients is predicted to take about "
            '%s with the default method; method="fast" fits it in a few passes over the data '
            "(about %s)",
            family,
            rows,
            width,
            _duration(seconds),
            _duration(fast_seconds),
        )
    if progress is None:
        return
    progress.line(
        2, f"{family}, {rows} rows, up to {width} coefficients; predicted {_duration(seconds)}"
    )
    if long_fit:
        progress.open_bar(None, "iter", "outer iterations")


def _duration(seconds: float) -> str:
    if seconds < 90:
        return f"{seconds:.0f} s"
    return f"{seconds / 60:.0f} min"
