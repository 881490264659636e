"""Persistence: the framed byte format, pickling, and refusal of damaged bytes."""

import copy
import pickle
import re
import struct
import zlib
from pathlib import Path

import numpy as np
import pytest
from krelm import FittedGam, fit, fit_additive
from simulated import simulate


def additive_fit():
    rng = np.random.default_rng(8)
    x = rng.uniform(size=(400, 4))
    x[:, 1] = rng.integers(0, 5, 400)
    y = np.sin(4 * x[:, 0]) + 0.3 * x[:, 1] + x[:, 2] * x[:, 3] + rng.normal(0, 0.2, 400)
    terms = [(0, "cr", 6), (1, "re"), ((2, 3), "te", (4, 4))]
    return fit_additive("gaussian", x, y, terms), x


def single_fit(family, design):
    x, y = simulate(family, 300)
    if design == "re":
        x = np.floor(x * 6.0)
    return fit(family, x, y, k=7, design=design), x


def extended_fit(family, **parameters):
    x, y = simulate("poisson", 400)
    if family == "ocat":
        y = np.clip(np.round(y / 2.0), 1, 4)
    elif family == "tdist" or family == "elf":
        y = np.log1p(y)
    return fit(family, x, y, k=6, **parameters), x


CASES = [
    pytest.param(lambda: single_fit("gaussian", "cr"), id="cr"),
    pytest.param(lambda: single_fit("poisson", "cr_stable"), id="cr_stable"),
    pytest.param(lambda: single_fit("bernoulli", "re"), id="re"),
    pytest.param(lambda: single_fit("gamma", "cr"), id="gamma"),
    pytest.param(lambda: single_fit("inverse_gaussian", "cr"), id="inverse-gaussian"),
    pytest.param(lambda: single_fit("quasipoisson", "cr"), id="quasipoisson"),
    pytest.param(lambda: single_fit("quasibinomial", "cr"), id="quasibinomial"),
    pytest.param(additive_fit, id="additive-with-te"),
    pytest.param(lambda: extended_fit("negbin"), id="negbin"),
    pytest.param(lambda: extended_fit("tweedie"), id="tweedie"),
    pytest.param(lambda: extended_fit("tdist"), id="tdist"),
    pytest.param(lambda: extended_fit("ocat", r=4), id="ocat"),
    pytest.param(lambda: extended_fit("elf", tau=0.3), id="elf"),
]


@pytest.mark.parametrize("make", CASES)
def test_pickle_round_trip_is_bit_for_bit(make):
    model, x = make()
    frame = model.serialize()
    restored = pickle.loads(pickle.dumps(model))
    assert type(restored) is FittedGam
    assert restored.serialize() == frame
    np.testing.assert_array_equal(restored.predict(x), model.predict(x))
    for a, b in zip(restored.predict_ci(x), model.predict_ci(x), strict=True):
        np.testing.assert_array_equal(a, b)
    np.testing.assert_array_equal(restored.vcov(), model.vcov())
    assert restored.term_col_ranges() == model.term_col_ranges()


@pytest.mark.parametrize(
    "duplicate",
    [pytest.param(copy.copy, id="copy"), pytest.param(copy.deepcopy, id="deepcopy")]
    + [
        pytest.param(lambda m, p=p: pickle.loads(pickle.dumps(m, protocol=p)), id=f"protocol-{p}")
        for p in range(6)
    ],
)
def test_copies_and_every_pickle_protocol_keep_the_fit(duplicate):
    model, x = single_fit("poisson", "cr")
    restored = duplicate(model)
    assert type(restored) is FittedGam and restored is not model
    assert restored.serialize() == model.serialize()
    np.testing.assert_array_equal(restored.predict(x), model.predict(x))


def test_frame_layout():
    model, _ = single_fit("gaussian", "cr")
    frame = model.serialize()
    assert frame[:5] == b"KRELM"
    assert struct.unpack("<I", frame[5:9])[0] == 1
    (length,) = struct.unpack("<Q", frame[9:17])
    assert len(frame) == 17 + length
    body = frame[17:].decode()
    keys = [
        "beta",
        "rho",
        "lambda",
        "scale",
        "edf_total",
        "edf_per_term",
        "n",
        "n_iters",
        "converged",
        "reml_value",
        "predictor",
        "vcov",
        "link_kind",
        "shape_params",
    ]
    positions = [body.index(f'"{key}":') for key in keys]
    assert positions == sorted(positions)
    assert '"predictor":{"kind":"cr","knots":{"v":1,"dim":[7],"data":[' in body
    assert " " not in body and "\n" not in body


