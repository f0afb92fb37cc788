"""The package's own build backend (PEP 517), from the standard library
alone, so that `pip install ./clients/python` needs nothing from an index:
no setuptools, no wheel. It builds the one pure-Python wheel of
zorvane_client, whose metadata is the [project] table of pyproject.toml.
"""
import base64
import hashlib
import os
import zipfile

NAME = "zorvane_client"
HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
WHEEL_TAG = "py3-none-any"


def _project():
    # Read with tomllib where there is one (3.11); the few keys the
    # metadata needs are plain "key = value" lines otherwise.
    path = os.path.join(HERE, "pyproject.toml")
    try:
        import tomllib
        with open(path, "rb") as f:
            return tomllib.load(f)["project"]
    except ImportError:
        project, section = {}, None
        with open(path, encoding="utf-8") as f:
            for line in f:
                line = line.strip()
                if line.startswith("["):
                    section = line
                elif section == "[project]" and " = \"" in line:
                    key, value = line.split(" = ", 1)
                    project[key] = value.strip('"')
        return project


def _metadata(project):
    lines = ["Metadata-Version: 2.1",
             "Name: " + project["name"],
             "Version: " + project["version"],
             "Summary: " + project.get("description", ""),
             "Requires-Python: " + project.get("requires-python", ">=3")]
    body = ""
    readme = project.get("readme")
    if readme:
        lines.append("Description-Content-Type: text/markdown")
        with open(os.path.join(HERE, readme), encoding="utf-8") as f:
            body = "\n" + f.read()
    return "\n".join(lines) + "\n" + body


def _dist_info(project):
    return "%s-%s.dist-info" % (NAME, project["version"])


def _record_line(arcname, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest())
    return "%s,sha256=%s,%d" % (arcname, digest.rstrip(b"=").decode(), len(data))


def get_requires_for_build_wheel(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    project = _project()
    directory = os.path.join(metadata_directory, _dist_info(project))
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, "METADATA"), "w", encoding="utf-8") as f:
        f.write(_metadata(project))
    return _dist_info(project)


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    project = _project()
    info = _dist_info(project)
    files = []
    package = os.path.join(HERE, NAME)
    for name in sorted(os.listdir(package)):
        if name.endswith(".py"):
            with open(os.path.join(package, name), "rb") as f:
                files.append((NAME + "/" + name, f.read()))
    files.append((info + "/METADATA", _metadata(project).encode()))
    files.append((info + "/WHEEL", ("Wheel-Version: 1.0\nGenerator: zorvane_build\n"
                                    "Root-Is-Purelib: true\nTag: %s\n"
                                    % WHEEL_TAG).encode()))
    record = [_record_line(arcname, data) for arcname, data in files]
    record.append(info + "/RECORD,,")
    files.append((info + "/RECORD", ("\n".join(record) + "\n").encode()))

    wheel = "%s-%s-%s.whl" % (NAME, project["version"], WHEEL_TAG)
    with zipfile.ZipFile(os.path.join(wheel_directory, wheel), "w",
                         zipfile.ZIP_DEFLATED) as archive:
        for arcname, data in files:
            archive.writestr(arcname, data)
    return wheel
