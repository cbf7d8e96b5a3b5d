"""A rule-based tag detector written as a TorchScript model in the exported-detector layout: it
reads the pixels (bright tag bodies, dark corner marks) and emits detection rows; it is not
trained. Input (1, 3, 640, 640) RGB in 0..1; output (1, N, 7) rows [cx, cy, w, h, objectness,
score KP, score RFID] in input pixels, unused rows all zero.

    /usr/bin/python3 tools/synthetic/rule_detector.py OUT.torchscript
"""
import json
import sys
from typing import List

import torch
import torch.nn.functional as F

CONFIG = {"shape": [1, 3, 640, 640], "stride": 32, "names": {"0": "KP", "1": "RFID"}}


def _components(mask: torch.Tensor, max_steps: int) -> torch.Tensor:
    """Connected components (8-neighbour) of a (1, 1, H, W) 0/1 mask by label propagation: every
    pixel takes the largest index in its component."""
    h, w = mask.shape[2], mask.shape[3]
    labels = torch.arange(1, h * w + 1, dtype=torch.float32).view(1, 1, h, w) * mask
    for _ in range(max_steps):
        grown = F.max_pool2d(labels, 3, 1, 1) * mask
        if torch.equal(grown, labels):
            break
        labels = grown
    return labels


def _closing(mask: torch.Tensor, k: int) -> torch.Tensor:
    grown = F.max_pool2d(mask, k, 1, k // 2)
    return -F.max_pool2d(-grown, k, 1, k // 2)


def _opening(mask: torch.Tensor, k: int) -> torch.Tensor:
    shrunk = -F.max_pool2d(-mask, k, 1, k // 2)
    return F.max_pool2d(shrunk, k, 1, k // 2)


def _grey_closing(image: torch.Tensor, k: int) -> torch.Tensor:
    grown = F.max_pool2d(image, k, 1, k // 2)
    return -F.max_pool2d(-grown, k, 1, k // 2)


def _otsu(values: torch.Tensor) -> float:
    hist = torch.histc(values, bins=64, min=0.0, max=1.0)
    p = hist / hist.sum()
    centres = (torch.arange(64, dtype=torch.float32) + 0.5) / 64
    w0 = torch.cumsum(p, 0)
    m0 = torch.cumsum(p * centres, 0)
    total = m0[-1]
    between = (total * w0 - m0) ** 2 / (w0 * (1 - w0) + 1e-9)
    return float((torch.argmax(between).item() + 1) / 64.0)


class RuleTagDetector(torch.nn.Module):
    def __init__(self, rows: int = 64, min_tag_area: int = 3000, mark_area_min: int = 30,
                 mark_area_max: int = 600):
        super().__init__()
        self.rows = rows
        self.min_tag_area = min_tag_area
        self.mark_area_min = mark_area_min
        self.mark_area_max = mark_area_max

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        grey = x[:, 0:1] * 0.299 + x[:, 1:2] * 0.587 + x[:, 2:3] * 0.114
        # A grey closing wipes out the dark marks and the antenna, leaving the plain bodies.
        closed = _grey_closing(grey, 17)
        body = _opening((closed > _otsu(closed.flatten())).float(), 5)

        # Tag boxes: components of the body mask, found at a quarter of the resolution.
        small = (F.avg_pool2d(body, 4) > 0.5).float()
        tag_labels = _components(small, 400)
        out: List[List[float]] = []
        bodies: List[float] = torch.unique(tag_labels).tolist()
        kept = torch.zeros_like(small)
        for value in bodies:
            if value == 0.0:
                continue
            where = (tag_labels[0, 0] == value).nonzero()
            if where.shape[0] * 16 < self.min_tag_area:
                continue
            kept = torch.where(tag_labels == value, torch.ones_like(kept), kept)
            y0 = float(where[:, 0].min().item()) * 4 - 4
            y1 = float(where[:, 0].max().item()) * 4 + 8
            x0 = float(where[:, 1].min().item()) * 4 - 4
            x1 = float(where[:, 1].max().item()) * 4 + 8
            out.append([(x0 + x1) / 2, (y0 + y1) / 2, x1 - x0, y1 - y0, 0.95, 0.0, 0.95])

        # Corner marks: compact spots much darker than the body around them (the antenna is
        # lighter, and thin lines do not survive the opening).
        inside = body * F.max_pool2d(F.interpolate(kept, scale_factor=4.0, mode="nearest"), 9, 1, 4)
        tag_level = (closed * inside).sum() / inside.sum().clamp(min=1.0)
        dark = _opening(((closed - grey) > 0.6 * tag_level).float() * inside, 7)
        mark_labels = _components(dark, 40)
        marks: List[float] = torch.unique(mark_labels).tolist()
        for value in marks:
            if value == 0.0:
                continue
            where = (mark_labels[0, 0] == value).nonzero().float()
            area = where.shape[0]
            if area < self.mark_area_min or area > self.mark_area_max:
                continue
            cy = float(where[:, 0].mean().item()) + 0.5
            cx = float(where[:, 1].mean().item()) + 0.5
            out.append([cx, cy, 14.0, 14.0, 0.95, 0.95, 0.0])

        rows = torch.zeros(1, self.rows, 7)
        for i in range(min(len(out), self.rows)):
            rows[0, i] = torch.tensor(out[i])
        return rows


def save(path):
    model = torch.jit.script(RuleTagDetector().eval())
    torch.jit.save(model, str(path), _extra_files={"config.txt": json.dumps(CONFIG)})
    return path


if __name__ == "__main__":
    save(sys.argv[1])
