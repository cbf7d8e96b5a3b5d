"""Writes random-weight segmentation networks with the inputs and outputs of the U2-Net model files.

The real model files cannot be fetched here, so tests and benches export stand-ins from torch:
- "u2net" / "u2netp": the full nested U-structure (176 MB / 4.6 MB at opset 11), seven
  1 x 1 x 320 x 320 sigmoid outputs;
- "u2net_mini": the same nested U-structure with a few channels per layer;
- "tiny": a few layers using the same operator kinds (dilated conv, ceil-mode pooling, resize to
  a tensor's shape, concat, sigmoid) with the same seven outputs, quick to export;
- "cloth_tiny": four class scores per pixel at 768 x 768, the clothing model's interface;
- "slow": one wide convolution applied many times (its weights stored once, under 1 MB), for a
  forward pass of seconds at 320 x 320, as long as the large models' passes.

Usage: make_u2net_onnx.py KIND OUTPUT.onnx [--seed N]
"""
import argparse

import torch
import torch.nn as nn
import torch.nn.functional as F


def _up_like(src, tar):
    return F.interpolate(src, size=tar.shape[2:], mode="bilinear", align_corners=False)


class ConvBnRelu(nn.Module):
    def __init__(self, in_ch, out_ch, dirate=1):
        super().__init__()
        self.conv_s1 = nn.Conv2d(in_ch, out_ch, 3, padding=dirate, dilation=dirate)
        self.bn_s1 = nn.BatchNorm2d(out_ch)
        self.relu_s1 = nn.ReLU(inplace=True)

    def forward(self, x):
        return self.relu_s1(self.bn_s1(self.conv_s1(x)))


class ResidualU(nn.Module):
    """A residual U-block of `height` levels: pooling between levels and a dilated bottom, or,
    for the flat kind (height 0), four levels at dilations 1, 2, 4, 8 without pooling."""

    def __init__(self, height, in_ch, mid_ch, out_ch):
        super().__init__()
        self.flat = height == 0
        levels = 4 if self.flat else height
        enc_dil = [1, 2, 4] if self.flat else [1] * (levels - 1)
        dec_dil = [4, 2, 1] if self.flat else [1] * (levels - 1)
        self.conv_in = ConvBnRelu(in_ch, out_ch)
        self.enc = nn.ModuleList([ConvBnRelu(out_ch if i == 0 else mid_ch, mid_ch, d)
                                  for i, d in enumerate(enc_dil)])
        self.bottom = ConvBnRelu(mid_ch, mid_ch, 8 if self.flat else 2)
        self.dec = nn.ModuleList([ConvBnRelu(mid_ch * 2, out_ch if i == len(dec_dil) - 1 else mid_ch, d)
                                  for i, d in enumerate(dec_dil)])
        self.pool = nn.MaxPool2d(2, stride=2, ceil_mode=True)

    def forward(self, x):
        hxin = self.conv_in(x)
        skips = []
        hx = hxin
        for i, enc in enumerate(self.enc):
            hx = enc(hx)
            skips.append(hx)
            if not self.flat and i < len(self.enc) - 1:
                hx = self.pool(hx)
        hx = self.bottom(hx)
        for i, dec in enumerate(self.dec):
            skip = skips[-1 - i]
            if not self.flat and i > 0:  # the bottom works at the size of the last level
                hx = _up_like(hx, skip)
            hx = dec(torch.cat((hx, skip), 1))
        return hx + hxin


class NestedU(nn.Module):
    """Six encoder stages, five decoder stages, six side outputs fused into the first output."""

    def __init__(self, enc, dec, out_ch=1, sigmoid=True):
        super().__init__()
        self.stages = nn.ModuleList([ResidualU(*s) for s in enc])
        self.stages_d = nn.ModuleList([ResidualU(*s) for s in dec])
        side_in = [dec[-1 - i][3] for i in range(len(dec))] + [enc[-1][3]]
        self.sides = nn.ModuleList([nn.Conv2d(c, out_ch, 3, padding=1) for c in side_in])
        self.outconv = nn.Conv2d(6 * out_ch, out_ch, 1)
        self.pool = nn.MaxPool2d(2, stride=2, ceil_mode=True)
        self.sigmoid = sigmoid

    def forward(self, x):
        feats = []
        hx = x
        for i, stage in enumerate(self.stages):
            hx = stage(hx)
            feats.append(hx)
            if i < len(self.stages) - 1:
                hx = self.pool(hx)
        dec_out = []
        for i, stage in enumerate(self.stages_d):
            skip = feats[-2 - i]
            hx = stage(torch.cat((_up_like(hx, skip), skip), 1))
            dec_out.append(hx)
        # side outputs from the finest decoder up to the bottom encoder stage
        levels = list(reversed(dec_out)) + [feats[-1]]
        d = [self.sides[0](levels[0])]
        for side, level in zip(self.sides[1:], levels[1:]):
            d.append(_up_like(side(level), d[0]))
        d0 = self.outconv(torch.cat(d, 1))
        outs = [d0] + d
        return tuple(torch.sigmoid(o) for o in outs) if self.sigmoid else tuple(outs)


