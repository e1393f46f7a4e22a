#!/usr/bin/env python3
"""Tests of the layering checker: include lines against a small layer table, and the table's own
checks."""
import pathlib
import sys
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import check_layering as cl  # noqa: E402

LAYERS = cl.parse_layers("""
# a comment line
trevanoke/base:
trevanoke/model: trevanoke/base   # a trailing comment
trevanoke/raw: trevanoke/base trevanoke/model
app: trevanoke/base trevanoke/model
app/library: trevanoke/base app
app/commands.cpp: app app/library
app/shell: trevanoke/base app
""")

FILES = {
    "trevanoke/base/json.h",
    "trevanoke/model/recipe.h",
    "trevanoke/model/mask.h",
    "trevanoke/raw/facts.h",
    "app/dispatcher.h",
    "app/commands.h",
    "app/library/session.h",
    "app/shell/window.h",
}


def exists(rel):
    return rel in FILES


class IncludeLines(unittest.TestCase):
    CASES = [
        # (including file, include line, allowed)
        ("trevanoke/model/mask.cpp", '#include "trevanoke/base/json.h"', True),
        ("trevanoke/model/mask.cpp", '#include "trevanoke/model/recipe.h"', True),
        ("trevanoke/model/mask.cpp", '#include "trevanoke/raw/facts.h"', False),
        ("trevanoke/model/mask.cpp", "#include <trevanoke/raw/facts.h>", False),
        ("trevanoke/model/mask.cpp", "  #  include <trevanoke/raw/facts.h>", False),
        ("trevanoke/model/mask.cpp", "#include <gtest/gtest.h>", True),
        ("trevanoke/model/mask.cpp", "#include <vector>", True),
        ("trevanoke/model/mask.cpp", '#include "fmt/format.h"', True),
        # Relative includes are resolved, and refused even when the direction is right.
        ("trevanoke/model/mask.cpp", '#include "../raw/facts.h"', False),
        ("trevanoke/model/mask.cpp", '#include "recipe.h"', False),
        ("trevanoke/model/mask.cpp", '#include "./recipe.h"', False),
        ("trevanoke/model/mask.cpp", '#include "../../../outside.h"', False),
        ("trevanoke/model/tests/mask_test.cpp", '#include "../mask.h"', False),
        # The shell sits above the core; the core may include neither the shell nor a subsystem.
        ("app/shell/window.cpp", '#include "app/dispatcher.h"', True),
        ("app/dispatcher.cpp", '#include "app/shell/window.h"', False),
        ("app/dispatcher.cpp", "#include <app/shell/window.h>", False),
        ("app/dispatcher.cpp", '#include "app/library/session.h"', False),
        ("app/library/session.cpp", '#include "app/dispatcher.h"', True),
        ("app/library/session.cpp", '#include "app/shell/window.h"', False),
        ("app/library/session.cpp", '#include "trevanoke/model/recipe.h"', False),
        # A single-file component above its folder.
        ("app/commands.cpp", '#include "app/library/session.h"', True),
        ("app/commands.cpp", '#include "app/shell/window.h"', False),
        # Tests and fuzz targets reach any component, but only with rooted includes.
        ("app/tests/dispatcher_test.cpp", '#include "app/shell/window.h"', True),
        ("trevanoke/base/fuzz/json_fuzz.cpp", '#include "trevanoke/raw/facts.h"', True),
        # Files outside every component are not checked.
        ("bench/raw/bench.cpp", '#include "app/shell/window.h"', True),
        # Not an include at all.
        ("app/dispatcher.cpp", '// #include "app/shell/window.h"', True),
    ]

    def test_table(self):
        for including, line, allowed in self.CASES:
            with self.subTest(including=including, line=line):
                fault = cl.check_include(LAYERS, including, line, exists)
                self.assertEqual(fault is None, allowed, fault)

    def test_fault_names_the_components(self):
        fault = cl.check_include(LAYERS, "app/dispatcher.cpp", "#include <app/shell/window.h>",
                                 exists)
        self.assertEqual(fault, "app may not include app/shell/window.h (app/shell)")