def test_reduce_uses_the_class_method():
    model, _ = single_fit("gaussian", "cr")
    constructor, arguments = model.__reduce__()
    assert constructor == FittedGam.deserialize
    assert arguments == (model.serialize(),)


def test_deserialize_refuses_other_buffer_types():
    model, _ = single_fit("gaussian", "cr")
    with pytest.raises(TypeError, match=r"^argument 'bytes': "):
        FittedGam.deserialize(bytearray(model.serialize()))
    with pytest.raises(TypeError, match=r"^argument 'bytes': "):
        FittedGam.deserialize(memoryview(model.serialize()))


@pytest.mark.parametrize(
    "damage, message",
    [
        (lambda f: b"", "FittedGam::deserialize: buffer too short (0 < 17 header bytes)"),
        (lambda f: f[:16], "FittedGam::deserialize: buffer too short (16 < 17 header bytes)"),
        (
            lambda f: b"X" + f[1:],
            (
                "FittedGam::deserialize: bad magic; expected [75, 82, 69, 76, 77], "
                "got [88, 82, 69, 76, 77]"
            ),
        ),
        (
            lambda f: f[:5] + struct.pack("<I", 4) + f[9:],
            (
                "FittedGam::deserialize: unsupported format_version=4 (this build expects 1 to 3). "
                "Re-serialize with a matching krelm release, or roll a migration."
            ),
        ),
        (
            lambda f: f[:9] + struct.pack("<Q", 2**64 - 1) + f[17:],
            "FittedGam::deserialize: length overflow",
        ),
    ],
)
def test_header_messages(damage, message):
    model, _ = single_fit("gaussian", "cr")
    with pytest.raises(ValueError) as raised:
        FittedGam.deserialize(damage(model.serialize()))
    assert str(raised.value) == message


def test_truncated_and_extended_frames():
    model, _ = single_fit("gaussian", "cr")
    frame = model.serialize()
    length = len(frame) - 17
    with pytest.raises(ValueError) as raised:
        FittedGam.deserialize(frame[:-1])
    assert str(raised.value) == (
        f"FittedGam::deserialize: truncated body (have {length - 1} bytes, header says "
        f"{length} payload bytes follow the 17-byte header)"
    )
    assert FittedGam.deserialize(frame + b"trailing").serialize() == frame
    with pytest.raises(ValueError, match=r"^FittedGam::deserialize: JSON decode failed at byte"):
        FittedGam.deserialize(frame[:9] + struct.pack("<Q", 0))


def test_nan_fields_round_trip():
    # A NaN is written as null (fits no longer produce one from two rows, which are refused,
    # so the frame is edited to hold it).
    model, _ = single_fit("gaussian", "cr")
    body = re.sub(rb'"scale":[^,}]+', b'"scale":null', model.serialize()[17:])
    frame = model.serialize()[:9] + struct.pack("<Q", len(body)) + body
    model = FittedGam.deserialize(frame)
    assert np.isnan(model.scale)
    assert model.serialize() == frame
    restored = pickle.loads(pickle.dumps(model))
    assert np.isnan(restored.scale)
    assert restored.serialize() == frame


def test_randomly_damaged_frames_load_consistently_or_raise():
    model, x = additive_fit()
    frame = model.serialize()
    rng = np.random.default_rng(99)
    loaded = 0
    for _ in range(2000):
        data = bytearray(frame)
        for _ in range(rng.integers(1, 4)):
            position = int(rng.integers(0, len(data)))
            data[position] = int(rng.integers(0, 256))
        try:
            restored = FittedGam.deserialize(bytes(data))
        except ValueError:
            continue
        loaded += 1
        try:
            prediction = restored.predict(x)
        except ValueError:
            continue
        assert prediction.shape == (len(x),)
    assert loaded > 0


@pytest.mark.parametrize(
    "knots, problem",
    [
        pytest.param(b"[0.0,0.5,0.5,0.75,1.0]", "strictly increasing", id="tied"),
        pytest.param(b"[0.0,0.75,0.5,0.25,1.0]", "strictly increasing", id="decreasing"),
        pytest.param(b"[-1e300,0.5,0.5,0.75,1e300]", "strictly increasing", id="tied and wide"),
        pytest.param(b"[-1e300,-1.0,0.0,1.0,1e300]", "too wide a range", id="too wide"),
    ],
)
def test_frames_that_could_never_predict_are_refused_on_loading(knots, problem):
    x = np.linspace(0.0, 1.0, 50).reshape(-1, 1)
    frame = fit("gaussian", x, np.sin(4.0 * x[:, 0]), k=5).serialize()
    body = re.sub(rb'("knots":\{"v":1,"dim":\[5\],"data":)\[[^]]*\]', rb"\g<1>" + knots, frame[17:])
    with pytest.raises(ValueError, match=problem):
        FittedGam.deserialize(frame[:9] + struct.pack("<Q", len(body)) + body)


