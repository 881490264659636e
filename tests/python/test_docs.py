"""The documentation runs: every code block of the user guide and the getting-started page,
the README's demo lines, the pictures they show, and the demo command itself. (The gallery's
examples run on every `make docs`, which fails when one raises.)"""

import re
from pathlib import Path

import krelm
import pytest
from krelm.__main__ import main

ROOT = Path(__file__).resolve().parents[2]
GUIDE = ROOT / "docs" / "guide.md"
GETTING_STARTED = ROOT / "docs" / "getting_started.md"
ANALYSIS = ROOT / "docs" / "analysis.md"
README = ROOT / "README.md"
_BLOCK = re.compile(r"^```(\w+)\n(.*?)^```$", re.DOTALL | re.MULTILINE)
_IMAGE = re.compile(r"!\[[^\]]*\]\(([^)]+)\)")


def code_blocks(path: Path, language: str) -> list[str]:
    return [body for kind, body in _BLOCK.findall(path.read_text()) if kind == language]


@pytest.mark.parametrize(
    ("document", "least_blocks", "figures"),
    [(GUIDE, 10, ["effects.png", "check.png"]), (GETTING_STARTED, 1, []), (ANALYSIS, 6, [])],
    ids=["guide", "getting-started", "analysis"],
)
def test_every_python_block_of_a_page_runs_in_order(
    document, least_blocks, figures, tmp_path, monkeypatch
):
    monkeypatch.chdir(tmp_path)  # the guide writes its figures to the working folder
    namespace: dict = {"__name__": "guide"}
    blocks = code_blocks(document, "python")
    assert len(blocks) >= least_blocks
    for number, block in enumerate(blocks):
        exec(compile(block, f"{document.name} block {number}", "exec"), namespace)
    for figure in figures:
        assert (tmp_path / figure).stat().st_size > 10_000


def test_the_guide_installs_only_extras_the_package_declares():
    tomllib = pytest.importorskip("tomllib")  # Python 3.11 and later
    extras = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"][
        "optional-dependencies"
    ]
    (block,) = code_blocks(GUIDE, "bash")
    named = re.findall(r"(?:krelm|\.)\[([\w,]+)\]", block)
    assert named
    for names in named:
        assert set(names.split(",")) <= set(extras), names


@pytest.mark.parametrize("document", [GUIDE, README], ids=["guide", "readme"])
def test_pictures_the_documents_show_are_committed(document):
    pictures = _IMAGE.findall(document.read_text())
    assert pictures
    for picture in pictures:
        assert (document.parent / picture).stat().st_size > 10_000, picture


def test_readme_demo_lines_run(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (block,) = [body for body in code_blocks(README, "python") if "co2_frame" in body]
    exec(compile(block, "README demo", "exec"), {"__name__": "readme"})
    assert (tmp_path / "co2_effects.png").exists()


def test_readme_large_data_block_runs_as_written(tmp_path, monkeypatch):
    pytest.importorskip("dask.dataframe")
    monkeypatch.chdir(tmp_path)  # the block writes its files to the working folder
    (block,) = [body for body in code_blocks(README, "python") if "fit_chunked" in body]
    namespace: dict = {"__name__": "readme"}
    exec(compile(block, "README large data", "exec"), namespace)
    predictions = namespace["predictions"].compute()
    assert len(predictions) == 20_000 and predictions.notna().all()


def test_demo_command_prints_the_story_and_writes_both_figures(tmp_path, capsys):
    assert main(["demo", "--output-dir", str(tmp_path)]) == 0
    printed = capsys.readouterr().out
    for fragment in ["Mauna Loa weekly CO2", "Smooth terms", "s(year)", "k-index"]:
        assert fragment in printed
    for name in ["co2_effects.png", "co2_check.png"]:
        assert (tmp_path / name).stat().st_size > 10_000


def test_command_line_without_a_command_shows_usage(capsys):
    assert main([]) == 2
    assert "usage: python -m krelm" in capsys.readouterr().err


@pytest.mark.parametrize(
    ("argv", "printed"),
    [
        (["--help"], ["demo", "version"]),
        (["demo", "--help"], ["--output-dir"]),
        (["version", "--help"], ["version"]),
        (["version"], [krelm.__version__]),
    ],
)
def test_command_line_help_and_version_exit_zero(argv, printed, capsys):
    assert main(argv) == 0
    out = capsys.readouterr().out
    for fragment in printed:
        assert fragment in out
