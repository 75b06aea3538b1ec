"""The drift archive: members, their content and headers, failures, and restoring the model in a
fresh interpreter. Archives are read member by member, never extracted."""
import gzip
import json
import pickle
import subprocess
import sys
import tarfile
import zlib

import numpy as np
import pytest
import sklearn

from service.core.entity.shift_detector import ShiftDetector

FAILED = "There was a problem creating tar file for drift detection model."
VERSION = f"scikit-learn-{sklearn.__version__}"


def members(path):
    with tarfile.open(path, "r:gz") as archive:
        return {info.name: (info, archive.extractfile(info).read()) for info in archive.getmembers()}, \
            archive.getnames()


def test_properties_only(tmp_path):
    target = tmp_path / "a.tar.gz"
    assert ShiftDetector.create_model_tar(None, file_name=str(target)) is None
    content, names = members(target)
    assert names == ["ddm_properties.json"]
    assert content["ddm_properties.json"][1] == b'{\n    "drift_model_version": "' + VERSION.encode() + b'"\n}'


def test_model_properties_and_constraints(tmp_path, trained):
    target = tmp_path / "b.tar.gz"
    properties = {"drift_model_version": "old", "model_drift_enabled": False, "message": "caf\u00e9"}
    constraints = {"constraints": [{"name": "value_span_rule", "content": {}}], "ratio": float("nan")}
    ShiftDetector.create_model_tar(trained, constraints, properties, str(tmp_path), str(target))
    content, names = members(target)
    assert names == ["shift_detector.pkl", "ddm_properties.json", "data_drift_constraints.json"]
    assert properties["drift_model_version"] == VERSION  # written into the caller's mapping
    props = content["ddm_properties.json"][1]
    assert props == json.dumps(properties, indent=4).encode("utf-8") and b"\\u00e9" in props
    assert list(json.loads(props)) == ["drift_model_version", "model_drift_enabled", "message"]
    assert content["data_drift_constraints.json"][1] == json.dumps(constraints, indent=4).encode()
    for info, data in content.values():
        assert (info.size, info.mode, info.uid, info.gid, info.uname, info.gname, info.mtime, info.isreg()) == \
            (len(data), 0o644, 0, 0, "", "", 0, True)
    assert vars(pickle.loads(content["shift_detector.pkl"][1]))["ddm_features"] == trained.ddm_features


def test_empty_constraints_are_left_out(tmp_path):
    ShiftDetector.create_model_tar(ShiftDetector("y", ["a"]), {}, {}, file_name=str(tmp_path / "c.tar.gz"))
    assert members(tmp_path / "c.tar.gz")[1] == ["shift_detector.pkl", "ddm_properties.json"]


def test_defaults_make_the_directory_but_write_in_the_working_directory(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    ShiftDetector.create_model_tar(None, path_prefix="one/two")
    assert (tmp_path / "one" / "two").is_dir()
    assert (tmp_path / "shift_detector.tar.gz").is_file()
    assert not (tmp_path / "one" / "two" / "shift_detector.tar.gz").exists()
    ShiftDetector.create_model_tar(None, path_prefix="one/two")  # existing directory and file
    assert sorted(p.name for p in tmp_path.iterdir()) == ["one", "shift_detector.tar.gz"]


@pytest.mark.parametrize("prefix, name", [
    ("", "x.tar.gz"),
    ("a_file", "x.tar.gz"),
    (".", "missing_dir/x.tar.gz"),
    (".", "."),
])
def test_file_system_failures_become_one_plain_exception(tmp_path, monkeypatch, prefix, name):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "a_file").write_text("x")
    with pytest.raises(Exception) as err:
        ShiftDetector.create_model_tar(None, path_prefix=prefix, file_name=name)
    assert type(err.value) is Exception and str(err.value) == FAILED
    assert isinstance(err.value.__context__, OSError)


NOT_BY_NAME = lambda: None  # noqa: E731  (pickle cannot find it by its name: a PicklingError)


def test_pickling_error_becomes_the_plain_exception_and_other_errors_pass(tmp_path):
    unpicklable = ShiftDetector("y", ["a"])
    unpicklable.dd_model = NOT_BY_NAME
    with pytest.raises(Exception) as err:
        ShiftDetector.create_model_tar(unpicklable, file_name=str(tmp_path / "d.tar.gz"))
    assert type(err.value) is Exception and str(err.value) == FAILED
    assert isinstance(err.value.__context__, pickle.PicklingError)
    unpicklable.dd_model = lambda: None  # a local object: pickle raises an AttributeError
    with pytest.raises(AttributeError):
        ShiftDetector.create_model_tar(unpicklable, file_name=str(tmp_path / "d.tar.gz"))
    with pytest.raises(TypeError):
        ShiftDetector.create_model_tar(None, {"bad": object()}, file_name=str(tmp_path / "d.tar.gz"))
    with pytest.raises(TypeError):
        ShiftDetector.create_model_tar(None, None, ["not a mapping"], file_name=str(tmp_path / "d.tar.gz"))
    assert list(tmp_path.iterdir()) == []


