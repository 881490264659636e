"""Fits release the interpreter lock, give the same numbers from any thread, and stop on
Ctrl-C inside the core in every family and design."""

import _thread
import contextlib
import sys
import threading

import numpy as np
import pytest
from krelm import _krelm_native as native
from krelm import fit
from simulated import simulate


@contextlib.contextmanager
def lock_changes_hands_only_when_released():
    """Stop the interpreter from taking the lock away from a thread that runs Python code.

    Inside, another thread runs only while this one blocks or sits in C code that released
    the lock, so whatever that thread does between two statements here happened inside the
    call between them.
    """
    previous = sys.getswitchinterval()
    sys.setswitchinterval(1000.0)
    try:
        yield
    finally:
        sys.setswitchinterval(previous)


@contextlib.contextmanager
def running(target):
    stop = threading.Event()
    thread = threading.Thread(target=target, args=(stop,))
    thread.start()
    try:
        yield
    finally:
        stop.set()
        thread.join()


def test_threaded_fits_match_sequential_fits():
    data = [simulate("poisson", 3000, seed=s) for s in (1, 2, 3)]
    expected = [fit("poisson", x, y).beta for x, y in data]
    results = [None] * len(data)

    def work(index):
        x, y = data[index]
        results[index] = fit("poisson", x, y).beta

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(data))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for got, want in zip(results, expected, strict=True):
        np.testing.assert_array_equal(got, want)


def test_other_threads_run_while_a_fit_is_in_the_core():
    x, y = simulate("poisson", 200_000)
    ticks = [0]

    def ticker(stop):
        while not stop.is_set():
            ticks[0] += 1
            stop.wait(0.001)  # blocks, so the lock goes back to whoever waits for it

    with lock_changes_hands_only_when_released(), running(ticker):
        before = ticks[0]
        model = fit("poisson", x, y)
        ticks_during_fit = ticks[0] - before
    assert model.converged
    assert ticks_during_fit > 0


def _additive_data(n=3000, seed=5):
    generator = np.random.default_rng(seed)
    x = generator.uniform(size=(n, 3))
    eta = np.sin(3 * x[:, 0]) + np.cos(3 * x[:, 1] * x[:, 2])
    return x, eta, generator


def _counts_fit(**keywords):
    x, y = simulate("poisson", 400_000)
    return lambda: fit("poisson", x, y, **keywords)


def _additive_fit(family, **keywords):
    x, eta, generator = _additive_data()
    if family == "ocat":
        y = 1.0 + np.digitize(eta + generator.logistic(size=len(eta)), [0.0, 1.0])
    else:
        y = eta + generator.normal(0.0, 0.3, len(eta))
    terms = [(0, "cr", 10), ((1, 2), "te", (8, 8))]
    return lambda: native.fit_additive(family, x, y, terms, **keywords)


@pytest.mark.parametrize(
    "make_fit",
    [
        pytest.param(lambda: _counts_fit(), id="poisson"),
        # The fast method used to ask and ignore the answer: SystemError, exception pending.
        pytest.param(lambda: _counts_fit(method="fast"), id="fast"),
        pytest.param(lambda: _additive_fit("tdist"), id="shape family with te"),
        pytest.param(lambda: _additive_fit("ocat", r=3), id="ocat with te"),
        pytest.param(lambda: _additive_fit("elf"), id="elf with te"),
    ],
)
def test_keyboard_interrupt_stops_a_fit_inside_the_core(make_fit):
    _interrupt_inside_the_core(make_fit())
    # Nothing is left behind: the module still fits.
    small_x, small_y = simulate("poisson", 200)
    assert fit("poisson", small_x, small_y).converged


def test_an_abandoned_wide_fit_keeps_its_data_alive_until_it_ends():
    # The eigendecomposition of a 999-column penalty is one long call that asks nothing: the
    # caller raises at once, and the fit, left to end on its own, holds x until it has.
    x, y = simulate("gaussian", 3000)
    references_before = sys.getrefcount(x)
    _interrupt_inside_the_core(lambda: fit("gaussian", x, y, k=1000, design="cr_stable"))
    native._wait_for_abandoned_fits()
    assert sys.getrefcount(x) == references_before
    assert fit("gaussian", x, y, k=20).converged


def _interrupt_inside_the_core(run_fit):
    fit_entered = threading.Event()
    done = threading.Event()

    def interrupter():
        fit_entered.wait()
        if not done.is_set():
            _thread.interrupt_main()

    def mark_fit_entry(frame, event, arg):
        if event == "c_call" and arg in (native.fit, native.fit_additive):
            fit_entered.set()

    thread = threading.Thread(target=interrupter)
    previous_profile = sys.getprofile()
    with lock_changes_hands_only_when_released():
        # The interrupter needs the interpreter lock to raise the signal, and the lock is
        # free only once the fit has released it inside the core.
        thread.start()
        sys.setprofile(mark_fit_entry)
        try:
            with pytest.raises(KeyboardInterrupt):
                run_fit()
        finally:
            sys.setprofile(previous_profile)
            done.set()
            fit_entered.set()
            thread.join()
