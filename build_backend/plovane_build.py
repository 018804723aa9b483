"""The project's build backend: scikit-build-core's, except that a wheel that
carries the stand-in collection library says so in its file name.

CMake chooses which collection library terminal_info links
(cmake/TerminalCollect.cmake). When it links the stand-in, it leaves the file
LOCAL_VERSION_LABEL in the wheel's .dist-info, holding "standin". This
backend then moves the wheel to that local version, 0.1.0+standin: its file
name, its .dist-info folder, METADATA and RECORD. A stand-in wheel and a
wheel that carries the trading API's library thus never share a file name
(`pip wheel -w dist` would put one over the other), and pip installs the one
over the other instead of calling it "already satisfied".

The label follows what CMake did, not a guess from the settings beforehand:
the library can be named in several ways (a define, the environment,
cmake.args, CMAKE_ARGS), and a mistyped name or an empty value names none.
So the wheel's version is known only once it is built, and this backend
offers no prepare_metadata_for_build_wheel: pip then builds the wheel to read
its metadata, and uses that same wheel.
"""
import base64
import csv
import hashlib
import io
import re
import zipfile
from pathlib import Path

from scikit_build_core import build as _scikit_build
from scikit_build_core.build import (  # noqa: F401 - hooks served as they are
    build_editable,
    build_sdist,
    get_requires_for_build_editable,
    get_requires_for_build_sdist,
    get_requires_for_build_wheel,
)

LABEL_FILE = "LOCAL_VERSION_LABEL"


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    name = _scikit_build.build_wheel(wheel_directory, config_settings)
    return _apply_label(Path(wheel_directory) / name)


def _apply_label(wheel_path):
    """Moves the wheel at wheel_path to the local version its label file
    names, when it has one; returns the wheel's file name."""
    with zipfile.ZipFile(wheel_path) as wheel:
        dist_info = next(n.split("/")[0] for n in wheel.namelist() if n.endswith(".dist-info/METADATA"))
        marker = dist_info + "/" + LABEL_FILE
        if marker not in wheel.namelist():
            return wheel_path.name
        label = wheel.read(marker).decode().strip()
        entries = [(info, wheel.read(info)) for info in wheel.infolist() if info.filename != marker]

    # plovane_native-0.1.0.dist-info, in plovane_native-0.1.0-cp39-cp39-linux_x86_64.whl
    name_version = dist_info[: -len(".dist-info")]
    labelled = name_version + "+" + label
    new_dist_info = labelled + ".dist-info"
    new_path = wheel_path.with_name(labelled + wheel_path.name[len(name_version):])
    record_name = new_dist_info + "/RECORD"

    record = io.StringIO()
    rows = csv.writer(record, lineterminator="\n")
    with zipfile.ZipFile(new_path, "w") as out:
        for info, data in entries:
            filename = info.filename
            if filename.startswith(dist_info + "/"):
                filename = new_dist_info + filename[len(dist_info):]
            if filename == record_name:
                record_info = info
                continue  # written anew, last
            if filename == new_dist_info + "/METADATA":
                data = re.sub(rb"^(Version: .*)$", rb"\1+" + label.encode(), data, count=1, flags=re.MULTILINE)
            out.writestr(_renamed(info, filename), data)
            digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
            rows.writerow([filename, "sha256=" + digest, len(data)])
        rows.writerow([record_name, "", ""])
        out.writestr(_renamed(record_info, record_name), record.getvalue())
    wheel_path.unlink()
    return new_path.name


def _renamed(info, filename):
    """A copy of the zip entry info under another name: its date, mode and
    compression kept."""
    renamed = zipfile.ZipInfo(filename, date_time=info.date_time)
    renamed.external_attr = info.external_attr
    renamed.compress_type = info.compress_type
    renamed.create_system = info.create_system
    return renamed