def test_failed_write_keeps_the_earlier_archive(tmp_path, monkeypatch):
    target = tmp_path / "drift.tar.gz"
    ShiftDetector.create_model_tar(None, {"v": 1}, file_name=str(target))
    good = target.read_bytes()

    def broken_addfile(self, tarinfo, fileobj=None):
        raise OSError("disk full")

    monkeypatch.setattr(tarfile.TarFile, "addfile", broken_addfile)
    with pytest.raises(Exception, match=FAILED):
        ShiftDetector.create_model_tar(None, {"v": 2}, file_name=str(target))
    monkeypatch.undo()
    with pytest.raises(TypeError):
        ShiftDetector.create_model_tar(None, {"v": object()}, file_name=str(target))
    assert target.read_bytes() == good
    assert [p.name for p in tmp_path.iterdir()] == ["drift.tar.gz"]  # no temporary file left


def test_rewritten_archive_keeps_its_permissions_and_long_names_work(tmp_path):
    private = tmp_path / "private.tar.gz"
    ShiftDetector.create_model_tar(None, file_name=str(private))
    private.chmod(0o600)
    ShiftDetector.create_model_tar(None, {"v": 1}, file_name=str(private))
    assert private.stat().st_mode & 0o7777 == 0o600
    assert members(private)[1] == ["ddm_properties.json", "data_drift_constraints.json"]
    # A name close to the file system's limit is still writable: the temporary name stays short.
    long_name = tmp_path / ("a" * 233 + ".tar.gz")
    ShiftDetector.create_model_tar(None, file_name=str(long_name))
    assert members(long_name)[1] == ["ddm_properties.json"]


def test_archive_reaches_the_file_a_link_or_a_bytes_name_names(tmp_path):
    real = tmp_path / "models" / "real.tar.gz"
    real.parent.mkdir()
    ShiftDetector.create_model_tar(None, file_name=str(real))
    link = tmp_path / "latest.tar.gz"
    link.symlink_to(real)
    ShiftDetector.create_model_tar(None, {"v": 1}, file_name=str(link))
    assert link.is_symlink()  # the link still leads to the file that now holds the new archive
    assert members(real)[1] == ["ddm_properties.json", "data_drift_constraints.json"]
    ShiftDetector.create_model_tar(None, file_name=bytes(tmp_path / "b.tar.gz"))
    assert members(tmp_path / "b.tar.gz")[1] == ["ddm_properties.json"]
    assert sorted(p.name for p in tmp_path.iterdir()) == ["b.tar.gz", "latest.tar.gz", "models"]


# The README's recipe: the whole archive is decompressed, and so its checksum checked, before any
# member is unpickled.
RECIPE = r"""
import gzip, io, pickle, tarfile
with open(path, "rb") as f:
    data = gzip.decompress(f.read())
with tarfile.open(fileobj=io.BytesIO(data), mode="r:") as archive:
    model = pickle.loads(archive.extractfile("shift_detector.pkl").read())
"""

RESTORE = "import json, sys\npath = sys.argv[1]" + RECIPE + r"""
with open(sys.argv[2], "rb") as f:
    records = pickle.load(f)
out = model._predict(records, "probabilities")
print(json.dumps({
    "type": f"{type(model).__module__}.{type(model).__qualname__}",
    "fields": list(vars(model)),
    "predicted_labels": [str(x) for x in model.predicted_labels],
    "ddm_features": model.ddm_features,
    "accuracies": [model.base_client_accuracy, model.base_predicted_accuracy],
    "prediction": out["prediction"].tolist(),
    "confidence": out["prediction_confidence"].tolist(),
}))
"""


def test_restored_model_predicts_the_same_in_a_fresh_interpreter(tmp_path, trained, payload):
    archive = tmp_path / "model.tar.gz"
    ShiftDetector.create_model_tar(trained, file_name=str(archive))
    records = tmp_path / "records.pkl"
    records.write_bytes(pickle.dumps(payload))
    proc = subprocess.run([sys.executable, "-c", RESTORE, str(archive), str(records)],
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    restored = json.loads(proc.stdout.strip().splitlines()[-1])
    expected = trained._predict(payload, "probabilities")
    assert restored["type"] == "service.core.entity.shift_detector.ShiftDetector"
    assert restored["fields"] == list(vars(trained))
    assert restored["predicted_labels"] == [str(x) for x in trained.predicted_labels]
    assert restored["ddm_features"] == trained.ddm_features
    assert restored["accuracies"] == [trained.base_client_accuracy, trained.base_predicted_accuracy]
    assert restored["prediction"] == expected["prediction"].tolist()
    np.testing.assert_allclose(restored["confidence"], expected["prediction_confidence"])


def test_restore_refuses_an_archive_with_a_byte_altered(tmp_path, trained):
    archive = tmp_path / "model.tar.gz"
    ShiftDetector.create_model_tar(trained, file_name=str(archive))
    data = archive.read_bytes()
    # The gzip header (time stamp, flags, the file's name) holds nothing of the model and no checksum
    # covers it; every byte after it is covered, from the compressed members to the trailer.
    start = data.index(b"\0", 10) + 1 if data[3] & 0x08 else 10
    for position in [*range(start, len(data), len(data) // 40), len(data) - 8, len(data) - 1]:
        damaged = bytearray(data)
        damaged[position] ^= 0x55
        archive.write_bytes(damaged)
        with pytest.raises((gzip.BadGzipFile, zlib.error, EOFError)):
            exec(RECIPE, {"path": str(archive)})
