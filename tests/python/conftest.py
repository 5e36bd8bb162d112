"""Fixtures shared by the tests that build a workspace on disk."""

import pytest


@pytest.fixture
def root(tmp_path):
    """An empty workspace directory, canonicalised as the library canonicalises roots."""
    workspace = tmp_path / "w"
    workspace.mkdir()
    return workspace.resolve()
