"""Makers of small exported detectors for the tests and benches (no trained weights needed).

Two kinds, both with the export layout of a single-stage detector, (1, N, 5 + nc) rows
[cx, cy, w, h, objectness, class scores...] in input pixels:
  * fixed_output_net(rows): ignores its input and always returns the given rows;
  * MiniYolo: a seeded random convolutional network with a three-level anchor head written as
    the common detector exporter writes it (sigmoid, split into xy / wh / scores, grid and
    anchor arithmetic with pow, cat), and one upsampling step between levels.
Saved as TorchScript (with config.txt) or ONNX (with names/stride metadata).
"""
import argparse
import json
import os

import torch
from torch import nn

DEFAULT_NAMES = {0: "KP", 1: "RFID"}


class FixedOutput(nn.Module):
    """Returns the same rows for any input: a 1 x 1 convolution over the pooled input whose
    weights are zero and whose bias holds the rows."""

    def __init__(self, rows):
        super().__init__()
        rows = torch.as_tensor(rows, dtype=torch.float32)
        self.count, self.cols = rows.shape
        self.pool = nn.AdaptiveAvgPool2d(1)
        self.conv = nn.Conv2d(3, self.count * self.cols, 1)
        with torch.no_grad():
            self.conv.weight.zero_()
            self.conv.bias.copy_(rows.reshape(-1))

    def forward(self, x):
        return (self.conv(self.pool(x)).view(1, self.count, self.cols),)


def fixed_output_net(rows):
    return FixedOutput(rows).eval()


