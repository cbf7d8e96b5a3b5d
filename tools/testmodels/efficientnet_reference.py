"""EfficientNet written directly in Python torch, with the published parameter names.

It is the test oracle for the C++ network (same op order, so float32 results agree bit for bit)
and the source of the synthetic weight files (see make_efficientnet_weights.py).
"""
import math

import torch
import torch.nn.functional as F
from torch import nn

# (repeats, kernel, stride, expand, in, out) of the seven base stages; SE ratio 0.25 throughout.
STAGES = [(1, 3, 1, 1, 32, 16), (2, 3, 2, 6, 16, 24), (2, 5, 2, 6, 24, 40), (3, 3, 2, 6, 40, 80),
          (3, 5, 1, 6, 80, 112), (4, 5, 2, 6, 112, 192), (1, 3, 1, 6, 192, 320)]
# name: (width, depth, nominal resolution)
VARIANTS = {"efficientnet-b0": (1.0, 1.0, 224), "efficientnet-b1": (1.0, 1.1, 240),
            "efficientnet-b2": (1.1, 1.2, 260), "efficientnet-b3": (1.2, 1.4, 300),
            "efficientnet-b4": (1.4, 1.8, 380), "efficientnet-b5": (1.6, 2.2, 456),
            "efficientnet-b6": (1.8, 2.6, 528), "efficientnet-b7": (2.0, 3.1, 600),
            "efficientnet-b8": (2.2, 3.6, 672), "efficientnet-l2": (4.3, 5.3, 800)}
BN_EPS, BN_MOMENTUM = 1e-3, 0.01


def round_filters(filters, width):
    filters *= width
    new = max(8, int(filters + 8 / 2) // 8 * 8)
    if new < 0.9 * filters:
        new += 8
    return int(new)


def round_repeats(repeats, depth):
    return int(math.ceil(depth * repeats))


class SameConv(nn.Conv2d):
    """Conv2d with TensorFlow "SAME" padding fixed from a nominal input side."""

    def __init__(self, cin, cout, k, stride=1, groups=1, bias=False, image_size=1):
        super().__init__(cin, cout, k, stride, groups=groups, bias=bias)
        o = math.ceil(image_size / stride)
        pad = max((o - 1) * stride + k - image_size, 0)
        self.pad = (pad // 2, pad - pad // 2, pad // 2, pad - pad // 2)

    def forward(self, x):
        if any(self.pad):
            x = F.pad(x, self.pad)
        return F.conv2d(x, self.weight, self.bias, self.stride, 0, 1, self.groups)


def swish(x):
    return x * torch.sigmoid(x)


class Block(nn.Module):
    def __init__(self, cin, cout, k, stride, expand, image_size, residual):
        super().__init__()
        mid = cin * expand
        self.expand, self.residual = expand, residual
        if expand != 1:
            self._expand_conv = SameConv(cin, mid, 1, image_size=image_size)
            self._bn0 = nn.BatchNorm2d(mid, momentum=BN_MOMENTUM, eps=BN_EPS)
        self._depthwise_conv = SameConv(mid, mid, k, stride, groups=mid, image_size=image_size)
        self._bn1 = nn.BatchNorm2d(mid, momentum=BN_MOMENTUM, eps=BN_EPS)
        sq = max(1, int(cin * 0.25))
        self._se_reduce = SameConv(mid, sq, 1, bias=True)
        self._se_expand = SameConv(sq, mid, 1, bias=True)
        self._project_conv = SameConv(mid, cout, 1, image_size=math.ceil(image_size / stride))
        self._bn2 = nn.BatchNorm2d(cout, momentum=BN_MOMENTUM, eps=BN_EPS)

    def forward(self, inputs, drop_connect_rate=None):
        x = inputs
        if self.expand != 1:
            x = swish(self._bn0(self._expand_conv(inputs)))
        x = swish(self._bn1(self._depthwise_conv(x)))
        s = F.adaptive_avg_pool2d(x, 1)
        s = self._se_expand(swish(self._se_reduce(s)))
        x = torch.sigmoid(s) * x
        x = self._bn2(self._project_conv(x))
        if self.residual:
            x = x + inputs
        return x


class ReferenceEfficientNet(nn.Module):
    def __init__(self, model_name, num_classes=1000):
        super().__init__()
        width, depth, size = VARIANTS[model_name]
        stem = round_filters(32, width)
        self._conv_stem = SameConv(3, stem, 3, 2, image_size=size)
        self._bn0 = nn.BatchNorm2d(stem, momentum=BN_MOMENTUM, eps=BN_EPS)
        size = math.ceil(size / 2)
        blocks = []
        for r, k, s, e, i, o in STAGES:
            i, o, r = round_filters(i, width), round_filters(o, width), round_repeats(r, depth)
            for n in range(r):
                cin, stride = (i, s) if n == 0 else (o, 1)
                blocks.append(Block(cin, o, k, stride, e, size, n > 0 and cin == o))
                size = math.ceil(size / stride)
        self._blocks = nn.ModuleList(blocks)
        head = round_filters(1280, width)
        self._conv_head = SameConv(o, head, 1, image_size=size)
        self._bn1 = nn.BatchNorm2d(head, momentum=BN_MOMENTUM, eps=BN_EPS)
        self._fc = nn.Linear(head, num_classes)

    def stem(self, x):
        return swish(self._bn0(self._conv_stem(x)))

    def extract_features(self, inputs, block_num):
        """All blocks run; the outputs of the listed 1-based block numbers are kept."""
        feats, x = [], self.stem(inputs)
        for idx, block in enumerate(self._blocks):
            x = block(x, drop_connect_rate=0.2 * float(idx) / len(self._blocks))
            if idx + 1 in block_num:
                feats.append(x)
        return feats

    def extract_entire_features(self, inputs):
        feats, x = [], self.stem(inputs)
        feats.append(x)
        for block in self._blocks:
            x = block(x)
            feats.append(x)
        feats.append(swish(self._bn1(self._conv_head(x))))
        return feats
