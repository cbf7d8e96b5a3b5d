"""Synthetic grey photographs of RFID tags: bright tag bodies with four dark corner marks, an
antenna coil and a chip, slightly rotated and in perspective, under uneven lighting, some painted
with defects. Deterministic for a given seed."""
from dataclasses import dataclass, field

import cv2
import numpy as np

TAG_W, TAG_H = 180, 120
MARK_INSET, MARK_RADIUS = 12, 6
BODY, MARK, COIL, CHIP = 228, 22, 150, 168
DEFECTS = ("missing_coil", "scratch", "smudge")


@dataclass
class Tag:
    corners: np.ndarray  # 4 x 2 float32, the tag body's corners in the photograph (TL, TR, BR, BL)
    defect: str = ""     # "" for a good tag, else one of DEFECTS


@dataclass
class Photograph:
    image: np.ndarray            # H x W uint8
    tags: list = field(default_factory=list)

    @property
    def abnormal(self):
        return any(t.defect for t in self.tags)


def tag_template(rng, defect=""):
    """One tag body, TAG_H x TAG_W, float32; defects lie inside the marks' quad."""
    t = np.full((TAG_H, TAG_W), BODY, np.float32)
    for x, y in [(MARK_INSET, MARK_INSET), (TAG_W - MARK_INSET, MARK_INSET),
                 (TAG_W - MARK_INSET, TAG_H - MARK_INSET), (MARK_INSET, TAG_H - MARK_INSET)]:
        cv2.circle(t, (x, y), MARK_RADIUS, MARK, -1, cv2.LINE_AA)
    for turn in range(3):
        d = 26 + 8 * turn
        cv2.rectangle(t, (d, d - 6), (TAG_W - d, TAG_H - d + 6), COIL, 2, cv2.LINE_AA)
    cx, cy = TAG_W // 2, TAG_H // 2
    cv2.rectangle(t, (cx - 9, cy - 6), (cx + 9, cy + 6), CHIP, -1)
    if defect == "missing_coil":
        # A gap in the coil: one side's segment of all three turns is gone.
        side = rng.integers(4)
        if side in (0, 1):
            x0 = int(rng.integers(40, TAG_W - 80))
            y = 20 if side == 0 else TAG_H - 50
            cv2.rectangle(t, (x0, y), (x0 + 36, y + 30), BODY, -1)
        else:
            y0 = int(rng.integers(30, TAG_H - 60))
            x = 20 if side == 2 else TAG_W - 50
            cv2.rectangle(t, (x, y0), (x + 30, y0 + 30), BODY, -1)
    elif defect == "scratch":
        p0 = (int(rng.integers(30, 80)), int(rng.integers(25, 60)))
        p1 = (p0[0] + int(rng.integers(50, 80)), p0[1] + int(rng.integers(-15, 40)))
        cv2.line(t, p0, (min(p1[0], TAG_W - 30), int(np.clip(p1[1], 25, TAG_H - 25))), 115, 2,
                 cv2.LINE_AA)
    elif defect == "smudge":
        centre = (int(rng.integers(45, TAG_W - 45)), int(rng.integers(35, TAG_H - 35)))
        layer = np.zeros_like(t)
        cv2.ellipse(layer, centre, (int(rng.integers(10, 16)), int(rng.integers(7, 11))),
                    float(rng.uniform(0, 180)), 0, 360, 1.0, -1, cv2.LINE_AA)
        layer = cv2.GaussianBlur(layer, (0, 0), 2.0)
        t = t * (1 - layer) + 160 * layer
    return t


def place_quad(rng, centre, scale):
    angle = np.deg2rad(rng.uniform(-25, 25))
    c, s = np.cos(angle), np.sin(angle)
    half = np.float32([[-TAG_W, -TAG_H], [TAG_W, -TAG_H], [TAG_W, TAG_H], [-TAG_W, TAG_H]]) / 2
    rot = half @ np.float32([[c, s], [-s, c]]) * scale
    jitter = rng.uniform(-5, 5, (4, 2)).astype(np.float32)
    return (rot + np.float32(centre) + jitter).astype(np.float32)


def background(rng, width, height):
    yy, xx = np.mgrid[0:height, 0:width].astype(np.float32)
    base = rng.uniform(95, 125)
    gx, gy = rng.uniform(-0.25, 0.25, 2)
    image = np.full((height, width), base, np.float32)
    light = 1 + gx * (xx / width - 0.5) + gy * (yy / height - 0.5)
    bx, by = rng.uniform(0, width), rng.uniform(0, height)
    light += 0.12 * np.exp(-((xx - bx) ** 2 + (yy - by) ** 2) / (2 * (0.3 * width) ** 2))
    return image, light


def make_photograph(rng, size=(640, 480), n_tags=None, defect_rate=0.3, defects=None,
                    tag_scale=None):
    """A photograph of `n_tags` (2 or 3 when not given) non-overlapping tags. Each tag is
    defective with probability `defect_rate`, or as `defects` (a list, one entry per tag) says.
    Tags are about TAG_W x TAG_H pixels times `tag_scale` (by default as the photograph's size
    over 640 x 480)."""
    width, height = size
    n_tags = int(rng.integers(2, 4)) if n_tags is None else n_tags
    image, light = background(rng, width, height)
    tags, centres = [], []
    scale_base = min(width / 640.0, height / 480.0) if tag_scale is None else tag_scale
    for k in range(n_tags):
        for _ in range(200):
            scale = scale_base * rng.uniform(0.9, 1.05)
            margin = 0.62 * TAG_W * scale
            centre = (rng.uniform(margin, width - margin), rng.uniform(margin * 0.75, height - margin * 0.75))
            if all(np.hypot(centre[0] - c[0], centre[1] - c[1]) > 1.4 * TAG_W * scale
                   for c in centres):
                break
        else:
            break  # no room for another tag
        centres.append(centre)
        if defects is not None:
            defect = defects[k]
        else:
            defect = str(rng.choice(DEFECTS)) if rng.random() < defect_rate else ""
        template = tag_template(rng, defect)
        quad = place_quad(rng, centre, scale)
        src = np.float32([[0, 0], [TAG_W, 0], [TAG_W, TAG_H], [0, TAG_H]])
        h = cv2.getPerspectiveTransform(src, quad)
        body = cv2.warpPerspective(template, h, (width, height), flags=cv2.INTER_LINEAR)
        alpha = cv2.warpPerspective(np.ones_like(template), h, (width, height),
                                    flags=cv2.INTER_LINEAR)
        image = image * (1 - alpha) + body * alpha
        tags.append(Tag(quad, defect))
    image = image * light + rng.normal(0, 3.0, image.shape)
    return Photograph(np.clip(np.round(image), 0, 255).astype(np.uint8), tags)


def photograph_set(seed, count, sizes=((640, 480), (800, 600)), defect_rate=0.3):
    """`count` photographs, alternating between the given sizes."""
    rng = np.random.default_rng(seed)
    return [make_photograph(rng, sizes[i % len(sizes)], defect_rate=defect_rate)
            for i in range(count)]