class ConvBlock(nn.Module):
    def __init__(self, c_in, c_out, k=3, s=1, p=None):
        super().__init__()
        self.conv = nn.Conv2d(c_in, c_out, k, s, k // 2 if p is None else p, bias=False)
        self.bn = nn.BatchNorm2d(c_out)
        self.act = nn.SiLU()

    def forward(self, x):
        return self.act(self.bn(self.conv(x)))


class Bottleneck(nn.Module):
    def __init__(self, c):
        super().__init__()
        self.cv1 = ConvBlock(c, c // 2, 1)
        self.cv2 = ConvBlock(c // 2, c, 3)

    def forward(self, x):
        return x + self.cv2(self.cv1(x))


ANCHORS = (
    ((10, 13), (16, 30), (33, 23)),
    ((30, 61), (62, 45), (59, 119)),
    ((116, 90), (156, 198), (373, 326)),
)


class MiniYolo(nn.Module):
    """A seeded random network with a detector's three-level anchor head (strides 8, 16, 32).
    widths/depth scale it: the defaults are small for tests, widths=(32, 64, 128, 256, 512) with
    depth 3 is about the size of a small production detector. feature_gain and head_gain spread the scores, the
    objectness bias sets how many rows pass the thresholds."""

    def __init__(self, nc=2, size=(640, 640), widths=(8, 16, 24, 32, 48), depth=1, seed=0,
                 objectness_bias=-2.0, head_gain=4.0, feature_gain=3.0, batch_from_input=False):
        super().__init__()
        # The head reshapes by the batch its input has, as exports with a dynamic batch axis do.
        self.batch_from_input = batch_from_input
        torch.manual_seed(seed)
        self.nc, self.no, self.na = nc, nc + 5, 3
        layers = [ConvBlock(3, widths[0], 6, 2, 2)]
        for c_in, c_out in zip(widths[:-1], widths[1:]):
            layers.append(nn.Sequential(ConvBlock(c_in, c_out, 3, 2), *[Bottleneck(c_out) for _ in range(depth)]))
        self.stem, self.stages = layers[0], nn.ModuleList(layers[1:])
        self.heads = nn.ModuleList(nn.Conv2d(c, self.na * self.no, 1) for c in widths[2:])
        self.lateral = nn.Conv2d(widths[-1], widths[-2], 1)
        self.up = nn.Upsample(scale_factor=2, mode="nearest")
        with torch.no_grad():
            for module in self.modules():
                if isinstance(module, ConvBlock):
                    module.conv.weight.mul_(feature_gain)
                # Statistics as training leaves them; the untouched defaults would fold into
                # identical zero biases, which the exporter shares through Identity nodes.
                if isinstance(module, nn.BatchNorm2d):
                    module.running_mean.uniform_(-0.01, 0.01)
                    module.running_var.uniform_(0.95, 1.05)
            for head in self.heads:
                head.weight.mul_(head_gain)
                head.bias.view(self.na, self.no)[:, 4] += objectness_bias
        h, w = size
        self.strides = (8, 16, 32)
        for i, stride in enumerate(self.strides):
            ny, nx = h // stride, w // stride
            # Full-size grids, as the exporter leaves them: no broadcasting over the anchors.
            shape = (1, self.na, ny, nx, 2)
            yv, xv = torch.meshgrid(torch.arange(ny), torch.arange(nx), indexing="ij")
            grid = torch.stack((xv, yv), 2).float().expand(shape) - 0.5
            anchor = torch.tensor(ANCHORS[i], dtype=torch.float32).view(1, self.na, 1, 1, 2).expand(shape)
            self.register_buffer(f"grid{i}", grid.contiguous())
            self.register_buffer(f"anchor{i}", anchor.contiguous())
        self.eval()

    def forward(self, x):
        x = self.stem(x)
        features = []
        for i, stage in enumerate(self.stages):
            x = stage(x)
            if i >= 1:
                features.append(x)
        features[-2] = features[-2] + self.up(self.lateral(features[-1]))
        out = []
        for i, (head, feat) in enumerate(zip(self.heads, features)):
            p = head(feat)
            bs, _, ny, nx = p.shape
            bs = bs if self.batch_from_input else 1
            p = p.view(bs, self.na, self.no, ny, nx).permute(0, 1, 3, 4, 2).contiguous()
            xy, wh, conf = p.sigmoid().split((2, 2, self.nc + 1), 4)
            xy = (xy * 2 + getattr(self, f"grid{i}")) * self.strides[i]
            wh = (wh * 2) ** 2 * getattr(self, f"anchor{i}")
            out.append(torch.cat((xy, wh, conf), 4).view(bs, -1, self.no))
        return (torch.cat(out, 1),)


def save_torchscript(net, path, names=DEFAULT_NAMES, shape=(1, 3, 640, 640), stride=32, config=True,
                     names_as_list=False):
    """Traces `net` and saves it; config=False leaves out config.txt, names=None leaves out the
    names entry."""
    traced = torch.jit.trace(net, torch.zeros(shape), check_trace=False)
    extra = {}
    if config:
        cfg = {"shape": list(shape), "stride": stride}
        if names is not None:
            cfg["names"] = [names[i] for i in sorted(names)] if names_as_list else {str(k): v for k, v in names.items()}
        extra["config.txt"] = json.dumps(cfg)
    torch.jit.save(traced, str(path), _extra_files=extra)
    return path


def save_onnx(net, path, names=DEFAULT_NAMES, shape=(1, 3, 640, 640), stride=32, opset=12, dynamic_batch=False):
    """Exports `net` with input "images" and output "output0"; names=None writes no names, a str
    is written as it is; dynamic_batch leaves the batch axis of both open."""
    import onnx

    axes = {"images": {0: "batch"}, "output0": {0: "batch"}} if dynamic_batch else None
    torch.onnx.export(net, torch.zeros(shape), str(path), opset_version=opset, input_names=["images"],
                      output_names=["output0"], do_constant_folding=True, dynamic_axes=axes)
    model = onnx.load(str(path))
    meta = {"stride": str(stride)}
    if names is not None:
        meta["names"] = names if isinstance(names, str) else str(dict(names))
    for key, value in meta.items():
        entry = model.metadata_props.add()
        entry.key, entry.value = key, value
    onnx.save(model, str(path))
    return path


def main():
    parser = argparse.ArgumentParser(description="Write small exported detectors for tests and benches")
    parser.add_argument("out_dir")
    parser.add_argument("--bench", action="store_true", help="also write a production-sized random network")
    args = parser.parse_args()
    os.makedirs(args.out_dir, exist_ok=True)
    rows = [[100.5, 100.5, 20.0, 20.0, 0.9, 0.9, 0.1]]
    save_torchscript(fixed_output_net(rows), os.path.join(args.out_dir, "fixed.torchscript"))
    save_onnx(fixed_output_net(rows), os.path.join(args.out_dir, "fixed.onnx"))
    save_torchscript(MiniYolo(), os.path.join(args.out_dir, "mini_yolo.torchscript"))
    if args.bench:
        big = MiniYolo(widths=(32, 64, 128, 256, 512), depth=3)
        save_torchscript(big, os.path.join(args.out_dir, "yolo_small_size.torchscript"))


if __name__ == "__main__":
    main()