GROUPED = cl.parse_layers("""
trevanoke/base:
trevanoke/model: trevanoke/base
group trevanoke/engine: trevanoke/base
trevanoke/engine/pixel:
trevanoke/engine/tone: trevanoke/engine/pixel
trevanoke/engine/render: trevanoke/engine/pixel trevanoke/engine/tone
trevanoke/core: trevanoke/base trevanoke/engine
""")


class GroupedComponents(unittest.TestCase):
    CASES = [
        # A sub-component reaches the folders on its line and what its group lists.
        ("trevanoke/engine/tone/curve.cpp", '#include "trevanoke/engine/pixel/math.h"', True),
        ("trevanoke/engine/tone/curve.cpp", '#include "trevanoke/base/json.h"', True),
        ("trevanoke/engine/render/driver.cpp", '#include "trevanoke/engine/tone/curve.h"', True),
        # Not upward, not a sibling it does not list, not what the group leaves out.
        ("trevanoke/engine/pixel/math.cpp", '#include "trevanoke/engine/tone/curve.h"', False),
        ("trevanoke/engine/tone/curve.cpp", '#include "trevanoke/engine/render/driver.h"', False),
        ("trevanoke/engine/tone/curve.cpp", '#include "trevanoke/model/recipe.h"', False),
        # Naming the group allows every sub-component.
        ("trevanoke/core/view.cpp", '#include "trevanoke/engine/render/driver.h"', True),
        ("trevanoke/core/view.cpp", '#include "trevanoke/engine/pixel/math.h"', True),
        ("trevanoke/model/mask.cpp", '#include "trevanoke/engine/pixel/math.h"', False),
        # Tests beside a sub-component reach anything.
        ("trevanoke/engine/pixel/tests/math_test.cpp", '#include "trevanoke/engine/render/driver.h"',
         True),
    ]

    def test_table(self):
        files = {
            "trevanoke/base/json.h", "trevanoke/model/recipe.h", "trevanoke/engine/pixel/math.h",
            "trevanoke/engine/tone/curve.h", "trevanoke/engine/render/driver.h",
        }
        for including, line, allowed in self.CASES:
            with self.subTest(including=including, line=line):
                fault = cl.check_include(GROUPED, including, line, files.__contains__)
                self.assertEqual(fault is None, allowed, fault)

    def test_grouped_table_is_sound_and_cycles_through_a_group_are_refused(self):
        self.assertEqual(cl.layer_faults(GROUPED), [])
        # The group's dependency reaches back through a sub-component.
        faults = cl.layer_faults(cl.parse_layers(
            "group e: b\ne/p:\nb: c\nc: e\n"))
        self.assertIn("layers.txt: b reaches itself through its dependencies", faults)
        faults = cl.layer_faults(cl.parse_layers("group e:\ne/p: e\n"))
        self.assertIn("layers.txt: e/p lists its own group e", faults)


class LayerTable(unittest.TestCase):
    def test_the_table_above_is_sound(self):
        self.assertEqual(cl.layer_faults(LAYERS), [])

    def test_two_way_dependencies_are_refused(self):
        faults = cl.layer_faults(cl.parse_layers("app: app/shell\napp/shell: app\n"))
        self.assertIn("layers.txt: app reaches itself through its dependencies", faults)
        self.assertIn("layers.txt: app/shell reaches itself through its dependencies", faults)
        longer = cl.parse_layers("a: b\nb: c\nc: a\n")
        self.assertEqual(len(cl.layer_faults(longer)), 3)

    def test_unknown_and_self_names_are_refused(self):
        faults = cl.layer_faults(cl.parse_layers("trevanoke/base:\napp: trevanoke/bsae app\n"))
        self.assertEqual(faults, [
            "layers.txt: app lists itself",
            "layers.txt: app lists trevanoke/bsae, which has no line of its own",
        ])


class RepositoryTable(unittest.TestCase):
    def test_layers_txt_of_this_repository_is_sound(self):
        root = pathlib.Path(__file__).resolve().parents[2]
        layers = cl.parse_layers((root / "tools/layering/layers.txt").read_text())
        self.assertEqual(cl.layer_faults(layers), [])


if __name__ == "__main__":
    unittest.main()
