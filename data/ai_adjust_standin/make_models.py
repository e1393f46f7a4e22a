#!/usr/bin/python3
"""Builds the small ONNX models the auto-adjust's session tests run through ONNX Runtime.

No vision encoder or end-to-end network ships with the application, so the tests run stand-ins
with the interfaces the sessions expect, computing what can be worked out by hand:

- encoder_standin.onnx: input "input" of shape 1 x 3 x S x S (S symbolic), output "embedding" of
  shape 1 x 6: the mean of each colour plane, then the mean of each plane's square (ReduceMean over
  the rows and columns). Brighter and more colourful photos give other embeddings.
- stage3_standin.onnx: inputs "x" (1 x 3 x S x S) and "y" (1 x n), output "out" of shape 1 x 20:
  0.1 * (1, 2, ..., 20) + 0 * mean(x) + 0 * mean(y), so that the first 13 values decode to known
  sliders whatever the photo.

Run with Debian's python3-onnx: /usr/bin/python3 data/ai_adjust_standin/make_models.py
The outputs are committed beside this script; the tests need neither python nor onnx.
"""

import os

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

HERE = os.path.dirname(os.path.abspath(__file__))


def encoder():
    x = helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, 3, "S", "S"])
    y = helper.make_tensor_value_info("embedding", TensorProto.FLOAT, [1, 6])
    nodes = [
        helper.make_node("ReduceMean", ["input"], ["m"], axes=[2, 3], keepdims=0),
        helper.make_node("Mul", ["input", "input"], ["sq"]),
        helper.make_node("ReduceMean", ["sq"], ["q"], axes=[2, 3], keepdims=0),
        helper.make_node("Concat", ["m", "q"], ["embedding"], axis=1),
    ]
    graph = helper.make_graph(nodes, "encoder_standin", [x], [y])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])


def stage3():
    x = helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, "S", "S"])
    f = helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, "n"])
    out = helper.make_tensor_value_info("out", TensorProto.FLOAT, [1, 20])
    base = numpy_helper.from_array(
        (0.1 * np.arange(1, 21, dtype=np.float32)).reshape(1, 20), "base")
    zero = numpy_helper.from_array(np.zeros((1, 1), dtype=np.float32), "zero")
    nodes = [
        helper.make_node("ReduceMean", ["x"], ["mx"], axes=[1, 2, 3], keepdims=0),
        helper.make_node("ReduceMean", ["y"], ["my"], axes=[1], keepdims=0),
        helper.make_node("Add", ["mx", "my"], ["s"]),
        helper.make_node("Unsqueeze", ["s"], ["s2"], axes=[1]),
        helper.make_node("Mul", ["s2", "zero"], ["z"]),
        helper.make_node("Add", ["base", "z"], ["out"]),
    ]
    graph = helper.make_graph(nodes, "stage3_standin", [x, f], [out], initializer=[base, zero])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)])


for name, model in (("encoder_standin.onnx", encoder()), ("stage3_standin.onnx", stage3())):
    onnx.checker.check_model(model)
    model.ir_version = 7
    onnx.save(model, os.path.join(HERE, name))
