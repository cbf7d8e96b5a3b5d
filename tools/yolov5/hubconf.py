"""Hub entry of the detector code folder stand-in: exported detectors run by the project's C++."""
import os
import sys

dependencies = ["torch"]


def _extension():
    here = os.path.dirname(os.path.abspath(__file__))
    if here not in sys.path:
        sys.path.insert(0, here)
    import _morvane_yolo

    return _morvane_yolo


def custom(path, autoshape=True, _verbose=True, device=None):
    """Loads an exported detector (TorchScript with config.txt, or ONNX with names metadata)."""
    model = _extension().AutoShapeModel(str(path))
    return model if device is None else model.to(device)