def _later_kinds_model():
    rng = np.random.default_rng(8)
    x = np.column_stack([rng.uniform(size=80), rng.uniform(size=80)])
    y = np.sin(5 * x[:, 0]) + x[:, 1] + 0.1 * rng.standard_normal(80)
    return fit_additive("gaussian", x, y, [(0, "cr", 6), (1, "linear")]), x


def _with_body(frame, body, version=None):
    header = frame[:5] + (frame[5:9] if version is None else struct.pack("<I", version))
    return header + struct.pack("<Q", len(body)) + body


def _first_entry(body, key, value):
    """`body` with the first data entry of the array object under `key` replaced."""
    start = body.index(b'"data":[', body.index(b'"' + key + b'"')) + 8
    end = start
    while body[end : end + 1] not in (b",", b"]"):
        end += 1
    return body[:start] + value + body[end:]


# Edits no fit writes, on a version 1 frame (which has no checksum): null inside an array,
# edge values in the centring; each is refused on loading, never predicted from.
@pytest.mark.parametrize(
    "key, value, message",
    [
        (b"beta", b"null", "invalid type: null, expected f64"),
        (b"centring", b"null", "invalid type: null, expected f64"),
        (b"knots", b"null", "invalid type: null, expected f64"),
        (b"vcov", b"null", "invalid type: null, expected f64"),
        (b"centring", b"18446744073709551616", "cr centring column 0 should have unit length"),
        (b"centring", b"1e308", "cr centring column 0 should have unit length"),
        (b"vcov", b"-1.0", "vcov diagonal entry 0 is a variance"),
        (b"beta", b"1e308", "beta entry 0 is beyond what a fit can produce"),
    ],
)
def test_values_no_fit_writes_are_refused(key, value, message):
    model, _ = single_fit("gaussian", "cr")
    frame = model.serialize()
    with pytest.raises(ValueError, match=re.escape(message)):
        FittedGam.deserialize(_with_body(frame, _first_entry(frame[17:], key, value)))


def test_later_kinds_frames_carry_a_checksum_that_finds_a_changed_digit():
    model, x = _later_kinds_model()
    frame = model.serialize()
    (length,) = struct.unpack("<Q", frame[9:17])
    assert struct.unpack("<I", frame[5:9])[0] == 3 and len(frame) == 17 + length + 4
    assert struct.unpack("<I", frame[-4:])[0] == zlib.crc32(frame[:-4])
    digits = [i for i in range(17, 17 + length) if chr(frame[i]).isdigit()]
    for position in digits[:: max(1, len(digits) // 200)]:
        changed = bytearray(frame)
        changed[position] = ord("0") + (changed[position] - ord("0") + 1) % 10
        with pytest.raises(ValueError, match="checksum mismatch"):
            FittedGam.deserialize(bytes(changed))
    # A frame written before the checksum existed (version 2, no trailer) still reads.
    old = _with_body(frame, frame[17 : 17 + length], version=2)
    restored = FittedGam.deserialize(old)
    np.testing.assert_array_equal(restored.predict(x), model.predict(x))
    assert restored.serialize() == frame


def _seed_data():
    rng = np.random.default_rng(24)
    x = np.round(rng.uniform(size=(60, 1)), 3)
    y = np.round(np.sin(3.0 * x[:, 0]) + rng.normal(0.0, 0.3, 60), 3)
    return x, y


SEED_FRAMES = Path(__file__).parent / "data"


# Seed frames written by `fit` before it fitted its smooth as one additive term: the same call
# still writes them byte for byte (a version 1 frame with the term's own predictor), and they
# load and predict as the fit does.
@pytest.mark.parametrize("design", ["cr", "cr_stable", "re"])
def test_seed_frames_are_written_byte_for_byte_and_load(design):
    seed = (SEED_FRAMES / f"seed-v1-{design}.krelm").read_bytes()
    x, y = _seed_data()
    if design == "re":
        x = np.floor(x * 6.0)
    model = fit("gaussian", x, y, k=5, design=design)
    frame = model.serialize()
    assert struct.unpack("<I", frame[5:9])[0] == 1
    assert frame == seed
    loaded = FittedGam.deserialize(seed)
    assert loaded.serialize() == seed
    np.testing.assert_array_equal(loaded.predict(x), model.predict(x))