def u2net(out_ch=1, sigmoid=True):
    enc = [(7, 3, 32, 64), (6, 64, 32, 128), (5, 128, 64, 256), (4, 256, 128, 512),
           (0, 512, 256, 512), (0, 512, 256, 512)]
    dec = [(0, 1024, 256, 512), (4, 1024, 128, 256), (5, 512, 64, 128), (6, 256, 32, 64),
           (7, 128, 16, 64)]
    return NestedU(enc, dec, out_ch, sigmoid)


def u2netp():
    enc = [(7, 3, 16, 64), (6, 64, 16, 64), (5, 64, 16, 64), (4, 64, 16, 64), (0, 64, 16, 64),
           (0, 64, 16, 64)]
    dec = [(0, 128, 16, 64), (4, 128, 16, 64), (5, 128, 16, 64), (6, 128, 16, 64), (7, 128, 16, 64)]
    return NestedU(enc, dec)


def u2net_mini():
    """The nested U-structure (pooling and flat residual U-blocks, resizes to a skip's size) with
    lower blocks and a few channels: quick to export."""
    enc = [(4, 3, 4, 8), (4, 8, 4, 8), (3, 8, 4, 8), (3, 8, 4, 8), (0, 8, 4, 8), (0, 8, 4, 8)]
    dec = [(0, 16, 4, 8), (3, 16, 4, 8), (3, 16, 4, 8), (4, 16, 4, 8), (4, 16, 4, 8)]
    return NestedU(enc, dec)


class Tiny(nn.Module):
    """The operator kinds of the full network at a fraction of the cost."""

    def __init__(self, out_ch=1, sigmoid=True):
        super().__init__()
        self.a = ConvBnRelu(3, 4)
        self.b = ConvBnRelu(4, 4, 2)
        self.pool = nn.MaxPool2d(2, stride=2, ceil_mode=True)
        self.c = ConvBnRelu(8, 4)
        self.sides = nn.ModuleList([nn.Conv2d(4, out_ch, 3, padding=1) for _ in range(6)])
        self.outconv = nn.Conv2d(6 * out_ch, out_ch, 1)
        self.sigmoid = sigmoid

    def forward(self, x):
        ha = self.a(x)
        hb = self.b(self.pool(ha))
        hc = self.c(torch.cat((_up_like(hb, ha), ha), 1))
        d = [self.sides[0](hc)] + [_up_like(s(hb), hc) for s in self.sides[1:]]
        d0 = self.outconv(torch.cat(d, 1))
        outs = [d0] + d
        return tuple(torch.sigmoid(o) for o in outs) if self.sigmoid else tuple(outs)


class Slow(nn.Module):
    """A long forward pass from a small file: the same wide convolution, again and again."""

    def __init__(self, width=128, repeats=56):
        super().__init__()
        self.inp = nn.Conv2d(3, width, 3, padding=1)
        self.mid = nn.Conv2d(width, width, 3, padding=1)
        self.repeats = repeats
        self.sides = nn.ModuleList([nn.Conv2d(width, 1, 1) for _ in range(7)])

    def forward(self, x):
        h = torch.relu(self.inp(x))
        for _ in range(self.repeats):
            h = torch.relu(self.mid(h))
        return tuple(torch.sigmoid(s(h)) for s in self.sides)


KINDS = {
    "u2net": (lambda: u2net(), 320),
    "u2netp": (u2netp, 320),
    "u2net_mini": (u2net_mini, 320),
    "tiny": (lambda: Tiny(), 320),
    "cloth_tiny": (lambda: Tiny(out_ch=4, sigmoid=False), 768),
    "slow": (lambda: Slow(), 320),
}


def build(kind, seed=0):
    """The network of `kind` in eval mode with seeded random weights, and its input side."""
    make, side = KINDS[kind]
    torch.manual_seed(seed)
    net = make().eval()
    # Non-trivial normalisation statistics, so the exported BatchNormalization nodes matter.
    with torch.no_grad():
        for m in net.modules():
            if isinstance(m, nn.BatchNorm2d):
                m.running_mean.uniform_(-0.1, 0.1)
                m.running_var.uniform_(0.5, 1.5)
    return net, side


def export(kind, path, seed=0, opset=11, dynamic=False):
    """dynamic=True leaves batch, height and width open in the file."""
    net, side = build(kind, seed)
    x = torch.zeros(1, 3, side, side)
    names = ["d%d" % i for i in range(7)]
    axes = {"input.1": {0: "batch", 2: "height", 3: "width"}} if dynamic else None
    with torch.no_grad():
        torch.onnx.export(net, x, str(path), opset_version=opset, input_names=["input.1"],
                          output_names=names, do_constant_folding=True, dynamic_axes=axes)
    return net


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("kind", choices=sorted(KINDS))
    parser.add_argument("output")
    parser.add_argument("--seed", type=int, default=0)
    args = parser.parse_args()
    export(args.kind, args.output, args.seed)


if __name__ == "__main__":
    main()
