"""Where the suite writes: every test in a folder of its own, and fixtures
shared by a module or the session in a folder of the session's, never in
the project (a console writes its battery file "ram" and bare slot files
to the working folder)."""
import pathlib

import pytest

PROJECT = pathlib.Path(__file__).resolve().parents[1]


@pytest.fixture(scope="module")
def module_folder():
    return pathlib.Path.cwd().resolve()


def test_shared_fixtures_run_outside_the_project(module_folder):
    assert PROJECT != module_folder and PROJECT not in module_folder.parents


def test_each_test_runs_in_its_own_folder(tmp_path, module_folder):
    assert pathlib.Path.cwd().resolve() == tmp_path.resolve() != module_folder
