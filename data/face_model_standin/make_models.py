#!/usr/bin/python3
"""Builds the small ONNX models the inference and face-detector tests run through ONNX Runtime.

The published face detector (YuNet, March 2023) cannot be had on this machine, so the tests run a
stand-in with its exact interface: the input "input" of shape 1 x 3 x 640 x 640 and the twelve
outputs cls_S, obj_S (1 x G x 1), bbox_S (1 x G x 4) and kps_S (1 x G x 10) for the strides
S = 8, 16, 32, G = (640 / S)^2 cells in row-major order. What it computes is chosen so that every
output can be worked out by hand:

- each S x S cell of the input is averaged (AveragePool, kernel and stride S);
- cls_S is the cell's mean of plane 0 (blue) / 255 and obj_S its mean of plane 1 (green) / 255,
  so a cell filled with pure cyan (R 0, G 255, B 255) scores sqrt(1 x 1) = 1 and a cell of pure
  yellow (R 255, G 255, B 0) scores 0: the planes must come in the order blue, green, red;
- bbox_S is the same for every cell: dx 0.25, dy 0.75, dw ln 4, dh ln 5 (a box of 4 S x 5 S
  whose centre is a quarter of a cell right and three quarters down from the cell's corner);
- kps_S is the same for every cell: the ten values 0.1, 0.2, ..., 1.0.

A second model, slow_chain.onnx, multiplies its input x (n x n, n symbolic) by itself 400 times
in a chain (y = x; y = y x, ...): a run that takes seconds, for the tests that end a run early.

Run with Debian's python3-onnx: /usr/bin/python3 data/face_model_standin/make_models.py
The outputs are committed beside this script; the tests need neither python nor onnx.
"""

import math
import os

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

HERE = os.path.dirname(os.path.abspath(__file__))
EDGE = 640
STRIDES = (8, 16, 32)
BOX = (0.25, 0.75, math.log(4.0), math.log(5.0))
LANDMARKS = tuple(round(0.1 * (i + 1), 1) for i in range(10))


def const(name, values, dtype=np.float32):
    return numpy_helper.from_array(np.asarray(values, dtype=dtype), name)


def standin():
    nodes = []
    inits = [
        const("inv255", [1.0 / 255.0]),
        const("box", np.array(BOX, dtype=np.float32).reshape(1, 1, 4)),
        const("kps", np.array(LANDMARKS, dtype=np.float32).reshape(1, 1, 10)),
        const("ch0_start", [0], np.int64),
        const("ch0_end", [1], np.int64),
        const("ch1_end", [2], np.int64),
        const("axis1", [1], np.int64),
    ]
    outputs = {"cls": [], "obj": [], "bbox": [], "kps": []}
    for s in STRIDES:
        side = EDGE // s
        cells = side * side
        inits.append(const(f"shape1_{s}", [1, cells, 1], np.int64))
        inits.append(const(f"shape4_{s}", [1, cells, 4], np.int64))
        inits.append(const(f"shape10_{s}", [1, cells, 10], np.int64))
        nodes.append(helper.make_node("AveragePool", ["input"], [f"pool_{s}"],
                                      kernel_shape=[s, s], strides=[s, s]))
        nodes.append(helper.make_node("Mul", [f"pool_{s}", "inv255"], [f"unit_{s}"]))
        nodes.append(helper.make_node("Slice", [f"unit_{s}", "ch0_start", "ch0_end", "axis1"],
                                      [f"blue_{s}"]))
        nodes.append(helper.make_node("Slice", [f"unit_{s}", "ch0_end", "ch1_end", "axis1"],
                                      [f"green_{s}"]))
        nodes.append(helper.make_node("Reshape", [f"blue_{s}", f"shape1_{s}"], [f"cls_{s}"]))
        nodes.append(helper.make_node("Reshape", [f"green_{s}", f"shape1_{s}"], [f"obj_{s}"]))
        nodes.append(helper.make_node("Expand", ["box", f"shape4_{s}"], [f"bbox_{s}"]))
        nodes.append(helper.make_node("Expand", ["kps", f"shape10_{s}"], [f"kps_{s}"]))
        outputs["cls"].append(helper.make_tensor_value_info(f"cls_{s}", TensorProto.FLOAT,
                                                            [1, cells, 1]))
        outputs["obj"].append(helper.make_tensor_value_info(f"obj_{s}", TensorProto.FLOAT,
                                                            [1, cells, 1]))
        outputs["bbox"].append(helper.make_tensor_value_info(f"bbox_{s}", TensorProto.FLOAT,
                                                             [1, cells, 4]))
        outputs["kps"].append(helper.make_tensor_value_info(f"kps_{s}", TensorProto.FLOAT,
                                                            [1, cells, 10]))
    graph = helper.make_graph(
        nodes, "yunet_standin",
        [helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, 3, EDGE, EDGE])],
        outputs["cls"] + outputs["obj"] + outputs["bbox"] + outputs["kps"],
        initializer=inits)
    return helper.make_model(graph, producer_name="pelquora-standin",
                             opset_imports=[helper.make_opsetid("", 13)])


def slow_chain(links=400):
    nodes = []
    previous = "x"
    for i in range(links):
        out = "y" if i == links - 1 else f"t{i}"
        nodes.append(helper.make_node("MatMul", [previous, "x"], [out]))
        previous = out
    graph = helper.make_graph(
        nodes, "slow_chain",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["n", "n"])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, ["n", "n"])])
    return helper.make_model(graph, producer_name="pelquora-standin",
                             opset_imports=[helper.make_opsetid("", 13)])


def save(model, name):
    onnx.checker.check_model(model)
    model.ir_version = 7  # readable by every runtime release the loader accepts
    path = os.path.join(HERE, name)
    onnx.save(model, path)
    print(path, os.path.getsize(path))


if __name__ == "__main__":
    save(standin(), "yunet_standin.onnx")
    save(slow_chain(), "slow_chain.onnx")
