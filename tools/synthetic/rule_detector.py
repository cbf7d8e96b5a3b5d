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


def _max_filter(image: torch.Tensor, k: int) -> torch.Tensor:
    """k x k maximum, as two passes of k (a square window is separable)."""
    rows = F.max_pool2d(image, (1, k), 1, (0, k // 2))
    return F.max_pool2d(rows, (k, 1), 1, (k // 2, 0))


def _box_sum(image: torch.Tensor, k: int) -> torch.Tensor:
    """Sum over the k x k window around each pixel (zeros beyond the border)."""
    rows = F.avg_pool2d(image, (1, k), 1, (0, k // 2))
    return F.avg_pool2d(rows, (k, 1), 1, (k // 2, 0)) * float(k * k)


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


def _opening(mask: torch.Tensor, k: int) -> torch.Tensor:
    return _max_filter(-_max_filter(-mask, k), k)


def _grey_closing(image: torch.Tensor, k: int) -> torch.Tensor:
    return -_max_filter(-_max_filter(image, k), k)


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
        # A grey closing wipes out the dark marks and the antenna, leaving the plain bodies;
        # done at half resolution, where it is four times cheaper.
        half = F.avg_pool2d(grey, 2)
        closed_half = _grey_closing(half, 9)
        body_half = _opening((closed_half > _otsu(closed_half.flatten())).float(), 3)
        closed = F.interpolate(closed_half, scale_factor=2.0, mode="bilinear", align_corners=False)
        body = F.interpolate(body_half, scale_factor=2.0, mode="nearest")

        # Tag boxes: components of the body mask, found at an eighth of the resolution.
        coarse = (F.avg_pool2d(body_half, 4) > 0.5).float()
        tag_labels = _components(coarse, 200)
        out: List[List[float]] = []
        bodies: List[float] = torch.unique(tag_labels).tolist()
        kept = torch.zeros_like(coarse)
        for value in bodies:
            if value == 0.0:
                continue
            where = (tag_labels[0, 0] == value).nonzero()
            if where.shape[0] * 64 < self.min_tag_area:
                continue
            kept = torch.where(tag_labels == value, torch.ones_like(kept), kept)
            y0 = float(where[:, 0].min().item()) * 8 - 8
            y1 = float(where[:, 0].max().item()) * 8 + 16
            x0 = float(where[:, 1].min().item()) * 8 - 8
            x1 = float(where[:, 1].max().item()) * 8 + 16
            out.append([(x0 + x1) / 2, (y0 + y1) / 2, x1 - x0, y1 - y0, 0.95, 0.0, 0.95])

        # Corner marks: compact spots much darker than the body around them (the antenna is
        # lighter, and thin lines do not survive the opening). One mark per peak of the dark
        # mask's local mass; its centre is the mass's centroid around the peak.
        inside = body * _max_filter(F.interpolate(kept, scale_factor=8.0, mode="nearest"), 17)
        tag_level = (closed * inside).sum() / inside.sum().clamp(min=1.0)
        dark = _opening(((closed - grey) > 0.6 * tag_level).float() * inside, 7)
        h, w = dark.shape[2], dark.shape[3]
        ys = torch.arange(h, dtype=torch.float32).view(1, 1, h, 1).expand(1, 1, h, w)
        xs = torch.arange(w, dtype=torch.float32).view(1, 1, 1, w).expand(1, 1, h, w)
        # Masses and coordinate sums in 2 x 2 blocks (exact), then over 7 x 7 blocks: a window
        # of 14 pixels, wider than a mark.
        window = 7
        mass = _box_sum(F.avg_pool2d(dark, 2) * 4.0, window)
        sum_y = _box_sum(F.avg_pool2d(dark * ys, 2) * 4.0, window)
        sum_x = _box_sum(F.avg_pool2d(dark * xs, 2) * 4.0, window)
        hh, hw = mass.shape[2], mass.shape[3]
        ramp = torch.arange(hh * hw, dtype=torch.float64).view(1, 1, hh, hw) * 1e-7
        # The ramp makes every plateau's peak unique (in double precision, where it shows).
        ranked = mass.double() + ramp
        peaks = (ranked == _max_filter(ranked, window)) & (mass >= self.mark_area_min)
        peaks = peaks & (mass <= self.mark_area_max)
        where = peaks[0, 0].nonzero()
        for k in range(where.shape[0]):
            py, px = int(where[k, 0]), int(where[k, 1])
            m = float(mass[0, 0, py, px])
            cy = float(sum_y[0, 0, py, px]) / m + 0.5
            cx = float(sum_x[0, 0, py, px]) / m + 0.5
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
