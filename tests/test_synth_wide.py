"""The widened benchmark data: its columns, their values, and the cache that later runs reuse."""
import pyarrow.compute as pc
import pyarrow.parquet as pq
import pytest

from datasets import synth


def test_wide_dataset_columns_values_and_cache(tmp_path):
    folder, features, categorical = synth.wide_dataset(1003, 100, files=4, folder=tmp_path)
    numeric, text = synth.wide_columns(100)
    assert (len(numeric), len(text)) == (71, 29)
    assert features == synth.FEATURES + numeric + text
    assert categorical == synth.CATEGORICAL + synth.BOOLEAN + text

    table = pq.read_table(folder)
    assert table.num_rows == 1003 and len(list(folder.glob("*.parquet"))) == 4
    assert table.column_names == list(synth.make_frame(1).columns) + numeric + text
    for i, name in enumerate(text):
        column = table.column(name)
        assert len(pc.unique(column.drop_null())) <= 3 + i % 40
        assert column.type == "string"
    assert table.column(text[0]).null_count > 0 and table.column(numeric[1]).null_count > 0
    assert [str(table.column(name).type) for name in numeric[:3]] == ["double", "double", "int64"]

    # The same arguments reuse the files; other seeds make other data.
    stamp = [p.stat().st_mtime_ns for p in sorted(folder.glob("*.parquet"))]
    assert synth.wide_dataset(1003, 100, files=4, folder=tmp_path)[0] == folder
    assert [p.stat().st_mtime_ns for p in sorted(folder.glob("*.parquet"))] == stamp
    other, _, _ = synth.wide_dataset(1003, 100, seed=8, files=4, folder=tmp_path)
    assert other != folder and not pq.read_table(other).equals(table)
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted([folder.name, other.name])  # no staging left


def test_wide_chunk_is_deterministic_and_zipf_ordered():
    first = synth.make_wide_chunk(5000, 10, seed=3, chunk=2)
    assert first.equals(synth.make_wide_chunk(5000, 10, seed=3, chunk=2))
    assert not first.equals(synth.make_wide_chunk(5000, 10, seed=3, chunk=1))
    counts = {row["values"]: row["counts"] for row in pc.value_counts(first.column("x_txt_001")).to_pylist()}
    ordered = [counts.get(f"c001_{k:02}", 0) for k in range(4)]
    assert ordered == sorted(ordered, reverse=True)


@pytest.mark.parametrize("rows, extra, files", [(0, 10, 1), (10, -1, 1), (10, 10, 0)])
def test_wide_dataset_refuses_empty_sizes(tmp_path, rows, extra, files):
    with pytest.raises(ValueError):
        synth.wide_dataset(rows, extra, files=files, folder=tmp_path)
    assert list(tmp_path.iterdir()) == []
