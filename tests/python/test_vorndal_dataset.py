"""MVTecDataset: listing of a class folder, labels, mask paths, items and their errors."""
import inspect
import os

import numpy as np
import pytest
import torch
from PIL import Image
from torchvision import transforms as T

from morvane import vorndal


def write_png(path, size=(20, 15), mode="RGB", seed=0):
    path.parent.mkdir(parents=True, exist_ok=True)
    rng = np.random.default_rng(seed)
    channels = {"RGB": 3, "L": 1}[mode]
    pixels = rng.integers(0, 256, (size[1], size[0], channels), dtype=np.uint8)
    Image.fromarray(pixels[..., 0] if channels == 1 else pixels, mode).save(path, format="PNG")
    return path


@pytest.fixture
def tree(tmp_path):
    """A class folder whose names exercise the ordering, filtering and label rules."""
    train = tmp_path / "rfid" / "train"
    for name in ["10.png", "9.png", "IMG.PNG", "a.jpg", ".DS_Store", "._a.png"]:
        write_png(train / "good" / name)
    (train / "good" / "b.png").mkdir()
    write_png(train / "broken" / "a.b.png", mode="L")
    write_png(train / "broken" / ".png", mode="L")
    write_png(train / "Zeta" / "000.png")
    write_png(train / "Good" / "001.png")
    (train / "notes.txt").write_text("not a type folder")
    return tmp_path


def test_listing_order_labels_and_mask_paths(tree):
    ds = vorndal.MVTecDataset(str(tree), class_name="rfid", is_train=True, resize=32)
    root = str(tree) + "/rfid/"
    gt = root + "ground_truth/"
    assert ds.x == [
        root + "train/Good/001.png",
        root + "train/Zeta/000.png",
        root + "train/broken/.png",
        root + "train/broken/a.b.png",
        root + "train/good/._a.png",
        root + "train/good/10.png",
        root + "train/good/9.png",
        root + "train/good/b.png",
    ]
    assert ds.y == [1, 1, 1, 1, 0, 0, 0, 0]
    assert ds.mask == [
        gt + "Good/001_mask.png",
        gt + "Zeta/000_mask.png",
        gt + "broken/.png_mask.png",
        gt + "broken/a.b_mask.png",
        None, None, None, None,
    ]
    assert len(ds) == 8


def test_attributes_in_constructor_order_and_defaults(tree, monkeypatch):
    monkeypatch.chdir(tree)
    os.rename(tree / "rfid", tree / "hazelnut")
    (tree / "mvtec_anomaly_detection").mkdir()
    os.rename(tree / "hazelnut", tree / "mvtec_anomaly_detection" / "hazelnut")
    ds = vorndal.MVTecDataset()
    assert list(vars(ds)) == ["dataset_path", "class_name", "is_train", "resize", "cropsize",
                              "x", "y", "mask", "transform_x", "transform_mask"]
    assert (ds.dataset_path, ds.class_name, ds.is_train, ds.resize, ds.cropsize) == \
        ("./mvtec_anomaly_detection", "hazelnut", True, 256, 224)
    assert isinstance(ds, torch.utils.data.Dataset)
    assert str(inspect.signature(vorndal.MVTecDataset.__init__)) == (
        "(dataset_path='./mvtec_anomaly_detection', class_name='hazelnut', is_train=True, resize=256, "
        "cropsize=224)")
    assert list(inspect.signature(vorndal.MVTecDataset.__getitem__).parameters) == ["idx"]
    assert ds.x[0] == "./mvtec_anomaly_detection/hazelnut/train/Good/001.png"


def python_walk(root, class_name="rfid"):
    """The listing as the interpreter orders the names: sorted(os.listdir(...)) of str paths."""
    img_dir = os.path.join(root, class_name, "train")
    x = []
    for img_type in sorted(os.listdir(img_dir)):
        type_dir = os.path.join(img_dir, img_type)
        if os.path.isdir(type_dir):
            x += sorted(os.path.join(type_dir, f) for f in os.listdir(type_dir) if f.endswith(".png"))
    return x


def test_names_that_are_not_utf8_sort_as_the_interpreter_sorts_them(tmp_path):
    # Undecodable bytes become U+DC80..U+DCFF: after "é" (U+00E9), before U+E000 and U+10000,
    # whereas their bytes sort between and after those characters' UTF-8 bytes.
    names = [b"z", b"\x80", b"\xc3\xa9", b"\xee\x80\x80", b"\xf0\x90\x80\x80", b"\xffa", b"good"]
    train = os.path.join(os.fsencode(tmp_path), b"rfid", b"train")
    for folder in names:
        os.makedirs(os.path.join(train, folder))
        for name in names:
            open(os.path.join(train, folder, name + b".png"), "wb").close()
    ds = vorndal.MVTecDataset(str(tmp_path), class_name="rfid", resize=32)
    expected = python_walk(str(tmp_path))
    assert ds.x == expected
    assert expected != sorted(expected, key=os.fsencode)  # the case tells the two orders apart
    assert ds.y == [0 if os.path.basename(os.path.dirname(p)) == "good" else 1 for p in expected]


def test_load_dataset_folder_returns_new_lists_and_stores_nothing(tree):
    ds = vorndal.MVTecDataset(str(tree), "rfid", True, 32, 16)
    first = ds.load_dataset_folder()
    assert isinstance(first, tuple) and len(first) == 3
    assert list(first) == [ds.x, ds.y, ds.mask]
    assert first[0] is not ds.x
    write_png(tree / "rfid" / "train" / "good" / "11.png")
    assert len(ds.load_dataset_folder()[0]) == len(ds) + 1


