"""A replaced error keeps the caught one as its context, also when the caller is itself handling
another exception (Python would not chain the caller's exception there)."""
import pytest

from vesk_kelo_utils.drift.shift_pipeline import ShiftPipeline


@pytest.mark.filterwarnings("ignore::DeprecationWarning")
def test_caught_error_stays_the_context_inside_a_caller_handler(tmp_path):
    # The archive writer replaces an OS error by its own plain exception.
    blocker = tmp_path / "file"
    blocker.write_text("x")
    try:
        raise KeyError("caller's own")
    except KeyError:
        with pytest.raises(Exception) as info:
            ShiftPipeline.create_model_tar(object(), None, str(blocker / "sub"), str(blocker / "sub" / "a.tar.gz"))
    assert str(info.value) == "There was a problem creating tar file for drift detection model."
    assert isinstance(info.value.__context__, OSError)
