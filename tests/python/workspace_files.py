"""Helpers for writing workspace files and requests in tests."""

import zelk_compose._native as z


def write(path, text="x"):
    """Writes `text` (UTF-8) to `path`, creating its folders; returns the path."""
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text, encoding="utf-8")
    return path


def file_request(root, template, **kwargs):
    """A request composing the single template file `template` below `root`."""
    return z.ComposeRequest(root, z.ComposeMode.file(template), **kwargs)