@pytest.mark.parametrize("is_train, phase", [(1, "train"), ("x", "train"), (True, "train"),
                                             (0, "test"), ("", "test"), (None, "test")])
def test_is_train_picks_the_phase_by_truth(tmp_path, is_train, phase):
    write_png(tmp_path / "rfid" / phase / "good" / "0.png")
    ds = vorndal.MVTecDataset(str(tmp_path), "rfid", is_train, 16)
    assert ds.x == [str(tmp_path / "rfid" / phase / "good" / "0.png")]


@pytest.mark.parametrize("size, mode", [((128, 128), "RGB"), ((300, 200), "RGB"), ((97, 131), "L"),
                                        ((20, 15), "L"), ((64, 200), "RGB")])
def test_image_items_match_the_torchvision_transform(tmp_path, size, mode):
    write_png(tmp_path / "rfid" / "train" / "good" / "0.png", size=size, mode=mode, seed=size[0])
    ds = vorndal.MVTecDataset(str(tmp_path), "rfid", True, 128)
    x, y, mask = ds[0]
    oracle = T.Compose([T.Resize((128, 128), Image.LANCZOS), T.ToTensor(),
                        T.Normalize(mean=[0.485, 0.456, 0.406], std=[0.229, 0.224, 0.225])])
    expected = oracle(Image.open(ds.x[0]).convert("RGB"))
    assert x.dtype == torch.float32
    assert torch.equal(x, expected)
    assert y == 0 and type(y) is int
    assert mask.dtype == torch.float32 and mask.shape == (1, 128, 128) and not mask.any()


@pytest.mark.parametrize("mask_mode", ["L", "RGB", "1", "P"])
def test_defect_masks_match_nearest_resize_and_to_tensor(tmp_path, mask_mode):
    write_png(tmp_path / "rfid" / "test" / "crack" / "000.png", size=(40, 30))
    rng = np.random.default_rng(1)
    mask = Image.fromarray(rng.integers(0, 256, (30, 40, 3), dtype=np.uint8)).convert(mask_mode)
    (tmp_path / "rfid" / "ground_truth" / "crack").mkdir(parents=True)
    mask.save(tmp_path / "rfid" / "ground_truth" / "crack" / "000_mask.png")
    ds = vorndal.MVTecDataset(str(tmp_path), "rfid", False, 24)
    _, y, got = ds[0]
    expected = T.Compose([T.Resize((24, 24), Image.NEAREST), T.ToTensor()])(Image.open(ds.mask[0]))
    assert y == 1
    assert got.dtype == expected.dtype and torch.equal(got, expected)


def test_mixed_labels_stack_in_one_batch(tmp_path):
    write_png(tmp_path / "rfid" / "test" / "good" / "0.png")
    write_png(tmp_path / "rfid" / "test" / "crack" / "0.png")
    (tmp_path / "rfid" / "ground_truth" / "crack").mkdir(parents=True)
    Image.new("L", (20, 15), 255).save(tmp_path / "rfid" / "ground_truth" / "crack" / "0_mask.png")
    ds = vorndal.MVTecDataset(str(tmp_path), "rfid", False, 32)
    x, y, mask = next(iter(torch.utils.data.DataLoader(ds, batch_size=2)))
    assert x.shape == (2, 3, 32, 32)
    assert y.tolist() == [1, 0]
    assert mask.shape == (2, 1, 32, 32)
    assert mask[0].eq(1).all() and not mask[1].any()


def test_indexing_follows_list_rules(tree):
    ds = vorndal.MVTecDataset(str(tree), "rfid", True, 16)
    assert ds[-2][1] == 0
    with pytest.raises(IndexError):
        ds[len(ds)]


def test_items_read_attributes_at_call_time(tmp_path):
    write_png(tmp_path / "rfid" / "train" / "good" / "0.png")
    ds = vorndal.MVTecDataset(str(tmp_path), "rfid", True, 16)
    ds.resize = 8
    ds.transform_x = lambda pic: pic.size
    assert ds[0][0] == (20, 15)
    assert ds[0][2].shape == (1, 8, 8)
    ds.x = []
    assert len(ds) == 0


@pytest.mark.parametrize("make, error", [
    (lambda root: None, FileNotFoundError),
    (lambda root: (root / "rfid").mkdir() or (root / "rfid" / "train").write_text(""), NotADirectoryError),
])
def test_unlistable_phase_folder_fails_at_construction(tmp_path, make, error):
    make(tmp_path)
    with pytest.raises(error) as info:
        vorndal.MVTecDataset(str(tmp_path), "rfid", True, 16)
    assert info.value.filename == str(tmp_path / "rfid" / "train")


def test_empty_phase_folder_gives_an_empty_dataset(tmp_path):
    (tmp_path / "rfid" / "train" / "good").mkdir(parents=True)
    (tmp_path / "rfid" / "train" / "readme.png").write_text("a file, not a type folder")
    assert len(vorndal.MVTecDataset(str(tmp_path), "rfid", True, 16)) == 0


def test_unreadable_items_fail_when_read(tree):
    ds = vorndal.MVTecDataset(str(tree), "rfid", True, 16)
    with pytest.raises(FileNotFoundError):
        ds[0]  # its mask file does not exist
    with pytest.raises(IsADirectoryError):
        ds[ds.x.index(str(tree / "rfid" / "train" / "good" / "b.png"))]
    (tree / "rfid" / "train" / "good" / "9.png").write_bytes(b"not an image")
    with pytest.raises(Image.UnidentifiedImageError):
        ds[ds.x.index(str(tree / "rfid" / "train" / "good" / "9.png"))]
