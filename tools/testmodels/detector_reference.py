"""A plain Python reference of what the detector stand-in does around the network (letterbox,
decoding, per-class suppression through torchvision's nms, boxes back to the image), used as the
oracle in tests and as the comparison in the bench."""
import cv2
import numpy as np
import torch
import torchvision


def letterbox(image, shape):
    """The image (grey made three channels) scaled into `shape` (H, W) and padded with 114; also
    the scale and the unrounded padding."""
    im = np.repeat(image[..., None], 3, 2) if image.ndim == 2 else image
    h0, w0 = im.shape[:2]
    H, W = shape
    r = min(H / h0, W / w0)
    new = (round(w0 * r), round(h0 * r))
    dw, dh = (W - new[0]) / 2, (H - new[1]) / 2
    if (w0, h0) != new:
        im = cv2.resize(im, new, interpolation=cv2.INTER_LINEAR)
    im = cv2.copyMakeBorder(im, round(dh - 0.1), round(dh + 0.1), round(dw - 0.1), round(dw + 0.1),
                            cv2.BORDER_CONSTANT, value=(114, 114, 114))
    return im, r, ((W - w0 * r) / 2, (H - h0 * r) / 2)


def postprocess(pred, conf=0.25, iou=0.45, max_det=1000):
    """Rows (N, 5 + nc) -> kept (n, 6) [x1, y1, x2, y2, score, class], highest score first."""
    pred = pred[pred[:, 4] > conf]
    score, cls = (pred[:, 5:] * pred[:, 4:5]).max(1)
    keep = score > conf
    pred, score, cls = pred[keep], score[keep], cls[keep]
    box = torch.cat((pred[:, :2] - pred[:, 2:4] / 2, pred[:, :2] + pred[:, 2:4] / 2), 1)
    order = score.argsort(descending=True)[:30000]
    box, score, cls = box[order], score[order], cls[order]
    kept = torchvision.ops.nms(box + cls[:, None].float() * 7680, score, iou)[:max_det]
    return torch.cat((box[kept], score[kept, None], cls[kept, None].float()), 1)


def detect(net, image, shape=(640, 640), **settings):
    """The whole road for one uint8 image through `net` (a module returning (1, N, 5 + nc) first)."""
    im, gain, (pad_x, pad_y) = letterbox(image, shape)
    x = torch.from_numpy(np.ascontiguousarray(im.transpose(2, 0, 1))).float()[None] / 255
    with torch.no_grad():
        out = postprocess(net(x)[0][0], **settings)
    h0, w0 = image.shape[:2]
    out[:, [0, 2]] -= pad_x
    out[:, [1, 3]] -= pad_y
    out[:, :4] /= gain
    out[:, [0, 2]] = out[:, [0, 2]].clamp(0, w0)
    out[:, [1, 3]] = out[:, [1, 3]].clamp(0, h0)
    return out
